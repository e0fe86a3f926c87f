// The full-disk-access check, free space, the system container, the kernel-extension lock, APFS snapshot calls
// and folder clean-up, shared by the command runners and the restore engine.
#pragma once

#include <memory>
#include <string>

// Identifiers and sizes live below the command runner; their users here get
// them with these helpers.
#include "recovery-service/disk-identifier/disk-identifier.h"

// Whether recovery-daemon may read protected files (the privacy database
// grants it full disk access). A Mac without the database answers true; a
// database that exists but cannot be read answers false.
bool checkFullDiskAccess();
// True on macOS 13 or later when full disk access is not granted.
bool needAllowFullDiskAccess();
// The whole disk that holds "/" (its container on APFS). 0 / -1.
int getSystemContainerIdentifier(std::string& out);
// -1 when the APFS container has too little free space; 0 otherwise (also
// when the space cannot be read).
int doFreeSpaceCheck(const std::string& disk);
// 1 broken, 0 not broken, -1 cannot tell.
int checkBootSnapshotBroken();
// Whether the kernel-extension lock file can be taken (and it is released).
bool getKextLock();
// The kernel-extension lock file, under the root override.
std::string getKextLockPath();
// Holds the kernel-extension lock file from its construction (wait budget as
// getKextLock's) to its destruction, when it could take it.
class KextLockHolder {
public:
    explicit KextLockHolder(int budget = 1000);
    ~KextLockHolder();
    KextLockHolder(const KextLockHolder&) = delete;
    KextLockHolder& operator=(const KextLockHolder&) = delete;
    bool isLocked() const;

private:
    struct Held;
    std::unique_ptr<Held> m_held;
};
// 0, -1, or -2 when the old snapshot does not exist.
int renameSnapshot(const std::string& oldName, const std::string& newName, const std::string& mountPath);
int deleteSnapshot(const std::string& mountPath, const std::string& name);
bool getBlessedSnapshotName(const std::string& volume, const std::string& mountPath, std::string& name);
// Removes everything inside the folder, keeping the folder. 0 / -1.
int rmDirContents(const std::string& folder);

// The privacy database, under the root override.
std::string getTccDatabasePath();

namespace cmdutils {
// Sleep between the blessed-snapshot look-ups, 10 s unless changed (tests).
void setBlessedSnapshotRetryDelayMs(long ms);
long getBlessedSnapshotRetryDelayMs();
}  // namespace cmdutils
