// Runner of the macOS command templates: fills a template, runs it through
// the runner's own Executor and, for the diskutil queries, reads the property
// list it prints. Operations return 0 on success and -1 on failure.
//
// Every argument that goes into a command is checked for its form first
// (see identifier-check.h); a refused argument or template gives -1 and no
// command is run.
//
// Cancelling: the owner calls getExecutor().setAbort(true); a running command
// is killed within about a second and polling look-ups give up at their next pass.
#pragma once

#include "lib/executor/executor.h"
#include "lib/plist/property-list.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One partition of a partitionDisk request.
struct MacPartitionInfo {
    std::string name;
    std::string format;  // in the words diskutil accepts: APFS, JHFS+, ...
    uint64_t size = 0;   // bytes
};

// The filled "get-disk-info" command, or "" when the disk is not of a form it takes.
std::string diskInfoCommand(const std::string& disk);

class CmdRunner {
public:
    CmdRunner();
    CmdRunner(const CmdRunner&) = delete;
    CmdRunner& operator=(const CmdRunner&) = delete;

    Executor& getExecutor() { return m_executor; }

    // Pause before each pass of the polling look-ups (0.5 s unless changed; tests shorten it).
    static void setPollInterval(std::chrono::milliseconds interval);
    static std::chrono::milliseconds getPollInterval();

    // ---- generic execution ----
    int executeAndGetPropertyList(const std::string& cmd, PropertyList& out, int tries, int timeout, bool log);
    template <typename T>
    int executeAndGetProperty(const std::string& cmd, const std::string& key, T& out, int tries);
    template <typename T>
    int getDiskProperty(const std::string& disk, const std::string& key, T& out, int tries);
    int getDiskInfo(const std::string& disk, PropertyList& out);

    // ---- queries ----
    int getBootByBless(std::string& boot_device);
    int getRecoveryByBoot(std::string& recovery);
    int getFirstRecovery(std::string& recovery);
    int getRecoveryIdentifier(std::string& recovery);
    int getContainerDiskName(const std::string& physical_store, std::string& container);
    int getDiskNameFromMediaName(const std::string& media_name, std::string& disk, std::string& data_slice);
    int getAPFSVolumeName(const std::string& container, const std::string& volume_name, std::string& identifier);
    int getSnapshotIDbySnapshotUuid(const std::string& volume, const std::string& snapshot_uuid,
                                    std::string& snapshot_name);
    int getSnapshotUuidbySnapshotID(const std::string& volume, const std::string& snapshot_name,
                                    std::string& snapshot_uuid);

    // ---- one-shot commands ----
    int disableSpotlightIndexing(const std::string& path);
    int disableTimeMachineBackup(const std::string& path);
    int openMigrationAssistant();
    int monitorProcess(const std::string& name, int tries, int timeout, bool log, bool strip);

    // ---- mounting (cmd-runner-volumes.cpp) ----
    // mounted: true only when this call mounted it; reason: the last mount's error output.
    int getMountPathAndMount(const std::string& identifier, std::string& mount_path, bool& mounted, std::string& reason,
                             bool read_only);
    int getMountPathAndMount(const std::string& identifier, std::string& mount_path);
    int getMountPathAndMount(const std::string& identifier, std::string& mount_path, bool& mounted);
    int unmountVolume(const std::string& volume);
    int forceUnmountVolume(const std::string& volume);
    int unmountDisk(const std::string& disk, uint64_t timeout);
    int forceUnmountDisk(const std::string& disk, uint64_t timeout);

    // ---- disk images ----
    int hdiutilAttachAndGetDiskName(const std::string& device_path, std::string& disk, bool retry);
    int hdiutildetach(const std::string& disk);
    int forceHdiutildetach(const std::string& disk);

    // ---- snapshots ----
    int getVolumeSnapshotList(std::string volume, std::vector<std::string>& names, bool read_only);
    bool isVolumeHasSnapshot(const std::string& volume, const std::string& name);

    // ---- volume changes ----
    int deleteAPFSVolume(const std::string& volume);
    int formatDiskAPFS(const std::string& disk);
    int createAPFSVolume(const std::string& container, const std::string& name, std::string& identifier);
    int createAPFSVolume(const std::string& container, const std::string& name, std::string& identifier,
                         std::string& uuid);
    int partitionDisk(const std::string& disk, const std::vector<MacPartitionInfo>& partitions);
    int deleteAPFSVolumeFromUuid(const std::string& uuid);
    // Identifiers of every APFS volume with this name (none is 0 too); -1 when the listing fails.
    int findAPFSVolumesByName(const std::string& name, std::vector<std::string>& identifiers);
    int setVolumeDefaultMountEntry(const std::string& uuid);
    int deleteVolumeDefaultMountEntry(const std::string& uuid);

protected:
    // Runs a filled command; an empty one (a refused fill) is not run and gives ret -1.
    CommandResult run(const std::string& cmd, int tries, int timeout, bool log, bool strip);
    // Sleeps one poll interval, then false when the executor was aborted.
    bool pollPass();

private:
    int snapshotLookup(const std::string& volume, const std::string& value, bool by_uuid, std::string& out);

    Executor m_executor;
};

template <typename T>
int CmdRunner::executeAndGetProperty(const std::string& cmd, const std::string& key, T& out, int tries) {
    PropertyList list;
    int ret = executeAndGetPropertyList(cmd, list, tries, 0, true);
    if (ret == 0) out = list[key].template asType<T>();
    return ret;
}

template <typename T>
int CmdRunner::getDiskProperty(const std::string& disk, const std::string& key, T& out, int tries) {
    std::string cmd = diskInfoCommand(disk);
    if (cmd.empty()) return -1;
    return executeAndGetProperty(cmd, key, out, tries);
}
