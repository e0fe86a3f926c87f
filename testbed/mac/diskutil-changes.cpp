/*
 * Applies the diskutil verbs that change the simulated Mac: each one checks its arguments, edits
 * the JSON state in memory, saves it and prints diskutil-style text. Disks hold partitions,
 * containers name the disks or partitions they are stored on and hold volumes, and mounts form a
 * separate list tied to both by device name. A verb returns 0 or 1 as the exit code, or -1 when
 * the arguments do not have its form. Failing verbs return without saving, so edits made up to
 * that point stay in memory. The mount helpers also create real folders under the root, and
 * unmounting leaves those in place.
 */
#include "testbed/mac/diskutil-changes.h"

#include "testbed/mac/tools/tool-common.h"

#include <fcntl.h>
#include <sys/snapshot.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>

namespace testbed {

namespace {

namespace fs = std::filesystem;

std::string stripDev(const std::string& name) { return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name; }

// A missing list is a null value, which iterates as empty, so nothing counts as busy unless the
// state says so.
bool listed(const Json::Value& list, const std::string& value) {
    for (const Json::Value& item : list)
        if (item.asString() == value) return true;
    return false;
}

// A dash goes in before digits 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12. Every
// digit is random, including those that carry version and variant in a standard UUID.
std::string newUuid() {
    std::random_device rd;
    std::uniform_int_distribution<int> hex(0, 15);
    std::string uuid;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
        uuid += "0123456789ABCDEF"[hex(rd)];
    }
    return uuid;
}

// The number after "disk" at the start of an identifier, -1 for none.
int leadingDiskNumber(const std::string& id) {
    if (id.rfind("disk", 0) != 0 || id.size() < 5 || !std::isdigit(static_cast<unsigned char>(id[4]))) return -1;
    // atoi stops at the first non-digit, so "disk12s3" gives 12.
    return std::atoi(id.c_str() + 4);
}

// The number after the last "s" of diskNsM, 0 when there is none.
int trailingSlice(const std::string& id) {
    // "disk3s5" gives 5. In "disk3" the last "s" is the one inside "disk", and the "k" after it is
    // not a digit, so the result is 0.
    size_t s = id.rfind('s');
    if (s == std::string::npos || s + 1 >= id.size()) return 0;
    for (size_t i = s + 1; i < id.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(id[i]))) return 0;
    return std::atoi(id.c_str() + s + 1);
}

// The highest disk number in use, over disks, partitions and containers.
int highestDiskNumber(const Json::Value& state) {
    // Starting at -1 makes the first number 0 in an empty state. Partitions share the number of
    // their disk, so disks and containers are all that must be scanned: disk0 and a container
    // disk3 give 3.
    int highest = -1;
    auto see = [&](const std::string& id) { highest = std::max(highest, leadingDiskNumber(id)); };
    for (const Json::Value& disk : state["disks"])
        see(disk["identifier"].asString());
    for (const Json::Value& container : state["containers"])
        see(container["reference"].asString());
    return highest;
}

// The result points into `state`, so edits through it change the state, and it must not be used
// after the container's volume array has been replaced. `container` may be null when the caller
// does not need it.
Json::Value* findVolumeMutable(Json::Value& state, const std::string& id, Json::Value** container) {
    for (Json::Value& c : state["containers"])
        for (Json::Value& v : c["volumes"])
            if (v["identifier"].asString() == id) {
                if (container) *container = &c;
                return &v;
            }
    return nullptr;
}

// The mount's device is compared without its /dev/ prefix, so `id` must be given without one too.
Json::Value* findMountOf(Json::Value& state, const std::string& id) {
    for (Json::Value& m : state["mounts"])
        if (stripDev(m["from"].asString()) == id) return &m;
    return nullptr;
}

// Rebuilds the list without the device, so an id that is not mounted is harmless. Only the state
// changes: the mount folder and its content stay for the next mount.
void removeMount(Json::Value& state, const std::string& id) {
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& m : state["mounts"])
        if (stripDev(m["from"].asString()) != id) kept.append(m);
    state["mounts"] = kept;
}

// Without the variable the result is empty and mount points begin directly at /Volumes.
std::string root() {
    const char* value = std::getenv("STOWMERE_ROOT");
    return value ? value : "";
}

