/*
 * Computes one checksum by several routes that differ in how much input a step consumes: a bit,
 * half a byte, a byte, or a block of 8 or 16 bytes. The public functions invert `previous` on
 * entry and the register on exit, so the helpers between them see only the raw register. Lookup
 * tables are built at compile time and never change afterwards. Block loops consume whole blocks
 * from the front and leave the rest to tail(), so length needs no rounding, and a length of 0
 * returns `previous` unchanged.
 */
#include "core/lib/crc32.h"

#include <array>

namespace tarvsfb {

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 16>;

// Row k holds, for byte value i, the register after that byte and k further zero bytes. The
// slicing functions rely on this to process the bytes of a block independently.
constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // In this reflected form the bit shifted out at the bottom decides the reduction. For
            // i = 128 seven plain shifts give 1, and the eighth gives t[0][128] = 0xEDB88320.
            c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
        }
        t[0][i] = c;
    }
    // Row 0 must be complete and rows must be filled in ascending order, since each entry is its
    // predecessor in row k - 1 advanced by one zero byte.
    for (size_t k = 1; k < 16; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = t[k - 1][i];
            t[k][i] = (prev >> 8) ^ t[0][prev & 0xFFu];
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();

constexpr std::array<uint32_t, 16> makeHalfByte() {
    std::array<uint32_t, 16> t{};
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t c = i;
        // Four steps instead of eight, because an index here stands for four input bits: 8 shifts
        // down to 1 in three steps and the fourth yields kPoly.
        for (int k = 0; k < 4; ++k) {
            c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 16> kHalfByte = makeHalfByte();

// Little-endian word, whatever the alignment of p.
inline uint32_t load32(const uint8_t* p) {
    // The casts come before the shifts because a uint8_t promotes to int, where a p[3] of 0x80 or
    // more would reach the sign bit. Bytes 01 02 03 04 give 0x04030201.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The low register byte and the input byte together select the entry; the other 24 register bits
// move down by eight.
inline uint32_t byteStep(uint32_t crc, uint8_t b) { return (crc >> 8) ^ kTables[0][(crc ^ b) & 0xFFu]; }

// Takes and returns the raw register, so callers do both inversions. With n = 0 nothing is read.
inline uint32_t tail(uint32_t crc, const uint8_t* p, size_t n) {
    while (n-- > 0) {
        crc = byteStep(crc, *p++);
    }
    return crc;
}

// Advances the raw register over exactly 8 readable bytes. The first byte has seven bytes after it
// and so uses row 7, the last uses row 0. The register is 32 bits wide, so it overlaps only the
// first word.
inline uint32_t slice8(uint32_t crc, const uint8_t* p) {
    const uint32_t one = load32(p) ^ crc;
    const uint32_t two = load32(p + 4);
    return kTables[7][one & 0xFF] ^ kTables[6][(one >> 8) & 0xFF] ^ kTables[5][(one >> 16) & 0xFF] ^
           kTables[4][one >> 24] ^ kTables[3][two & 0xFF] ^ kTables[2][(two >> 8) & 0xFF] ^
           kTables[1][(two >> 16) & 0xFF] ^ kTables[0][two >> 24];
}

// Same scheme as slice8 over 16 readable bytes, with rows 15 down to 0; again only the first word
// absorbs the register.
inline uint32_t slice16(uint32_t crc, const uint8_t* p) {
    const uint32_t w0 = load32(p) ^ crc;
    const uint32_t w1 = load32(p + 4);
    const uint32_t w2 = load32(p + 8);
    const uint32_t w3 = load32(p + 12);
    return kTables[15][w0 & 0xFF] ^ kTables[14][(w0 >> 8) & 0xFF] ^ kTables[13][(w0 >> 16) & 0xFF] ^
           kTables[12][w0 >> 24] ^ kTables[11][w1 & 0xFF] ^ kTables[10][(w1 >> 8) & 0xFF] ^
           kTables[9][(w1 >> 16) & 0xFF] ^ kTables[8][w1 >> 24] ^ kTables[7][w2 & 0xFF] ^ kTables[6][(w2 >> 8) & 0xFF] ^
           kTables[5][(w2 >> 16) & 0xFF] ^ kTables[4][w2 >> 24] ^ kTables[3][w3 & 0xFF] ^ kTables[2][(w3 >> 8) & 0xFF] ^
           kTables[1][(w3 >> 16) & 0xFF] ^ kTables[0][w3 >> 24];
}

// Eight shift-and-reduce steps; the reduction mask comes from a
// multiplication instead of a branch or a table.
inline uint32_t tablelessEntry(uint32_t c) {
    for (int k = 0; k < 8; ++k) {
        // The product is either 0 or kPoly.
        c = (c >> 1) ^ ((c & 1u) * kPoly);
    }
    return c;
}

// The table entry of one byte is linear in its bits: the exclusive-or of
// the entries of its single bits, computed here in four lanes of two bits.
constexpr std::array<uint32_t, 8> makeBitEntries() {
    // Entry b equals kTables[0][1 << b]; for example, e[7] is kPoly.
    std::array<uint32_t, 8> e{};
    for (int b = 0; b < 8; ++b) {
        uint32_t c = 1u << b;
        for (int k = 0; k < 8; ++k) {
            c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
        }
        e[b] = c;
    }
    return e;
}

constexpr std::array<uint32_t, 8> kBitEntries = makeBitEntries();

// Uses only the low eight bits of s. For s = 5, lane 0 contributes kBitEntries[0], lane 1
// contributes kBitEntries[2], and the other lanes are 0.
inline uint32_t laneEntry(uint32_t s) {
    uint32_t lanes[4];
    for (int l = 0; l < 4; ++l) {
        const uint32_t lo = (s >> (2 * l)) & 1u;
        const uint32_t hi = (s >> (2 * l + 1)) & 1u;
        lanes[l] = lo * kBitEntries[2 * l] ^ hi * kBitEntries[2 * l + 1];
    }
    return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
}

}  // namespace

// Takes `previous` first, unlike the functions below, so the arguments are reordered here.
uint32_t crc32(uint32_t previous, const void* data, size_t length) { return crc32_16bytes(data, length, previous); }

uint32_t crc32_bitwise(const void* data, size_t length, uint32_t previous) {
    // Undoes the final inversion of the preceding call. A start value of 0 becomes all ones, which
    // makes leading zero bytes affect the result.
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length-- > 0) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ ((crc & 1u) ? kPoly : 0u);
        }
    }
    return ~crc;
}

