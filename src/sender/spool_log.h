// One server's spool on disk: queue items appended in order to segment files,
// read back in the same order, and let go once they were written upstream.
//
// The folder holds:
//   <first sequence number as 16 hex digits>.seg   segments, oldest first
//   cursor                                         what was written upstream
// (record and cursor layout: spool_record.h). Every record carries its
// sequence number, and the cursor holds a sequence number, never a file name:
// whatever crash point left whatever segments behind, reading resumes at the
// first record at or after the cursor in the segments that are there. A
// segment is removed only when every record in it was written upstream, so a
// cursor that lags behind (it is made durable with the data, once per flush
// interval) only makes some records be written twice, never skipped.
//
// Not thread-safe: the owner (SenderSpool) serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "base/platform.h"
#include "larkway/larkway_plugin.h"

namespace larkway {

class QueueItemPool;

class SpoolLog {
 public:
  // Largest segment file; a smaller cap gets segments of an eighth of it.
  static constexpr uint64_t kMaxSegmentBytes = uint64_t{16} << 20;

  // `name` names the spool in log lines; `folder` is its own folder.
  SpoolLog(std::wstring name, std::wstring folder, uint64_t maxBytes);
  SpoolLog(const SpoolLog&) = delete;
  SpoolLog& operator=(const SpoolLog&) = delete;

  // Makes the folder when missing, reads the cursor and the segments, cuts a
  // damaged tail off the newest segment (logged) and places the reader at
  // the cursor. False, with the reason in `error`, when the folder or its
  // files cannot be used.
  bool Open(std::wstring& error);

  // Appends the items in order. At the cap the oldest segments are removed
  // first (their unread items counted in DroppedAtCap and logged). False
  // when a write failed: then only the first `appended` items were appended
  // (nothing of a record cut short stays in the file) and `error` says why.
  bool Append(const std::list<QueueItem>& items, size_t& appended, platform::Error& error);

  // Moves up to `maxItems` unread items, oldest first, to the back of `out`
  // (nodes from `pool`); their number. Damaged records are skipped and
  // logged with their file and offset.
  size_t Read(size_t maxItems, std::list<QueueItem>& out, QueueItemPool& pool);
  bool HasUnread() const;
  // Unread records (damaged ones included) by their bytes.
  uint64_t UnreadEstimate() const;
  // The sequence number after the last record read: what Commit takes once
  // the items read so far were written upstream.
  uint64_t ReadSeq() const { return readSeq_; }

  // Records before `seq` were written upstream: segments made only of such
  // records are removed. Durable with the next Flush.
  void Commit(uint64_t seq);
  uint64_t Committed() const { return committed_; }

  // Makes what was appended and committed durable.
  platform::Error Flush();

  // The same in three steps, so that the owner's lock need not be held while
  // the system writes to the disk: Begin (under the lock) writes the cursor
  // and takes second handles of what must be synced; Run (without the lock,
  // on no other state of the log) syncs them; End (under the lock again)
  // records what became durable. Appends and commits may come in between;
  // what they change is made durable by the next flush.
  struct FlushPlan {
    platform::DataFile data;    // the newest segment, when it has unsynced writes
    platform::DataFile cursor;  // the cursor file, when a new slot was written
    std::wstring folder;        // the folder, when entries changed; else empty
    uint64_t dataWrites = 0;    // appendCount_ when begun
    uint64_t folderChanges = 0; // folderChanges_ when begun
    uint64_t committed = 0;     // what the written slot says
    bool any() const { return data.IsOpen() || cursor.IsOpen() || !folder.empty(); }
  };
  FlushPlan BeginFlush(platform::Error& error);
  static platform::Error RunFlush(FlushPlan& plan);
  void EndFlush(const FlushPlan& plan, const platform::Error& error);
  // Something appended or committed is not durable yet.
  bool NeedsFlush() const;

  uint64_t Bytes() const { return totalBytes_; }
  uint64_t DroppedAtCap() const { return droppedAtCap_; }
  uint64_t DamagedBytes() const { return damagedBytes_; }
  size_t SegmentCount() const { return segments_.size(); }

 private:
  struct Segment {
    uint64_t firstSeq = 0;
    std::wstring path;
    uint64_t bytes = 0;
  };

  std::wstring SegmentPath(uint64_t firstSeq) const;
  bool LoadCursor(std::wstring& error);
  bool RecoverNewest(std::wstring& error);
  void PlaceReader();
  // Starts a new segment at nextSeq_ for writing.
  bool StartSegment(platform::Error& error);
  bool OpenWriter(platform::Error& error);
  void DropOldest();
  void RemoveFront();
  bool OpenReader();
  // The offset of the first good record at or after `from` in the reader's
  // segment, or its end.
  uint64_t NextGoodOffset(uint64_t from);
  void ReportDamage(const Segment& segment, uint64_t offset, uint64_t bytes);

  const std::wstring name_;
  const std::wstring folder_;
  const uint64_t maxBytes_;
  const uint64_t segmentBytes_;

  std::deque<Segment> segments_;
  uint64_t totalBytes_ = 0;
  uint64_t nextSeq_ = 0;
  platform::DataFile writer_;  // the newest segment, when open
  bool writerDirty_ = false;
  uint64_t appendCount_ = 0;    // appends so far (a flush tells which it covered)
  uint64_t folderChanges_ = 0;  // segments made or removed so far (the same)
  bool folderDirty_ = false;

  size_t readIndex_ = 0;  // the reader's segment in segments_
  uint64_t readOffset_ = 0;
  uint64_t readSeq_ = 0;
  platform::DataFile reader_;
  std::wstring readerPath_;  // the file reader_ has open
  std::vector<unsigned char> buffer_;

  platform::DataFile cursorFile_;
  uint64_t committed_ = 0;
  uint64_t durableCommitted_ = 0;
  uint64_t cursorGeneration_ = 0;

  uint64_t droppedAtCap_ = 0;
  uint64_t damagedBytes_ = 0;
};

}  // namespace larkway