// Lays the volume's snapshots out in its mount point for the snapshot calls,
// on its first mount only: later snapshot changes live in the folder.
void writeSnapshots(const Json::Value& volume, const std::string& mountPoint) {
    if (fs::exists(mountPoint + "/" STOWMERE_SNAPSHOT_DIR)) return;
    // The snapshot calls take an open descriptor of the volume's directory, not a path.
    int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    for (const Json::Value& snapshot : volume["snapshots"])
        fs_snapshot_create(fd, snapshot["name"].asCString(), 0);
    ::close(fd);
    if (volume["blessed_snapshot"].isString()) {
        std::ofstream(mountPoint + "/" STOWMERE_SNAPSHOT_DIR "/" STOWMERE_SNAPSHOT_BLESSED)
            << volume["blessed_snapshot"].asString() << "\n";
    }
}

// Creates the folder and adds the mount entry, but leaves saving to the caller. An unnamed volume
// is mounted under its identifier. If "Data" is already a mount point, the next volume of that
// name gets "Data 1" and a third one "Data 2".
std::string mountVolume(Json::Value& state, const Json::Value& volume, bool readOnly) {
    const std::string id = volume["identifier"].asString();
    std::string name = volume["name"].asString();
    if (name.empty()) name = id;
    // Only points of current mounts count as used. A folder left from an earlier mount is taken
    // again, which is how a volume's snapshot folder is found on its next mount.
    std::set<std::string> used;
    for (const Json::Value& m : state["mounts"])
        used.insert(m["on"].asString());
    std::string point = root() + "/Volumes/" + name;
    for (int n = 1; used.count(point); ++n)
        point = root() + "/Volumes/" + name + " " + std::to_string(n);
    fs::create_directories(point);
    Json::Value mount;
    mount["from"] = "/dev/" + id;
    mount["on"] = point;
    mount["type"] = "apfs";
    mount["block_size"] = volume["block_size"].isUInt() ? volume["block_size"].asUInt() : 4096u;
    if (readOnly) mount["read_only"] = true;
    state["mounts"].append(mount);
    writeSnapshots(volume, point);
    return point;
}

// Every device that lives on a whole disk: its partitions, the containers
// they carry (or the container itself), and those containers' volumes.
std::vector<std::string> devicesOn(const Json::Value& state, const std::string& disk) {
    std::vector<std::string> devices;
    // The disk itself is among the stores, so a container that lies directly on the whole disk is
    // found as well as one on a partition. With partition disk0s2 carrying container disk3 and its
    // volume disk3s1, asking for disk0 gives disk0s2 and disk3s1.
    std::set<std::string> stores = {disk};
    for (const Json::Value& d : state["disks"])
        if (d["identifier"].asString() == disk)
            for (const Json::Value& p : d["partitions"]) {
                devices.push_back(p["identifier"].asString());
                stores.insert(p["identifier"].asString());
            }
    for (const Json::Value& c : state["containers"]) {
        // Also accepts the container's own reference, so asking for disk3 gives just its volumes.
        bool onDisk = c["reference"].asString() == disk;
        for (const Json::Value& store : c["physical_stores"])
            onDisk = onDisk || stores.count(store["identifier"].asString());
        if (!onDisk) continue;
        for (const Json::Value& v : c["volumes"])
            devices.push_back(v["identifier"].asString());
    }
    return devices;
}

Json::Value* findPartitionMutable(Json::Value& state, const std::string& id) {
    for (Json::Value& d : state["disks"])
        for (Json::Value& p : d["partitions"])
            if (p["identifier"].asString() == id) return &p;
    return nullptr;
}

// A partition with a file system (the HFS+ data slice of a backed-up image):
// its files appear in the mount folder; their bytes stay on the disk and are
// found through "file_backings" by path.
int mountPartition(Json::Value& state, const std::string& id, const Json::Value& partition) {
    // An APFS partition is refused here because its content is mounted through the volumes of its
    // container.
    if (partition["filesystem"].asString().empty() || partition["content"].asString() == "Apple_APFS") {
        std::cerr << "Volume on " << id << " failed to mount\nThis disk does not contain a file system\n";
        return 1;
    }
    std::string name = partition["volume_name"].asString();
    if (name.empty()) name = id;
    std::set<std::string> used;
    for (const Json::Value& m : state["mounts"])
        used.insert(m["on"].asString());
    std::string point = root() + "/Volumes/" + name;
    for (int n = 1; used.count(point); ++n)
        point = root() + "/Volumes/" + name + " " + std::to_string(n);
    fs::create_directories(point);
    for (const Json::Value& file : partition["files"]) {
        const std::string path = point + "/" + file["name"].asString();
        { std::ofstream placeholder(path, std::ios::binary | std::ios::trunc); }
        std::error_code ec;
        // Gives the placeholder the file's full length, so its size looks right although it holds
        // none of the real bytes.
        fs::resize_file(path, file["size"].asUInt64(), ec);
        Json::Value backing = file;
        backing["partition"] = id;
        // The entry is the file's own record plus the partition's id, stored under the full
        // mounted path. Mounting at the same path again replaces it.
        state["file_backings"][path] = backing;
    }
    Json::Value mount;
    mount["from"] = "/dev/" + id;
    mount["on"] = point;
    mount["type"] = "hfs";
    mount["block_size"] = 4096;
    // The search starts at index 4 to pass over the "s" in "disk": "disk2s1" is cut at index 5 and
    // gives "disk2". An identifier without a slice is kept whole.
    mount["of_disk"] = id.substr(0, id.find('s', 4));
    state["mounts"].append(mount);
    saveState(state);
    std::cout << "Volume " << name << " on " << id << " mounted\n";
    return 0;
}

