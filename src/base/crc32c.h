// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the
// stored records: crc32c("123456789") == 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkway {

// The checksum of `size` bytes, continuing from `crc` (0 to start); with the
// processor's CRC-32C instruction where it has one.
uint32_t Crc32c(const void* data, size_t size, uint32_t crc = 0);
// The same with tables only (what processors without the instruction use).
uint32_t Crc32cPortable(const void* data, size_t size, uint32_t crc = 0);

}  // namespace larkway
