// CmdRunner operations that change disks and volumes: mounting and
// unmounting, raw disk images, snapshot listing, APFS volumes and containers,
// partitions and default mount entries.
#include "recovery-service/cmd-runner/cmd-runner.h"

#include "core/lib/log/logger.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-runner/identifier-check.h"
#include "recovery-service/disk-identifier/disk-identifier.h"

#include <fcntl.h>
#include <sys/attr.h>
#include <sys/snapshot.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

const char* kComponent = "default_component";

CommandTemplate* templates() { return CommandTemplate::getInstance(); }

int refused(const char* what, const std::string& value) {
    TARV_LOG(ERROR, kComponent, "Refused %s '%s'", what, value.c_str());
    return -1;
}

void logFailed(int line, const std::string& cmd, int ret) {
    TARV_LOG_LINE(line, ERROR, kComponent, "'%s' failed with %d", cmd.c_str(), ret);
}

// slice stays -1 for a whole disk. The callers use this to pick the volumes out of an "AllDisks"
// list, which names the disk itself as well.
bool hasSlice(const std::string& identifier) {
    int disk = -1;
    int slice = -1;
    parseIdentifier(identifier, disk, slice);
    return slice != -1;
}

}  // namespace

// ---- mounting ----

int CmdRunner::getMountPathAndMount(const std::string& identifier, std::string& mount_path, bool& mounted,
                                    std::string& reason, bool read_only) {
    // Tells the caller whether this call did the mounting, and so whether there is a mount to
    // undo. It stays false for a volume that was mounted before.
    mounted = false;
    if (!cmdcheck::isDiskIdentifier(identifier)) return refused("volume", identifier);
    PropertyList info;
    if (getDiskInfo(identifier, info) != 0) {
        TARV_LOG(ERROR, kComponent, "Cannot get volume name '%s' info plist", identifier.c_str());
        return -1;
    }
    mount_path = info["MountPoint"].asString();
    if (!mount_path.empty()) return 0;

    const std::string cmd = templates()->getFilledCommand(read_only ? "mount-disk-readonly" : "mount-disk", identifier);
    // Up to ten rounds, each starting with a poll interval's wait and an abort check. The mount
    // command gets a single try per round, because the disk info has to be read afresh after each
    // try.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!pollPass()) {
            TARV_LOG(INFO, kComponent, "getMountPathAndMount abort, return");
            return -1;
        }
        TARV_LOG(INFO, kComponent, "device '%s' not mount, try mount ,retry = %d", identifier.c_str(), attempt);
        CommandResult result = run(cmd, 1, 0, true, true);
        // Read again whether or not the mount worked: success needs the new "MountPoint", and the
        // failure test below needs the current "Locked" flag. If the read fails, the round is
        // spent and the next one tries again.
        if (getDiskInfo(identifier, info) != 0) {
            TARV_LOG(ERROR, kComponent, "Cannot get volume name '%s' info plist", identifier.c_str());
            continue;
        }
        if (result.ret == 0) {
            mount_path = info["MountPoint"].asString();
            // The command can succeed before the mount point shows up in the info. Such a round
            // counts as not mounted yet, so mount_path is not empty when 0 is returned.
            if (!mount_path.empty()) {
                reason.clear();
                mounted = true;
                return 0;
            }
            continue;
        }
        reason = result.error_output;
        // Neither an unsupported file system nor a locked volume gets better by retrying, so both
        // end the loop at once. The lock needs two signs, the hint in the error text and the flag
        // in the info; with just one of them the rounds go on. reason keeps the command's error
        // text for the caller.
        if (reason.find("kDAReturnUnsupported") != std::string::npos) return -1;
        if (reason.find("diskutil apfs unlockVolume") != std::string::npos && info.hasKey("Locked") &&
            info["Locked"].asBool()) {
            return -1;
        }
        logFailed(__LINE__, cmd, result.ret);
    }
    return -1;
}

// Mounts read-write if needed and drops the mounted flag, so a caller that must restore the
// earlier state has to use one of the longer overloads.
int CmdRunner::getMountPathAndMount(const std::string& identifier, std::string& mount_path) {
    bool mounted = false;
    std::string reason;
    return getMountPathAndMount(identifier, mount_path, mounted, reason, false);
}

int CmdRunner::getMountPathAndMount(const std::string& identifier, std::string& mount_path, bool& mounted) {
    std::string reason;
    return getMountPathAndMount(identifier, mount_path, mounted, reason, false);
}

