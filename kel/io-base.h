// Descriptor objects under every byte channel. An IOBase never owns its
// descriptor through its lifetime: only close() closes it, so clones share
// one descriptor and whoever closes it ends it for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kel {

class IOBase {
public:
    // Bit set for select().
    enum Mode : int {
        WRITE = 1,
        READ = 2,
        READ_WRITE = 3,
    };

    virtual ~IOBase() = default;
    // Bytes read, 0 at end of data, negative on failure (errno tells why).
    virtual ssize_t read(void* buffer, size_t size) = 0;
    virtual ssize_t write(const void* buffer, size_t size) = 0;
    virtual int sync() = 0;
    virtual int close() = 0;
    // 1 ready, 0 time-out, -1 failure.
    virtual int select(int mode, int seconds) = 0;
    // A new object of the same class on the same descriptor, owned by the caller.
    virtual IOBase* clone() const = 0;
};

// Reads an abort flag that another thread may set; absent means never.
inline bool IsFlagSet(const int* flag) { return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0; }

// Whole seconds of a monotonic clock: every time-out is measured on it.
int64_t MonotonicSeconds();

}  // namespace kel
