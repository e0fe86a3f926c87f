/*
 * Turns a JSON description of containers into sparse disk images, one plain byte file per volume
 * and three JSON files, all repeatable from a seed. writeBackup reads a container's groups and
 * volumes into Image records, then for each image lays out the volumes, picks their used ranges,
 * writes the expected bytes and finally the image. volumeBytes recomputes contents from seed, uuid
 * and position, so the expected file and the image agree without sharing a buffer. The same volume
 * facts feed the on-disk manifest, the backup record and the device spec, which must stay
 * consistent.
 */
#include "testbed/backup-gen/backup-gen.h"

#include "testbed/mac/tools/sim-disk-image.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace testbed {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1ull << 20;
// Granularity of used and unused stretches. Another value gives different used ranges for the same
// seed.
constexpr uint64_t kChunk = 64 * 1024;
// Bytes, not blocks: 20480 is five 4096-byte blocks. The EFI slice then ends at 209735680, where
// slice 2 of an inner-image disk and the first container of the described disk0 both begin.
constexpr uint64_t kEfiOffset = 20480;
constexpr uint64_t kEfiSize = 200 * kMiB;

// Mixes one 64-bit value so that neighbouring inputs, such as successive word indexes, give
// unrelated outputs. Unsigned overflow wraps by definition, so the result is the same on every
// platform; changing a constant changes all generated uuids, ranges and bytes.
uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Folds a string into 64 bits so that a uuid can be XORed with the seed. Going through unsigned
// char keeps bytes above 127 from being sign-extended, which would make the hash depend on the
// platform's char.
uint64_t fnv(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Rounds up to a multiple of `to`, which must not be zero: 5000 to 4096 gives 8192, while 4096 and
// 0 stay as they are.
uint64_t alignUp(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// An absent role ("") is valid and gives 0; an unknown one gives -1, which readVolume turns into a
// refusal. The match is case-sensitive.
int roleMask(const std::string& role) {
    static const std::map<std::string, int> masks = {{"", 0},         {"System", 1}, {"Data", 2},
                                                     {"Recovery", 4}, {"VM", 8},     {"Preboot", 16}};
    auto it = masks.find(role);
    return it == masks.end() ? -1 : it->second;
}

// Makes a stable uuid from the seed and a label such as "<uuid>/snapshot", so a rerun names the
// same objects alike. The suffix keeps it apart from other uuids derived from the same owner. The
// fixed digits 4 and 8 give it the form of a random (version 4) uuid.
std::string derivedUuid(uint64_t seed, const std::string& from) {
    const uint64_t a = splitmix(seed ^ fnv(from));
    const uint64_t b = splitmix(a);
    // The text takes 36 characters and a terminator, so it fits.
    char text[40];
    std::snprintf(text, sizeof(text), "%08X-%04X-4%03X-8%03X-%012llX", unsigned(a >> 32), unsigned(a >> 16) & 0xFFFF,
                  unsigned(a) & 0xFFF, unsigned(b >> 52) & 0xFFF, (unsigned long long)(b & 0xFFFFFFFFFFFFull));
    return text;
}

// Chunks of the volume hold data with the given chance; the first always, the last never (when there are two).
Json::Value usedRanges(uint64_t seed, const std::string& uuid, uint64_t size, int percent) {
    Json::Value ranges(Json::arrayValue);
    // Rounded up, so a short tail counts as a chunk of its own; size 0 gives no chunks and an
    // empty list.
    const uint64_t chunks = (size + kChunk - 1) / kChunk;
    uint64_t start = 0;
    bool open = false;
    // Runs one step past the last chunk, where `used` is false, to close a range still open. That
    // happens with a single chunk: a 4096-byte volume gets the one range 0 to 4096.
    for (uint64_t i = 0; i <= chunks; ++i) {
        // The draw depends only on seed, uuid and chunk index, so it repeats between runs. In a 1
        // MiB volume (16 chunks) chunk 0 is used, chunk 15 is not, and chunks 1 to 14 are drawn.
        bool used = i < chunks &&
                    (i == 0 || (i + 1 < chunks && splitmix(seed ^ fnv(uuid) ^ (i << 20)) % 100 < uint64_t(percent)));
        if (used && !open) {
            start = i * kChunk;
            open = true;
        } else if (!used && open) {
            Json::Value r;
            r["offset"] = Json::UInt64(start);
            // Neighbouring used chunks merge into one range; the minimum keeps a partial last
            // chunk from reaching past the volume.
            r["length"] = Json::UInt64(std::min(size, i * kChunk) - start);
            ranges.append(r);
            open = false;
        }
    }
    return ranges;
}

uint64_t usedBytes(const Json::Value& used) {
    uint64_t total = 0;
    for (const Json::Value& r : used)
        total += r["length"].asUInt64();
    return total;
}

Json::Value range(uint64_t offset, uint64_t length) {
    Json::Value r;
    r["offset"] = Json::UInt64(offset);
    r["length"] = Json::UInt64(length);
    return r;
}

// Writes at an absolute offset without moving the file position, going on after partial writes
// until all bytes are out. Empty input succeeds at once.
bool writeAt(int fd, uint64_t offset, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
        // A return of 0 counts as failure too; otherwise the loop could spin without progress.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A file that could not be opened leaves the stream failed, so the final check reports that as
// well as a failed write.
bool writeJson(const std::string& path, const Json::Value& value) {
    std::ofstream out(path);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    out << Json::writeString(builder, value) << "\n";
    return bool(out);
}

// One volume as read by readVolume, with size already rounded up to 4096 bytes. `desc` keeps the
// source JSON for the optional fields read later, "used_percent" and "snapshot".
struct Vol {
    Json::Value desc;
    std::string uuid;
    std::string name;
    std::string role;
    uint64_t size = 0;
    int deviceSlice = 0;  // its slice on the backed-up Mac
};

// One image file to write. For a group, `uuid` is the group's; for a stand-alone volume it is the
// volume's own, and `volumes` then holds just that one.
struct Image {
    std::string name;
    bool group = false;
    bool system = false;
    std::string uuid;
    std::vector<Vol> volumes;
};

}  // namespace

// Fills the window from position alone, so any two windows agree where they overlap: reading a
// volume whole or range by range gives the same bytes. Bytes outside `used` stay zero.
std::string volumeBytes(uint64_t seed, const std::string& volumeUuid, const Json::Value& used, uint64_t offset,
                        uint64_t length) {
    std::string out(length, '\0');
    const uint64_t key = splitmix(seed ^ fnv(volumeUuid));
    for (const Json::Value& r : used) {
        const uint64_t from = std::max(offset, r["offset"].asUInt64());
        // A range that misses the window gives from >= to, and the loop below does not run.
        const uint64_t to = std::min(offset + length, r["offset"].asUInt64() + r["length"].asUInt64());
        for (uint64_t p = from; p < to;) {
            const uint64_t word = splitmix(key ^ (p / 8));
            // Takes the word's bytes from the lowest up, independent of the host's byte order, and
            // may start inside a word: p = 13 is word 1, byte 5, so bits 40 to 47.
            for (uint64_t k = p % 8; k < 8 && p < to; ++k, ++p)
                out[p - offset] = char(word >> (8 * k));
        }
    }
    return out;
}

// Works on a copy, leaving `deviceSpec` unchanged. Missing levels of `scenario` are created on the
// way; other versions and other fields of this version stay.
void putDeviceSpec(Json::Value& scenario, const std::string& versionId, const Json::Value& deviceSpec) {
    // The NAS keeps a version's device description with the layout under
    // "disk_layout" and the images' form under "images".
    Json::Value description(Json::objectValue);
    description["mac_os_ver"] = deviceSpec["mac_os_ver"];
    description["disk_layout"] = deviceSpec;
    // The OS version now sits one level up, so it is taken out of the copied layout.
    description["disk_layout"].removeMember("mac_os_ver");
    Json::Value image(Json::objectValue);
    image["apfs_only"] = deviceSpec["apfs_only"].asBool();
    description["images"].append(image);
    scenario["device_specs"][versionId]["device_spec"] = description;
}

uint64_t virtualDiskSize(uint64_t containerSize) {
    constexpr uint64_t kGiB = 1ull << 30;
    constexpr uint64_t kLastBoundGiB = 8192;
    uint64_t boundGiB = 128;
    // A container exactly on a bound keeps it: 128 GiB stays at 128, one byte more goes to 256.
    while (boundGiB <= kLastBoundGiB && containerSize > boundGiB * kGiB)
        boundGiB *= 2;
    // Past 8192 the doubling stops at 16384, which is not a bound in the rule, so it is replaced
    // by the single top value.
    if (boundGiB > kLastBoundGiB) boundGiB = 32768;
    // Dividing before the multiplication by kGiB drops the fraction to whole GiB: 128 * 12 / 10 is
    // 153, not 153.6.
    return boundGiB * 12 / 10 * kGiB;
}

// Takes the seed from the parameter and does not read a "seed" in the description. A failure
// returns at once: files already written stay, and `out` may be partly filled.
bool writeBackup(const Json::Value& description, uint64_t seed, const std::string& folder, BackupOutput& out,
                 std::string& error) {
    if (!description.isObject() || !description["containers"].isArray() || description["containers"].empty()) {
        error = "the description needs a \"containers\" list";
        return false;
    }
    const bool apfsOnly = !description.isMember("apfs_only") || description["apfs_only"].asBool();
    std::error_code ec;
    fs::create_directories(folder + "/expected", ec);
    // The comma sets `error` first and then yields false as the return value; the later refusals
    // use the same form.
    if (ec) return error = "cannot create " + folder + ": " + ec.message(), false;

    out = BackupOutput{};
    out.backup["seed"] = Json::UInt64(seed);
    out.backup["apfs_only"] = apfsOnly;
    out.backup["containers"] = Json::Value(Json::objectValue);
    out.backup["images"] = Json::Value(Json::arrayValue);
    out.nasImages["images"] = Json::Value(Json::objectValue);
    Json::Value& spec = out.deviceSpec;
    spec["mac_os_ver"] = description.get("mac_os_ver", "14.2.1");
    spec["arch"] = description.get("arch", "arm");
    spec["apfs_only"] = apfsOnly;
    spec["apfs_containers"] = Json::Value(Json::objectValue);
    Json::Value disk0;
    disk0["disk_number"] = 0;
    disk0["content"] = "GUID_partition_scheme";
    disk0["block_size"] = 4096;
    disk0["bus_protocol"] = "Apple Fabric";
    disk0["is_mbr"] = false;
    disk0["disk_intervals"] = Json::Value(Json::arrayValue);
    // Starts behind the EFI area, although only the containers are listed as intervals of disk0.
    uint64_t diskCursor = kEfiOffset + kEfiSize;

    int containerIndex = 0;
    for (const Json::Value& c : description["containers"]) {
        const std::string cuuid = c["uuid"].asString();
        const uint64_t csize = c["size"].asUInt64();
        // Without a "disk_number" the position counts, from 1. Numbers must differ between
        // containers, since the number is the key of the container's entry in the device spec and
        // a repeat would replace the earlier one.
        const int diskNumber = c.get("disk_number", containerIndex + 1).asInt();
        if (cuuid.empty() || csize == 0) return error = "a container needs a \"uuid\" and a \"size\"", false;
        out.backup["containers"][cuuid] = Json::UInt64(csize);
        const uint64_t diskSize = virtualDiskSize(csize);

        // Images of this container: its groups, then its stand-alone volumes.
        std::vector<Image> images;
        // Counts on through all groups and then the stand-alone volumes, unlike `slice` below,
        // which restarts in each image. After a group of four, a stand-alone volume is slice 5 on
        // the Mac but slice 1 in its own image.
        int deviceSlice = 0;
        // Fills `vol` and sets `error` itself on refusal, so callers only return false. The size
        // defaults to 4 MiB.
        auto readVolume = [&](const Json::Value& v, Vol& vol) {
            vol.desc = v;
            vol.uuid = v["uuid"].asString();
            vol.name = v["name"].asString();
            vol.role = v.get("role", "").asString();
            vol.size = alignUp(v.get("size", Json::UInt64(4 * kMiB)).asUInt64(), 4096);
            vol.deviceSlice = ++deviceSlice;
            if (vol.uuid.empty() || vol.name.empty() || roleMask(vol.role) < 0) {
                error = "volume '" + vol.name + "' needs a name, a uuid and a known role";
                return false;
            }
            return true;
        };
        // A missing list iterates as empty, so a container may have groups, stand-alone volumes,
        // both or neither; with neither it gets a device-spec entry but no image.
        for (const Json::Value& g : c["volume_groups"]) {
            Image image;
            image.group = true;
            image.uuid = g["uuid"].asString();
            image.system = g["system"].asBool();
            for (const Json::Value& v : g["volumes"]) {
                Vol vol;
                if (!readVolume(v, vol)) return false;
                image.volumes.push_back(vol);
            }
            if (image.uuid.empty() || image.volumes.empty())
                return error = "a volume group needs a uuid and volumes", false;
            image.name = cuuid + "_" + image.uuid + ".img";
            images.push_back(image);
        }
        for (const Json::Value& v : c["volumes"]) {
            Image image;
            Vol vol;
            if (!readVolume(v, vol)) return false;
            image.uuid = vol.uuid;
            image.volumes.push_back(vol);
            image.name = cuuid + "_" + image.uuid + ".img";
            images.push_back(image);
        }

        Json::Value specContainer;
        specContainer["uuid"] = cuuid;
        specContainer["total_size"] = Json::UInt64(csize);
        specContainer["identifier"] = "disk" + std::to_string(diskNumber);
        specContainer["disk_number"] = diskNumber;
        specContainer["block_size"] = 4096;
        specContainer["bus_protocol"] = "Apple Fabric";
        specContainer["media_name"] = "AppleAPFSMedia";
        Json::Value store;
        // The first container is disk0s2, leaving slice 1 to the EFI area.
        store["identifier"] = "disk0s" + std::to_string(containerIndex + 2);
        store["size"] = Json::UInt64(csize);
        store["uuid"] = derivedUuid(seed, cuuid + "/store");
        specContainer["physical_stores"].append(store);
        specContainer["apfs_volume_groups"] = Json::Value(Json::arrayValue);
        specContainer["apfs_volumes"] = Json::Value(Json::arrayValue);
        uint64_t containerUsed = 0;

        for (const Image& image : images) {
            // The container as the image holds it: its volumes from 1 MiB on.
            Json::Value apfs;
            apfs["uuid"] = cuuid;
            apfs["size"] = Json::UInt64(csize);
            apfs["store"] = 0;
            apfs["volumes"] = Json::Value(Json::arrayValue);
            Json::Value record;
            record["name"] = image.name;
            record["file"] = fs::absolute(folder + "/" + image.name).string();
            record["size"] = Json::UInt64(diskSize);
            record["container_uuid"] = cuuid;
            record["volumes"] = Json::Value(Json::arrayValue);
            // The region before the first volume is kept for the manifest. Offsets from here on
            // are relative to the container, not to the disk.
            uint64_t cursor = kManifestRegion;
            Json::Value specVolumes(Json::arrayValue);
            int systemIndex = -1;
            int dataIndex = -1;
            std::string groupSnapshot;
            int slice = 0;
            for (const Vol& vol : image.volumes) {
                Json::Value mv;
                mv["slice"] = ++slice;
                mv["name"] = vol.name;
                mv["uuid"] = vol.uuid;
                mv["roles"] = Json::Value(Json::arrayValue);
                if (!vol.role.empty()) mv["roles"].append(vol.role);
                mv["offset"] = Json::UInt64(cursor);
                mv["size"] = Json::UInt64(vol.size);
                mv["used"] = usedRanges(seed, vol.uuid, vol.size, vol.desc.get("used_percent", 60).asInt());
                mv["snapshots"] = Json::Value(Json::arrayValue);
                std::string snapshotUuid;
                if (vol.desc["snapshot"].isString()) {
                    Json::Value snap;
                    snap["name"] = vol.desc["snapshot"].asString();
                    snapshotUuid = derivedUuid(seed, vol.uuid + "/snapshot");
                    snap["uuid"] = snapshotUuid;
                    // Just needs to differ within the image: slice 1 gets 101, slice 2 gets 102.
                    snap["xid"] = 100 + slice;
                    mv["snapshots"].append(snap);
                }
                // The next volume starts on a whole MiB: one of 512 KiB at 4 MiB is followed by
                // one at 5 MiB.
                cursor = alignUp(cursor + vol.size, kMiB);
                apfs["volumes"].append(mv);

                const std::string expected = "expected/" + vol.uuid + ".bin";
                {
                    std::ofstream file(folder + "/" + expected, std::ios::binary);
                    // The whole volume is built in memory, unused zeros included, so the described
                    // volume sizes set the memory needed.
                    const std::string bytes = volumeBytes(seed, vol.uuid, mv["used"], 0, vol.size);
                    file.write(bytes.data(), std::streamsize(bytes.size()));
                    if (!file) return error = "cannot write " + folder + "/" + expected, false;
                }
                // A copy, so that the fields added below reach backup.json but not the manifest on
                // the disk.
                Json::Value rv = mv;
                rv["role_mask"] = roleMask(vol.role);
                rv["device_name"] = "disk" + std::to_string(diskNumber) + "s" + std::to_string(vol.deviceSlice);
                rv["expected"] = fs::absolute(folder + "/" + expected).string();
                record["volumes"].append(rv);

                const uint64_t used = usedBytes(mv["used"]);
                containerUsed += used;
                Json::Value sv;
                sv["actual_used_size"] = Json::UInt64(used);
                sv["alias_name"] = vol.name;
                sv["device_name"] = rv["device_name"];
                sv["disk_number"] = diskNumber;
                sv["exclude_reason"] = 0;
                sv["file_system"] = "APFS";
                sv["image_name"] = image.name;
                sv["mount_path"] = "";
                sv["partition_number"] = vol.deviceSlice;
                sv["quota"] = 0;
                sv["reserve"] = 0;
                sv["role"] = roleMask(vol.role);
                sv["snapshot_id"] = vol.desc.get("snapshot", "").asString();
                sv["snapshot_uuid"] = snapshotUuid;
                sv["target_partition_number"] = slice;
                sv["target_volume_uuid"] = "";
                sv["used_size"] = Json::UInt64(used);
                sv["volume_name"] = vol.uuid;
                // The first System volume gives the group its index and snapshot; without one the
                // index stays -1 and the snapshot empty.
                if (vol.role == "System" && systemIndex < 0) {
                    systemIndex = int(specVolumes.size());
                    groupSnapshot = sv["snapshot_id"].asString();
                }
                if (vol.role == "Data" && dataIndex < 0) dataIndex = int(specVolumes.size());
                specVolumes.append(sv);
            }
            if (image.group) {
                Json::Value group;
                group["uuid"] = image.uuid;
                group["volumes"] = Json::Value(Json::arrayValue);
                for (const Vol& vol : image.volumes)
                    group["volumes"].append(vol.uuid);
                apfs["volume_groups"].append(group);
                Json::Value sg;
                sg["apfs_volumes"] = specVolumes;
                sg["data_volume_idx"] = dataIndex;
                sg["exclude_reason"] = 0;
                sg["image_name"] = image.name;
                sg["is_boot_volume_group"] = image.system;
                sg["snapshot_id"] = groupSnapshot;
                sg["system_volume_idx"] = systemIndex;
                sg["uuid"] = image.uuid;
                specContainer["apfs_volume_groups"].append(sg);
            } else {
                specContainer["apfs_volumes"].append(specVolumes[0]);
            }

            // The disk: the container on the whole disk, or inside "tarv_img" on an HFS+ data slice.
            uint64_t base = 0;
            Json::Value outer;
            Json::Value inner;
            inner["partitions"] = Json::Value(Json::arrayValue);
            inner["apfs"] = apfs;
            if (!apfsOnly) {
                const uint64_t sliceOffset = kEfiOffset + kEfiSize;
                // With the constants above this is 202 MiB: the slice starts 20480 bytes past 200
                // MiB, and one more MiB is then rounded up.
                base = alignUp(sliceOffset + kMiB, kMiB);
                if (base + csize > diskSize) return error = "the container does not fit its disk", false;
                Json::Value efi;
                efi["slice"] = 1;
                efi["content"] = "EFI";
                efi["name"] = "EFI";
                efi["uuid"] = derivedUuid(seed, image.name + "/efi");
                efi["filesystem"] = "MS-DOS FAT32";
                efi["offset"] = Json::UInt64(kEfiOffset);
                efi["size"] = Json::UInt64(kEfiSize);
                Json::Value hfs;
                hfs["slice"] = 2;
                hfs["content"] = "Apple_HFS";
                hfs["name"] = "Tarv Image";
                hfs["uuid"] = derivedUuid(seed, image.name + "/hfs");
                hfs["filesystem"] = "HFS+";
                hfs["offset"] = Json::UInt64(sliceOffset);
                hfs["size"] = Json::UInt64(diskSize - sliceOffset - kMiB);
                Json::Value file;
                file["name"] = "tarv_img";
                file["offset"] = Json::UInt64(base);
                file["size"] = Json::UInt64(csize);
                hfs["files"].append(file);
                outer["partitions"].append(efi);
                outer["partitions"].append(hfs);
            }
            record["apfs_base"] = Json::UInt64(base);

            const std::string path = folder + "/" + image.name;
            const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) return error = "cannot create " + path, false;
            // Extends the emptied file to full size without storing data; whatever is not written
            // below reads as zeros.
            bool ok = ::ftruncate(fd, off_t(diskSize)) == 0;
            Json::Value used(Json::arrayValue);
            // Records the range in whole 4096-byte blocks even if the bytes end earlier; the rest
            // of the block is a zero-filled hole. After a first failure nothing more is written.
            auto put = [&](uint64_t offset, const std::string& bytes) {
                ok = ok && writeAt(fd, offset, bytes);
                used.append(range(offset, alignUp(bytes.size(), 4096)));
            };
            if (!apfsOnly) put(0, encodeManifest(outer));
            const std::string manifest = encodeManifest(inner);
            // A longer manifest would run into the first volume, so the image is given up before
            // this manifest is written.
            if (manifest.size() > kManifestRegion) ok = false;
            put(base, manifest);
            for (const Json::Value& mv : apfs["volumes"])
                for (const Json::Value& r : mv["used"]) {
                    // Three offsets add up: container on the disk, volume in the container, range
                    // in the volume.
                    const uint64_t at = base + mv["offset"].asUInt64() + r["offset"].asUInt64();
                    const std::string bytes = volumeBytes(seed, mv["uuid"].asString(), mv["used"],
                                                          r["offset"].asUInt64(), r["length"].asUInt64());
                    ok = ok && writeAt(fd, at, bytes);
                    used.append(range(at, r["length"].asUInt64()));
                }
            // close comes first in the expression so that the descriptor is released even after a
            // failed write.
            ok = ::close(fd) == 0 && ok;
            if (!ok) return error = "cannot write " + path, false;
            record["used"] = used;
            out.backup["images"].append(record);
            Json::Value served;
            served["file"] = record["file"];
            served["used"] = used;
            out.nasImages["images"][image.name] = served;
        }
        specContainer["used_size"] = Json::UInt64(containerUsed);
        spec["apfs_containers"][std::to_string(diskNumber)] = specContainer;

        Json::Value interval;
        interval["alias_name"] = "";
        interval["block_size"] = 4096;
        interval["content"] = "Apple_APFS";
        interval["disk_start"] = Json::UInt64(diskCursor);
        // Exclusive end: the next container's interval starts at this same byte.
        interval["disk_end"] = Json::UInt64(diskCursor + csize);
        interval["size"] = Json::UInt64(csize);
        interval["file_system"] = "APFSPhysicalStores";
        interval["identifier"] = store["identifier"];
        interval["is_primary_partition"] = false;
        interval["mount_path"] = "";
        interval["volume_uuid"] = "";
        disk0["disk_intervals"].append(interval);
        diskCursor += csize;
        ++containerIndex;
    }
    disk0["size"] = Json::UInt64(diskCursor);
    spec["disk_images"].append(disk0);

    // Written last, so a failed image leaves no new descriptions behind.
    if (!writeJson(folder + "/backup.json", out.backup) || !writeJson(folder + "/device-spec.json", out.deviceSpec) ||
        !writeJson(folder + "/images.json", out.nasImages)) {
        return error = "cannot write the descriptions into " + folder, false;
    }
    return true;
}

}  // namespace testbed
