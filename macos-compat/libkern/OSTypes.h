// The kernel's fixed-width integer names.
#pragma once

#include <cstddef>
#include <cstdint>

// Each name maps to the standard type of equal width, U unsigned and S signed.
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
