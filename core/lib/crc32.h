// Standard CRC-32 (reflected 0xEDB88320, as zlib and PNG) in several
// implementations of different speed; all give the same value. `previous`
// is the checksum of the data before (0 to start), so checksums chain.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvsfb {

uint32_t crc32(uint32_t previous, const void* data, size_t length);

uint32_t crc32_bitwise(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_halfbyte(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_1byte(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_1byte_tableless(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_1byte_tableless2(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_8bytes(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_4x8bytes(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previous = 0);
uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previous = 0, size_t prefetchAhead = 256);

}  // namespace tarvsfb
