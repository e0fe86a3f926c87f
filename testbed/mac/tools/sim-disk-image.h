// The simulated Mac's view of a disk's bytes: a small manifest at the start
// of a disk (written by testbed/backup-gen) says what is on it, and a disk
// whose state entry has "nbd_socket" is read through that NBD export.
//
// On-disk form: bytes 0..7 "TSIMDSK1", bytes 8..15 the manifest's length
// (little endian), then the manifest as JSON text; all within the first
// kManifestRegion bytes. The manifest:
//   {"partitions": [{"slice": 1, "content": "EFI" | "Apple_HFS" | ...,
//                    "name", "uuid", "offset", "size", "filesystem",
//                    "files": [{"name": "tarv_img", "offset", "size"}]}],
//    "apfs": {"uuid", "size", "store": 0 (the whole disk) or a slice number,
//             "volumes": [{"slice", "name", "uuid", "roles": ["System"],
//                          "offset", "size", "used": [{"offset", "length"}],
//                          "snapshots": [{"name", "uuid", "xid"}]}],
//             "volume_groups": [{"uuid", "volumes": [volume uuid, ...]}]}}
// Offsets of partitions, files and volumes count from the start of the disk
// holding the manifest; a volume's "used" ranges count from the volume's
// start (its other bytes are zeros).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

constexpr uint64_t kManifestRegion = 1ull << 20;
constexpr char kManifestMagic[8] = {'T', 'S', 'I', 'M', 'D', 'S', 'K', '1'};

// The first bytes of a disk carrying `manifest` (at most kManifestRegion).
std::string encodeManifest(const Json::Value& manifest);
// The manifest in `bytes` (the start of a disk); false when there is none.
bool decodeManifest(const std::string& bytes, Json::Value& manifest);

// A client of one NBD export on a Unix socket (fixed newstyle, read and
// write). Every call returns false with `error` set on failure.
class NbdClient {
public:
    NbdClient() = default;
    ~NbdClient();
    NbdClient(const NbdClient&) = delete;
    NbdClient& operator=(const NbdClient&) = delete;

    // timeoutMs > 0 bounds every later send and receive.
    bool connect(const std::string& socketPath, std::string& error, int timeoutMs = 0);
    bool read(uint64_t offset, uint64_t length, char* out, std::string& error);
    bool write(uint64_t offset, const char* data, uint64_t length, std::string& error);
    uint64_t size() const { return m_size; }
    void close();

private:
    bool request(uint16_t type, uint64_t offset, uint32_t length, const char* data, char* out, std::string& error);

    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_cookie = 0;
};

// Reads [offset, offset + length) of a disk entry of the state: through its
// "nbd_socket" at "nbd_offset" (0 by default), or from its "image_file".
bool readDiskBytes(const Json::Value& disk, uint64_t offset, uint64_t length, std::string& out, std::string& error,
                   int timeoutMs = 0);

}  // namespace testbed

namespace testbed {

// Reads the manifest of every disk of the state that has bytes ("nbd_socket"
// or "image_file") and was not read yet, and adds what it describes as macOS
// would on attaching it: the disk's partitions ("diskNsM"), its APFS
// container as a new disk (marked "from_disk") with the volumes, groups and
// snapshots, each volume with "nbd_socket"/"image_file", "nbd_offset",
// "size" and "used" so its bytes can be read. Containers and attached inner
// disks whose disk has gone are removed with their mounts. A disk whose
// first bytes do not come within half a second (nobody serves its reads yet)
// stays unread and is tried again by the next call, five times at most
// ("probe_failures", then "probe_error"). Returns true when the state
// changed (the caller saves it).
bool probeDisks(Json::Value& state, std::string& error);

// The lowest disk number not used by any disk, partition or container.
int freeDiskNumber(const Json::Value& state);

}  // namespace testbed
