/*
 * Turns the JSON descriptions of two Macs' disks into layouts reduced to what a restore can use.
 * DiskManager takes its mutex and passes each call to the implementation, which does the
 * filtering. The local side loses unsuitable containers and then has its running-system groups
 * flagged as boot groups. The remote side loses whatever has no snapshot, and only then receives
 * partition numbers, the architecture and the apfs_only flag. The mount tests work on paths alone,
 * without the lock.
 */
#include "recovery-mac/disk-info/disk-manager.h"

#include <QMutexLocker>

#include <algorithm>
#include <string_view>

#include "lib/paths.h"
#include "recovery-mac/log/wizard-logger.h"
#include "shared-struct/platform/mac/json-read.h"

namespace Recovery {

namespace {

const char* const kComp = "disk_util_debug";

// One volume excluded for its block size, whether in a group or standing alone, is enough to drop
// its whole container.
bool hasBlockSizeExclusion(const APFSContainer& container) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        for (const VolumeInfo& v : group.apfs_volumes) {
            if (v.exclude_reason == VolumeInfo::kExcludeBlockSize) return true;
        }
    }
    for (const VolumeInfo& v : container.apfs_volumes) {
        if (v.exclude_reason == VolumeInfo::kExcludeBlockSize) return true;
    }
    return false;
}

void setTargetPartition(VolumeInfo& volume, const PObject& mountMap) {
    // A volume the map does not name keeps the partition number it already has.
    if (!mountMap.isMap() || !mountMap.hasMember(volume.volume_name)) return;
    volume.target_partition_number = mountMap[volume.volume_name]["target_partition_number"].asInt32();
}

}  // namespace

bool isRunningSystemMount(const std::string& path) {
    if (path.empty()) return false;
    // Below the root override the daemon reports the mount points with the root in front.
    const std::string base = Paths::getInstance().rooted("/");
    // Cuts off the closing slash: "/tmp/r/" gives "/tmp/r", while a plain "/" gives an empty root,
    // which skips the stripping below.
    const std::string_view root = std::string_view(base).substr(0, base.size() - 1);
    std::string_view own(path);
    if (!root.empty() && own.substr(0, root.size()) == root) {
        const std::string_view rest = own.substr(root.size());
        // The root counts only up to a path boundary. With root "/tmp/r",
        // "/tmp/r/System/Volumes/Data" becomes "/System/Volumes/Data" and "/tmp/r" becomes "/",
        // but "/tmp/rx" stays as it is.
        if (rest.empty() || rest.front() == '/') own = rest.empty() ? std::string_view("/") : rest;
    }
    // Stops at one character, so that "/" itself survives.
    while (own.size() > 1 && own.back() == '/')
        own.remove_suffix(1);
    // The 16 characters include the closing slash: "/System/Volumes/Preboot" matches,
    // "/System/Volumes" alone does not.
    return own == "/" || own.substr(0, 16) == "/System/Volumes/";
}

bool isRunningSystemVolume(const VolumeInfo& volume) { return isRunningSystemMount(volume.mount_path); }

bool isRunningSystemGroup(const APFSVolumeGroup& group) {
    return std::any_of(group.apfs_volumes.begin(), group.apfs_volumes.end(), isRunningSystemVolume);
}

void DiskManagerImpl::removeInvalidAPFSContainer(DiskLayout& layout) {
    for (auto it = layout.apfs_containers.begin(); it != layout.apfs_containers.end();) {
        if (layout.isContainerNormalAPFS(it->second)) {
            ++it;
        } else {
            it = layout.apfs_containers.erase(it);
        }
    }
}

void DiskManagerImpl::initLocal(const Json::Value& layoutJson) {
    m_local = jsonToDiskLayout(layoutJson);
    removeInvalidAPFSContainer(m_local);
    for (auto it = m_local.apfs_containers.begin(); it != m_local.apfs_containers.end();) {
        if (hasBlockSizeExclusion(it->second)) {
            WLOG_INFO(kComp, "Excluding container '%s' with reason: %d", it->second.identifier.c_str(),
                      VolumeInfo::kExcludeBlockSize);
            it = m_local.apfs_containers.erase(it);
        } else {
            ++it;
        }
    }
    markRunningSystem(m_local);
}

void markRunningSystem(DiskLayout& layout) {
    for (auto& [number, c] : layout.apfs_containers) {
        for (APFSVolumeGroup& group : c.apfs_volume_groups) {
            // The flag is only ever set here; one that is already set stays.
            if (group.is_boot_volume_group || !isRunningSystemGroup(group)) continue;
            WLOG_INFO(kComp, "Volume group '%s' of container '%s' is mounted as the running system", group.uuid.c_str(),
                      c.identifier.c_str());
            group.is_boot_volume_group = true;
        }
    }
}

