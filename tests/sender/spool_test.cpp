// The spool's files: the record and cursor bytes, the log of segments (order,
// commit, restart, damage, cap) and the sender's spool that keeps one
// server's order across the front, the log and the memory queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "base/file_log.h"
#include "base/platform.h"
#include "sender/item_pool.h"
#include "sender/resend_window.h"
#include "sender/sender_queue.h"
#include "sender/sender_spool.h"
#include "sender/spool_log.h"
#include "sender/spool_record.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using spool::kRecordSize;

QueueItem Item(uint32_t n) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_STATUS;
  const std::string id = "D" + std::to_string(n % 7);
  std::memcpy(item.deviceId, id.data(), id.size());
  std::memcpy(item.record + 100, &n, sizeof(n));
  item.record[747] = static_cast<uint8_t>(n);
  return item;
}

uint32_t NumberOf(const QueueItem& item) {
  uint32_t n;
  std::memcpy(&n, item.record + 100, sizeof(n));
  return n;
}

std::list<QueueItem> Items(uint32_t from, uint32_t count) {
  std::list<QueueItem> items;
  for (uint32_t n = from; n < from + count; ++n) items.push_back(Item(n));
  return items;
}

std::vector<uint32_t> Numbers(const std::list<QueueItem>& items) {
  std::vector<uint32_t> out;
  for (const QueueItem& item : items) out.push_back(NumberOf(item));
  return out;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t n = from; n < from + count; ++n) out.push_back(n);
  return out;
}

// ---- bytes ------------------------------------------------------------------

TEST(SpoolBytes, ChecksumIsCrc32c) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  EXPECT_EQ(Crc32cPortable("123456789", 9), 0xE3069283u);
  // Continuing a checksum equals one pass over the whole, at every split
  // (the eight-byte steps and the byte tail meet at different places), and
  // the processor's instruction agrees with the tables.
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  for (size_t split = 0; split <= text.size(); ++split) {
    EXPECT_EQ(Crc32c(text.data() + split, text.size() - split, Crc32c(text.data(), split)),
              Crc32c(text.data(), text.size()))
        << split;
    EXPECT_EQ(Crc32c(text.data(), split), Crc32cPortable(text.data(), split)) << split;
  }
}

TEST(SpoolBytes, EveryDamagedByteOfARecordIsNoticed) {
  unsigned char record[kRecordSize];
  spool::EncodeRecord(77, Item(5), record);
  uint64_t seq = 0;
  QueueItem item;
  ASSERT_TRUE(spool::DecodeRecord(record, seq, item));
  EXPECT_EQ(seq, 77u);
  const QueueItem original = Item(5);
  EXPECT_EQ(std::memcmp(&item, &original, sizeof(item)), 0) << "the item comes back byte for byte";
  for (size_t at : {size_t{0}, size_t{3}, size_t{4}, size_t{8}, size_t{15}, size_t{16}, size_t{500}, kRecordSize - 1}) {
    unsigned char damaged[kRecordSize];
    std::memcpy(damaged, record, kRecordSize);
    damaged[at] ^= 0x20;
    EXPECT_FALSE(spool::IsGoodRecord(damaged)) << "byte " << at;
  }
}

