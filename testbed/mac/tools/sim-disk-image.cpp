/*
 * Reads and writes the bytes behind simulated disks and turns the manifest at a disk's start into
 * state entries. probeDisks first drops whatever hangs on disks that have gone, then reads each
 * unprobed disk's first region through readDiskBytes, decodes it, and adds the partitions and the
 * APFS container it describes. readDiskBytes opens an NbdClient for one call, or reads an image
 * file instead. copySource hands a disk's byte source on to its files and volumes with a shifted
 * "nbd_offset", so the same readDiskBytes works on those entries too. The JSON state is the only
 * thing shared between calls, and the caller loads and saves it.
 */
#include "sim-disk-image.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace testbed {

namespace {

// Wire values of the NBD protocol, kept in host order. They are swapped to or from big endian
// where they are sent or compared, so a new use needs the same swap.
constexpr uint64_t kNbdMagic = 0x4e42444d41474943ULL;
constexpr uint64_t kOptMagic = 0x49484156454F5054ULL;
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;
constexpr uint32_t kClientFixedNewstyle = 1;
constexpr uint32_t kClientNoZeroes = 2;
constexpr uint32_t kOptExportName = 1;
constexpr uint16_t kCmdRead = 0;
constexpr uint16_t kCmdWrite = 1;
constexpr uint16_t kCmdDisconnect = 2;
// Largest piece read() and write() put in one request. It keeps the length within the request's
// 32-bit field however long the caller's range is.
constexpr uint32_t kMaxChunk = 4u << 20;

// A stream socket may deliver fewer bytes than asked, so this loops until the length is complete.
// End of stream, an expired receive timeout and other errors all give false, and part of the
// buffer may be filled by then.
bool readFull(int fd, void* to, size_t length) {
    auto* p = static_cast<char*>(to);
    while (length > 0) {
        ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool writeFull(int fd, const void* from, size_t length) {
    const auto* p = static_cast<const char*>(from);
    while (length > 0) {
        // MSG_NOSIGNAL turns a peer that has hung up into an ordinary error return; without it
        // SIGPIPE would end the whole tool.
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

}  // namespace

// The empty indentation gives JSON without line breaks. The result is 16 bytes longer than the
// text: 8 of magic, 8 of little endian length, so 100 bytes of JSON make 116.
std::string encodeManifest(const Json::Value& manifest) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, manifest);
    std::string out(kManifestMagic, sizeof(kManifestMagic));
    uint64_t length = htole64(text.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof(length));
    out += text;
    return out;
}

bool decodeManifest(const std::string& bytes, Json::Value& manifest) {
    // The size test has to come first: it covers the memcmp and the copy of the length, and it
    // keeps the subtraction of 16 below from wrapping around.
    if (bytes.size() < 16 || std::memcmp(bytes.data(), kManifestMagic, sizeof(kManifestMagic)) != 0) return false;
    uint64_t length = 0;
    std::memcpy(&length, bytes.data() + 8, sizeof(length));
    length = le64toh(length);
    // The length comes from the disk, so it is held against the bytes at hand. Of a full 1 MiB
    // region at most 1048560 bytes can be text.
    if (length > bytes.size() - 16) return false;
    Json::CharReaderBuilder builder;
    std::string errors;
    const char* begin = bytes.data() + 16;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The parser is given exactly the stated length, so the padding after the text never reaches
    // it. Valid JSON that is not an object, such as an array, counts as no manifest.
    return reader->parse(begin, begin + length, &manifest, &errors) && manifest.isObject();
}

NbdClient::~NbdClient() { close(); }

// Connects and goes through the NBD handshake up to the point where request() can be used. A
// connection still open is closed first, so one client can be used again, and each failure path
// leaves m_fd at -1.
bool NbdClient::connect(const std::string& socketPath, std::string& error, int timeoutMs) {
    close();
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero in sun_path, hence >= and the size() + 1
    // copied below.
    if (m_fd < 0 || socketPath.size() >= sizeof(address.sun_path)) {
        error = "cannot open a socket for " + socketPath;
        close();
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Set before connecting, so that the handshake is bounded too. The limit applies to each
    // single send or receive, not to a whole call: 500 becomes 0 s and 500000 us. With 0 the
    // socket waits without limit.
    if (timeoutMs > 0) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = "cannot connect to " + socketPath + ": " + std::strerror(errno);
        close();
        return false;
    }
    uint64_t magic = 0;
    uint64_t opt = 0;
    uint16_t flags = 0;
    // The server speaks first. Its two flag bytes are not examined, but they must be taken off the
    // stream before the option exchange.
    if (!readFull(m_fd, &magic, 8) || !readFull(m_fd, &opt, 8) || !readFull(m_fd, &flags, 2) ||
        be64toh(magic) != kNbdMagic || be64toh(opt) != kOptMagic) {
        error = "no NBD server at " + socketPath;
        close();
        return false;
    }
    // kClientNoZeroes asks the server to leave out the 124 padding bytes after the export's flags.
    // Nothing here reads such padding, so request() would take it for a reply.
    const uint32_t clientFlags = htobe32(kClientFixedNewstyle | kClientNoZeroes);
    const uint64_t optMagic = htobe64(kOptMagic);
    const uint32_t option = htobe32(kOptExportName);
    const uint32_t nameLength = 0;
    uint64_t size = 0;
    uint16_t txFlags = 0;
    // This option has no reply header of its own: the server answers directly with the size and
    // flags, or drops the connection, which shows up here as a failed read. The zero name length
    // asks for the default export.
    if (!writeFull(m_fd, &clientFlags, 4) || !writeFull(m_fd, &optMagic, 8) || !writeFull(m_fd, &option, 4) ||
        !writeFull(m_fd, &nameLength, 4) || !readFull(m_fd, &size, 8) || !readFull(m_fd, &txFlags, 2)) {
        error = "NBD handshake with " + socketPath + " failed";
        close();
        return false;
    }
    m_size = be64toh(size);
    return true;
}

// Sends one request and waits for its reply, so no two are ever in flight. `data` is null except
// for writes and `out` is null except for reads; both hold `length` bytes. After a failed send or
// receive the stream may stand in the middle of a message, so connect again before the next
// request.
bool NbdClient::request(uint16_t type, uint64_t offset, uint32_t length, const char* data, char* out,
                        std::string& error) {
    // Packed by hand at fixed positions: magic 0, flags 4, type 6, cookie 8, offset 16, length 24.
    // A plain struct could get padding that the wire format does not have.
    char header[28];
    const uint32_t magic = htobe32(kRequestMagic);
    const uint16_t flags = 0;
    const uint16_t beType = htobe16(type);
    // The server returns the cookie unchanged, so it needs no byte swap, only a value that differs
    // from the previous request's.
    const uint64_t cookie = ++m_cookie;
    const uint64_t beOffset = htobe64(offset);
    const uint32_t beLength = htobe32(length);
    std::memcpy(header, &magic, 4);
    std::memcpy(header + 4, &flags, 2);
    std::memcpy(header + 6, &beType, 2);
    std::memcpy(header + 8, &cookie, 8);
    std::memcpy(header + 16, &beOffset, 8);
    std::memcpy(header + 24, &beLength, 4);
    if (!writeFull(m_fd, header, sizeof(header)) || (data != nullptr && !writeFull(m_fd, data, length))) {
        error = "NBD request could not be sent";
        return false;
    }
    char reply[16];
    if (!readFull(m_fd, reply, sizeof(reply))) {
        error = "NBD reply missing";
        return false;
    }
    uint32_t replyMagic = 0;
    uint32_t replyError = 0;
    std::memcpy(&replyMagic, reply, 4);
    std::memcpy(&replyError, reply + 4, 4);
    if (be32toh(replyMagic) != kSimpleReplyMagic || std::memcmp(reply + 8, &cookie, 8) != 0) {
        error = "NBD reply malformed";
        return false;
    }
    // Must be tested before reading data, since a reply that carries an error has no data after
    // it. Zero is the same in either byte order, so only the message needs the swap.
    if (replyError != 0) {
        error = "NBD error " + std::to_string(be32toh(replyError)) + " at offset " + std::to_string(offset);
        return false;
    }
    if (out != nullptr && !readFull(m_fd, out, length)) {
        error = "NBD reply data missing";
        return false;
    }
    return true;
}

// Splits the range into requests of at most kMaxChunk: 10 MiB goes out as 4, 4 and 2 MiB. A length
// of 0 succeeds without sending anything. When a later piece fails, the earlier ones are already
// in `out`.
bool NbdClient::read(uint64_t offset, uint64_t length, char* out, std::string& error) {
    if (m_fd < 0) return error = "not connected", false;
    for (uint64_t done = 0; done < length;) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(kMaxChunk, length - done));
        if (!request(kCmdRead, offset + done, chunk, nullptr, out + done, error)) return false;
        done += chunk;
    }
    return true;
}

