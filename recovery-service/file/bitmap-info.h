// A block bitmap: bit i (byte i / 8, least significant bit first) stands for
// the block [i * block size, (i + 1) * block size).
#pragma once

#include <cstdint>
#include <memory>

struct BitmapInfo {
    uint64_t byte_count = 0;
    uint64_t block_size = 0;
    std::shared_ptr<char[]> bytes;

    // Blocks the bitmap can describe.
    uint64_t bitCount() const { return byte_count > UINT64_MAX / 8 ? UINT64_MAX : byte_count * 8; }
    bool test(uint64_t block) const {
        return block < bitCount() && bytes && (uint8_t(bytes[block / 8]) >> (block % 8)) & 1u;
    }
    // Sets (or clears) the bits of every block touched by [offset, offset +
    // length), clipped to the bitmap: the rule of markIntervalUsed.
    void mark(uint64_t offset, uint64_t length, bool used) {
        if (block_size == 0 || !bytes) return;
        const uint64_t stop = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
        uint64_t end = stop / block_size + (stop % block_size != 0 ? 1 : 0);
        if (end > bitCount()) end = bitCount();
        for (uint64_t b = offset / block_size; b < end; ++b) {
            const uint8_t mask = uint8_t(1u << (b % 8));
            if (used)
                bytes[b / 8] = char(uint8_t(bytes[b / 8]) | mask);
            else
                bytes[b / 8] = char(uint8_t(bytes[b / 8]) & uint8_t(~mask));
        }
    }
};
