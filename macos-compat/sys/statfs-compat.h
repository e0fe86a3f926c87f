// The file-system type name that macOS reports in statfs's f_fstypename
// ("apfs", "nfs", "smbfs", ...). Linux reports a magic number instead; it is
// mapped to a name here. The variable STOWMERE_STATFS_TYPES
// ("<path prefix>=<name>;...") lets a test give folders a type of its own
// (the longest matching prefix wins).
#pragma once

#include <string>

constexpr const char* kStatfsTypesEnv = "STOWMERE_STATFS_TYPES";

// 0 with the name, or -1 with errno set by statfs.
int statfsTypeName(const char* path, std::string& name);