// Same splitting as read(). Each piece is acknowledged before the next is sent, so after a failure
// the pieces before it have been written.
bool NbdClient::write(uint64_t offset, const char* data, uint64_t length, std::string& error) {
    if (m_fd < 0) return error = "not connected", false;
    for (uint64_t done = 0; done < length;) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(kMaxChunk, length - done));
        if (!request(kCmdWrite, offset + done, chunk, data + done, nullptr, error)) return false;
        done += chunk;
    }
    return true;
}

void NbdClient::close() {
    if (m_fd >= 0) {
        char header[28] = {};
        const uint32_t magic = htobe32(kRequestMagic);
        const uint16_t type = htobe16(kCmdDisconnect);
        std::memcpy(header, &magic, 4);
        std::memcpy(header + 6, &type, 2);
        // The result is ignored because close() also runs after a failed connect or a broken
        // connection, where this send simply fails. The server sends no reply to a disconnect, so
        // none is awaited.
        writeFull(m_fd, header, sizeof(header));
        ::close(m_fd);
        m_fd = -1;
    }
}

bool readDiskBytes(const Json::Value& disk, uint64_t offset, uint64_t length, std::string& out, std::string& error,
                   int timeoutMs) {
    // Filled with zeros up front, which is what remains wherever an image file turns out shorter
    // than the range.
    out.assign(length, '\0');
    // Applies to both kinds of source. A volume with "nbd_offset" 1048576 that is read at 4096 is
    // read at 1052672 of the export or image.
    const uint64_t base = disk["nbd_offset"].isUInt64() ? disk["nbd_offset"].asUInt64() : 0;
    // The socket wins when an entry has both keys. Each call makes its own connection, and the
    // client's destructor ends it.
    if (disk["nbd_socket"].isString()) {
        NbdClient client;
        return client.connect(disk["nbd_socket"].asString(), error, timeoutMs) &&
               client.read(base + offset, length, out.data(), error);
    }
    if (disk["image_file"].isString()) {
        const int fd = ::open(disk["image_file"].asCString(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return error = "cannot open " + disk["image_file"].asString(), false;
        for (uint64_t done = 0; done < length;) {
            ssize_t n = ::pread(fd, out.data() + done, length - done, off_t(base + offset + done));
            if (n < 0) {
                ::close(fd);
                return error = "cannot read " + disk["image_file"].asString(), false;
            }
            // End of the image is no error: the rest of `out` stays zero and the call succeeds.
            if (n == 0) break;
            done += uint64_t(n);
        }
        ::close(fd);
        return true;
    }
    error = "the disk has no bytes to read";
    return false;
}

}  // namespace testbed

namespace testbed {

namespace {

// The leading number of an identifier: both "disk12" and "disk12s3" give 12. Anything else gives
// -1, which does no harm in freeDiskNumber because its search starts at 0.
int numberOf(const std::string& id) {
    if (id.rfind("disk", 0) != 0 || id.size() < 5 || !std::isdigit(static_cast<unsigned char>(id[4]))) return -1;
    return std::atoi(id.c_str() + 4);
}

// Names the same two keys as readDiskBytes and copySource; a new kind of source has to be added to
// all three.
bool hasBytes(const Json::Value& disk) { return disk["nbd_socket"].isString() || disk["image_file"].isString(); }

// A copy of the disk's byte source moved `offset` further in.
void copySource(const Json::Value& disk, uint64_t offset, Json::Value& to) {
    for (const char* key : {"nbd_socket", "image_file"})
        if (disk[key].isString()) to[key] = disk[key];
    // Adds to the disk's own offset instead of replacing it, so sources can be nested: a disk at
    // 1000 with a file at 200 gives the file 1200.
    const uint64_t base = disk["nbd_offset"].isUInt64() ? disk["nbd_offset"].asUInt64() : 0;
    to["nbd_offset"] = Json::UInt64(base + offset);
}

// Searches only the "disks" list. An APFS container's reference is not found here, as containers
// are kept in a list of their own.
bool present(const Json::Value& state, const std::string& disk) {
    for (const Json::Value& d : state["disks"])
        if (d["identifier"].asString() == disk) return true;
    return false;
}

// One pass of the clean-up; returns whether it removed anything. Containers are judged against the
// disk list before this pass shortens it, so a container on an inner disk dropped here goes only
// in the next pass. That is why probeDisks repeats the call until it returns false.
bool removeStale(Json::Value& state) {
    bool changed = false;
    std::set<std::string> goneVolumes;
    Json::Value containers(Json::arrayValue);
    for (const Json::Value& c : state["containers"]) {
        if (c["from_disk"].isString() && !present(state, c["from_disk"].asString())) {
            for (const Json::Value& v : c["volumes"])
                goneVolumes.insert(v["identifier"].asString());
            changed = true;
            continue;
        }
        containers.append(c);
    }
    Json::Value disks(Json::arrayValue);
    for (const Json::Value& d : state["disks"]) {
        if (d["parent_disk"].isString() && !present(state, d["parent_disk"].asString())) {
            for (const Json::Value& p : d["partitions"])
                goneVolumes.insert(p["identifier"].asString());
            goneVolumes.insert(d["identifier"].asString());
            if (state["attached"].isObject()) state["attached"].removeMember(d["identifier"].asString());
            changed = true;
            continue;
        }
        disks.append(d);
    }
    // A mount may be the only thing left of a disk, with no container or inner disk to set
    // `changed`, so the mounts are checked for themselves.
    for (const Json::Value& m : state["mounts"]) {
        if (m["of_disk"].isString() && !present(state, m["of_disk"].asString())) changed = true;
    }
    if (!changed) return false;
    if (state.isMember("containers")) state["containers"] = containers;
    // Stored before the mounts are filtered, so that present() below already misses the inner
    // disks dropped in this pass.
    state["disks"] = disks;
    Json::Value mounts(Json::arrayValue);
    for (const Json::Value& m : state["mounts"]) {
        std::string from = m["from"].asString();
        if (from.rfind("/dev/", 0) == 0) from = from.substr(5);
        const bool diskGone = m["of_disk"].isString() && !present(state, m["of_disk"].asString());
        if (!goneVolumes.count(from) && !diskGone) mounts.append(m);
    }
    if (state.isMember("mounts")) state["mounts"] = mounts;
    // Files of mounted slices whose disk has gone cannot be read any more.
    if (state["file_backings"].isObject()) {
        // getMemberNames returns a separate list of names, so removing members inside the loop
        // does not disturb it.
        for (const std::string& path : state["file_backings"].getMemberNames()) {
            const std::string partition = state["file_backings"][path]["partition"].asString();
            if (!present(state, partition.substr(0, partition.find('s', 4)))) state["file_backings"].removeMember(path);
        }
    }
    return true;
}

}  // namespace

// Gaps are filled: with 0, 1 and 3 in use the result is 2. Nothing is reserved, so the caller must
// add its entry to the state before asking for another number.
int freeDiskNumber(const Json::Value& state) {
    std::set<int> used;
    for (const Json::Value& d : state["disks"]) {
        used.insert(numberOf(d["identifier"].asString()));
        for (const Json::Value& p : d["partitions"])
            used.insert(numberOf(p["identifier"].asString()));
    }
    for (const Json::Value& c : state["containers"]) {
        used.insert(numberOf(c["reference"].asString()));
        for (const Json::Value& s : c["physical_stores"])
            used.insert(numberOf(s["identifier"].asString()));
    }
    int n = 0;
    while (used.count(n))
        ++n;
    return n;
}

// The return value tells only whether the state changed, not whether all reads worked: a failed
// read also returns true, since its count must be saved. `error` then holds the message of the
// last disk that failed.
bool probeDisks(Json::Value& state, std::string& error) {
    bool changed = false;
    while (removeStale(state))
        changed = true;
    if (!state["disks"].isArray()) return changed;
    for (Json::ArrayIndex i = 0; i < state["disks"].size(); ++i) {
        // A copy, so looking up absent keys adds nothing to the state. Changes therefore have to
        // go to state["disks"][i].
        Json::Value disk = state["disks"][i];
        if (!hasBytes(disk) || disk["probed"].asBool()) continue;
        const std::string id = disk["identifier"].asString();
        std::string bytes;
        Json::Value manifest;
        // Set before the read, so a disk without a manifest is not read again. Only the retry
        // branch below takes it back.
        state["disks"][i]["probed"] = true;
        changed = true;
        if (!readDiskBytes(disk, 0, kManifestRegion, bytes, error, 500)) {
            error = id + ": " + error;
            const int failures = disk["probe_failures"].asInt() + 1;
            state["disks"][i]["probe_failures"] = failures;
            // Failures 1 to 4 clear "probed" so the next call tries again; the fifth leaves it set
            // and records the error for good.
            if (failures < 5) {
                state["disks"][i]["probed"] = false;
            } else {
                state["disks"][i]["probe_error"] = error;
            }
            continue;
        }
        if (!decodeManifest(bytes, manifest)) continue;  // a blank disk
        Json::Value partitions(Json::arrayValue);
        for (const Json::Value& p : manifest["partitions"]) {
            Json::Value part;
            part["identifier"] = id + "s" + std::to_string(p["slice"].asInt());
            part["content"] = p["content"];
            part["offset"] = p["offset"];
            part["size"] = p["size"];
            part["volume_name"] = p["name"];
            part["volume_uuid"] = p["uuid"];
            part["disk_uuid"] = p["uuid"];
            part["filesystem"] = p["filesystem"];
            if (p["files"].isArray()) {
                part["files"] = Json::Value(Json::arrayValue);
                for (const Json::Value& f : p["files"]) {
                    Json::Value file;
                    file["name"] = f["name"];
                    file["size"] = f["size"];
                    copySource(disk, f["offset"].asUInt64(), file);
                    part["files"].append(file);
                }
            }
            partitions.append(part);
        }
        // A manifest without partitions means the whole disk is the APFS store.
        state["disks"][i]["content"] = partitions.empty() ? "Apple_APFS" : "GUID_partition_scheme";
        if (!partitions.empty()) state["disks"][i]["partitions"] = partitions;
        const Json::Value& apfs = manifest["apfs"];
        if (!apfs.isObject()) continue;
        // Taken after this disk's partitions and the containers of earlier disks are in the state,
        // so it cannot clash with them. With disk0 to disk2 in use the container becomes disk3 and
        // its slice 1 disk3s1.
        const std::string reference = "disk" + std::to_string(freeDiskNumber(state));
        Json::Value c;
        c["reference"] = reference;
        c["uuid"] = apfs["uuid"];
        c["from_disk"] = id;
        c["capacity_ceiling"] = apfs["size"];
        c["block_size"] = 4096;
        c["bus_protocol"] = disk.get("bus_protocol", "Virtual Interface");
        c["media_name"] = "AppleAPFSMedia";
        Json::Value store;
        const int storeSlice = apfs["store"].asInt();
        // Slice 0 stands for the whole disk: on disk2 a store of 0 gives "disk2" and a store of 2
        // gives "disk2s2".
        store["identifier"] = storeSlice == 0 ? id : id + "s" + std::to_string(storeSlice);
        store["disk_uuid"] = apfs["uuid"];
        store["size"] = apfs["size"];
        c["physical_stores"].append(store);
        uint64_t inUse = 0;
        std::map<std::string, std::string> idOfUuid;
        c["volumes"] = Json::Value(Json::arrayValue);
        for (const Json::Value& v : apfs["volumes"]) {
            Json::Value vol;
            vol["identifier"] = reference + "s" + std::to_string(v["slice"].asInt());
            vol["name"] = v["name"];
            vol["uuid"] = v["uuid"];
            vol["roles"] = v["roles"];
            vol["snapshots"] = v["snapshots"];
            vol["size"] = v["size"];
            vol["used"] = v["used"];
            uint64_t used = 0;
            for (const Json::Value& r : v["used"])
                used += r["length"].asUInt64();
            vol["capacity_in_use"] = Json::UInt64(used);
            // Counts the volume's full size, while its own "capacity_in_use" above sums only the
            // used ranges.
            inUse += v["size"].asUInt64();
            copySource(disk, v["offset"].asUInt64(), vol);
            // The manifest's groups name their volumes by uuid but the state names them by
            // identifier, so this map must be filled before the groups are handled.
            idOfUuid[v["uuid"].asString()] = vol["identifier"].asString();
            c["volumes"].append(vol);
        }
        const uint64_t ceiling = apfs["size"].asUInt64();
        // The subtraction is unsigned, so volumes that together exceed the container give 0
        // instead of wrapping. A ceiling of 100 with volumes of 30 and 50 leaves 20.
        c["capacity_free"] = Json::UInt64(ceiling > inUse ? ceiling - inUse : 0);
        for (const Json::Value& g : apfs["volume_groups"]) {
            Json::Value group;
            group["uuid"] = g["uuid"];
            group["volumes"] = Json::Value(Json::arrayValue);
            for (const Json::Value& member : g["volumes"])
                if (idOfUuid.count(member.asString())) group["volumes"].append(idOfUuid[member.asString()]);
            c["volume_groups"].append(group);
        }
        state["containers"].append(c);
    }
    return changed;
}

}  // namespace testbed
