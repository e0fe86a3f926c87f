// Simulated hdiutil: attach of a raw disk image and detach.
//
// State: "images": {"/dev/disk5": {"entities": [{"dev-entry": "/dev/disk6",
//            "content-hint": "GUID_partition_scheme"}, ...],
//            "disks": [...], "containers": [...], "mounts": [...]}}
//   Attaching the device adds the image's disks, containers and mounts to
//   the state (as diskutil then shows them) and prints its system entities;
//   "attached" remembers what each attach added, by the first whole disk.
//   "busy": ["disk6"] makes a detach without -force fail with "Resource busy".
#include "sim-disk-image.h"
#include "tool-common.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Works on one character at a time, so the ampersand of a replacement is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Quotes pass unchanged, which is enough because the result is
// only placed in element text, not in attributes.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Each entity becomes a dictionary in which every value is written as a string, so a number or
// boolean in the state appears as its text. A null or empty list still gives a complete property
// list with an empty array.
void printEntities(const Json::Value& entities) {
    std::cout << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                 "<plist version=\"1.0\">\n<dict>\n\t<key>system-entities</key>\n\t<array>\n";
    for (const Json::Value& entity : entities) {
        std::cout << "\t\t<dict>\n";
        for (const std::string& key : entity.getMemberNames()) {
            std::cout << "\t\t\t<key>" << xmlEscape(key) << "</key>\n\t\t\t<string>"
                      << xmlEscape(entity[key].asString()) << "</string>\n";
        }
        std::cout << "\t\t</dict>\n";
    }
    std::cout << "\t</array>\n</dict>\n</plist>\n";
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "/dev/disk5" gives "disk5", while "disk5" comes back as it is.
std::string stripDev(const std::string& name) { return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name; }

// A null list has nothing to iterate and gives false, so an absent "busy" section means no disk is
// busy.
bool contains(const Json::Value& list, const std::string& value) {
    for (const Json::Value& item : list) {
        if (item.asString() == value) {
            return true;
        }
    }
    return false;
}

// Drops the items whose key is among the values and keeps the others in order. A null values list
// removes nothing, which detach relies on for raw images, whose record has no "containers" or
// "mounts".
void removeWhere(Json::Value& list, const std::string& key, const Json::Value& values) {
    if (!list.isArray()) {
        return;
    }
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& item : list) {
        if (!contains(values, item[key].asString())) {
            kept.append(item);
        }
    }
    list = kept;
}

// A raw image whose bytes the simulated Mac can read: a file on a mounted
// simulated volume ("file_backings", bytes on that volume's disk) or a real
// file here. It becomes a new whole disk, read like any other disk.
int attachRaw(const std::string& path, Json::Value& state) {
    Json::Value disk;
    // Indexing a non-const value adds a null entry when the path is unknown, so the test below
    // asks for an object and not for mere presence.
    const Json::Value& backing = state["file_backings"][path];
    if (backing.isObject()) {
        for (const char* key : {"nbd_socket", "image_file", "nbd_offset", "size"})
            if (backing.isMember(key)) disk[key] = backing[key];
        std::string partition = backing["partition"].asString();
        // The search starts at index 4 to get past the "s" inside "disk": "disk12s2" finds the
        // slice mark at 6 and gives "disk12". Without a slice nothing is found and the whole name
        // is kept.
        disk["parent_disk"] = partition.substr(0, partition.find('s', 4));
    } else {
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(path, ec);
        if (ec) {
            std::cerr << "hdiutil: attach failed - No such file or directory\n";
            return 1;
        }
        // The state outlives this process, and a later run may start in another directory, so a
        // relative path would not do.
        disk["image_file"] = std::filesystem::absolute(path).string();
        disk["size"] = Json::UInt64(size);
    }
    for (const Json::Value& d : state["disks"]) {
        if (d["attached_image"].asString() == path) {
            std::cerr << "hdiutil: attach failed - Resource busy\n";
            return 16;
        }
    }
    const std::string id = "disk" + std::to_string(testbed::freeDiskNumber(state));
    disk["identifier"] = id;
    disk["content"] = "";
    disk["block_size"] = 512;
    disk["bus_protocol"] = "Virtual Interface";
    disk["media_name"] = "Disk Image";
    disk["writable"] = false;
    // This is the field the loop above compares, so a second attach of the same path is refused
    // until a detach removes the disk entry.
    disk["attached_image"] = path;
    state["disks"].append(disk);
    std::string error;
    // The disk has to be in the state before the probe, or its contents could not be taken into
    // account. A probe error is only reported; the image stays attached and the exit code is still
    // 0.
    testbed::probeDisks(state, error);
    if (!error.empty()) std::cerr << "hdiutil: " << error << "\n";
    Json::Value added(Json::objectValue);
    added["device"] = path;
    added["disks"].append(id);
    // Keyed by the new disk's own name, which is what detach must be given.
    state["attached"][id] = added;
    testbed::saveState(state);
    Json::Value entities(Json::arrayValue);
    Json::Value entity;
    entity["dev-entry"] = "/dev/" + id;
    entity["potentially-mountable"] = "1";
    entities.append(entity);
    printEntities(entities);
    return 0;
}

