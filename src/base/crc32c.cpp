/*
 * Computes CRC-32C. On x86-64 GCC or Clang builds, the processor's crc32 instruction is used when
 * present (checked once and cached). Otherwise a slicing-by-8 table path runs. Both paths invert
 * the running value on entry and on exit, so a result passed back as `crc` continues over more
 * bytes.
 */
#include "base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define LARKWAY_CRC32C_SSE42 1
#endif

namespace larkway {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

// Eight tables for reading eight bytes per step ("slicing by 8").
using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 gives each byte's remainder after eight shift-and-xor steps with the reflected
// polynomial. Table s gives that byte followed by s zero bytes, built from table s-1 with one more
// byte step.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = MakeTables();

#ifdef LARKWAY_CRC32C_SSE42
// The processor's own CRC-32C instruction (SSE 4.2), eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(const unsigned char* p, size_t size, uint32_t crc) {
  uint64_t c = ~crc;
  while (size >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    size -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (size-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool HasSse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32c(const void* data, size_t size, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef LARKWAY_CRC32C_SSE42
  if (HasSse42()) return Crc32cSse42(p, size, crc);
#endif
  return Crc32cPortable(p, size, crc);
}

uint32_t Crc32cPortable(const void* data, size_t size, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  while (size >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;  // both systems are little-endian
    // The eight lookups advance the CRC over eight bytes at once. The oldest byte uses the table
    // with the most zero-byte steps (table 7).
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
        kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

}  // namespace larkway
