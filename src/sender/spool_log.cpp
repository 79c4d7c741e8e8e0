/*
 * Stores one spool's items as fixed-size records in a chain of segment files, each named by its
 * first sequence number in hex. A cursor file holds the committed sequence. Append writes at the
 * end of the newest segment, starts a new segment when that one is full, and drops the oldest
 * segments when the total would pass maxBytes_. Read moves a read position forward, skipping
 * damaged bytes, and Commit deletes segments that lie wholly behind the committed sequence. Making
 * this durable is split into BeginFlush, RunFlush and EndFlush so the caller can sync without its
 * lock; Open rebuilds the state from the folder.
 */
#include "sender/spool_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file_log.h"
#include "sender/item_pool.h"
#include "sender/spool_record.h"

namespace larkway {

namespace {

namespace fs = std::filesystem;
using spool::kRecordSize;

constexpr wchar_t kSegmentSuffix[] = L".seg";
constexpr wchar_t kCursorName[] = L"cursor";
// Records read from a segment in one call of the system.
constexpr size_t kReadChunkRecords = 256;
// Bytes scanned in one step when looking for the next good record.
constexpr size_t kScanChunk = size_t{1} << 20;

// A segment gets an eighth of the cap, at most kMaxSegmentBytes, rounded down to whole records and
// never under 64 records. For example, a cap of 8000 records' bytes gives segments of 1000
// records, if kMaxSegmentBytes allows that.
uint64_t SegmentBytesFor(uint64_t maxBytes) {
  uint64_t bytes = std::min(SpoolLog::kMaxSegmentBytes, maxBytes / 8);
  bytes -= bytes % kRecordSize;
  return std::max<uint64_t>(bytes, 64 * kRecordSize);
}

// The first sequence number in a segment's file name, or false.
bool ParseSegmentName(const std::wstring& name, uint64_t& firstSeq) {
  // The name must be exactly 16 lowercase hex digits followed by kSegmentSuffix; uppercase digits
  // do not match. For example, 000000000000002a.seg gives 42.
  if (name.size() != 16 + 4 || name.compare(16, 4, kSegmentSuffix) != 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 16; ++i) {
    const wchar_t c = name[i];
    uint64_t d;
    if (c >= L'0' && c <= L'9')
      d = static_cast<uint64_t>(c - L'0');
    else if (c >= L'a' && c <= L'f')
      d = static_cast<uint64_t>(c - L'a' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  firstSeq = v;
  return true;
}

}  // namespace

SpoolLog::SpoolLog(std::wstring name, std::wstring folder, uint64_t maxBytes)
    : name_(std::move(name)),
      folder_(std::move(folder)),
      maxBytes_(std::max<uint64_t>(maxBytes, 8 * 64 * kRecordSize)),
      segmentBytes_(SegmentBytesFor(maxBytes_)) {}

std::wstring SpoolLog::SegmentPath(uint64_t firstSeq) const {
  wchar_t name[24];
  // The number is zero-padded to 16 lowercase hex digits, the form ParseSegmentName accepts back.
  std::swprintf(name, 24, L"%016llx", static_cast<unsigned long long>(firstSeq));
  return folder_ + platform::kPathSep + name + kSegmentSuffix;
}

bool SpoolLog::Open(std::wstring& error) {
  std::error_code ec;
  const fs::path folder = platform::FsPath(folder_);
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) {
    error = L"cannot make the folder " + folder_;
    return false;
  }
  // The cursor is loaded before the segments because committed_ sets both nextSeq_ and the read
  // position.
  if (!LoadCursor(error)) return false;

  std::vector<uint64_t> firsts;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    uint64_t first;
    if (it->is_regular_file(ec) && ParseSegmentName(platform::FromFsPath(it->path().filename()), first))
      firsts.push_back(first);
  }
  if (ec) {
    error = L"cannot list the folder " + folder_;
    return false;
  }
  // Sorting by first sequence puts the segments in write order. The oldest is at the front, and
  // the newest, the one still being appended to, is at the back.
  std::sort(firsts.begin(), firsts.end());
  totalBytes_ = 0;
  for (uint64_t first : firsts) {
    Segment segment{first, SegmentPath(first), 0};
    const uintmax_t size = fs::file_size(platform::FsPath(segment.path), ec);
    // A segment whose size cannot be read counts as empty.
    segment.bytes = ec ? 0 : static_cast<uint64_t>(size);
    totalBytes_ += segment.bytes;
    segments_.push_back(std::move(segment));
  }
  // With no segments, numbering resumes at the committed sequence.
  nextSeq_ = committed_;
  if (!segments_.empty() && !RecoverNewest(error)) return false;
  PlaceReader();
  return true;
}

bool SpoolLog::LoadCursor(std::wstring& error) {
  platform::Error e;
  // The cursor file is opened for writing and kept open, because BeginFlush writes its slots
  // later.
  if (!cursorFile_.Open(folder_ + platform::kPathSep + kCursorName, true, true, e)) {
    error = L"cannot open its cursor: " + e.Describe();
    return false;
  }
  unsigned char bytes[spool::kCursorFileSize] = {};
  const int64_t n = cursorFile_.ReadAt(0, bytes, sizeof(bytes), e);
  spool::CursorState state;
  // An empty or damaged cursor leaves committed_ at 0. Read then sends every record found.
  if (n > 0 && spool::DecodeCursorFile(bytes, static_cast<size_t>(n), state)) {
    committed_ = durableCommitted_ = state.committed;
    cursorGeneration_ = state.generation;
  } else if (n > 0) {
    xFileLog::Instance().Write(L"Spool [%ls]: its cursor is damaged, every item found is sent", name_.c_str());
  }
  return true;
}

// The newest segment is where a crash leaves a torn record: everything after
// its last good record is cut off, and appending goes on after that record.
bool SpoolLog::RecoverNewest(std::wstring& error) {
  Segment& newest = segments_.back();
  platform::Error e;
  if (!writer_.Open(newest.path, true, false, e)) {
    error = L"cannot open " + newest.path + L": " + e.Describe();
    return false;
  }
  std::vector<unsigned char> data(static_cast<size_t>(newest.bytes));
  // writer_ stays open on the newest segment, so appending can continue there.
  const int64_t n = writer_.ReadAt(0, data.data(), data.size(), e);
  if (n < 0) {
    error = L"cannot read " + newest.path + L": " + e.Describe();
    return false;
  }
  data.resize(static_cast<size_t>(n));
  uint64_t goodEnd = 0;
  uint64_t lastSeq = 0;
  bool any = false;
  for (size_t pos = 0; pos + kRecordSize <= data.size();) {
    uint64_t seq;
    QueueItem item;
    // A byte that does not start a good record is skipped alone, so a good record after damage is
    // still found and kept.
    if (spool::DecodeRecord(data.data() + pos, seq, item)) {
      goodEnd = pos + kRecordSize;
      lastSeq = seq;
      any = true;
      pos += kRecordSize;
    } else {
      ++pos;
    }
  }
  if (goodEnd < data.size()) {
    xFileLog::Instance().Write(L"Spool [%ls]: damaged tail of %ls at offset %llu cut off (%llu bytes)", name_.c_str(),
                               newest.path.c_str(), static_cast<unsigned long long>(goodEnd),
                               static_cast<unsigned long long>(data.size() - goodEnd));
    damagedBytes_ += data.size() - goodEnd;
    if (platform::Error t = writer_.Truncate(goodEnd)) {
      error = L"cannot cut " + newest.path + L": " + t.Describe();
      return false;
    }
    // The cut must reach the disk, so the next flush syncs this file.
    writerDirty_ = true;
  }
  totalBytes_ -= newest.bytes - goodEnd;
  newest.bytes = goodEnd;
  // The next sequence follows the last good record, or is the segment's first when it has none,
  // and never falls below committed_. For example, good records 100 to 104 give 105.
  nextSeq_ = std::max(committed_, any ? lastSeq + 1 : newest.firstSeq);
  return true;
}

// The read position becomes the last segment whose first sequence is at or below committed_. The
// offset jumps to committed_'s own record only if that record checks out; otherwise reading starts
// at offset 0, and Read skips sequences below readSeq_.
void SpoolLog::PlaceReader() {
  readSeq_ = committed_;
  readIndex_ = 0;
  readOffset_ = 0;
  for (size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i].firstSeq <= committed_) readIndex_ = i;
  if (segments_.empty()) return;
  // Where the cursor's record is when no record before it was damaged.
  const Segment& s = segments_[readIndex_];
  // For example, with firstSeq 100 and committed_ 103, the hint is 3 records into the segment.
  const uint64_t hint = (committed_ - std::min(committed_, s.firstSeq)) * kRecordSize;
  if (hint == 0 || hint + kRecordSize > s.bytes || !OpenReader()) return;
  unsigned char record[kRecordSize];
  platform::Error e;
  uint64_t seq;
  QueueItem item;
  if (reader_.ReadAt(hint, record, kRecordSize, e) == static_cast<int64_t>(kRecordSize) &&
      spool::DecodeRecord(record, seq, item) && seq == committed_)
    readOffset_ = hint;
}

