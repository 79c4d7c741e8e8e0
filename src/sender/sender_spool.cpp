/*
 * Keeps one server's items in order across three parts: a front file holding a batch a stop took
 * but could not write, a log on disk, and the shared memory queue. Take gives the sender's thread
 * a batch from the first non-empty part, tagged with a Taken. Written then commits the log's read
 * position, or deletes the front file once the front is used up. A Keeper thread runs KeeperStep,
 * which moves queue items into the log under mutex_ and syncs the disk with the lock released.
 * Open comes before Start, and Shutdown stops the keeper before saving the unsent batch as the new
 * front.
 */
#include "sender/sender_spool.h"

#include <cwctype>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "base/file_log.h"
#include "sender/spool_record.h"

namespace larkway {

namespace {
namespace fs = std::filesystem;
constexpr wchar_t kFrontName[] = L"front.seg";
// SaveFront writes and syncs this file in full, then renames it over kFrontName, so a crash
// mid-write leaves the old front or none, never half a file.
constexpr wchar_t kFrontTemporaryName[] = L"front.tmp";

// Compares folder names by the platform's rule: exactly, or character by character after towlower
// when kFileNamesIgnoreCase is set. Strings of different lengths never match.
bool SameFileName(const std::wstring& a, const std::wstring& b) {
  if (!platform::kFileNamesIgnoreCase) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}
}  // namespace

// Calls KeeperStep, then sleeps kKeeperStepMs, until a stop is requested. It holds only a
// reference to the spool, so the destructor and Shutdown both stop and join it before the spool's
// state goes away.
class SenderSpool::Keeper : public xThread {
 public:
  explicit Keeper(SenderSpool& spool) : spool_(spool) {}
  ~Keeper() override = default;

 protected:
  uint32_t Execute() override {
    while (!IsStopping()) {
      spool_.KeeperStep();
      SleepAlive(kKeeperStepMs);
    }
    return 0;
  }