// Goes from mild to forceful: nothing if the volume is not in the mount list, then a plain
// unmount, then a forced one.
int CmdRunner::unmountVolume(const std::string& volume) {
    if (!cmdcheck::isDiskIdentifier(volume)) return refused("volume", volume);
    // "/dev/diskNsM" and "diskNsM" name the same volume; the mount list and the
    // templates take the bare identifier.
    const std::string id = volume.rfind("/dev/", 0) == 0 ? volume.substr(5) : volume;
    const std::string listing = templates()->getFilledCommand("mount");
    CommandResult mounts = run(listing, 1, 0, true, true);
    // Without the list it is unknown whether the volume is mounted, so the forced unmount is tried
    // rather than reporting success.
    if (mounts.ret != 0) {
        logFailed(__LINE__, listing, mounts.ret);
        return forceUnmountVolume(id);
    }
    // The " on" after the identifier ends the match: "/dev/disk1s1 on" is not found in
    // "/dev/disk1s10 on /Volumes/X", whereas "/dev/disk1s1" alone would be.
    if (mounts.output.find("/dev/" + id + " on") == std::string::npos) {
        TARV_LOG(INFO, kComponent, "'%s' already unmount, skip unmount command", volume.c_str());
        return 0;
    }
    if (run(templates()->getFilledCommand("unmount", id), 1, 30, true, true).ret == 0) return 0;
    // The lsof result is not evaluated and does not hold up the forced unmount. It has to run
    // first, while the files that kept the volume busy are still open.
    run(templates()->getFilledCommand("lsof-volume", id), 1, 0, true, true);
    return forceUnmountVolume(id);
}

int CmdRunner::forceUnmountVolume(const std::string& volume) {
    if (!cmdcheck::isDiskIdentifier(volume)) return refused("volume", volume);
    const std::string cmd = templates()->getFilledCommand("force-unmount", volume);
    CommandResult result = run(cmd, 10, 0, true, true);
    if (result.ret != 0) {
        logFailed(__LINE__, cmd, result.ret);
        return -1;
    }
    return 0;
}

// The plain attempt has its own timeout of 30. The caller's timeout goes to the listing and the
// lsof runs, and to the forced unmount when the listing fails; after the lsof runs the forced
// unmount gets 0.
int CmdRunner::unmountDisk(const std::string& disk, uint64_t timeout) {
    if (!cmdcheck::isDiskIdentifier(disk)) return refused("disk", disk);
    if (run(templates()->getFilledCommand("unmount-disk", disk), 1, 30, true, true).ret == 0) return 0;
    PropertyList list;
    if (executeAndGetPropertyList(templates()->getFilledCommand("list-one-disk", disk), list, 1,
                                  static_cast<int>(timeout), true) != 0) {
        return forceUnmountDisk(disk, timeout);
    }
    PropertyList all = list["AllDisks"];
    for (uint64_t i = 0; i < all.getSize(); ++i) {
        const std::string entry = all[i].asString();
        // The entries come from command output and go into another command, so they are checked
        // like a caller's argument. The whole-disk entry is passed over, as lsof is run on
        // volumes.
        if (cmdcheck::isDiskIdentifier(entry) && hasSlice(entry)) {
            run(templates()->getFilledCommand("lsof-volume", entry), 1, static_cast<int>(timeout), true, true);
        }
    }
    return forceUnmountDisk(disk, 0);
}

int CmdRunner::forceUnmountDisk(const std::string& disk, uint64_t timeout) {
    if (!cmdcheck::isDiskIdentifier(disk)) return refused("disk", disk);
    const std::string cmd = templates()->getFilledCommand("force-unmount-disk", disk);
    CommandResult result = run(cmd, 10, static_cast<int>(timeout), true, true);
    if (result.ret != 0) {
        logFailed(__LINE__, cmd, result.ret);
        return -1;
    }
    return 0;
}

// ---- disk images ----