// Accepts "mount ID" and "mount readonly ID". Three words with anything else in the middle leave
// readOnly false, so the size check fails and the verb returns -1.
int mountVerb(const std::vector<std::string>& a, Json::Value& state) {
    const bool readOnly = a.size() == 3 && a[1] == "readonly";
    if (a.size() != (readOnly ? 3u : 2u)) return -1;
    const std::string id = stripDev(a.back());
    Json::Value* volume = findVolumeMutable(state, id, nullptr);
    // Reached for a mounted device that is not an APFS volume, such as a partition. Answering here
    // prevents a second mount entry for it.
    if (!volume && findMountOf(state, id)) {
        std::cout << "Volume on " << id << " mounted\n";
        return 0;
    }
    if (!volume) {
        // The partition is passed as a copy because mountPartition edits the state that the
        // pointer leads into.
        if (Json::Value* partition = findPartitionMutable(state, id))
            return mountPartition(state, id, Json::Value(*partition));
        std::cerr << "Could not find disk: " << a.back() << "\n";
        return 1;
    }
    // Checked before the unsupported and locked cases, so a volume that is already mounted
    // succeeds whatever those flags say.
    if (Json::Value* m = findMountOf(state, id)) {
        std::cout << "Volume " << (*volume)["name"].asString() << " on " << id << " mounted\n";
        (void)m;
        return 0;
    }
    if ((*volume)["unsupported"].asBool()) {
        std::cerr << "Volume on " << id << " failed to mount\n(kDAReturnUnsupported)\n";
        return 1;
    }
    if ((*volume)["locked"].asBool()) {
        std::cerr << "Volume on " << id << " failed to mount\nThis is an encrypted and locked APFS volume; use "
                  << "\"diskutil apfs unlockVolume\"\n";
        return 1;
    }
    // `volume` points into the state that mountVolume is about to change, so it works from a copy.
    const Json::Value copy = *volume;
    mountVolume(state, copy, readOnly);
    saveState(state);
    std::cout << "Volume " << copy["name"].asString() << " on " << id << " mounted\n";
    return 0;
}

int unmountVerb(const std::vector<std::string>& a, Json::Value& state) {
    const bool force = a.size() == 3 && a[1] == "force";
    if (a.size() != (force ? 3u : 2u)) return -1;
    const std::string id = stripDev(a.back());
    // A known device that is not mounted counts as success, and only an unknown one is an error.
    if (!findMountOf(state, id)) {
        if (!findVolumeMutable(state, id, nullptr) && !findPartitionMutable(state, id)) {
            std::cerr << "Could not find disk: " << a.back() << "\n";
            return 1;
        }
        std::cout << "Volume on " << id << " was already unmounted\n";
        return 0;
    }
    // "force" skips the busy list and nothing else.
    if (!force && listed(state["busy"], id)) {
        std::cerr << "Volume on " << id << " failed to unmount: dissented by PID 123 (/usr/sbin/fake)\nResource busy\n";
        return 1;
    }
    removeMount(state, id);
    saveState(state);
    std::cout << "Volume on " << id << " " << (force ? "force " : "") << "unmounted\n";
    return 0;
}

int unmountDiskVerb(const std::vector<std::string>& a, Json::Value& state) {
    const bool force = a.size() == 3 && a[1] == "force";
    if (a.size() != (force ? 3u : 2u)) return -1;
    const std::string disk = stripDev(a.back());
    // Only whole disks and container references are accepted, so a partition such as disk0s2 is
    // reported as not found.
    bool known = false;
    for (const Json::Value& d : state["disks"])
        known = known || d["identifier"].asString() == disk;
    for (const Json::Value& c : state["containers"])
        known = known || c["reference"].asString() == disk;
    if (!known) {
        std::cerr << "Could not find disk: " << a.back() << "\n";
        return 1;
    }
    std::vector<std::string> devices = devicesOn(state, disk);
    // The busy check runs over all devices before the first mount is removed, so a refusal leaves
    // every volume mounted.
    if (!force)
        for (const std::string& id : devices)
            if (findMountOf(state, id) && listed(state["busy"], id)) {
                std::cerr << "Unmount of " << disk << " failed: at least one volume could not be unmounted\n"
                          << "Resource busy\n";
                return 1;
            }
    for (const std::string& id : devices)
        removeMount(state, id);
    saveState(state);
    std::cout << (force ? "Forced unmount" : "Unmount") << " of all volumes on " << disk << " was successful\n";
    return 0;
}