TEST(SpoolBytes, CursorFileTakesTheNewestGoodSlot) {
  unsigned char older[spool::kCursorSlotSize];
  unsigned char newer[spool::kCursorSlotSize];
  spool::EncodeCursorSlot({4, 1000}, older);
  spool::EncodeCursorSlot({5, 2000}, newer);
  struct Case {
    const char* what;
    bool slot0Newer;
    bool tearNewer;
    size_t size;
    bool found;
    uint64_t committed;
  } cases[] = {
      {"newer in slot 1", false, false, spool::kCursorFileSize, true, 2000},
      {"newer in slot 0", true, false, spool::kCursorFileSize, true, 2000},
      {"newer torn by a crash: the previous state holds", false, true, spool::kCursorFileSize, true, 1000},
      {"only the first slot was ever written", false, false, spool::kCursorSlotSize, true, 1000},
      {"empty file", false, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    unsigned char file[spool::kCursorFileSize];
    std::memcpy(file, c.slot0Newer ? newer : older, spool::kCursorSlotSize);
    std::memcpy(file + spool::kCursorSlotSize, c.slot0Newer ? older : newer, spool::kCursorSlotSize);
    if (c.tearNewer) file[(c.slot0Newer ? 0 : spool::kCursorSlotSize) + 20] ^= 1;
    spool::CursorState state;
    EXPECT_EQ(spool::DecodeCursorFile(file, c.size, state), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(state.committed, c.committed) << c.what;
    }
  }
}

// ---- the log ------------------------------------------------------------------

class SpoolFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / (std::string("larkway_spool_") + info->name() + "_" +
                                         std::to_string(platform::CurrentThreadId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    folder_ = platform::FromFsPath(root_ / "server");
    xFileLog::Instance().Open(platform::FromFsPath(root_), L"spool_test.log");
  }
  void TearDown() override {
    xFileLog::Instance().Open(platform::FromFsPath(root_ / "after"), L"spool_test.log");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string LogText() {
    std::ifstream in(platform::FsPath(xFileLog::Instance().FilePath()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<fs::path> Segments() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(platform::FsPath(folder_)))
      if (e.path().extension() == ".seg" && e.path().filename() != "front.seg") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  static void Damage(const fs::path& file, uint64_t offset, unsigned char mask) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(c ^ mask));
  }

  std::unique_ptr<SpoolLog> OpenLog(uint64_t maxBytes = uint64_t{64} << 20) {
    auto log = std::make_unique<SpoolLog>(L"S", folder_, maxBytes);
    std::wstring error;
    EXPECT_TRUE(log->Open(error)) << platform::WideToAnsiRaw(error);
    return log;
  }

  static void Append(SpoolLog& log, std::list<QueueItem> items) {
    platform::Error e;
    size_t appended = 0;
    ASSERT_TRUE(log.Append(items, appended, e)) << e.code;
    EXPECT_EQ(appended, items.size());
  }

  std::vector<uint32_t> ReadAll(SpoolLog& log) {
    std::list<QueueItem> out;
    while (log.Read(333, out, pool_) > 0) {
    }
    return Numbers(out);
  }

  fs::path root_;
  std::wstring folder_;
  QueueItemPool pool_;
};

TEST_F(SpoolFolder, ItemsComeBackInOrderAcrossSegmentsAndRestarts) {
  // A 1 MB cap makes segments of 128 KB: 5000 items fill many of them.
  {
    auto log = OpenLog(1 << 20);
    Append(*log, Items(0, 300));
    std::list<QueueItem> out;
    EXPECT_EQ(log->Read(100, out, pool_), 100u);
    EXPECT_EQ(Numbers(out), Range(0, 100));
    log->Commit(log->ReadSeq());
    Append(*log, Items(300, 900));
    // Read but never written upstream: after a restart these come again.
    out.clear();
    EXPECT_EQ(log->Read(50, out, pool_), 50u);
    EXPECT_EQ(NumberOf(out.front()), 100u);
    EXPECT_FALSE(log->Flush());
  }
  auto log = OpenLog(1 << 20);
  EXPECT_EQ(log->UnreadEstimate(), 1100u);
  const std::vector<uint32_t> all = ReadAll(*log);
  EXPECT_EQ(all, Range(100, 1100));
  EXPECT_FALSE(log->HasUnread());
  log->Commit(log->ReadSeq());
  EXPECT_EQ(log->SegmentCount(), 0u) << "segments written upstream in full are removed, the newest too";
  EXPECT_EQ(log->DroppedAtCap(), 0u);
}

TEST_F(SpoolFolder, ACursorAheadOfTheSegmentsOrBehindThemNeverBlocksTheStart) {
  {
    auto log = OpenLog(1 << 20);
    Append(*log, Items(0, 400));  // segments of 153 records: 0-152, 153-305, 306-399
    std::list<QueueItem> out;
    log->Read(200, out, pool_);
    log->Commit(log->ReadSeq());  // removes the first segment
    EXPECT_FALSE(log->Flush());
  }
  ASSERT_EQ(Segments().size(), 2u);
  // A crash after the removal of the second segment but before the cursor
  // said so: reading starts at the oldest segment that is there.
  fs::remove(Segments().front());
  {
    auto log = OpenLog(1 << 20);
    EXPECT_EQ(ReadAll(*log), Range(306, 94));
  }
  // A cursor file that is damaged as a whole: everything found is sent.
  {
    std::ofstream cursor(root_ / "server" / "cursor", std::ios::binary | std::ios::trunc);
    cursor << std::string(64, 'x');
  }
  auto log = OpenLog(1 << 20);
  EXPECT_EQ(ReadAll(*log), Range(306, 94));
  EXPECT_NE(LogText().find("cursor is damaged"), std::string::npos);
}

TEST_F(SpoolFolder, DamageIsSkippedAndNamedTheRestIsDelivered) {
  {
    auto log = OpenLog();
    Append(*log, Items(0, 100));
    EXPECT_FALSE(log->Flush());
  }
  const fs::path segment = Segments().front();
  // Records 10 and 11 damaged (one in its header, one in its item), then a
  // torn tail: the last record cut in half.
  Damage(segment, 10 * kRecordSize + 2, 0xFF);
  Damage(segment, 11 * kRecordSize + 400, 0x01);
  fs::resize_file(segment, 99 * kRecordSize + kRecordSize / 2);

  auto log = OpenLog();
  std::vector<uint32_t> expected = Range(0, 10);
  for (uint32_t n = 12; n < 99; ++n) expected.push_back(n);
  EXPECT_EQ(ReadAll(*log), expected);
  EXPECT_GE(log->DamagedBytes(), 2 * kRecordSize + kRecordSize / 2);
  const std::string text = LogText();
  const std::string name = platform::WideToAnsiRaw(platform::FromFsPath(segment));
  EXPECT_NE(text.find("damaged tail of " + name + " at offset " + std::to_string(99 * kRecordSize)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("damaged data in " + name + " at offset " + std::to_string(10 * kRecordSize)),
            std::string::npos)
      << text;
  // Appending goes on after the last good record.
  Append(*log, Items(500, 3));
  EXPECT_EQ(ReadAll(*log), Range(500, 3));
}

TEST_F(SpoolFolder, AtTheCapTheOldestGoAndAreCounted) {
  auto log = OpenLog(1 << 20);  // 1 MB: about 1230 records
  for (uint32_t n = 0; n < 5000; n += 500) Append(*log, Items(n, 500));
  EXPECT_LE(log->Bytes(), uint64_t{1} << 20);
  const std::vector<uint32_t> kept = ReadAll(*log);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), 4999u);
  EXPECT_EQ(kept, Range(kept.front(), static_cast<uint32_t>(kept.size()))) << "the newest, without a gap";
  EXPECT_EQ(log->DroppedAtCap(), 5000u - kept.size());
  EXPECT_NE(LogText().find("Spool [S] full (1 MB), "), std::string::npos);
}

// A flush in steps (the sync runs without the owner's lock): what is
// appended or committed while the system syncs stays to be flushed, and what
// the flush covered is durable.
TEST_F(SpoolFolder, AFlushInStepsLeavesWhatCameMeanwhileForTheNextOne) {
  {
    auto log = OpenLog(1 << 20);
    Append(*log, Items(0, 200));
    std::list<QueueItem> out;
    log->Read(50, out, pool_);
    log->Commit(log->ReadSeq());  // 50 sent
    platform::Error error;
    SpoolLog::FlushPlan plan = log->BeginFlush(error);
    ASSERT_FALSE(error);
    EXPECT_TRUE(plan.any());
    // Meanwhile the keeper's lock is free: more is appended and sent.
    Append(*log, Items(200, 10));
    out.clear();
    log->Read(25, out, pool_);
    log->Commit(log->ReadSeq());  // 75 sent
    EXPECT_FALSE(SpoolLog::RunFlush(plan));
    log->EndFlush(plan, platform::Error{});
    EXPECT_TRUE(log->NeedsFlush()) << "the append and the commit made during the sync";
    EXPECT_FALSE(log->Flush());
    EXPECT_FALSE(log->NeedsFlush());
  }
  auto log = OpenLog(1 << 20);
  EXPECT_EQ(ReadAll(*log), Range(75, 135));
}

// ---- the sender's spool ---------------------------------------------------------

class SenderSpoolTest : public SpoolFolder {
 protected:
  void SetUp() override {
    SpoolFolder::SetUp();
    ServerSettings s;
    s.DeviceIDs = L"<all>";
    s.SendStatus = true;
    queue_.Configure(s, nullptr, &pool_);
    settings_.folder = settings_.path = platform::FromFsPath(root_);
    settings_.maxMB = 16;
  }

  std::unique_ptr<SenderSpool> OpenSpool() {
    auto spool = std::make_unique<SenderSpool>(settings_, L"S", folder_, queue_);
    EXPECT_TRUE(spool->Open());
    return spool;
  }

  void Push(uint32_t from, uint32_t count) {
    for (uint32_t n = from; n < from + count; ++n) queue_.PushStatus(Item(n));
  }

  // Everything the sender's thread would take now, with where it came from.
  std::vector<uint32_t> TakeAll(SenderSpool& spool, std::vector<SenderSpool::Source>* sources = nullptr) {
    std::list<QueueItem> out;
    for (;;) {
      const SenderSpool::Taken t = spool.Take(250, out);
      if (t.source == SenderSpool::Source::kNone) break;
      if (sources && (sources->empty() || sources->back() != t.source)) sources->push_back(t.source);
      spool.Written(t);
    }
    return Numbers(out);
  }

  SpoolSettings settings_;
  SenderQueue queue_;
};

TEST_F(SenderSpoolTest, WhileTheLinkIsDownTheQueueGoesToDiskAndComesBackFirst) {
  auto spool = OpenSpool();
  Push(0, 1000);
  spool->KeeperStep();  // never connected: all of it goes to disk
  EXPECT_EQ(queue_.QueuedCount(), 0u);
  EXPECT_EQ(spool->SpooledItems(), 1000u);
  spool->SetConnected(true);
  Push(1000, 10);  // newer than what is on disk
  std::list<QueueItem> first;
  ASSERT_EQ(spool->Take(100, first).source, SenderSpool::Source::kLog);
  // While the log has anything unread, newer items follow it through the
  // disk, whatever the link does.
  spool->KeeperStep();
  EXPECT_EQ(queue_.QueuedCount(), 0u);
  Push(1010, 5);
  std::vector<SenderSpool::Source> sources;
  std::vector<uint32_t> rest = TakeAll(*spool, &sources);
  std::vector<uint32_t> all = Numbers(first);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, Range(0, 1015));
  EXPECT_EQ(sources, (std::vector<SenderSpool::Source>{SenderSpool::Source::kLog, SenderSpool::Source::kMemory}));
  // Drained: the link up and the queue short, items stay in memory.
  Push(2000, 3);
  spool->KeeperStep();
  EXPECT_EQ(queue_.QueuedCount(), 3u);
}