 private:
  SenderSpool& spool_;
};

// No disk access happens here; the log only touches its folder in Open.
SenderSpool::SenderSpool(const SpoolSettings& settings, std::wstring name, std::wstring folder, SenderQueue& queue)
    : settings_(settings),
      name_(std::move(name)),
      folder_(std::move(folder)),
      queue_(queue),
      log_(name_, folder_, settings.MaxBytes()) {}

// The keeper is joined first so no KeeperStep is running or waiting on mutex_ during teardown.
// Then any front items still held go back to the queue's pool.
SenderSpool::~SenderSpool() {
  if (keeper_) {
    keeper_->RequestStop();
    keeper_->WaitStopped();
  }
  MutexLock guard(mutex_);
  queue_.Pool().Put(front_);
}

std::wstring SenderSpool::FrontPath() const { return folder_ + platform::kPathSep + kFrontName; }

bool SenderSpool::Open() {
  MutexLock guard(mutex_);
  std::wstring error;
  xFileLog& log = xFileLog::Instance();
  if (!log_.Open(error)) {
    log.Write(L"Spool [%ls]: cannot use %ls (%ls); the server's items are kept in memory only", name_.c_str(),
              folder_.c_str(), error.c_str());
    return false;
  }
  LoadFront();
  // The startup count adds the front's items to the log's unread estimate, e.g. 3 front items and
  // 2 unread records report 5.
  const uint64_t waiting = front_.size() + log_.UnreadEstimate();
  if (waiting > 0)
    log.Write(L"Spool [%ls]: %llu items kept in %ls are sent first", name_.c_str(),
              static_cast<unsigned long long>(waiting), folder_.c_str());
  // The first flush of the log then waits a full flush interval after the open.
  lastFlushMs_ = GetTickMs();
  return true;
}

void SenderSpool::Start() {
  keeper_ = std::make_unique<Keeper>(*this);
  keeper_->Start();
}

// Rebuilds front_ from the front file. A missing or unopenable file leaves front_ empty and
// frontOnDisk_ false.
void SenderSpool::LoadFront() {
  std::error_code ec;
  // A temporary file left by an interrupted SaveFront is discarded; only the renamed file counts.
  fs::remove(platform::FsPath(folder_ + platform::kPathSep + kFrontTemporaryName), ec);
  platform::DataFile file;
  platform::Error e;
  if (!file.Open(FrontPath(), false, false, e)) return;
  const int64_t size = file.Size(e);
  std::vector<unsigned char> data(size > 0 ? static_cast<size_t>(size) : 0);
  const int64_t n = data.empty() ? 0 : file.ReadAt(0, data.data(), data.size(), e);
  size_t pos = 0;
  uint64_t damaged = 0;
  // A byte that does not start a good record is skipped alone. This way a record that damage
  // shifted off its boundary is still found.
  while (n > 0 && pos + spool::kRecordSize <= static_cast<size_t>(n)) {
    if (!spool::IsGoodRecord(data.data() + pos)) {
      ++pos;
      ++damaged;
      continue;
    }
    uint64_t seq;
    // Get appends a pooled item to front_, which DecodeRecord fills. The sequence number is not
    // used, because the file's order is the order to send.
    queue_.Pool().Get(front_);
    spool::DecodeRecord(data.data() + pos, seq, front_.back());
    pos += spool::kRecordSize;
  }
  // Trailing bytes too short for a record count as damage too, e.g. 3 bytes after the last full
  // record add 3.
  if (n > 0) damaged += static_cast<uint64_t>(n) - pos;
  if (damaged > 0)
    xFileLog::Instance().Write(L"Spool [%ls]: damaged data in %ls skipped (%llu bytes)", name_.c_str(),
                               FrontPath().c_str(), static_cast<unsigned long long>(damaged));
  frontOnDisk_ = true;
  // An empty front file is deleted, which also clears frontOnDisk_.
  if (front_.empty()) RemoveFront();  // nothing in it worth keeping
}

// Gives the items sequence numbers 0, 1, 2 and so on in list order. The steps are: write the
// temporary file, sync it, rename it over the front, then sync the folder so the rename survives a
// crash. items is only read. Any failure is logged and returns false.
bool SenderSpool::SaveFront(std::list<QueueItem>& items) {
  const std::wstring temporary = folder_ + platform::kPathSep + kFrontTemporaryName;
  std::vector<unsigned char> data(items.size() * spool::kRecordSize);
  uint64_t seq = 0;
  for (const QueueItem& item : items) {
    spool::EncodeRecord(seq, item, data.data() + seq * spool::kRecordSize);
    ++seq;
  }
  platform::DataFile file;
  platform::Error e;
  // Truncate and Sync return an Error that is true on failure. Assigning it to e keeps it for the
  // log line.
  bool ok = file.Open(temporary, true, true, e) && !(e = file.Truncate(0)) &&
            file.WriteAt(0, data.data(), data.size(), e) && !(e = file.Sync());
  file.Close();
  if (ok) ok = !(e = platform::RenameReplacing(temporary, FrontPath()));
  if (!ok) {
    xFileLog::Instance().Write(L"Spool [%ls]: cannot write %ls, error=%ls", name_.c_str(), temporary.c_str(),
                               e.Describe().c_str());
    return false;
  }
  (void)platform::SyncFolder(folder_);
  frontOnDisk_ = true;
  return true;
}

void SenderSpool::RemoveFront() {
  std::error_code ec;
  fs::remove(platform::FsPath(FrontPath()), ec);
  frontOnDisk_ = false;
}

SenderSpool::Taken SenderSpool::Take(int32_t maxItems, std::list<QueueItem>& out) {
  // maxItems below 1 is treated as 1, so a non-empty part always yields an item.
  const size_t limit = maxItems < 1 ? 1 : static_cast<size_t>(maxItems);
  MutexLock guard(mutex_);
  if (!front_.empty()) {
    size_t n = 0;
    auto end = front_.begin();
    while (end != front_.end() && n < limit) {
      ++end;
      ++n;
    }
    // The splice moves list nodes into out; no items are copied.
    out.splice(out.end(), front_, front_.begin(), end);
    // This tells Shutdown that front_ no longer matches the front file, so whatever is left must
    // be saved again.
    frontTaken_ = true;
    replayed_.fetch_add(n, std::memory_order_relaxed);
    return Taken{Source::kFront, 0};
  }
  if (log_.HasUnread()) {
    const size_t n = log_.Read(limit, out, queue_.Pool());
    if (n > 0) {
      replayed_.fetch_add(n, std::memory_order_relaxed);
      // ReadSeq after the read is the next sequence to read. Written commits it once the batch is
      // written upstream.
      return Taken{Source::kLog, log_.ReadSeq()};
    }
  }
  // The memory queue is used only when the front and the log are both empty, so newer items never
  // overtake spooled ones.
  if (queue_.TakeBatch(static_cast<int32_t>(limit), out) > 0) return Taken{Source::kMemory, 0};
  return Taken{};
}

// Memory batches need nothing. For a log batch, committing its end position lets the log delete
// segments behind it. The front file is deleted only when every front item has been taken, so a
// crash before then replays the whole front.
void SenderSpool::Written(const Taken& taken) {
  if (taken.source != Source::kLog && taken.source != Source::kFront) return;
  MutexLock guard(mutex_);
  if (taken.source == Source::kLog)
    log_.Commit(taken.endSeq);
  else if (front_.empty() && frontOnDisk_)
    RemoveFront();
}

bool SenderSpool::MoveFromQueue(bool all) {
  for (;;) {
    // While the log has unread records, new items must follow them into it, or they would be sent
    // before older ones.
    const bool needed = all || log_.HasUnread() || !connected_.load(std::memory_order_relaxed) ||
                        queue_.QueuedCount() > kHighWater;
    if (!needed) return true;
    std::list<QueueItem> items;
    if (queue_.TakeBatch(kMoveChunk, items) == 0) return true;
    platform::Error e;
    size_t appended = 0;
    // On failure, the first `appended` items are already in the log and are released. The rest go
    // back to the queue's front, keeping their order.
    if (!log_.Append(items, appended, e)) {
      std::list<QueueItem> done;
      done.splice(done.end(), items, items.begin(), std::next(items.begin(), static_cast<std::ptrdiff_t>(appended)));
      spooled_.fetch_add(appended, std::memory_order_relaxed);
      queue_.Pool().Put(done);
      queue_.ReturnToFront(items);
      Failed(e);
      return false;
    }
    spooled_.fetch_add(items.size(), std::memory_order_relaxed);
    queue_.Pool().Put(items);
    // The first successful append after a failure clears broken_ and logs that writing works
    // again, once.
    if (broken_.load(std::memory_order_relaxed)) {
      broken_.store(false, std::memory_order_relaxed);
      xFileLog::Instance().Write(L"Spool [%ls]: writing to %ls again", name_.c_str(), folder_.c_str());
    }
  }
}

void SenderSpool::Failed(const platform::Error& error) {
  // Each failure pushes the retry time out again. The message is logged only on the change from
  // working to broken.
  retryAtMs_ = GetTickMs() + kRetryMs;
  if (broken_.exchange(true, std::memory_order_relaxed)) return;
  xFileLog::Instance().Write(
      L"Spool [%ls]: cannot write to %ls, error=%ls; items are kept in memory only until it can be written again",
      name_.c_str(), folder_.c_str(), error.Describe().c_str());
}

void SenderSpool::FlushLocked() {
  if (platform::Error e = log_.Flush()) Failed(e);
}

void SenderSpool::KeeperStep() {
  SpoolLog::FlushPlan plan;
  platform::Error error;
  {
    MutexLock guard(mutex_);
    const uint64_t now = GetTickMs();
    // While broken, moving waits until retryAtMs_. Comparing the signed difference keeps this
    // right when the tick count wraps.
    if (!broken_.load(std::memory_order_relaxed) || static_cast<int64_t>(now - retryAtMs_) >= 0) MoveFromQueue(false);
    if (now - lastFlushMs_ < static_cast<uint64_t>(settings_.flushIntervalMs)) return;
    lastFlushMs_ = now;
    // BeginFlush does only the quick part under the lock. It writes the cursor slot and duplicates
    // the file handles that RunFlush syncs.
    plan = log_.BeginFlush(error);
    if (!error && !plan.any()) return;
  }
  // The system writes to the disk without the lock held: the sender's thread
  // takes its batches meanwhile, however slow the disk.
  if (!error) error = SpoolLog::RunFlush(plan);
  MutexLock guard(mutex_);
  // EndFlush runs under the lock again, because appends made during the sync decide which dirty
  // flags it may clear.
  log_.EndFlush(plan, error);
  if (error) Failed(error);
}

void SenderSpool::Shutdown(std::list<QueueItem>& unsent) {
  if (keeper_) {
    keeper_->RequestStop();
    keeper_->WaitStopped();
    keeper_.reset();
  }
  MutexLock guard(mutex_);
  uint64_t lost = 0;
  // The front is rewritten only if there are unsent items or part of the front was taken.
  // Otherwise the front file still matches front_.
  if (!unsent.empty() || (frontTaken_ && !front_.empty())) {
    // Taken before anything still in the front or the log: they lead. (A
    // front that was partly written upstream is saved again without that
    // part.)
    const size_t count = unsent.size();
    unsent.splice(unsent.end(), front_);
    if (SaveFront(unsent)) {
      // Unsent items read from the log now live in the front. The log's read position is committed
      // so they are not sent a second time.
      log_.Commit(log_.ReadSeq());  // what was read from the log is in the front now
    } else {
      lost += count;
    }
    queue_.Pool().Put(unsent);
  }
  // Whatever MoveFromQueue could not write stays in memory and is counted as lost.
  if (!MoveFromQueue(true)) lost += queue_.QueuedCount();
  FlushLocked();
  if (lost > 0)
    xFileLog::Instance().Write(L"Spool [%ls]: %llu items could not be kept at the stop", name_.c_str(),
                               static_cast<unsigned long long>(lost));
}

// Lists each subfolder of the spool folder. One whose name matches no section's SpoolFolderName,
// under SameFileName's case rule, is logged with the total size of the regular files directly
// inside it.
void ReportForeignSpools(const SpoolSettings& settings, const std::vector<std::wstring>& sections) {
  std::error_code ec;
  std::vector<std::wstring> names;
  for (const std::wstring& section : sections) names.push_back(SpoolFolderName(section));
  for (fs::directory_iterator it(platform::FsPath(settings.path), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::wstring name = platform::FromFsPath(it->path().filename());
    bool known = false;
    for (const std::wstring& n : names) known = known || SameFileName(n, name);
    if (known) continue;
    uintmax_t bytes = 0;
    for (fs::directory_iterator f(it->path(), ec), fend; !ec && f != fend; f.increment(ec))
      if (f->is_regular_file(ec)) bytes += f->file_size(ec);
    xFileLog::Instance().Write(
        L"Spool [%ls]: its section is gone or disabled; the folder %ls is left in place (%llu bytes)", name.c_str(),
        platform::FromFsPath(it->path()).c_str(), static_cast<unsigned long long>(bytes));
  }
}

// log_ is guarded by mutex_, so even this read takes the lock.
uint64_t SenderSpool::DroppedAtCap() {
  MutexLock guard(mutex_);
  return log_.DroppedAtCap();
}

uint64_t SenderSpool::UnreadEstimate() {
  MutexLock guard(mutex_);
  return front_.size() + log_.UnreadEstimate();
}

}  // namespace larkway
