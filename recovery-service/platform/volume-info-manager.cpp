/*
 * Turns the output of several disk queries into one layout, in passes that must run in a fixed
 * order. The first pass stores the containers and keeps the raw entries of their volumes in
 * volume_table_. The second reads the volume groups, turns those entries into group members and
 * files what is left as loose volumes. The third takes the disks that are not containers and lists
 * their partitions together with the free ranges between them. The identifiers that the first pass
 * collects in physical_stores_ let the third label partitions that back a container. Steps report
 * failure as -1, and the first failure ends the build.
 */
#include "recovery-service/platform/volume-info-manager.h"

#include "backup-service/platform/mac/device-info.h"
#include "core/lib/log/logger.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/cmd-utils/command-utils.h"

#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace {

const char* kComponent = "default_component";
// Width in bytes of the strips that insertDiskInterval keeps apart: the last MiB before a
// partition on an MBR disk and the last MiB of a disk.
constexpr uint64_t kMiB = 1048576;

std::string command(const std::string& key) { return CommandTemplate::getInstance()->getFilledCommand(key); }

// Describes the bytes from start up to but not including end, which no partition covers: 1048576
// to 3145728 gives a size of 2097152. The caller must pass start <= end, because the unsigned
// subtraction would wrap otherwise. No identifier is set, as no device stands for the range.
MacDiskInterval gap(uint64_t start, uint64_t end) {
    MacDiskInterval interval;
    interval.disk_start = start;
    interval.disk_end = end;
    interval.size = end - start;
    return interval;
}

}  // namespace

// A multiset keeps repeats, so a group with two data volumes, {0x40, 0x40}, does not compare equal
// to {0x40}. The values are the same role codes that insertVolumeGroups tests.
const std::multiset<int32_t> VolumeInfoManager::m_one_system_one_data = {0x1, 0x40};
const std::multiset<int32_t> VolumeInfoManager::m_single_data = {0x40};
const std::multiset<int32_t> VolumeInfoManager::m_single_system = {0x1};

// The lambdas ask DeviceInfo when a build step needs the fact, not when the object is constructed.
VolumeInfoManager::VolumeInfoManager()
    : VolumeInfoManager(HostFacts{[] { return DeviceInfo::getInstance()->getMajorVersion(); },
                                  [] { return DeviceInfo::getInstance()->getOsArch(); }}) {}

VolumeInfoManager::VolumeInfoManager(HostFacts facts) : m_facts(std::move(facts)) {}

// The boot identifier comes first because insertVolumeGroups compares members with it. Containers
// must exist before volumes can be assigned to them, and the disk pass needs both the container
// identifiers and the physical stores. On failure m_layout keeps whatever was filled so far. A
// second call would append the disks to disk_images again, hence one object per build.
int VolumeInfoManager::initialize() {
    boot_identifier_ = getBootDiskIdentifier();
    if (boot_identifier_.empty()) {
        TARV_LOG(ERROR, kComponent, "Fail to get boot disk identifier.");
        return -1;
    }
    if (prepareAPFSContainers() != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to prepare apfs containers.");
        return -1;
    }
    if (fillVolumesToAPFSContainers() != 0) {
        TARV_LOG(ERROR, kComponent, "Fill volumes to apfs containers failed.");
        return -1;
    }
    if (prepareDiskImages(m_layout) != 0) {
        TARV_LOG(ERROR, kComponent, "Prepare disk images failed.");
        return -1;
    }
    m_layout.arch = m_facts.os_arch();
    return 0;
}