TEST_F(SenderSpoolTest, AboveTheHighWaterMarkTheQueueGoesToDiskWhileTheLinkIsUp) {
  auto spool = OpenSpool();
  spool->SetConnected(true);
  Push(0, SenderSpool::kHighWater);
  spool->KeeperStep();
  EXPECT_EQ(queue_.QueuedCount(), SenderSpool::kHighWater) << "at the mark, not above it";
  Push(SenderSpool::kHighWater, 1);
  spool->KeeperStep();
  EXPECT_EQ(queue_.QueuedCount(), 0u);
  EXPECT_EQ(TakeAll(*spool), Range(0, SenderSpool::kHighWater + 1));
}

TEST_F(SenderSpoolTest, AStopKeepsTheUnsentTheLogAndTheQueueInThatOrder) {
  {
    auto spool = OpenSpool();
    Push(0, 300);
    spool->KeeperStep();  // 0-299 on disk
    spool->SetConnected(true);
    std::list<QueueItem> unsent;
    SenderSpool::Taken t = spool->Take(120, unsent);  // 0-119 taken, never written
    ASSERT_EQ(t.source, SenderSpool::Source::kLog);
    Push(300, 50);  // still in memory at the stop
    spool->Shutdown(unsent);
  }
  std::vector<SenderSpool::Source> sources;
  {
    auto spool = OpenSpool();
    spool->SetConnected(true);
    std::list<QueueItem> out;
    SenderSpool::Taken t = spool->Take(70, out);  // part of the front
    EXPECT_EQ(t.source, SenderSpool::Source::kFront);
    spool->Written(t);
    EXPECT_EQ(Numbers(out), Range(0, 70));
    std::list<QueueItem> none;
    spool->Shutdown(none);  // the rest of the front is saved again, without 0-69
  }
  auto spool = OpenSpool();
  spool->SetConnected(true);
  EXPECT_EQ(TakeAll(*spool, &sources), Range(70, 280));
  EXPECT_EQ(sources, (std::vector<SenderSpool::Source>{SenderSpool::Source::kFront, SenderSpool::Source::kLog}));
  EXPECT_FALSE(fs::exists(root_ / "server" / "front.seg")) << "a front written upstream in full is removed";
}