bool SpoolLog::StartSegment(platform::Error& error) {
  writer_.Close();
  Segment segment{nextSeq_, SegmentPath(nextSeq_), 0};
  // The file is opened with creation; the truncate below empties any existing one.
  if (!writer_.Open(segment.path, true, true, error)) return false;
  // A file of that name left by a crash holds nothing that counts.
  if (platform::Error t = writer_.Truncate(0)) {
    error = t;
    writer_.Close();
    return false;
  }
  segments_.push_back(std::move(segment));
  // The new directory entry must be synced, so the next flush syncs the folder.
  folderDirty_ = true;
  ++folderChanges_;
  return true;
}

bool SpoolLog::OpenWriter(platform::Error& error) {
  // This reopens the newest segment after a failed append closed the writer.
  if (segments_.empty() || segments_.back().bytes >= segmentBytes_) return StartSegment(error);
  if (writer_.IsOpen()) return true;
  return writer_.Open(segments_.back().path, true, false, error);
}

bool SpoolLog::Append(const std::list<QueueItem>& items, size_t& appended, platform::Error& error) {
  // appended reports how many items, counted from the front of items, are in the log, even when
  // false is returned.
  appended = 0;
  // Piece by piece: each piece fills the newest segment up to its size, so
  // that segments stay small and the cap lets go of little at a time.
  auto next = items.begin();
  size_t left = items.size();
  while (left > 0) {
    if (!OpenWriter(error)) return false;
    const uint64_t room = (segmentBytes_ - std::min(segmentBytes_, segments_.back().bytes)) / kRecordSize;
    // At least one record per piece, so every pass of the loop makes progress.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(left, std::max<uint64_t>(room, 1)));
    const uint64_t bytes = count * kRecordSize;
    // Room first: the oldest segments go, never the one being written.
    while (totalBytes_ + bytes > maxBytes_ && segments_.size() > 1) DropOldest();
    buffer_.resize(static_cast<size_t>(bytes));
    uint64_t seq = nextSeq_;
    unsigned char* out = buffer_.data();
    for (size_t i = 0; i < count; ++i, ++next) {
      spool::EncodeRecord(seq++, *next, out);
      out += kRecordSize;
    }
    Segment& segment = segments_.back();
    if (!writer_.WriteAt(segment.bytes, buffer_.data(), buffer_.size(), error)) {
      // Nothing of this piece may stay: a record cut short would be read as
      // damage after the next start. (Earlier pieces stay appended.)
      (void)writer_.Truncate(segment.bytes);
      writer_.Close();
      return false;
    }
    segment.bytes += bytes;
    totalBytes_ += bytes;
    // nextSeq_ advances only after the write succeeded, so a failed piece reuses its sequence
    // numbers.
    nextSeq_ = seq;
    writerDirty_ = true;
    ++appendCount_;
    left -= count;
    appended += count;
  }
  return true;
}

