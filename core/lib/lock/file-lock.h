// Exclusive flock on a lock file (created with mode 0600, never removed).
#pragma once

#include <string>

#include "core/lib/lock/lock-base.h"

namespace stowmere::lock {

class FileLock : public LockBase {
public:
    explicit FileLock(const std::string& path);
    ~FileLock() override;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int Lock() override;
    int TryLock() override;
    int Unlock() override;

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace stowmere::lock
