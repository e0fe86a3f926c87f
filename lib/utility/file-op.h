// POSIX file helpers with the system's result conventions (0 success,
// negative codes per function), logging under "file_op_debug".
#pragma once

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>

class PObject;

// Kind codes: 1 regular file, 2 directory, 3 symbolic link, 5 device, 6 FIFO,
// 7 socket (DIR_ENTRY also 0 for any other kind).
struct FILE_INFO_tag {
    std::string path;
    std::string path2;
    uint32_t type = 0;
    uint32_t atime = 0;
    uint32_t mtime = 0;
    uint64_t size = 0;
    bool exists = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;
    std::string text3;
    uint64_t value = 0;

    bool operator==(const FILE_INFO_tag& o) const {
        return exists == o.exists && size == o.size && mtime == o.mtime && type == o.type && path == o.path &&
               path2 == o.path2;
    }
    bool operator!=(const FILE_INFO_tag& o) const { return !(*this == o); }
};
using FILE_INFO = FILE_INFO_tag;

struct DIR_HANDLE {
    std::string path;
    int flags = 0;  // bit 0: FSReadDir fills size and modification time
    DIR* dir = nullptr;
};

struct DIR_ENTRY {
    std::string name;
    uint32_t type = 0;
    uint32_t mtime = 0;
    uint64_t size = 0;
};

void FSInitialize(uint32_t uid, uint32_t gid);
int FSChown(const std::string& path);
int FSMKDirP(const std::string& path);
// Creates every missing folder; 0 or -1 (errno EEXIST/ENOTDIR for a
// non-folder in the way unless replace). The process umask is never touched:
// each created folder gets its mode with chmod.
int FSMKDirP(const std::string& path, size_t* position, bool replace, uint16_t mode);
int FSMKDir(const std::string& path, bool parents);
bool IsFileExist(const std::string& path, bool unused = false);
int GetFileInfo(const std::string& path, FILE_INFO_tag& info);
int FSGetRealPath(std::string& path);
int FSStat(const std::string& path, FILE_INFO_tag& info, bool unused = false);
FILE* FSOpen(const std::string& path, const std::string& mode);
int FSCopy(const std::string& source, const std::string& destination, bool removeSource);
int FSRename(const std::string& source, const std::string& destination, bool flag = false);
int FSMKDirFromRoot(const std::string& target, const std::string& root);
bool FSIsParentFolder(const std::string& parent, const std::string& child);
int FSRemove(const std::string& path, bool unused = false);
int FSMktemp(const std::string& folder, std::string& name);
int FSUTime(const std::string& path, int64_t atime, int64_t mtime);
int FSSetXattrs(const std::string& path, const PObject& xattrs);
int FSGetXattrs(const std::string& path, PObject& out);
int FSCreateTempPath(const std::string& folder, std::string& path);
int FSOpenDir(const std::string& path, int flags, DIR_HANDLE& handle);
int FSReadDir(DIR_HANDLE& handle, DIR_ENTRY& entry);
int FSCloseDir(DIR_HANDLE& handle);
bool FSTimeEqual(int64_t a, int64_t b);
bool isFileLocked(const std::string& path, int mode);
bool hasFilePermission(const std::string& path, int mode);
bool isMountPoint(const std::string& path);