int CmdRunner::hdiutilAttachAndGetDiskName(const std::string& device_path, std::string& disk, bool retry) {
    // Attaches the image and gives back the name of the whole disk it became. With retry set, an
    // attach that shows a hinted entity before the wanted one is undone and done once more; the
    // inner call passes false, so there are at most two attaches. Use disk only when 0 is
    // returned: a failed second attach leaves the first one's name in it.
    TARV_LOG(INFO, kComponent, "hdiutilAttachAndGetDiskName");
    if (!cmdcheck::isDiskOrPath(device_path)) return refused("device", device_path);
    PropertyList list;
    if (executeAndGetPropertyList(templates()->getFilledCommand("hdiutil-attach", device_path), list, 1, 0, true) !=
        0) {
        TARV_LOG(ERROR, kComponent, "failed to get disk info");
        return -1;
    }
    PropertyList entities = list["system-entities"];
    std::string entry;
    bool hinted = false;
    for (uint64_t i = 0; i < entities.getSize(); ++i) {
        PropertyList entity = entities[i];
        // Entities with a "content-hint" are passed over, and the first one without a hint that
        // has a "dev-entry" wins. As the loop stops there, hinted speaks only of the entities
        // before it.
        if (entity.hasKey("content-hint")) {
            TARV_LOG(INFO, kComponent, "entry has content_hint skip");
            hinted = true;
            continue;
        }
        if (entity.hasKey("dev-entry")) {
            entry = entity["dev-entry"].asString();
            break;
        }
    }
    // entry is still empty when there were no entities, or when those without a hint had no
    // "dev-entry".
    if (entry.empty() || !cmdcheck::isDiskIdentifier(entry)) {
        TARV_LOG(ERROR, kComponent, "cannot get correct hdiutil disk id, maybe is not container/empty disk?");
        return -1;
    }
    int number = -1;
    int slice = -1;
    parseIdentifier(entry, number, slice);
    // Drops the slice, because detaching works on the whole disk: "/dev/disk4s1" parses to 4 and
    // 1, and getIdentifier(4, -1) names disk 4.
    disk = getIdentifier(number, -1);
    TARV_LOG(INFO, kComponent, "attach disk_name '%s'", disk.c_str());
    if (hinted && retry) {
        // The detach result is not checked; the second attach decides the outcome.
        hdiutildetach(disk);
        return hdiutilAttachAndGetDiskName(device_path, disk, false);
    }
    return 0;
}

// Tries a plain detach first. If that fails, it looks up the APFS container stored on the disk,
// runs lsof on the container's volumes and then forces the detach. The volumes are listed under
// the container's own disk number, not under this disk, hence the lookup.
int CmdRunner::hdiutildetach(const std::string& disk) {
    if (!cmdcheck::isDiskIdentifier(disk)) return refused("disk", disk);
    if (run(templates()->getFilledCommand("detach-img", disk), 1, 30, true, true).ret == 0) return 0;
    std::string container;
    // The lookup and the listing serve only the lsof runs, so a failure in either leads straight
    // to the forced detach. The lookup polls, so this can take several intervals; an abort ends
    // the polling but not the detach.
    if (getContainerDiskName(disk, container) != 0) return forceHdiutildetach(disk);
    PropertyList list;
    if (executeAndGetPropertyList(templates()->getFilledCommand("list-one-disk", container), list, 1, 0, true) != 0) {
        return forceHdiutildetach(disk);
    }
    PropertyList all = list["AllDisks"];
    for (uint64_t i = 0; i < all.getSize(); ++i) {
        const std::string entry = all[i].asString();
        if (cmdcheck::isDiskIdentifier(entry) && hasSlice(entry)) {
            run(templates()->getFilledCommand("lsof-volume", entry), 1, 0, true, true);
        }
    }
    return forceHdiutildetach(disk);
}

int CmdRunner::forceHdiutildetach(const std::string& disk) {
    if (!cmdcheck::isDiskIdentifier(disk)) return refused("disk", disk);
    const std::string cmd = templates()->getFilledCommand("hdiutil-detach", disk);
    CommandResult result = run(cmd, 5, 0, true, true);
    if (result.ret != 0) {
        logFailed(__LINE__, cmd, result.ret);
        return -1;
    }
    return 0;
}

// ---- snapshots ----

