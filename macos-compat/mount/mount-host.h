// This host's file-system figures and mount table, kept apart from the
// macOS-shaped struct statfs (the host's own has the same name).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mount_host {

struct FsFigures {
    uint64_t magic = 0;
    uint64_t block_size = 0;     // fundamental (fragment) size
    uint64_t transfer_size = 0;  // optimal transfer size
    uint64_t blocks = 0, free_blocks = 0, available_blocks = 0, files = 0, free_files = 0;
    std::string type;  // macOS name for the magic number
};

struct Mount {
    std::string from, on, type;
};

// 0, or -1 with errno.
int figures(const char* path, FsFigures& out);
// False when the table cannot be read.
bool mounts(std::vector<Mount>& out);

}  // namespace mount_host
