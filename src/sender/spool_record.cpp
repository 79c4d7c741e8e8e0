/*
 * Lays out and checks spool records and cursor slots in buffers the caller supplies, with no I/O.
 * Each encoder fills its fields and then writes a CRC-32C of every byte from offset 8 at offset 4.
 * Each decoder accepts the bytes only when the magic and that checksum match.
 */
#include "sender/spool_record.h"

#include <cstring>

#include "base/crc32c.h"

namespace larkway::spool {

namespace {
// memcpy stores and loads in host byte order and works at any alignment of the buffer.
void PutU32(unsigned char* out, uint32_t v) { std::memcpy(out, &v, 4); }
void PutU64(unsigned char* out, uint64_t v) { std::memcpy(out, &v, 8); }
uint32_t GetU32(const unsigned char* in) {
  uint32_t v;
  std::memcpy(&v, in, 4);
  return v;
}
uint64_t GetU64(const unsigned char* in) {
  uint64_t v;
  std::memcpy(&v, in, 8);
  return v;
}
}  // namespace

void EncodeRecord(uint64_t seq, const QueueItem& item, unsigned char* out) {
  PutU32(out, kRecordMagic);
  PutU64(out + 8, seq);
  std::memcpy(out + kRecordHeaderSize, &item, sizeof(QueueItem));
  // The checksum is written last because it covers the sequence number and the item stored above.
  PutU32(out + 4, Crc32c(out + 8, kRecordSize - 8));
}

bool IsGoodRecord(const unsigned char* in) {
  return GetU32(in) == kRecordMagic && GetU32(in + 4) == Crc32c(in + 8, kRecordSize - 8);
}

bool DecodeRecord(const unsigned char* in, uint64_t& seq, QueueItem& item) {
  if (!IsGoodRecord(in)) return false;
  seq = GetU64(in + 8);
  std::memcpy(&item, in + kRecordHeaderSize, sizeof(QueueItem));
  return true;
}

void EncodeCursorSlot(const CursorState& state, unsigned char* out) {
  // Zeroing first makes bytes 24..31 zero, and those bytes lie inside the checksum.
  std::memset(out, 0, kCursorSlotSize);
  PutU32(out, kCursorMagic);
  PutU64(out + 8, state.generation);
  PutU64(out + 16, state.committed);
  PutU32(out + 4, Crc32c(out + 8, kCursorSlotSize - 8));
}

bool DecodeCursorSlot(const unsigned char* in, CursorState& state) {
  if (GetU32(in) != kCursorMagic || GetU32(in + 4) != Crc32c(in + 8, kCursorSlotSize - 8)) return false;
  state.generation = GetU64(in + 8);
  state.committed = GetU64(in + 16);
  return true;
}

bool DecodeCursorFile(const unsigned char* in, size_t size, CursorState& state) {
  bool found = false;
  for (size_t slot = 0; slot < 2; ++slot) {
    if (size < (slot + 1) * kCursorSlotSize) break;
    CursorState s;
    if (!DecodeCursorSlot(in + slot * kCursorSlotSize, s)) continue;
    // Strict > keeps slot 0 when both generations are equal. With size 40, only slot 0 is read,
    // since 40 < 64.
    if (!found || s.generation > state.generation) state = s;
    found = true;
  }
  return found;
}

}  // namespace larkway::spool