int CmdRunner::getVolumeSnapshotList(std::string volume, std::vector<std::string>& names, bool read_only) {
    // A mount made here is left in place and not reported. A caller that wants it undone must
    // mount first and keep the flag itself, as isVolumeHasSnapshot does.
    std::string path;
    bool mounted = false;
    std::string reason;
    if (getMountPathAndMount(volume, path, mounted, reason, read_only) != 0) {
        TARV_LOG(ERROR, kComponent, "volume '%s' can not mount and get mount path", volume.c_str());
        return -1;
    }
    // fs_snapshot_list takes a descriptor for the volume's root, and the mount point is that root.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TARV_LOG(ERROR, kComponent, "open '%s' failed with error %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    struct attrlist attrs {};
    attrs.bitmapcount = ATTR_BIT_MAP_COUNT;
    // ATTR_CMN_RETURNED_ATTRS puts a set of flags at the front of each record that says which of
    // the other attributes are present. The parsing below depends on it, since an absent attribute
    // takes no space.
    attrs.commonattr = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_ERROR;
    std::vector<std::string> found;
    alignas(8) unsigned char buffer[8192];
    int n = 0;
    int listError = 0;
    // One call returns as many records as fit in the buffer, and the next call on the same
    // descriptor continues after them. 0 means the end and a negative value an error; both leave
    // the loop.
    do {
        std::memset(buffer, 0, sizeof(buffer));
        n = fs_snapshot_list(fd, &attrs, buffer, sizeof(buffer), 0);
        // Saved at once, because close and the logging below may change errno before it is
        // reported.
        if (n < 0) listError = errno;
        size_t offset = 0;
        for (int i = 0; i < n; ++i) {
            // Every length and offset is checked against the bytes returned.
            uint32_t length = 0;
            if (offset + sizeof(length) > sizeof(buffer)) break;
            std::memcpy(&length, buffer + offset, sizeof(length));
            // A record holds at least its 4-byte length and the 20-byte attribute set, 24 in all.
            // The lower bound makes the copy of the set valid and keeps offset moving; a length of
            // 0 would parse the same record again. The break gives up this batch, not the outer
            // loop.
            if (length < sizeof(uint32_t) + sizeof(attribute_set_t) || offset + length > sizeof(buffer)) break;
            const unsigned char* record = buffer + offset;
            attribute_set_t returned;
            std::memcpy(&returned, record + sizeof(uint32_t), sizeof(returned));
            size_t field = sizeof(uint32_t) + sizeof(returned);
            // The error code, when present, comes before the name, so field must step over it: the
            // name reference then sits at 28 instead of 24. A non-zero code is logged, and the
            // name is still taken if the record has one.
            if (returned.commonattr & ATTR_CMN_ERROR) {
                uint32_t error = 0;
                if (field + sizeof(error) <= length) std::memcpy(&error, record + field, sizeof(error));
                field += sizeof(error);
                if (error != 0) {
                    TARV_LOG(ERROR, kComponent, "Error in reading attributes %u\n", error);
                }
            }
            if ((returned.commonattr & ATTR_CMN_NAME) && field + sizeof(attrreference_t) <= length) {
                attrreference_t ref;
                std::memcpy(&ref, record + field, sizeof(ref));
                // The data offset counts from the reference itself, not from the start of the
                // record. With field 24 and an offset of 8 the text starts at 32, and a length of
                // 5 then needs a record of at least 37 bytes. The sum is signed so that a negative
                // offset is caught by the test below.
                const long long start = static_cast<long long>(field) + ref.attr_dataoffset;
                if (ref.attr_length > 0 && start >= 0 &&
                    static_cast<unsigned long long>(start) + ref.attr_length <= length) {
                    const char* text = reinterpret_cast<const char*>(record + start);
                    // attr_length includes the terminating zero, which strnlen leaves out. It also
                    // bounds the scan when no zero is there.
                    std::string name(text, strnlen(text, ref.attr_length));
                    if (!name.empty()) found.push_back(name);
                }
            }
            // Records vary in size, so the next one is found by this one's length, even when no
            // name was taken from it.
            offset += length;
        }
    } while (n > 0);
    ::close(fd);

    if (found.empty()) {
        TARV_LOG(INFO, kComponent, "No snapshot found on '%s'", volume.c_str());
    } else {
        std::string joined = "{ ";
        for (size_t i = 0; i < found.size(); ++i)
            joined += (i ? ", " : "") + found[i];
        joined += " }";
        TARV_LOG(INFO, kComponent, "Found snapshot %s on '%s'", joined.c_str(), volume.c_str());
    }
    // Appends, so entries the caller already had remain. Names from earlier batches are handed
    // over even if a later call failed, so -1 can come with a partial list.
    names.insert(names.end(), found.begin(), found.end());
    if (n < 0) {
        TARV_LOG(ERROR, kComponent, "fs_snapshot_list failed with error %s", std::strerror(listError));
        return -1;
    }
    return 0;
}