// Expects "apfs addVolume CONTAINER APFS NAME". The new volume is mounted at once, and one save
// records both the volume and its mount.
int addVolumeVerb(const std::vector<std::string>& a, Json::Value& state) {
    if (a.size() != 5 || a[3] != "APFS") return -1;
    const std::string reference = stripDev(a[2]);
    for (Json::Value& c : state["containers"]) {
        if (c["reference"].asString() != reference) continue;
        // Numbers continue after the highest slice, so gaps are not filled: with disk3s1 and
        // disk3s4 present the new volume is disk3s5. A container without volumes starts at s1.
        int highest = 0;
        for (const Json::Value& v : c["volumes"])
            highest = std::max(highest, trailingSlice(v["identifier"].asString()));
        Json::Value volume;
        volume["identifier"] = reference + "s" + std::to_string(highest + 1);
        volume["name"] = a[4];
        volume["uuid"] = newUuid();
        volume["roles"] = Json::Value(Json::arrayValue);
        volume["capacity_in_use"] = Json::UInt64(20480);
        c["volumes"].append(volume);
        mountVolume(state, volume, false);
        saveState(state);
        std::cout << "Will export new APFS (Case-insensitive) Volume \"" << a[4] << "\" from APFS Container Reference "
                  << reference << "\nStarted APFS operation on " << reference << "\nCreating a new empty APFS Volume\n"
                  << "Disk from APFS operation: " << volume["identifier"].asString() << "\nFinished APFS operation on "
                  << reference << "\n";
        return 0;
    }
    std::cerr << "Error: -69808: Unable to find disk " << a[2] << "\n";
    return 1;
}

// The volume may be given by identifier, name or UUID, with or without /dev/.
int deleteVolumeVerb(const std::vector<std::string>& a, Json::Value& state) {
    if (a.size() != 3) return -1;
    const std::string wanted = stripDev(a[2]);
    for (Json::Value& c : state["containers"]) {
        Json::Value kept(Json::arrayValue);
        std::string removed;
        for (const Json::Value& v : c["volumes"]) {
            // Once a volume has been taken out, the empty check keeps the rest, so of two volumes
            // with the same name only the first is deleted.
            if (removed.empty() && (v["identifier"].asString() == wanted || v["name"].asString() == wanted ||
                                    v["uuid"].asString() == wanted)) {
                removed = v["identifier"].asString();
                continue;
            }
            kept.append(v);
        }
        if (removed.empty()) continue;
        // Checked before the filtered list is stored, so a busy volume stays in its container.
        if (listed(state["busy"], removed)) {
            std::cerr << "Error: -69888: Couldn't unmount disk: Resource busy\n";
            return 1;
        }
        c["volumes"] = kept;
        // Volume groups refer to members by identifier and must drop the deleted one. The group
        // itself stays, even without members.
        for (Json::Value& group : c["volume_groups"]) {
            Json::Value members(Json::arrayValue);
            for (const Json::Value& member : group["volumes"])
                if (member.asString() != removed) members.append(member);
            group["volumes"] = members;
        }
        removeMount(state, removed);
        saveState(state);
        std::cout << "Started APFS operation\nDeleting APFS Volume from its APFS Container\nUnmounting " << removed
                  << "\nFinished APFS operation\n";
        return 0;
    }
    std::cerr << "Could not find disk: " << a[2] << "\n";
    return 1;
}

