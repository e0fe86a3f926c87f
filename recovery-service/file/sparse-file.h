// SparseFile: a file descriptor with whole-or-nothing reads and writes and
// hole punching, for an image kept sparse on a local volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "recovery-service/file/uncopyable.h"

namespace fieldkeep {

class SparseFile : Uncopyable {
public:
    SparseFile() = default;
    ~SparseFile();

    // Opens with the flags and mode and makes the file `size` bytes long
    // (one zero byte at its last position); the position ends at 0. 0 / -1.
    int open(const std::string& path, uint64_t size, int flags, uint16_t mode);
    bool isValid() const { return m_fd != -1; }
    int seek(uint64_t offset, int whence);
    // The whole length or -1: a partial transfer is a failure.
    ssize_t write(const void* buffer, size_t length);
    ssize_t read(void* buffer, size_t length);
    void close();
    // Gives the range's blocks back; it then reads as zeros. 0 / -1.
    int punchHole(uint64_t offset, uint64_t length);

private:
    int m_fd = -1;
};

}  // namespace fieldkeep