// Only records past the read position in the oldest segment count as dropped. When the reader is
// already in a later segment, the oldest one was fully read.
void SpoolLog::DropOldest() {
  const Segment& oldest = segments_.front();
  uint64_t unread = 0;
  if (readIndex_ == 0) unread = (oldest.bytes - std::min(oldest.bytes, readOffset_)) / kRecordSize;
  const uint64_t nextFirst = segments_[1].firstSeq;
  RemoveFront();
  // The read and committed sequences jump to the next segment's first sequence. Read then skips
  // nothing by mistake, and the new commit is written at the next flush.
  if (readSeq_ < nextFirst) readSeq_ = nextFirst;
  if (committed_ < nextFirst) committed_ = nextFirst;
  if (unread == 0) return;
  droppedAtCap_ += unread;
  xFileLog::Instance().Write(L"Spool [%ls] full (%llu MB), %llu oldest items dropped (%llu in all)", name_.c_str(),
                             static_cast<unsigned long long>(maxBytes_ >> 20), static_cast<unsigned long long>(unread),
                             static_cast<unsigned long long>(droppedAtCap_));
}

// A reader open on the removed file is closed. The read index shifts down one, or, if the reader
// was in the removed segment, it restarts at offset 0 of the segment that is now first.
void SpoolLog::RemoveFront() {
  const Segment oldest = segments_.front();
  if (readerPath_ == oldest.path) {
    reader_.Close();
    readerPath_.clear();
  }
  std::error_code ec;
  fs::remove(platform::FsPath(oldest.path), ec);
  folderDirty_ = true;
  ++folderChanges_;
  totalBytes_ -= oldest.bytes;
  segments_.pop_front();
  if (readIndex_ > 0) {
    --readIndex_;
  } else {
    readOffset_ = 0;
  }
}