TEST_F(SenderSpoolTest, AFolderThatCannotBeMadeLeavesTheSenderInMemory) {
  // A file where the folder should be.
  { std::ofstream(platform::FsPath(folder_)) << "x"; }
  SenderSpool spool(settings_, L"S", folder_ + platform::kPathSep + L"sub", queue_);
  EXPECT_FALSE(spool.Open());
  EXPECT_NE(LogText().find("Spool [S]: cannot use "), std::string::npos);
}

TEST(SpoolFolderName, EverySectionNameStaysOneFolderDown) {
  struct Case {
    const wchar_t* section;
    const wchar_t* folder;
  } cases[] = {
      {L"Server-1_a.b", L"Server-1_a.b"},
      {L"..", L"%002E%002E"},
      {L".", L"%002E"},
      {L"a/../b", L"a%002F..%002Fb"},
      {L"c:\\x y", L"c%003A%005Cx%0020y"},
      {L"\x670D\x52A1", L"%670D%52A1"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpoolFolderName(c.section), c.folder);
}

}  // namespace
}  // namespace larkway

namespace larkway {
namespace {

// ---- the resend window ------------------------------------------------------------

TEST(ResendWindow, KeepsTheLastSecondsOrTheLastBytesWhicheverHoldsMore) {
  struct Case {
    const char* what;
    uint64_t keepMs;
    uint64_t keepBytes;
    uint64_t stepMs;  // between batches of 100 bytes (one item each)
    size_t kept;      // batches left after 20
  } cases[] = {
      {"time holds more: 5 s at a batch a second", 5000, 300, 1000, 5},
      {"bytes hold more: 1000 bytes of fast batches", 5000, 1000, 1, 20},
      {"bytes hold more than a short time", 500, 1000, 100, 10},
      {"nothing asked: only the newest batch", 0, 0, 60, 1},
      // Small batches written within 50 ms are kept and let go as one.
      {"nothing asked, small batches 10 ms apart: the newest 50 ms", 0, 0, 10, 5},
  };
  for (const Case& c : cases) {
    QueueItemPool pool;
    ResendWindow window;
    window.Configure(c.keepMs, c.keepBytes);
    for (uint32_t n = 0; n < 20; ++n) {
      std::list<QueueItem> items = Items(n, 1);
      window.Add(std::string(100, static_cast<char>('a' + n)), items, 10000 + n * c.stepMs, pool);
      EXPECT_TRUE(items.empty()) << "the nodes go back to the pool at once";
    }
    EXPECT_EQ(window.Items(), c.kept) << c.what;
    std::string text = "X";
    std::list<QueueItem> items = Items(99, 1);
    window.TakeAllBefore(text, items, pool);
    EXPECT_TRUE(window.empty());
    ASSERT_EQ(text.size(), c.kept * 100 + 1) << c.what;
    EXPECT_EQ(text.back(), 'X');
    EXPECT_EQ(text[0], static_cast<char>('a' + 20 - c.kept)) << "the oldest kept leads";
    EXPECT_EQ(Numbers(items).front(), 20 - c.kept);
    EXPECT_EQ(Numbers(items).back(), 99u);
  }
}

TEST(ResendWindow, NeverHoldsMoreThanItsItemCap) {
  QueueItemPool pool;
  ResendWindow window;
  window.Configure(3600000, uint64_t{1} << 40);
  for (uint32_t n = 0; n < 40; ++n) {
    std::list<QueueItem> items = Items(n * 1000, 1000);
    window.Add("x", items, 1, pool);
  }
  EXPECT_LE(window.Items(), ResendWindow::kMaxItems);
  EXPECT_GE(window.Items(), ResendWindow::kMaxItems - 1000);
}

// The window keeps items packed: what it gives back must be the item it was
// given, byte for byte, whatever the kind and whatever is beyond the record.
TEST(ResendWindow, PackedItemsComeBackByteForByte) {
  std::vector<QueueItem> cases;
  for (uint32_t kind : {uint32_t{QUEUE_ITEM_STATUS}, uint32_t{QUEUE_ITEM_ALARM}, uint32_t{QUEUE_ITEM_PORT_DATA}, 7u}) {
    QueueItem item = Item(kind * 11);
    item.kind = kind;
    std::memset(item.record, 0x5A, 60);
    item.record[747] = 0;
    cases.push_back(item);
    item.record[747] = 1;  // a byte beyond every record: kept whole
    cases.push_back(item);
  }
  std::string packed;
  for (const QueueItem& item : cases) ResendWindow::PackItem(item, packed);
  EXPECT_LT(packed.size(), cases.size() * sizeof(QueueItem)) << "status items are packed small";
  size_t pos = 0;
  for (const QueueItem& item : cases) {
    QueueItem back;
    std::memset(&back, 0xEE, sizeof(back));
    ASSERT_TRUE(ResendWindow::UnpackItem(packed, pos, back));
    EXPECT_EQ(std::memcmp(&back, &item, sizeof(item)), 0) << "kind " << item.kind;
  }
  EXPECT_EQ(pos, packed.size());
  QueueItem none;
  EXPECT_FALSE(ResendWindow::UnpackItem(packed, pos, none)) << "nothing after the last";
  std::string cut = packed.substr(0, 10);
  pos = 0;
  EXPECT_FALSE(ResendWindow::UnpackItem(cut, pos, none)) << "an item cut short";
}

}  // namespace
}  // namespace larkway
