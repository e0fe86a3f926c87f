// A block bitmap: bit i (byte i / 8, least significant bit first) stands for
// the block [i * block size, (i + 1) * block size).
#pragma once

#include <cstdint>
#include <memory>

struct BitmapInfo {
    uint64_t byte_count = 0;
    uint64_t block_size = 0;
    std::shared_ptr<char[]> bytes;
};