void SpoolLog::Commit(uint64_t seq) {
  // Commit only moves forward; an older seq is ignored.
  if (seq > committed_) committed_ = seq;
  while (segments_.size() > 1 && readIndex_ > 0 && segments_[1].firstSeq <= committed_) RemoveFront();
  // Everything appended was written upstream: the newest segment goes too,
  // so that its room is free again (on a full disk the next try needs it)
  // and the next append starts a segment of its own.
  if (committed_ >= nextSeq_ && !segments_.empty()) {
    // The writer is closed before its file is deleted. The next Append opens a fresh segment
    // through OpenWriter.
    writer_.Close();
    while (!segments_.empty()) RemoveFront();
  }
}

// There is something unread if any segment lies after the reader's or bytes remain in the reader's
// own segment.
bool SpoolLog::HasUnread() const {
  if (segments_.empty()) return false;
  return readIndex_ + 1 < segments_.size() || readOffset_ < segments_[readIndex_].bytes;
}

uint64_t SpoolLog::UnreadEstimate() const {
  if (!HasUnread()) return 0;
  // The count is derived from bytes, so damaged bytes and records below readSeq_ are included in
  // the estimate.
  uint64_t bytes = segments_[readIndex_].bytes - std::min(segments_[readIndex_].bytes, readOffset_);
  for (size_t i = readIndex_ + 1; i < segments_.size(); ++i) bytes += segments_[i].bytes;
  return bytes / kRecordSize;
}