int attach(const std::vector<std::string>& a, Json::Value& state) {
    std::string device;
    for (size_t i = 1; i < a.size(); ++i) {
        // The value after -imagekey is skipped, since it has no leading dash and would otherwise
        // be taken for the device. When several plain arguments are given, the last one counts.
        if (a[i] == "-imagekey") {
            ++i;
        } else if (a[i][0] != '-') {
            device = a[i];
        }
    }
    // An entry under "images" takes precedence; only a path without one is tried as a raw image.
    if (!device.empty() && !state["images"][device].isObject() &&
        (state["file_backings"][device].isObject() || std::filesystem::is_regular_file(device))) {
        return attachRaw(device, state);
    }
    const Json::Value& image = state["images"][device];
    if (device.empty() || !image.isObject()) {
        std::cerr << "hdiutil: attach failed - No such file or directory\n";
        return 1;
    }
    // The first dev-entry names the whole attach: with "/dev/disk6" listed first the record is
    // kept under "disk6", and detach finds it by that name alone, not by the image's other disks.
    std::string first;
    for (const Json::Value& entity : image["entities"]) {
        if (entity["dev-entry"].isString()) {
            first = stripDev(entity["dev-entry"].asString());
            break;
        }
    }
    // Checked before anything is appended, so a refused attach leaves no duplicate disks,
    // containers or mounts.
    if (!first.empty() && state["attached"].isMember(first)) {
        std::cerr << "hdiutil: attach failed - Resource busy\n";
        return 16;
    }
    // Keeps identifiers only, the keys by which detach later picks out the entries this attach
    // added.
    Json::Value added(Json::objectValue);
    added["device"] = device;
    added["disks"] = Json::Value(Json::arrayValue);
    added["containers"] = Json::Value(Json::arrayValue);
    added["mounts"] = Json::Value(Json::arrayValue);
    for (const Json::Value& disk : image["disks"]) {
        state["disks"].append(disk);
        added["disks"].append(disk["identifier"]);
    }
    for (const Json::Value& container : image["containers"]) {
        state["containers"].append(container);
        added["containers"].append(container["reference"]);
    }
    for (const Json::Value& mount : image["mounts"]) {
        state["mounts"].append(mount);
        added["mounts"].append(mount["on"]);
    }
    if (!first.empty()) {
        state["attached"][first] = added;
    }
    testbed::saveState(state);
    printEntities(image["entities"]);
    return 0;
}

int detach(const std::vector<std::string>& a, Json::Value& state) {
    bool force = false;
    std::string disk;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-force") {
            force = true;
        } else {
            disk = stripDev(a[i]);
        }
    }
    if (!state["attached"].isMember(disk)) {
        std::cerr << "hdiutil: detach failed - No such file or directory\n";
        return 1;
    }
    // The -force option bypasses this test only; a disk without an attach record is refused either
    // way.
    if (!force && contains(state["busy"], disk)) {
        std::cerr << "hdiutil: couldn't unmount \"" << disk << "\" - Resource busy\n";
        return 16;
    }
    // A copy, because the record itself is erased below. Being const, it reads a missing key as
    // null instead of inserting it.
    const Json::Value added = state["attached"][disk];
    removeWhere(state["disks"], "identifier", added["disks"]);
    removeWhere(state["containers"], "reference", added["containers"]);
    removeWhere(state["mounts"], "on", added["mounts"]);
    state["attached"].removeMember(disk);
    // The containers read from the detached disk go with it.
    std::string error;
    testbed::probeDisks(state, error);
    testbed::saveState(state);
    std::cout << "\"" << disk << "\" ejected.\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Held until main returns, so loading, changing and saving the state form one step for other
    // tools that take the same lock.
    testbed::StateLock lock;
    Json::Value state;
    std::string line;
    int early = testbed::begin(argc, argv, state, line);
    // A negative result means carry on; anything else is already the exit code.
    if (early >= 0) {
        return early;
    }
    std::string probeError;
    // Saved here so that what the probe changed is kept even if the verb then fails.
    if (testbed::probeDisks(state, probeError)) {
        testbed::saveState(state);
    }
    std::vector<std::string> a(argv + 1, argv + argc);
    if (!a.empty() && a[0] == "attach") {
        return attach(a, state);
    }
    if (!a.empty() && a[0] == "detach") {
        return detach(a, state);
    }
    std::cerr << "hdiutil: unsupported verb: " << line << "\n";
    return 1;
}