uint32_t crc32_halfbyte(const void* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length-- > 0) {
        // The low half of the byte goes first, as the reflected bit order demands. The register
        // has then moved by four bits, so the high half lines up with its low four: 0xA5 is
        // consumed as 5, then A.
        crc = (crc >> 4) ^ kHalfByte[(crc ^ *p) & 0x0F];
        crc = (crc >> 4) ^ kHalfByte[(crc ^ (*p >> 4)) & 0x0F];
        ++p;
    }
    return ~crc;
}

uint32_t crc32_1byte(const void* data, size_t length, uint32_t previous) {
    return ~tail(~previous, static_cast<const uint8_t*>(data), length);
}

uint32_t crc32_1byte_tableless(const void* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length-- > 0) {
        // The mask matters: tablelessEntry shifts the whole word it is given, so without it the
        // upper register bits would enter twice.
        crc = (crc >> 8) ^ tablelessEntry((crc ^ *p++) & 0xFFu);
    }
    return ~crc;
}

uint32_t crc32_1byte_tableless2(const void* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length-- > 0) {
        crc = (crc >> 8) ^ laneEntry((crc ^ *p++) & 0xFFu);
    }
    return ~crc;
}

uint32_t crc32_8bytes(const void* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A length of 20 takes two blocks here and leaves 4 bytes to tail().
    while (length >= 8) {
        crc = slice8(crc, p);
        p += 8;
        length -= 8;
    }
    return ~tail(crc, p, length);
}

uint32_t crc32_4x8bytes(const void* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Unrolled to 32 bytes per pass, so up to 31 remaining bytes go through tail() one at a time.
    while (length >= 32) {
        for (int k = 0; k < 4; ++k) {
            crc = slice8(crc, p);
            p += 8;
        }
        length -= 32;
    }
    return ~tail(crc, p, length);
}

uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previous) {
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Each pass covers four 16-byte blocks; inputs under 64 bytes are handled entirely by tail().
    while (length >= 64) {
        for (int k = 0; k < 4; ++k) {
            crc = slice16(crc, p);
            p += 16;
        }
        length -= 64;
    }
    return ~tail(crc, p, length);
}

uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previous, size_t prefetchAhead) {
    uint32_t crc = ~previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Requiring prefetchAhead bytes beyond the current 64 keeps the hinted address inside the
    // buffer. With the default 256 the loop ends below 320 bytes: a length of 1000 takes 11 passes
    // and leaves 296 bytes to tail().
    while (length >= prefetchAhead + 64) {
        // Only a cache hint; it has no influence on the checksum.
        __builtin_prefetch(p + prefetchAhead);
        for (int k = 0; k < 4; ++k) {
            crc = slice16(crc, p);
            p += 16;
        }
        length -= 64;
    }
    return ~tail(crc, p, length);
}

}  // namespace tarvsfb