bool SpoolLog::OpenReader() {
  const Segment& s = segments_[readIndex_];
  // The open handle is reused while the reader stays in the same segment.
  if (readerPath_ == s.path && reader_.IsOpen()) return true;
  reader_.Close();
  readerPath_.clear();
  platform::Error e;
  if (!reader_.Open(s.path, false, false, e)) {
    xFileLog::Instance().Write(L"Spool [%ls]: cannot read %ls, error=%ls; its items are skipped", name_.c_str(),
                               s.path.c_str(), e.Describe().c_str());
    return false;
  }
  readerPath_ = s.path;
  return true;
}

void SpoolLog::ReportDamage(const Segment& segment, uint64_t offset, uint64_t bytes) {
  damagedBytes_ += bytes;
  xFileLog::Instance().Write(L"Spool [%ls]: damaged data in %ls at offset %llu skipped (%llu bytes)", name_.c_str(),
                             segment.path.c_str(), static_cast<unsigned long long>(offset),
                             static_cast<unsigned long long>(bytes));
}

// Looks for the first good record at or after `from` in the reader's segment, returning its end
// when there is none or a read fails. Chunks overlap by kRecordSize − 1 bytes, so a record
// crossing a chunk boundary is still found.
uint64_t SpoolLog::NextGoodOffset(uint64_t from) {
  const uint64_t end = segments_[readIndex_].bytes;
  std::vector<unsigned char> chunk;
  while (from + kRecordSize <= end) {
    const uint64_t want = std::min<uint64_t>(end - from, kScanChunk + kRecordSize);
    chunk.resize(static_cast<size_t>(want));
    platform::Error e;
    const int64_t n = reader_.ReadAt(from, chunk.data(), chunk.size(), e);
    if (n < static_cast<int64_t>(kRecordSize)) return end;
    for (size_t i = 0; i + kRecordSize <= static_cast<size_t>(n); ++i)
      if (spool::IsGoodRecord(chunk.data() + i)) return from + i;
    from += static_cast<uint64_t>(n) - kRecordSize + 1;
  }
  return end;
}

// Reads at most kReadChunkRecords records per system call. An unopenable or unreadable segment, or
// a short tail, is reported as damage and skipped whole.
size_t SpoolLog::Read(size_t maxItems, std::list<QueueItem>& out, QueueItemPool& pool) {
  size_t taken = 0;
  while (taken < maxItems && HasUnread()) {
    const Segment& s = segments_[readIndex_];
    if (readOffset_ >= s.bytes) {
      ++readIndex_;
      readOffset_ = 0;
      continue;
    }
    if (!OpenReader()) {
      ReportDamage(s, readOffset_, s.bytes - readOffset_);
      readOffset_ = s.bytes;
      continue;
    }
    const uint64_t left = s.bytes - readOffset_;
    if (left < kRecordSize) {
      ReportDamage(s, readOffset_, left);  // a record cut short
      readOffset_ = s.bytes;
      continue;
    }
    // The limit is the smallest of: the whole records left, the items still wanted, and
    // kReadChunkRecords.
    const size_t records = static_cast<size_t>(std::min<uint64_t>(
        {left / kRecordSize, static_cast<uint64_t>(maxItems - taken), static_cast<uint64_t>(kReadChunkRecords)}));
    buffer_.resize(records * kRecordSize);
    platform::Error e;
    const int64_t n = reader_.ReadAt(readOffset_, buffer_.data(), buffer_.size(), e);
    if (n < static_cast<int64_t>(kRecordSize)) {
      xFileLog::Instance().Write(L"Spool [%ls]: cannot read %ls, error=%ls", name_.c_str(), s.path.c_str(),
                                 e.Describe().c_str());
      ReportDamage(s, readOffset_, s.bytes - readOffset_);
      readOffset_ = s.bytes;
      continue;
    }
    const size_t got = static_cast<size_t>(n) / kRecordSize;
    for (size_t i = 0; i < got; ++i) {
      const unsigned char* record = buffer_.data() + i * kRecordSize;
      if (!spool::IsGoodRecord(record)) {
        const uint64_t at = readOffset_;
        // Scanning starts one byte past the bad record, so a good record that starts inside it is
        // still found.
        readOffset_ = NextGoodOffset(at + 1);
        ReportDamage(s, at, readOffset_ - at);
        break;  // the buffer no longer lines up with the records
      }
      readOffset_ += kRecordSize;
      uint64_t seq;
      // The sequence number is read straight from the record at byte 8; IsGoodRecord has already
      // checked the record.
      std::memcpy(&seq, record + 8, sizeof(seq));
      // For example, after PlaceReader could not jump ahead, records below committed_ are read and
      // passed over here.
      if (seq < readSeq_) continue;  // written upstream already
      readSeq_ = seq + 1;
      pool.Get(out);
      std::memcpy(&out.back(), record + spool::kRecordHeaderSize, sizeof(QueueItem));
      ++taken;
    }
  }
  return taken;
}