void DiskManagerImpl::initRemote(const Json::Value& deviceSpec, const PObject& mountMap, const std::string& arch) {
    const Json::Value* layoutJson = nullptr;
    if (deviceSpec.isObject() && deviceSpec.isMember("disk_layout")) layoutJson = &deviceSpec["disk_layout"];
    // A description without a layout gives an empty one, so nothing of a previously chosen version
    // remains.
    m_remote = layoutJson ? jsonToDiskLayout(*layoutJson) : DiskLayout();
    removeInvalidAPFSContainer(m_remote);

    // Names collected for an earlier version must not be reported for this one.
    m_withoutSnapshot.clear();
    for (auto it = m_remote.apfs_containers.begin(); it != m_remote.apfs_containers.end();) {
        // The names are gathered before the erasures, which would lose them. A container left with
        // neither groups nor volumes is dropped too.
        APFSContainer& c = it->second;
        // Named to the user: they cannot be restored, and why.
        for (const APFSVolumeGroup& g : c.apfs_volume_groups) {
            if (g.snapshot_id.empty()) m_withoutSnapshot.push_back(g.getSystemAliasName());
        }
        for (const VolumeInfo& v : c.apfs_volumes) {
            if (v.snapshot_id.empty()) m_withoutSnapshot.push_back(v.alias_name);
        }
        std::erase_if(c.apfs_volume_groups, [](const APFSVolumeGroup& g) { return g.snapshot_id.empty(); });
        std::erase_if(c.apfs_volumes, [](const VolumeInfo& v) { return v.snapshot_id.empty(); });
        if (c.apfs_volume_groups.empty() && c.apfs_volumes.empty()) {
            it = m_remote.apfs_containers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [number, c] : m_remote.apfs_containers) {
        for (APFSVolumeGroup& group : c.apfs_volume_groups) {
            for (VolumeInfo& v : group.apfs_volumes)
                setTargetPartition(v, mountMap);
        }
        for (VolumeInfo& v : c.apfs_volumes)
            setTargetPartition(v, mountMap);
    }
    m_remote.arch = arch;

    m_remote.apfs_only = false;
    if (deviceSpec.isObject()) {
        // On a const value, looking up an absent member yields null, which the array test below
        // turns away. Only the first image is consulted.
        const Json::Value& images = deviceSpec["images"];
        if (images.isArray() && !images.empty() && images[0u].isObject() && images[0u].isMember("apfs_only")) {
            const Json::Value& flag = images[0u]["apfs_only"];
            // A value that cannot be read as a boolean counts as false.
            bool ok = true;
            const bool value = jsonread::toBool(flag, ok);
            m_remote.apfs_only = ok && value;
        }
    }
    WLOG_INFO(kComp, "Remote: %s", diskLayoutToJson(m_remote).toStyledString().c_str());
}

DiskManager::DiskManager() : m_impl(std::make_unique<DiskManagerImpl>()) {}
DiskManager::~DiskManager() = default;

DiskManager& DiskManager::getInstance() {
    // A local static is initialised once, even when several threads arrive together.
    static DiskManager instance;
    return instance;
}

void DiskManager::initLocal(const Json::Value& layoutJson) {
    QMutexLocker lock(&m_mutex);
    m_impl->initLocal(layoutJson);
}

void DiskManager::initRemote(const Json::Value& deviceSpec, const PObject& mountMap, const std::string& arch) {
    QMutexLocker lock(&m_mutex);
    m_impl->initRemote(deviceSpec, mountMap, arch);
}

DiskLayout DiskManager::localDiskLayout() const {
    QMutexLocker lock(&m_mutex);
    // The returned copy is made before the lock is released, so a reader never sees a
    // half-replaced layout.
    return m_impl->localDiskLayout();
}

DiskLayout DiskManager::remoteDiskLayout() const {
    QMutexLocker lock(&m_mutex);
    return m_impl->remoteDiskLayout();
}

std::vector<std::string> DiskManager::remoteWithoutSnapshot() const {
    QMutexLocker lock(&m_mutex);
    return m_impl->remoteWithoutSnapshot();
}

void DiskManager::setLocalDiskLayout(const DiskLayout& layout) {
    QMutexLocker lock(&m_mutex);
    m_impl->setLocalDiskLayout(layout);
}

void DiskManager::setRemoteDiskLayout(const DiskLayout& layout) {
    QMutexLocker lock(&m_mutex);
    m_impl->setRemoteDiskLayout(layout);
}

}  // namespace Recovery
