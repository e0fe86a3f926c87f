// The two disk layouts the volume mapping works on: this Mac's (as
// recovery-daemon describes it) and the backed-up Mac's of the chosen version,
// each filtered on the way in to what can take part in a restore. Filled on
// the GUI thread, read there and by the controller's thread; the one mutex
// guards both layouts and readers get copies.
#pragma once

#include <QMutex>

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/protocol/pobject.h"
#include "shared-struct/platform/mac/disk-layout.h"

namespace Recovery {

// A mount point of the running system ("/", "/System/Volumes/Data" and the
// other system volumes under "/System/Volumes/"), also below the root override.
bool isRunningSystemMount(const std::string& path);
// The volume serves the running system: mounted at one of its mount points.
bool isRunningSystemVolume(const VolumeInfo& volume);
// The group holds a volume of the running system.
bool isRunningSystemGroup(const APFSVolumeGroup& group);
// Flags every group of a local layout that is mounted as the running system as
// a boot group: the daemon's flag alone may miss it.
void markRunningSystem(DiskLayout& layout);

// The layouts and their filters; no lock of its own.
class DiskManagerImpl {
public:
    // Replaces the local layout by the JSON form of "local_layout_str", without
    // containers on recovery partitions or holding a volume of the wrong block size.
    // A group mounted as the running system counts as the boot group, whatever
    // the daemon's flag says.
    void initLocal(const Json::Value& layoutJson);
    // Replaces the remote layout by the device description's "disk_layout",
    // keeping only what has a snapshot; mountMap (keyed by APFS volume UUID)
    // gives target partition numbers; arch is "arm" or "intel".
    void initRemote(const Json::Value& deviceSpec, const PObject& mountMap, const std::string& arch);
    DiskLayout localDiskLayout() const { return m_local; }
    DiskLayout remoteDiskLayout() const { return m_remote; }
    // The backed-up volumes and groups (display names) left out for want of a snapshot.
    std::vector<std::string> remoteWithoutSnapshot() const { return m_withoutSnapshot; }
    void setLocalDiskLayout(const DiskLayout& layout) { m_local = layout; }
    void setRemoteDiskLayout(const DiskLayout& layout) { m_remote = layout; }

    static void removeInvalidAPFSContainer(DiskLayout& layout);

private:
    DiskLayout m_local;
    DiskLayout m_remote;
    std::vector<std::string> m_withoutSnapshot;
};

class DiskManager {
public:
    // The process-wide instance, created on first use.
    static DiskManager& getInstance();

    void initLocal(const Json::Value& layoutJson);
    void initRemote(const Json::Value& deviceSpec, const PObject& mountMap, const std::string& arch);
    DiskLayout localDiskLayout() const;
    DiskLayout remoteDiskLayout() const;
    std::vector<std::string> remoteWithoutSnapshot() const;
    // Replace a layout as given, unfiltered: for callers that already hold a
    // filtered layout (the controller's tests).
    void setLocalDiskLayout(const DiskLayout& layout);
    void setRemoteDiskLayout(const DiskLayout& layout);

    DiskManager(const DiskManager&) = delete;
    DiskManager& operator=(const DiskManager&) = delete;
    ~DiskManager();

private:
    DiskManager();
    mutable QMutex m_mutex;
    std::unique_ptr<DiskManagerImpl> m_impl;
};

}  // namespace Recovery
