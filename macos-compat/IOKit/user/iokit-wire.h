// The messages between the user-side IOKit stand-in and the simulated kernel,
// over one Unix stream socket per connection (and one per look-up).
#pragma once

#include <cstdint>

namespace iokit_wire {

constexpr uint32_t kMagic = 0x314b4f49;  // "IOK1"
// Under STOWMERE_ROOT when it is set.
constexpr const char* kSocketPath = "/var/run/tarv-sim-kernel.sock";
constexpr uint32_t kMaxScalars = 16;

enum Op : uint32_t {
    kMatch = 1,  // className -> value = registry id of the first match (0: none)
    kOpen = 2,   // service, type -> ret; the socket then carries the connection
    kCall = 3,   // a method call; structInSize bytes follow the request
    kClose = 4,  // ret; the kernel closes the socket after the reply
};

struct Request {
    uint32_t magic;
    uint32_t op;
    uint32_t selector;
    uint32_t type;
    uint64_t service;
    uint32_t scalarInCount;
    uint32_t scalarOutCount;
    uint64_t scalarIn[kMaxScalars];
    uint64_t structInSize;
    uint64_t structOutSize;  // room of the caller's output structure
    char className[128];
};

// Followed by structOutSize bytes of an inline output, or by `segments`
// (offset, length) pairs each followed by its bytes for an out-of-line one.
struct Reply {
    int32_t ret;
    uint32_t scalarOutCount;
    uint64_t scalarOut[kMaxScalars];
    uint64_t value;
    uint64_t structOutSize;
    uint32_t segments;
    uint32_t padding;
};

struct Segment {
    uint64_t offset;
    uint64_t length;
};

}  // namespace iokit_wire