// A volume that cannot be mounted or listed gives false, the same as a snapshot that is not there;
// the log tells them apart.
bool CmdRunner::isVolumeHasSnapshot(const std::string& volume, const std::string& name) {
    std::string path;
    bool mounted = false;
    std::string reason;
    if (getMountPathAndMount(volume, path, mounted, reason, false) != 0) {
        TARV_LOG(ERROR, kComponent, "cannot get mount path of volume '%s'", volume.c_str());
        return false;
    }
    std::vector<std::string> names;
    bool found = false;
    // The volume is mounted by now, so the mount step inside this call returns early and the flag
    // kept here stays the right one.
    if (getVolumeSnapshotList(volume, names, false) != 0) {
        TARV_LOG(ERROR, kComponent, "cannot getVolumeSnapshotList of volume '%s'", volume.c_str());
    } else {
        for (const std::string& each : names)
            found = found || each == name;
    }
    // Undoes just a mount made by this call, also when the listing failed. A failed unmount is
    // logged and does not change the answer.
    if (mounted && forceUnmountVolume(volume) != 0) {
        TARV_LOG(WARNING, kComponent, "Cannot unmount volume '%s'", volume.c_str());
    }
    return found;
}

// ---- volume changes ----

int CmdRunner::formatDiskAPFS(const std::string& disk) {
    if (!cmdcheck::isDiskIdentifier(disk)) return refused("disk", disk);
    // Waits one poll interval before the disk is changed. Unlike pollPass, this wait does not look
    // at the abort flag.
    std::this_thread::sleep_for(getPollInterval());
    const std::string cmd = templates()->getFilledCommand("create-container", disk);
    CommandResult result = run(cmd, 5, 0, true, true);
    if (result.ret != 0) {
        logFailed(__LINE__, cmd, result.ret);
        return -1;
    }
    return 0;
}

int CmdRunner::createAPFSVolume(const std::string& container, const std::string& name, std::string& identifier) {
    // Cleared before the checks, so that an old value is not taken for the new volume when no
    // identifier comes back.
    identifier.clear();
    if (!cmdcheck::isDiskIdentifier(container)) return refused("container", container);
    if (!cmdcheck::isSafeName(name)) return refused("volume name", name);
    const std::string cmd = templates()->getFilledCommand("add-volume", container, name);
    std::this_thread::sleep_for(getPollInterval());
    // A single try, because APFS allows equal names in a container and repeating the command could
    // add a second volume.
    CommandResult result = run(cmd, 1, 0, true, true);
    if (result.ret != 0) {
        logFailed(__LINE__, cmd, result.ret);
        return -1;
    }
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The new identifier is read from the tool's text output: "Disk from APFS operation:
        // disk3s7" parses to 3 and 7. If several lines match, the last one counts.
        if (line.find("Disk from APFS operation:") == std::string::npos) continue;
        int disk = -1;
        int slice = -1;
        parseIdentifier(line, disk, slice);
        identifier = getIdentifier(disk, slice);
    }
    return 0;
}

int CmdRunner::createAPFSVolume(const std::string& container, const std::string& name, std::string& identifier,
                                std::string& uuid) {
    if (createAPFSVolume(container, name, identifier) != 0) {
        TARV_LOG(ERROR, kComponent, "Create APFS volume on container disk '%s' failed", container.c_str());
        return -1;
    }
    uuid.clear();
    const std::string listing = templates()->getFilledCommand("list-apfs-disk");
    // The new volume may not be in the listing yet, so its absence is retried for up to ten
    // rounds, while a listing that fails ends the call. When -1 comes from here the volume has
    // been created and identifier is set; what is lacking is its UUID.
    for (int pass = 0; pass < 10; ++pass) {
        if (!pollPass()) {
            TARV_LOG(INFO, kComponent, "createAPFSVolume abort, return");
            return -1;
        }
        PropertyList list;
        if (executeAndGetPropertyList(listing, list, 1, 0, true) != 0) {
            TARV_LOG(ERROR, kComponent, "failed to get apfs disk info");
            return -1;
        }
        PropertyList containers = list["Containers"];
        for (uint64_t c = 0; c < containers.getSize(); ++c) {
            // Compared as text, so container must be spelled as the listing spells it.
            if (containers[c]["ContainerReference"].asString() != container) continue;
            PropertyList volumes = containers[c]["Volumes"];
            for (uint64_t v = 0; v < volumes.getSize(); ++v) {
                if (volumes[v]["DeviceIdentifier"].asString() == identifier) {
                    uuid = volumes[v]["APFSVolumeUUID"].asString();
                    return 0;
                }
            }
        }
        TARV_LOG(ERROR, kComponent, "Cannot get desired volume id '%s' in round '%d'", identifier.c_str(), pass);
    }
    return -1;
}