// All three steps run in one call, for callers that hold the lock anyway.
platform::Error SpoolLog::Flush() {
  platform::Error error;
  FlushPlan plan = BeginFlush(error);
  if (!error) error = RunFlush(plan);
  EndFlush(plan, error);
  return error;
}

bool SpoolLog::NeedsFlush() const {
  return (writerDirty_ && writer_.IsOpen()) || folderDirty_ || committed_ != durableCommitted_;
}

SpoolLog::FlushPlan SpoolLog::BeginFlush(platform::Error& error) {
  FlushPlan plan;
  error = platform::Error{};
  // appendCount_ and folderChanges_ are recorded here so EndFlush can tell whether anything
  // changed while the sync ran unlocked.
  plan.dataWrites = appendCount_;
  plan.committed = durableCommitted_;
  if (writerDirty_ && writer_.IsOpen()) {
    plan.data = writer_.Duplicate(error);
    if (error) return plan;
  }
  if (folderDirty_) plan.folder = folder_;
  plan.folderChanges = folderChanges_;
  if (committed_ != durableCommitted_ && cursorFile_.IsOpen()) {
    spool::CursorState state{cursorGeneration_ + 1, committed_};
    unsigned char slot[spool::kCursorSlotSize];
    spool::EncodeCursorSlot(state, slot);
    // Generations alternate between two slots, e.g. generation 5 goes to slot 1 and generation 6
    // to slot 0.
    if (!cursorFile_.WriteAt((state.generation % 2) * spool::kCursorSlotSize, slot, sizeof(slot), error)) return plan;
    // The slot is written: the next one goes to the other slot, whatever
    // the sync says (a slot torn by a crash leaves the other one).
    cursorGeneration_ = state.generation;
    plan.cursor = cursorFile_.Duplicate(error);
    if (error) return plan;
    // plan.committed moves only once the slot is written, so durableCommitted_ never claims a
    // commit that is not in the file.
    plan.committed = committed_;
  }
  return plan;
}

// Data is synced before the cursor, so a durable commit never points past records that were not
// synced. Every sync is tried, and the first error is returned. The duplicated handles are closed
// either way.
platform::Error SpoolLog::RunFlush(FlushPlan& plan) {
  platform::Error first;
  if (plan.data.IsOpen()) first = plan.data.Sync();
  if (!plan.folder.empty()) {
    platform::Error e = platform::SyncFolder(plan.folder);
    if (!first) first = e;
  }
  if (plan.cursor.IsOpen()) {
    platform::Error e = plan.cursor.Sync();
    if (!first) first = e;
  }
  plan.data.Close();
  plan.cursor.Close();
  return first;
}

void SpoolLog::EndFlush(const FlushPlan& plan, const platform::Error& error) {
  if (error) return;
  // A flag is cleared only if nothing was appended, and no segment was added or removed, during
  // the sync; otherwise the next flush must sync again.
  if (appendCount_ == plan.dataWrites) writerDirty_ = false;
  if (!plan.folder.empty() && folderChanges_ == plan.folderChanges) folderDirty_ = false;
  durableCommitted_ = plan.committed;
}

}  // namespace larkway