// The store can be a whole disk or a partition, and it can back only one container.
int createContainerVerb(const std::vector<std::string>& a, Json::Value& state) {
    if (a.size() != 3) return -1;
    const std::string store = stripDev(a[2]);
    bool known = false;
    for (const Json::Value& d : state["disks"]) {
        known = known || d["identifier"].asString() == store;
        for (const Json::Value& p : d["partitions"])
            known = known || p["identifier"].asString() == store;
    }
    if (!known) {
        std::cerr << "Could not find disk: " << a[2] << "\n";
        return 1;
    }
    for (const Json::Value& c : state["containers"])
        for (const Json::Value& s : c["physical_stores"])
            if (s["identifier"].asString() == store) {
                std::cerr << "Error: -69879: " << store << " is already an APFS Physical Store\n";
                return 1;
            }
    Json::Value container;
    // The container takes the next free whole-disk number, so with disk0 and disk1 present it
    // becomes disk2.
    container["reference"] = "disk" + std::to_string(highestDiskNumber(state) + 1);
    container["uuid"] = newUuid();
    container["capacity_ceiling"] = Json::UInt64(0);
    container["capacity_free"] = Json::UInt64(0);
    Json::Value physical;
    physical["identifier"] = store;
    physical["disk_uuid"] = newUuid();
    container["physical_stores"].append(physical);
    container["volumes"] = Json::Value(Json::arrayValue);
    state["containers"].append(container);
    saveState(state);
    std::cout << "Started APFS operation on " << store
              << "\nCreating a new empty APFS Container\nDisk from APFS operation: "
              << container["reference"].asString() << "\nFinished APFS operation on " << store << "\n";
    return 0;
}

int partitionDiskVerb(const std::vector<std::string>& a, Json::Value& state) {
    // After the disk and "GPT" the arguments come in threes: format, name and size. The length is
    // tested first because the unsigned subtraction would wrap with fewer than three words.
    if (a.size() < 3 || a[2] != "GPT" || (a.size() - 3) % 3 != 0) return -1;
    const std::string id = stripDev(a[1]);
    for (Json::Value& d : state["disks"]) {
        if (d["identifier"].asString() != id) continue;
        // Everything on the disk is checked before any mount is dropped, so a busy device stops
        // the verb with all mounts intact.
        for (const std::string& device : devicesOn(state, id))
            if (findMountOf(state, device) && listed(state["busy"], device)) {
                std::cerr << "Error: -69877: Couldn't open device: Resource busy\n";
                return 1;
            }
        for (const std::string& device : devicesOn(state, id))
            removeMount(state, device);
        Json::Value partitions(Json::arrayValue);
        // Partitions follow one another without gaps from this offset. Sizes 1000000B and 2000000B
        // give offsets 20480 and 1020480.
        Json::UInt64 offset = 20480;
        for (size_t i = 3, n = 1; i + 2 < a.size(); i += 3, ++n) {
            std::string size = a[i + 2];
            if (size.empty() || size.back() != 'B') {
                std::cerr << "Error: invalid size " << size << "\n";
                return 1;
            }
            Json::Value p;
            p["identifier"] = id + "s" + std::to_string(n);
            // Any format other than "APFS" is recorded as HFS.
            p["content"] = a[i] == "APFS" ? "Apple_APFS" : "Apple_HFS";
            p["volume_name"] = a[i + 1];
            // The conversion reads the leading digits and stops at the unit, so "500B" gives 500.
            p["size"] = Json::UInt64(std::strtoull(size.c_str(), nullptr, 10));
            p["offset"] = offset;
            offset += p["size"].asUInt64();
            partitions.append(p);
        }
        // Replaced only after every size has been accepted, so a bad one leaves the old partition
        // list as it was.
        d["partitions"] = partitions;
        d["content"] = "GUID_partition_scheme";
        saveState(state);
        std::cout << "Started partitioning on " << id << "\nFinished partitioning on " << id << "\n";
        return 0;
    }
    std::cerr << "Could not find disk: " << a[1] << "\n";
    return 1;
}

}  // namespace

// False means the words match no verb here, or not in the form it needs, and exit_code is then
// left untouched. True means the verb ran, and exit_code tells whether it succeeded (0) or failed
// (1).
bool diskutilChange(const std::vector<std::string>& a, Json::Value& state, int& exit_code) {
    int rc = -1;
    if (a.empty()) return false;
    if (a[0] == "mount")
        rc = mountVerb(a, state);
    else if (a[0] == "unmount")
        rc = unmountVerb(a, state);
    else if (a[0] == "unmountDisk")
        rc = unmountDiskVerb(a, state);
    else if (a[0] == "partitionDisk")
        rc = partitionDiskVerb(a, state);
    else if (a[0] == "apfs" && a.size() > 1 && a[1] == "addVolume")
        rc = addVolumeVerb(a, state);
    else if (a[0] == "apfs" && a.size() > 1 && a[1] == "deleteVolume")
        rc = deleteVolumeVerb(a, state);
    else if (a[0] == "apfs" && a.size() > 1 && a[1] == "createContainer")
        rc = createContainerVerb(a, state);
    if (rc < 0) return false;
    exit_code = rc;
    return true;
}

}  // namespace testbed