int CmdRunner::partitionDisk(const std::string& disk, const std::vector<MacPartitionInfo>& partitions) {
    if (!cmdcheck::isDiskIdentifier(disk)) return refused("disk", disk);
    std::string list;
    for (const MacPartitionInfo& partition : partitions) {
        // Each partition adds three words, format, name and size in bytes: "APFS", "Data" and 1000
        // give "APFS Data 1000B ". Their order follows the vector and so decides the order on the
        // disk.
        list += partition.format + " " + partition.name + " " + std::to_string(partition.size) + "B ";
    }
    // The list goes unquoted into the command: only plain words pass.
    const std::string cmd = templates()->getFilledCommand("partition-disk", disk + " GPT", list);
    if (cmd.empty()) return -1;  // the template has logged the refused list
    CommandResult result = run(cmd, 10, 0, true, true);
    if (result.ret != 0) {
        logFailed(__LINE__, cmd, result.ret);
        return -1;
    }
    return 0;
}

// Turns the UUID into the volume's current device identifier and deletes by that. The listing is
// read once without polling, so the volume has to be there already. The comparison is
// case-sensitive.
int CmdRunner::deleteAPFSVolumeFromUuid(const std::string& uuid) {
    if (!cmdcheck::isUuid(uuid)) return refused("volume UUID", uuid);
    PropertyList list;
    if (executeAndGetPropertyList(templates()->getFilledCommand("list-apfs-disk"), list, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "failed to get apfs disk info\n");
        return -1;
    }
    PropertyList containers = list["Containers"];
    for (uint64_t c = 0; c < containers.getSize(); ++c) {
        PropertyList volumes = containers[c]["Volumes"];
        for (uint64_t v = 0; v < volumes.getSize(); ++v) {
            if (volumes[v]["APFSVolumeUUID"].asString() == uuid) {
                return deleteAPFSVolume(volumes[v]["DeviceIdentifier"].asString());
            }
        }
    }
    TARV_LOG(WARNING, kComponent, "Fail to find volume with uuid %s to delete", uuid.c_str());
    return -1;
}

// Names are not unique in APFS, so matches from all containers are collected. Finding none is a
// success with an empty vector; -1 means the listing failed.
int CmdRunner::findAPFSVolumesByName(const std::string& name, std::vector<std::string>& identifiers) {
    identifiers.clear();
    PropertyList list;
    if (executeAndGetPropertyList(templates()->getFilledCommand("list-apfs-disk"), list, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "failed to get apfs disk info\n");
        return -1;
    }
    PropertyList containers = list["Containers"];
    for (uint64_t c = 0; c < containers.getSize(); ++c) {
        PropertyList volumes = containers[c]["Volumes"];
        for (uint64_t v = 0; v < volumes.getSize(); ++v) {
            const std::string identifier = volumes[v]["DeviceIdentifier"].asString();
            if (volumes[v]["Name"].asString() == name && cmdcheck::isDiskIdentifier(identifier)) {
                identifiers.push_back(identifier);
            }
        }
    }
    return 0;
}

int CmdRunner::setVolumeDefaultMountEntry(const std::string& uuid) {
    if (!cmdcheck::isUuid(uuid)) return refused("volume UUID", uuid);
    CommandResult result =
        run(templates()->getFilledCommand("add-fstab-default-mount-entry", uuid), 10, 0, false, true);
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to add default mount entry for volume '%s'", uuid.c_str());
        return -1;
    }
    return 0;
}

// Counterpart of setVolumeDefaultMountEntry, keyed by the same UUID and with the same tries and
// logging.
int CmdRunner::deleteVolumeDefaultMountEntry(const std::string& uuid) {
    if (!cmdcheck::isUuid(uuid)) return refused("volume UUID", uuid);
    CommandResult result =
        run(templates()->getFilledCommand("delete-fstab-default-mount-entry", uuid), 10, 0, false, true);
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to delete default mount entry for volume '%s'", uuid.c_str());
        return -1;
    }
    return 0;
}
