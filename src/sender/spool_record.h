// The bytes of a spool on disk. Pure: encoding and checking, no I/O.
//
// A segment file holds records back to back, each kRecordSize bytes:
//   0  magic "LWS1" (u32, little-endian 0x3153574C)
//   4  CRC-32C of bytes 8..851
//   8  sequence number (u64): one more than the record before it
//   16 the queue item (836 bytes), as the host handed it over
// A record whose magic or checksum does not match is damaged: the reader
// skips it and looks for the next good record from the following byte.
//
// The cursor file holds two slots of kCursorSlotSize bytes, written in turn:
//   0  magic "LWC1" (u32, 0x3143574C)
//   4  CRC-32C of bytes 8..31
//   8  generation (u64): one more than the other slot's when written
//   16 committed (u64): the sequence number of the first record not yet
//      written upstream
//   24 zero
// The good slot with the higher generation holds; a slot torn by a crash
// fails its checksum and the other one (the previous state) is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "larkway/larkway_plugin.h"

namespace larkway::spool {

inline constexpr uint32_t kRecordMagic = 0x3153574Cu;
inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr size_t kRecordSize = kRecordHeaderSize + sizeof(QueueItem);

inline constexpr uint32_t kCursorMagic = 0x3143574Cu;
inline constexpr size_t kCursorSlotSize = 32;
inline constexpr size_t kCursorFileSize = 2 * kCursorSlotSize;

void EncodeRecord(uint64_t seq, const QueueItem& item, unsigned char* out);
// True when the kRecordSize bytes at `in` are a good record; then `seq` and
// `item` are set.
bool DecodeRecord(const unsigned char* in, uint64_t& seq, QueueItem& item);
// Only whether the bytes at `in` are a good record.
bool IsGoodRecord(const unsigned char* in);

struct CursorState {
  uint64_t generation = 0;
  uint64_t committed = 0;
};

void EncodeCursorSlot(const CursorState& state, unsigned char* out);
bool DecodeCursorSlot(const unsigned char* in, CursorState& state);
// The state of a cursor file's bytes (`size` may be short or zero): the good
// slot with the higher generation; false when neither slot is good.
bool DecodeCursorFile(const unsigned char* in, size_t size, CursorState& state);

}  // namespace larkway::spool