std::string VolumeInfoManager::getBootDiskIdentifier() {
    PropertyList info;
    if (m_runner.executeAndGetPropertyList("diskutil info -plist /", info, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to get root directory info.");
        return "";
    }
    std::string id = info["DeviceIdentifier"].asString();
    // From macOS 11 the system boots from a snapshot of its volume (diskNsMsK);
    // a Mac that boots from the live volume (diskNsM) already names it.
    if (m_facts.major_version() != 1 && id.rfind("disk", 0) == 0 && std::count(id.begin() + 4, id.end(), 's') == 2) {
        // Cutting at the last 's' turns disk3s1s1 into disk3s1. The count above starts behind the
        // first four characters because "disk" has an 's' of its own; disk3s1 therefore counts one
        // and is left whole.
        id = id.substr(0, id.rfind('s'));
    }
    return id;
}

int VolumeInfoManager::prepareAPFSContainers() {
    PropertyList list;
    if (m_runner.executeAndGetPropertyList(command("list-apfs-disk"), list, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to list apfs containers.");
        return -1;
    }
    PropertyList containers = list["Containers"];
    for (uint64_t i = 0; i < containers.getSize(); ++i) {
        APFSContainer container;
        if (insertContainer(containers[i], container) != 0) {
            TARV_LOG(ERROR, kComponent, "Fail to insert container.");
            return -1;
        }
        // Stored only after insertContainer has succeeded, so the layout never holds a half-filled
        // container. If two entries had the same disk number, the later one would replace the
        // earlier.
        m_layout.apfs_containers[container.disk_number] = container;
    }
    return 0;
}

// Identity, sizes, stores and volumes come from the listing; bus, block size and media name need a
// second query on the container's own disk. The method also writes to physical_stores_ and
// volume_table_, and those entries remain even if a later step here fails.
int VolumeInfoManager::insertContainer(const PropertyList& element, APFSContainer& container) {
    container.uuid = element["APFSContainerUUID"].asString();
    container.total_size = element["CapacityCeiling"].asUInt64();
    // The listing gives capacity and free space, so usage is the difference: a ceiling of 500 with
    // 200 free means 300 used, over all volumes of the container together.
    container.used_size = container.total_size - element["CapacityFree"].asUInt64();
    container.identifier = element["ContainerReference"].asString();
    int partition = -1;
    // -1 means that no number was found. It has to be set before the parse, because an empty
    // reference skips the parse and must still be rejected by the check that follows.
    container.disk_number = -1;
    if (!container.identifier.empty()) parseIdentifier(container.identifier, container.disk_number, partition);
    if (container.disk_number == -1) {
        TARV_LOG(ERROR, kComponent, "Fail to get disk number from '%s'", container.identifier.c_str());
        return -1;
    }
    loadPhysicalStores(element["PhysicalStores"], container, physical_stores_);
    if (insertVolumePlist(element["Volumes"], container.uuid) != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to insert volume plist.");
        return -1;
    }
    PropertyList info;
    if (m_runner.getDiskInfo(container.identifier, info) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to get disk info of %s", container.identifier.c_str());
        return -1;
    }
    container.bus_protocol = info["BusProtocol"].asString();
    container.block_size = info["DeviceBlockSize"].asInt32();
    container.media_name = info["MediaName"].asString();
    return 0;
}

void VolumeInfoManager::loadPhysicalStores(const PropertyList& stores, APFSContainer& container,
                                           std::unordered_set<std::string>& seen) {
    // The vector gets its final size before the loop, so the reference taken for each store stays
    // valid while it is filled.
    container.physical_stores.resize(stores.getSize());
    for (uint64_t i = 0; i < stores.getSize(); ++i) {
        PhysicalStore& store = container.physical_stores[i];
        store.identifier = stores[i]["DeviceIdentifier"].asString();
        store.uuid = stores[i]["DiskUUID"].asString();
        store.size = stores[i]["Size"].asUInt64();
        // With physical_stores_ passed as seen, this is what later makes insertInterval and
        // insertWholeDiskAsInterval report a partition or disk as "APFSPhysicalStores".
        seen.insert(store.identifier);
    }
}

// Keeps each raw entry under its container's UUID and its partition number, so disk3s5 is found
// under 5. The outer key is needed because partition numbers are unique only within one container.
// Nothing is converted yet: whether a volume belongs to a group is known only after the second
// listing.
int VolumeInfoManager::insertVolumePlist(const PropertyList& volumes, const std::string& container_uuid) {
    for (uint64_t i = 0; i < volumes.getSize(); ++i) {
        std::string id = volumes[i]["DeviceIdentifier"].asString();
        int disk = -1, partition = -1;
        parseIdentifier(id, disk, partition);
        if (partition == -1) {
            TARV_LOG(ERROR, kComponent, "Fail to get partition number from '%s'", id.c_str());
            return -1;
        }
        volume_table_[container_uuid][partition] = volumes[i];
    }
    return 0;
}

// Relies on prepareAPFSContainers having run: a container that appears only in this second listing
// is an error, not a new entry.
int VolumeInfoManager::fillVolumesToAPFSContainers() {
    PropertyList list;
    if (m_runner.executeAndGetPropertyList(command("list-apfs-vg"), list, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to list apfs volume groups.");
        return -1;
    }
    PropertyList containers = list["Containers"];
    for (uint64_t i = 0; i < containers.getSize(); ++i) {
        std::string uuid = containers[i]["APFSContainerUUID"].asString();
        APFSContainer* container = nullptr;
        // The containers are keyed by disk number but matched here by UUID, so they are searched
        // one by one. The pointer leads into m_layout, so the calls below fill the stored
        // container and not a copy.
        for (auto& [number, c] : m_layout.apfs_containers)
            if (c.uuid == uuid) {
                container = &c;
                break;
            }
        if (!container) {
            TARV_LOG(ERROR, kComponent, "Fail to find container with uuid %s", uuid.c_str());
            return -1;
        }
        // Starts empty for each container because partition numbers repeat between containers: a
        // group member disk3s1 must not hide a loose volume disk5s1.
        std::unordered_set<int32_t> used;
        if (insertVolumeGroups(containers[i], *container, used) != 0) {
            TARV_LOG(ERROR, kComponent, "Fail to insert volume groups.");
            return -1;
        }
        // Has to follow insertVolumeGroups, which records in used the partitions that already
        // belong to a group.
        if (insertVolumes(used, *container) != 0) {
            TARV_LOG(ERROR, kComponent, "Fail to insert volumes.");
            return -1;
        }
    }
    return 0;
}

// Joins two listings: this element says which volumes form a group, while sizes, names and roles
// come from the entries that insertVolumePlist stored. Each partition taken is added to used, so
// that insertVolumes does not list it a second time.
int VolumeInfoManager::insertVolumeGroups(const PropertyList& element, APFSContainer& container,
                                          std::unordered_set<int32_t>& used) {
    std::string container_uuid = element["APFSContainerUUID"].asString();
    PropertyList groups = element["VolumeGroups"];
    container.apfs_volume_groups.resize(groups.getSize());
    for (uint64_t i = 0; i < groups.getSize(); ++i) {
        APFSVolumeGroup& group = container.apfs_volume_groups[i];
        PropertyList members = groups[i]["Volumes"];
        group.uuid = groups[i]["APFSVolumeGroupUUID"].asString();
        // All members of a group share this one image name, built from both UUIDs, whereas each
        // loose volume gets a name of its own in insertVolumes.
        group.image_name = container.uuid + "_" + group.uuid + ".img";
        group.apfs_volumes.resize(members.getSize());
        for (uint64_t j = 0; j < members.getSize(); ++j) {
            std::string id = members[j]["DeviceIdentifier"].asString();
            if (id == boot_identifier_) group.is_boot_volume_group = true;
            int disk = -1, partition = -1;
            parseIdentifier(id, disk, partition);
            if (partition == -1) {
                TARV_LOG(ERROR, kComponent, "Fail to get partition number from '%s'", id.c_str());
                return -1;
            }
            VolumeInfo& volume = group.apfs_volumes[j];
            // The index operator adds an empty entry for a partition it does not find, so this
            // lookup relies on insertVolumePlist having stored the container's volumes under the
            // same UUID.
            if (fillVolumeInfo(volume_table_[container_uuid][partition], volume) != 0) {
                TARV_LOG(ERROR, kComponent, "Fail to fill volume info.");
                return -1;
            }
            // The role must equal the code exactly, so a volume with further role bits set matches
            // neither test. If several members have the same role, the index of the last one
            // remains.
            if (volume.role == 0x1) group.system_volume_idx = static_cast<int32_t>(j);
            if (volume.role == 0x40) group.data_volume_idx = static_cast<int32_t>(j);
            volume.image_name = group.image_name;
            used.insert(partition);
        }
        // Whatever the boot lookup said, a group mounted as the running
        // system's root or data volume is the running system.
        for (const VolumeInfo& volume : group.apfs_volumes)
            if (isRunningSystemMount(volume.mount_path)) group.is_boot_volume_group = true;
    }
    return 0;
}

int VolumeInfoManager::insertVolumes(const std::unordered_set<int32_t>& used, APFSContainer& container) {
    const std::map<int32_t, PropertyList>& entries = volume_table_[container.uuid];
    // Counts the stored entries that are in used, rather than taking the size of used, so the
    // subtraction below cannot drop under zero. With partitions 1, 2, 3 and 5 stored and 1 and 5
    // in groups, 4 - 2 leaves room for two loose volumes.
    size_t in_groups = 0;
    for (const auto& entry : entries)
        in_groups += used.count(entry.first);
    container.apfs_volumes.resize(entries.size() - in_groups);
    size_t next = 0;
    for (const auto& [partition, entry] : entries) {
        if (used.count(partition)) continue;
        VolumeInfo& volume = container.apfs_volumes[next++];
        if (fillVolumeInfo(entry, volume) != 0) {
            TARV_LOG(ERROR, kComponent, "Fail to fill volume info.");
            return -1;
        }
        // volume_name holds the volume's UUID, so loose volumes with the same display name still
        // get different image names.
        volume.image_name = container.uuid + "_" + volume.volume_name + ".img";
    }
    return 0;
}

// Combines the stored listing entry with the live mount table. Only an identifier without a
// partition number is an error; missing mount data costs no more than a warning, since an
// unmounted volume is a normal case.
int VolumeInfoManager::fillVolumeInfo(const PropertyList& entry, VolumeInfo& volume) {
    volume.volume_name = entry["APFSVolumeUUID"].asString();
    volume.used_size = entry["CapacityInUse"].asUInt64();
    volume.quota = entry["CapacityQuota"].asUInt64();
    volume.reserve = entry["CapacityReserve"].asUInt64();
    volume.device_name = entry["DeviceIdentifier"].asString();
    volume.alias_name = entry["Name"].asString();
    volume.disk_number = -1;
    volume.partition_number = -1;
    parseIdentifier(volume.device_name, volume.disk_number, volume.partition_number);
    if (volume.partition_number == -1) {
        TARV_LOG(ERROR, kComponent, "Fail to get partition number from '%s'", volume.device_name.c_str());
        return -1;
    }
    volume.role = fillVolumeRoles(entry);

    struct statfs* mounts = nullptr;
    // MNT_NOWAIT takes the information the kernel already has instead of asking each file system,
    // which could block. The array belongs to the C library and must not be freed here.
    const int count = getmntinfo(&mounts, MNT_NOWAIT);
    if (count <= 0) {
        TARV_LOG(WARNING, kComponent, "Fail to get mount info of '%s', which will be empty",
                 volume.device_name.c_str());
    } else {
        for (int i = 0; i < count; ++i) {
            // The device must match in full. A root mounted from the snapshot disk3s1s1 does not
            // match the volume disk3s1, whose mount path then stays empty; this is why
            // insertVolumeGroups also compares the boot identifier.
            if (mounts[i].f_mntfromname == "/dev/" + volume.device_name) {
                volume.mount_path = mounts[i].f_mntonname;
                volume.file_system = mounts[i].f_fstypename;
                // The mount table gives "apfs" in lower case; upper case makes it agree with the
                // "APFS" set below for unmounted volumes. The unsigned char parameter matters
                // because toupper is undefined for negative values.
                std::transform(volume.file_system.begin(), volume.file_system.end(), volume.file_system.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                break;
            }
        }
    }
    // The block size can be checked only on a mounted volume. An unmounted one, or one whose
    // statfs call fails, gets no exclude reason here.
    if (!volume.mount_path.empty()) {
        struct statfs fs {};
        if (statfs(volume.mount_path.c_str(), &fs) != 0) {
            TARV_LOG(WARNING, kComponent, "statvfs failed with errno: %d", errno);
        } else if (fs.f_bsize != 4096) {
            TARV_LOG(INFO, kComponent, "found volume '%s' with block size not 4k: %lu", volume.device_name.c_str(),
                     static_cast<unsigned long>(fs.f_bsize));
            volume.exclude_reason = VolumeInfo::kExcludeBlockSize;
        }
    }
    if (volume.file_system.empty()) volume.file_system = "APFS";
    return 0;
}

// ---- disks that are not APFS containers ----

int VolumeInfoManager::prepareDiskImages(DiskLayout& layout) {
    PropertyList list;
    if (m_runner.executeAndGetPropertyList(command("list-disk"), list, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to list disk.");
        return -1;
    }
    // Containers show up in the general disk list as disks of their own. They are skipped by
    // identifier because their volumes are already in the layout, while the physical disks that
    // hold their stores stay in.
    std::set<std::string> containers;
    for (const auto& [number, container] : layout.apfs_containers)
        containers.insert(container.identifier);
    PropertyList disks = list["AllDisksAndPartitions"];
    for (uint64_t i = 0; i < disks.getSize(); ++i) {
        if (containers.count(disks[i]["DeviceIdentifier"].asString())) continue;
        if (insertDiskImage(disks[i], layout.disk_images) != 0) {
            TARV_LOG(ERROR, kComponent, "Fail to insert disk image.");
            return -1;
        }
    }
    return 0;
}

// The image is built in a local object and appended only when complete, so a failing disk leaves
// no partial entry in images. A disk without partitions is covered by one interval.
int VolumeInfoManager::insertDiskImage(const PropertyList& entry, std::vector<MacDiskImage>& images) {
    MacDiskImage image;
    if (setUpDiskImage(entry, image) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to setup disk image.");
        return -1;
    }
    if (entry["Partitions"].getSize() > 0) {
        if (insertDiskInterval(entry, image) != 0) {
            TARV_LOG(ERROR, kComponent, "Fail to insert disk interval.");
            return -1;
        }
    } else if (insertWholeDiskAsInterval(entry, image) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to insert whole disk as interval.");
        return -1;
    }
    images.push_back(std::move(image));
    return 0;
}

int VolumeInfoManager::setUpDiskImage(const PropertyList& entry, MacDiskImage& image) {
    std::string id = entry["DeviceIdentifier"].asString();
    if (id.empty()) {
        TARV_LOG(ERROR, kComponent, "Find empty device identifier.");
        return -1;
    }
    image.content = entry["Content"].asString();
    int disk = -1, partition = -1;
    parseIdentifier(id, disk, partition);
    image.disk_number = disk;
    if (disk == -1) {
        TARV_LOG(ERROR, kComponent, "Fail to get disk number from '%s'", id.c_str());
        return -1;
    }
    // This flag decides whether insertDiskInterval splits the free range before a partition in
    // two.
    image.is_mbr = image.content == "FDisk_partition_scheme";
    image.size = entry["Size"].asUInt64();
    PropertyList info;
    if (m_runner.getDiskInfo(id, info) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to get disk info of %s", id.c_str());
        return -1;
    }
    image.bus_protocol = info["BusProtocol"].asString();
    image.block_size = info["DeviceBlockSize"].asInt32();
    return 0;
}

// Works in two passes: the first queries each partition and sorts the results by offset, the
// second walks them from byte 0 and fills every hole with a gap. One failed partition query fails
// the disk, because the hole it left would be taken for free space.
int VolumeInfoManager::insertDiskInterval(const PropertyList& entry, MacDiskImage& image) {
    std::string disk = entry["DeviceIdentifier"].asString();
    PropertyList partitions = entry["Partitions"];
    std::map<uint64_t, PropertyList>& table = partition_table_[disk];
    for (uint64_t i = 0; i < partitions.getSize(); ++i) {
        std::string id = partitions[i]["DeviceIdentifier"].asString();
        PropertyList info;
        if (id.empty() || m_runner.getDiskInfo(id, info) != 0) {
            TARV_LOG(ERROR, kComponent, "Fail to get disk info of %s\n", id.c_str());
            return -1;
        }
        // The map orders partitions by their start on disk, whatever order the listing had, and
        // the walk below depends on that. Two partitions with the same offset would leave only the
        // later one.
        table[info["PartitionMapPartitionOffset"].asUInt64()] = info;
    }
    uint64_t pos = 0;
    for (const auto& [offset, info] : table) {
        // On an MBR disk the last MiB before a partition becomes an interval of its own. With pos
        // 0 and a partition at 3 MiB this adds 0 to 2 MiB, and the next test adds 2 to 3 MiB. A
        // partition at exactly 1 MiB fails this test and gets the single gap 0 to 1 MiB.
        if (image.is_mbr && pos + kMiB < offset) {
            image.disk_intervals.push_back(gap(pos, offset - kMiB));
            pos = offset - kMiB;
        }
        if (pos < offset) {
            image.disk_intervals.push_back(gap(pos, offset));
            pos = offset;
        }
        insertInterval(info, pos, image);
    }
    // The last MiB of the disk is kept apart too: on a 100 MiB disk whose last partition ends at
    // 90 MiB the gaps are 90 to 99 and 99 to 100. If that partition ends within the last MiB, one
    // shorter gap is left. A disk under 1 MiB gets a tail of 0, as the subtraction would wrap.
    uint64_t tail = image.size >= kMiB ? image.size - kMiB : 0;
    if (pos < tail) {
        image.disk_intervals.push_back(gap(pos, tail));
        pos = tail;
    }
    if (pos < image.size) image.disk_intervals.push_back(gap(pos, image.size));
    return 0;
}

// Appends the partition and moves pos to its end, which is where insertDiskInterval starts looking
// for the next gap.
void VolumeInfoManager::insertInterval(const PropertyList& info, uint64_t& pos, MacDiskImage& image) {
    MacDiskInterval interval;
    interval.identifier = info["DeviceIdentifier"].asString();
    interval.volume_uuid = info["VolumeUUID"].asString();
    interval.alias_name = info["VolumeName"].asString();
    interval.mount_path = info["MountPoint"].asString();
    interval.content = info["Content"].asString();
    interval.block_size = info["DeviceBlockSize"].asInt32();
    interval.size = info["Size"].asUInt64();
    // A partition that backs a container is labelled by its part in APFS; the label takes
    // precedence over the file system name from the query.
    interval.file_system =
        physical_stores_.count(interval.identifier) ? "APFSPhysicalStores" : info["FilesystemName"].asString();
    interval.disk_start = info["PartitionMapPartitionOffset"].asUInt64();
    interval.disk_end = interval.disk_start + interval.size;
    interval.is_primary_partition = false;
    image.disk_intervals.push_back(interval);
    pos = interval.disk_end;
}

// Used when the disk lists no partitions: a single interval from 0 to the size in the disk's own
// info stands for the whole disk, so no gaps are computed.
int VolumeInfoManager::insertWholeDiskAsInterval(const PropertyList& entry, MacDiskImage& image) {
    std::string id = entry["DeviceIdentifier"].asString();
    PropertyList info;
    if (m_runner.getDiskInfo(id, info) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to get disk info of %s\n", id.c_str());
        return -1;
    }
    MacDiskInterval interval;
    interval.identifier = info["DeviceIdentifier"].asString();
    interval.alias_name = info["VolumeName"].asString();
    interval.mount_path = info["MountPoint"].asString();
    interval.content = info["Content"].asString();
    interval.block_size = info["DeviceBlockSize"].asInt32();
    interval.size = info["Size"].asUInt64();
    interval.file_system =
        physical_stores_.count(interval.identifier) ? "APFSPhysicalStores" : entry["FilesystemName"].asString();
    interval.disk_start = 0;
    interval.disk_end = interval.size;
    image.disk_intervals.push_back(interval);
    return 0;
}

// ---- diagnostics ----

void VolumeInfoManager::dump() const {
    Json::StreamWriterBuilder builder;
    TARV_LOG(INFO, kComponent, "====================== APFS Container ======================\n");
    for (const auto& [number, container] : m_layout.apfs_containers)
        TARV_LOG(INFO, kComponent, "%s\n", Json::writeString(builder, container.toJson()).c_str());
    TARV_LOG(INFO, kComponent, "====================== Disk Images ======================\n");
    for (const MacDiskImage& image : m_layout.disk_images)
        TARV_LOG(INFO, kComponent, "%s\n", Json::writeString(builder, image.toJson()).c_str());
}

// Compares with volume_name because that field holds the UUID, and returns the display name.
// Grouped and loose volumes are both searched, since each volume is filed in just one of the two
// lists.
std::string VolumeInfoManager::getVolumeAliasByName(const std::string& volume_uuid) const {
    for (const auto& [number, container] : m_layout.apfs_containers) {
        for (const APFSVolumeGroup& group : container.apfs_volume_groups)
            for (const VolumeInfo& volume : group.apfs_volumes)
                if (volume.volume_name == volume_uuid) return volume.alias_name;
        for (const VolumeInfo& volume : container.apfs_volumes)
            if (volume.volume_name == volume_uuid) return volume.alias_name;
    }
    // An unknown UUID comes back unchanged, so the caller gets a printable name in either case.
    return volume_uuid;
}
