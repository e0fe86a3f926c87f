/*
 * Turns a PObject tree into a tagged byte stream on a Channel and rebuilds a tree from such a
 * stream. Sending checks the whole value first, recurses by kind and ends with a flush; receiving
 * reads a tag, picks the reader for it and recurses the same way. Nested calls share the depth,
 * the key path and the per-message counters, which the top-level calls reset on their way out, so
 * a failing inner call returns without unwinding them. For a file with a digest, m_binary carries
 * the algorithm in to the plain file transfer and the digest back out.
 */
#include "lib/protocol/pstream/pstream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lib/log/logger.h"
#include "lib/tmp-name-gen.h"

namespace {

constexpr const char* kComp = "stream";
// indent() returns a pointer into the tail of this one string, so no indentation is ever built or
// freed.
constexpr const char kSpaces[] = "                      ";  // 22 blanks
constexpr size_t kMaxIndent = sizeof(kSpaces) - 1;
constexpr uint64_t kProgressStep = 104857600;
// Attempts at finding an unused name for a received file before the open error is reported.
constexpr int kNameTries = 8;

// Closes a descriptor on every way out.
struct FdGuard {
    // A negative value means there is nothing to close, so a failed open can be stored here as it
    // is.
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ---------------------------------------------------------------- progress

void PStream::FileTransferProgressReporter::Report(uint64_t bytes) {
    // m_total counts the bytes of this transfer alone. The published position adds the starting
    // offset because the callers pass offset + length as the total: 50 bytes into a transfer of
    // 200 from offset 100 shows as 150 of 300.
    m_total += bytes;
    {
        std::lock_guard<std::mutex> lock(m_stream.m_mutex);
        m_stream.m_status_total = m_length;
        m_stream.m_status_position = m_offset + m_total;
    }
    if (m_total != 0 && m_total % kProgressStep == 0) {
        TARV_LOG(INFO, kComp, "sending %s ... (%llu / %llu)\n", m_path.c_str(),
                 static_cast<unsigned long long>(m_total), static_cast<unsigned long long>(m_length));
    }
}

// ------------------------------------------------------------------ helpers

const char* PStream::indent() const {
    // Two blanks per level, capped at the 22 available: depth 3 gives the last 6 characters of
    // kSpaces, and from depth 11 on the indentation stops growing.
    size_t n = static_cast<size_t>(std::min<uint64_t>(m_depth * 2, kMaxIndent));
    return kSpaces + kMaxIndent - n;
}

// Folds a channel code into PS_ERR_CHANNEL. The original number survives only in this log line, so
// call it once, at the place where the channel call failed.
int PStream::channelFailure(int rc) {
    TARV_LOG(WARNING, kComp, "Channel: %d\n", rc);
    return PS_ERR_CHANNEL;
}

void PStream::pushKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_history.push_back(key);
}

// True for a value that sits directly in the root map under this key. Both tests are needed: an
// array under that key adds a level but no key, so its elements have the right history at depth 2
// and must not match.
bool PStream::atTopLevelKey(const char* key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_depth == 1 && m_history.size() == 1 && m_history.back() == key;
}

// Called after a value succeeds. On failure the key is left in place so that DumpHistory can name
// where the message broke.
void PStream::popKey() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_history.empty()) m_history.pop_back();
}

// Arrays push no key of their own, so each text in an array stored under "password" is still
// judged by "password" and masked.
bool PStream::innermostKeyMasked() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_history.empty() && PObject::isMaskedKey(m_history.back());
}

// Joins the open keys from the outermost inward, e.g. "user.name". Array positions are not part of
// the path.
std::string PStream::GetHistory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const auto& key : m_history) {
        if (!out.empty()) out += ".";
        out += key;
    }
    return out;
}

// Has to run before ClearHistory, which empties the path it prints.
void PStream::DumpHistory() {
    std::string path = GetHistory();
    if (path.empty()) return;  // nothing of the object was read (a peer that closed): the channel's line says it
    TARV_LOG(ERROR, kComp, "Error stack: %s\n", path.c_str());
}

// Ends a message. A container that fails returns with m_depth still raised and its keys still
// pushed, so this reset is what lets the next message start from zero. The m_target fields,
// m_discard and m_binary are not touched.
void PStream::ClearHistory() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_history.clear();
        m_status_total = 0;
        m_status_position = 0;
    }
    m_depth = 0;
    m_values = 0;
    m_buffer_bytes = 0;
    m_string_bytes = 0;
}

void PStream::GetStatus(std::string& keyPath, uint64_t& position, uint64_t& total) {
    // GetHistory takes the mutex itself and std::mutex is not recursive, so it must be called
    // before the lock below. The path and the two numbers are therefore separate snapshots.
    keyPath = GetHistory();
    std::lock_guard<std::mutex> lock(m_mutex);
    position = m_status_position;
    total = m_status_total;
}

// The readers and writers of simple values pass 0, 0, so that the progress of an earlier file is
// not reported alongside a later key.
void PStream::UpdateStatus(uint64_t position, uint64_t total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status_position = position;
    m_status_total = total;
}

uint8_t PStream::GetTag(int type) {
    switch (type) {
        case PObject::kArray:
            return TAG_ARRAY;
        case PObject::kMap:
            return TAG_MAP;
        case PObject::kInteger:
            return TAG_INTEGER;
        case PObject::kString:
            return TAG_STRING;
        case PObject::kBinary:
            return TAG_BINARY;
        case PObject::kBinaryEx:
            return TAG_BINARY_EX;
        case PObject::kBuffer:
            return TAG_BUFFER;
        default:
            return TAG_NULL;
    }
}

// Bounds the recursion that incoming data can cause. The depth is raised only on success, and the
// caller lowers it again when it meets TAG_END.
int PStream::enterContainer() {
    if (m_depth >= kMaxDepth) {
        TARV_LOG(ERROR, kComp, "PStream: nesting deeper than %llu\n", static_cast<unsigned long long>(kMaxDepth));
        return PS_ERR_PROTOCOL;
    }
    ++m_depth;
    return PS_OK;
}

// Counts containers as well as their contents, but not map keys: {"a":1,"b":[2]} is four values.
// It runs before the value is read, so the limit stops a message before more is stored for it.
int PStream::countValue() {
    if (++m_values > kMaxValuesPerMessage) {
        TARV_LOG(ERROR, kComp, "PStream: more than %llu values in one message\n",
                 static_cast<unsigned long long>(kMaxValuesPerMessage));
        return PS_ERR_PROTOCOL;
    }
    return PS_OK;
}

// ----------------------------------------------------------- fixed widths

int PStream::Send8(Channel& ch, uint8_t v) { return ch.WriteByte(v); }
// These wrappers hand back the channel's own code, where 0 is success, and not a PS_ code; callers
// pass a non-zero result through channelFailure.
int PStream::Send16(Channel& ch, uint16_t v) { return ch.WriteInt16(v); }
int PStream::Send32(Channel& ch, uint32_t v) { return ch.WriteInt32(v); }
int PStream::Send64(Channel& ch, uint64_t v) { return ch.WriteInt64(v); }
int PStream::Recv8(Channel& ch, uint8_t& v) { return ch.ReadByte(v); }
int PStream::Recv16(Channel& ch, uint16_t& v) { return ch.ReadInt16(v); }
int PStream::Recv32(Channel& ch, uint32_t& v) { return ch.ReadInt32(v); }
int PStream::Recv64(Channel& ch, uint64_t& v) { return ch.ReadInt64(v); }

// ----------------------------------------------------------------- writing

int PStream::Validate(const PObject& value, uint64_t depth) {
    // Walks the tree before the first byte is written, so a value refused here leaves the stream
    // untouched. A container at the depth limit breaks out of the switch to the nesting error at
    // the end.
    switch (value.getType()) {
        case PObject::kString: {
            std::string s = value.asString();
            if (s.size() > kMaxStringLength) {
                TARV_LOG(ERROR, kComp, "PStream: string of %zu bytes exceeds %zu\n", s.size(), kMaxStringLength);
                return PS_ERR_GENERIC;
            }
            return PS_OK;
        }
        case PObject::kArray:
            if (depth >= kMaxDepth) break;
            for (const auto& e : value.asArray()) {
                if (Validate(e, depth + 1) != PS_OK) return PS_ERR_GENERIC;
            }
            return PS_OK;
        case PObject::kMap: {
            if (depth >= kMaxDepth) break;
            const auto& map = value.asMap();
            for (const auto& [key, member] : map) {
                // One leading underscore is dropped on the wire, so the limit applies to what is
                // left: "_name" counts as 4 bytes.
                size_t wireLength = (!key.empty() && key[0] == '_') ? key.size() - 1 : key.size();
                if (wireLength > kMaxStringLength) {
                    TARV_LOG(ERROR, kComp, "PStream: key of %zu bytes exceeds %zu\n", key.size(), kMaxStringLength);
                    return PS_ERR_GENERIC;
                }
                // "_id" and "id" would both travel as "id", and the reader would put them into a
                // single member, so a map holding both is refused. The string_view lookup avoids
                // building a temporary key.
                if (!key.empty() && key[0] == '_' && map.count(std::string_view(key).substr(1)) != 0) {
                    TARV_LOG(ERROR, kComp, "PStream: keys '%s' and '%s' collide on the wire\n", key.c_str(),
                             key.c_str() + 1);
                    return PS_ERR_GENERIC;
                }
                if (Validate(member, depth + 1) != PS_OK) return PS_ERR_GENERIC;
            }
            return PS_OK;
        }
        default:
            return PS_OK;
    }
    TARV_LOG(ERROR, kComp, "PStream: nesting deeper than %llu\n", static_cast<unsigned long long>(kMaxDepth));
    return PS_ERR_GENERIC;
}

// Entry point for a whole message. The value counts as sent only once the flush succeeds. A
// failure after Validate may leave part of the message already written, and nothing here takes it
// back.
int PStream::Send(Channel& ch, const PObject& value) {
    int rc = Validate(value);
    if (rc == PS_OK) rc = SendObject(ch, value);
    if (rc == PS_OK) {
        int frc = ch.FlushWrite(0);
        if (frc != 0) rc = channelFailure(frc);
    }
    if (rc != PS_OK) DumpHistory();
    ClearHistory();
    return rc;
}

int PStream::SendObject(Channel& ch, const PObject& value) {
    // Nested values must come through here and not through Send(PObject), which would flush and
    // clear the depth and key path in the middle of a message. An unknown kind number is an error,
    // not a null.
    switch (value.getType()) {
        case PObject::kNull:
            return SendNull(ch);
        case PObject::kInteger:
            return Send(ch, value.asUInt64());
        case PObject::kString:
            return Send(ch, value.asString());
        case PObject::kMap:
            return Send(ch, value.asMap());
        case PObject::kArray:
            return Send(ch, value.asArray());
        case PObject::kBinary:
            return Send(ch, value.asBinary());
        case PObject::kBinaryEx:
            return Send(ch, value.asBinaryEx());
        case PObject::kBuffer:
            return Send(ch, value.asBuffer());
        default:
            return PS_ERR_GENERIC;
    }
}

int PStream::SendKeyAndValue(Channel& ch, const std::string& key, const PObject& value) {
    int rc = Send(ch, key);
    if (rc != PS_OK) return rc;
    // Pushed after the key text is written but before the value, so that masking and error paths
    // for the value see this key.
    pushKey(key);
    rc = SendObject(ch, value);
    if (rc == PS_OK) popKey();
    return rc;
}

int PStream::SendNull(Channel& ch) {
    UpdateStatus(0, 0);
    // A null still carries a length byte, and the reader rejects any length other than 0.
    const char bytes[2] = {static_cast<char>(TAG_NULL), 0};
    int rc = ch.Write(bytes, 2);
    return rc == 0 ? PS_OK : channelFailure(rc);
}

int PStream::Send(Channel& ch, uint64_t value) {
    UpdateStatus(0, 0);
    // Picks the smallest of 1, 2, 4 or 8 bytes and writes the value most significant byte first:
    // 300 is 0x012C, so it goes out as width 2, then 01 2C. A negative integer was sign-extended
    // when stored and therefore takes all 8.
    uint8_t width = value < 0x100ull ? 1 : value < 0x10000ull ? 2 : value < 0x100000000ull ? 4 : 8;
    char bytes[10];
    bytes[0] = static_cast<char>(TAG_INTEGER);
    bytes[1] = static_cast<char>(width);
    for (int i = 0; i < width; ++i)
        bytes[2 + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    int rc = ch.Write(bytes, 2u + width);
    if (rc != 0) return channelFailure(rc);
    Logger::LogMsg(Logger::DEBUG, kComp, "%s%llu\n", indent(), static_cast<unsigned long long>(value));
    return PS_OK;
}

int PStream::Send(Channel& ch, const std::string& value) {
    UpdateStatus(0, 0);
    // Repeats Validate's limit for texts that never passed through it, such as the digest made
    // while sending a file.
    if (value.size() > kMaxStringLength) {
        TARV_LOG(ERROR, kComp, "PStream: string of %zu bytes exceeds %zu\n", value.size(), kMaxStringLength);
        return PS_ERR_GENERIC;
    }
    // The length is two bytes, high byte first: 300 bytes of text give 01 2C. An empty string is
    // the header alone.
    const char header[3] = {static_cast<char>(TAG_STRING), static_cast<char>(value.size() >> 8),
                            static_cast<char>(value.size() & 0xFF)};
    int rc = ch.Write(header, 3);
    if (rc == 0 && !value.empty()) rc = ch.Write(value.data(), value.size());
    if (rc != 0) return channelFailure(rc);
    // The text is replaced in the log when the key it belongs to is a secret one; the wire carries
    // the real text.
    Logger::LogMsg(Logger::DEBUG, kComp, "%s\"%s\"\n", indent(),
                   innermostKeyMasked() ? PObject::kMaskedValue : value.c_str());
    return PS_OK;
}

int PStream::Send(Channel& ch, const PObject::buffer_type& value) {
    UpdateStatus(0, 0);
    uint32_t n = value.length();
    // Four length bytes, high byte first: 70000 becomes 00 01 11 70. The log line below shows this
    // length and never the content.
    const char header[5] = {static_cast<char>(TAG_BUFFER), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    int rc = ch.Write(header, 5);
    if (rc == 0 && n > 0) rc = ch.Write(value.data(), n);
    if (rc != 0) return channelFailure(rc);
    Logger::LogMsg(Logger::DEBUG, kComp, "%s%llu\n", indent(), static_cast<unsigned long long>(n));
    return PS_OK;
}

int PStream::Send(Channel& ch, const PObject::map_type& value) {
    // Checked in full before TAG_MAP goes out, so a map passed straight to this overload is also
    // refused with nothing written.
    for (const auto& [key, member] : value) {
        (void)member;
        if (!key.empty() && key[0] == '_' && value.count(std::string_view(key).substr(1)) != 0) {
            TARV_LOG(ERROR, kComp, "PStream: keys '%s' and '%s' collide on the wire\n", key.c_str(), key.c_str() + 1);
            return PS_ERR_GENERIC;
        }
    }
    int rc = Send8(ch, TAG_MAP);
    if (rc != 0) return channelFailure(rc);
    Logger::LogMsg(Logger::DEBUG, kComp, "%s{\n", indent());
    // Raised after the opening brace is logged and lowered before the closing one, so the two line
    // up. The error returns in between leave it raised for ClearHistory to reset.
    ++m_depth;
    for (const auto& [key, member] : value) {
        // Strips a single underscore: "_name" arrives as "name", and "__x" as "_x".
        std::string wireKey = (!key.empty() && key[0] == '_') ? key.substr(1) : key;
        rc = SendKeyAndValue(ch, wireKey, member);
        if (rc != PS_OK) return rc;
    }
    // No member count is sent, so this mark is the only way the reader knows that the map is
    // finished.
    rc = Send8(ch, TAG_END);
    if (rc != 0) return channelFailure(rc);
    --m_depth;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s}\n", indent());
    return PS_OK;
}

int PStream::Send(Channel& ch, const PObject::array_type& value) {
    int rc = Send8(ch, TAG_ARRAY);
    if (rc != 0) return channelFailure(rc);
    Logger::LogMsg(Logger::DEBUG, kComp, "%s[\n", indent());
    ++m_depth;
    // Elements go out without keys, so a failure inside an array is reported under the key that
    // holds the array.
    for (const auto& element : value) {
        rc = SendObject(ch, element);
        if (rc != PS_OK) return rc;
    }
    rc = Send8(ch, TAG_END);
    if (rc != 0) return channelFailure(rc);
    --m_depth;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s]\n", indent());
    return PS_OK;
}

int PStream::Send(Channel& ch, const PObject::binary_type& value) {
    // The total is given as an end position, offset + length, to match the position the reporter
    // publishes.
    FileTransferProgressReporter reporter(*this, value.path, value.offset + value.length, value.offset);
    // Opened before anything is written, so a missing file leaves the stream intact.
    FdGuard file{::open(value.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        TARV_LOG(ERROR, kComp, "open(%s) error\n", value.path.c_str());
        return PS_ERR_GENERIC;
    }
    // The length goes ahead of the content, so the peer will read exactly that many bytes next. If
    // the transfer stops short, the stream cannot be continued with another value.
    int rc = Send8(ch, TAG_BINARY);
    if (rc == 0) rc = Send64(ch, value.length);
    if (rc != 0) return channelFailure(rc);
    bool hashing = false;
    // Set while a binary_ex value is being sent; without it the file goes out with no digest.
    const std::string& algo = m_binary.GetHashAlgorithm();
    if (!algo.empty()) {
        // Switched on after the tag and length are written, to keep them out of the digest. The
        // receiver likewise starts after reading the length.
        if (!ch.EnableHash(true, algo)) {
            TARV_LOG(ERROR, kComp, "failed to initial channel hashing '%s'\n", algo.c_str());
            return PS_ERR_GENERIC;
        }
        hashing = true;
    }
    rc = ch.Sendfile(file.fd, static_cast<off_t>(value.offset), value.length, &reporter);
    if (rc != 0) {
        if (hashing) ch.EnableHash(false);
        return channelFailure(rc);
    }
    if (hashing) {
        // The digest is fetched while hashing is still on, then handed to the binary_ex sender
        // through m_binary.
        m_binary.SetHashResult(ch.GetHash());
        ch.EnableHash(false);
    }
    return PS_OK;
}

int PStream::Send(Channel& ch, const PObject::binary_ex_type& value) {
    // The value's own algorithm wins over the stream's default. If both are empty, no digest is
    // computed. The name itself is not sent, so the two digests can be compared only when both
    // ends use the same algorithm.
    const std::string algo = value.hash_algo.empty() ? m_hash_algo : value.hash_algo;
    if (!algo.empty()) {
        m_binary.SetHashAlgorithm(algo);
        // Drops any earlier digest so that it cannot be sent for this file.
        m_binary.SetHashResult("");
    }
    int rc = Send8(ch, TAG_BINARY_EX);
    if (rc != 0) {
        m_binary.Clear();
        return channelFailure(rc);
    }
    ++m_depth;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s{\n", indent());
    PObject::binary_type file;
    file.path = value.path;
    file.offset = value.offset;
    file.length = value.length;
    // The file has to go first: its digest is known only after its bytes have passed through the
    // channel, and send_hash is read from m_binary straight afterwards.
    rc = SendKeyAndValue(ch, "binary", PObject(file));
    if (rc == PS_OK) rc = SendKeyAndValue(ch, "send_hash", PObject(m_binary.GetHashResult()));
    if (rc == PS_OK) {
        int wrc = Send8(ch, TAG_END);
        if (wrc != 0) {
            rc = channelFailure(wrc);
        } else {
            --m_depth;
            Logger::LogMsg(Logger::DEBUG, kComp, "%s}\n", indent());
        }
    }
    // Runs on failure too; otherwise the next plain binary would find the algorithm still set and
    // be hashed.
    m_binary.Clear();
    return rc;
}

// ----------------------------------------------------------------- reading

int PStream::Recv(Channel& ch, PObject& value) {
    // The value is not cleared first. Members the caller has filled in are reused, which is how a
    // file's path and offset can be chosen in advance, and an array that already has elements is
    // appended to.
    m_discard = 0;
    int rc = RecvObject(ch, value);
    if (rc != PS_OK) DumpHistory();
    ClearHistory();
    return rc;
}

int PStream::Discard(Channel& ch, PObject& value) {
    // Reads the same bytes as Recv with the same limits, but file contents go to the null device.
    // Other kinds are still stored in the value.
    m_discard = 1;
    int rc = RecvObject(ch, value);
    if (rc != PS_OK) DumpHistory();
    ClearHistory();
    return rc;
}

int PStream::RecvObject(Channel& ch, PObject& value) {
    uint8_t tag = 0;
    // The tag is read apart from the rest because containers must first compare it with TAG_END
    // before treating it as a value.
    int rc = RecvTag(ch, tag);
    if (rc != PS_OK) return rc;
    return RecvDispatch(ch, tag, value);
}

int PStream::RecvTag(Channel& ch, uint8_t& tag) {
    int rc = Recv8(ch, tag);
    return rc == 0 ? PS_OK : channelFailure(rc);
}

int PStream::Skip(Channel& /*ch*/, uint8_t /*tag*/) { return PS_ERR_PROTOCOL; }

int PStream::RecvDispatch(Channel& ch, uint8_t tag, PObject& value) {
    // The tag has already been consumed here. Integers and strings are assigned only on success,
    // while the other kinds turn the value into their kind and fill it in place, so after an error
    // it may hold a partial result. A TAG_END where a value is due falls to the default case.
    int rc = countValue();
    if (rc != PS_OK) return rc;
    switch (tag) {
        case TAG_NULL: {
            uint8_t len = 0;
            rc = Recv8(ch, len);
            if (rc != 0) return channelFailure(rc);
            if (len != 0) {
                TARV_LOG(ERROR, kComp, "expect length 0, but we've got %u\n", static_cast<unsigned>(len));
                return PS_ERR_PROTOCOL;
            }
            value.clear();
            return PS_OK;
        }
        case TAG_INTEGER: {
            uint64_t v = 0;
            rc = Recv(ch, v);
            if (rc == PS_OK) value = v;
            return rc;
        }
        case TAG_STRING: {
            std::string s;
            rc = Recv(ch, s);
            if (rc == PS_OK) value = std::move(s);
            return rc;
        }
        case TAG_BUFFER:
            return Recv(ch, value.asBuffer());
        case TAG_BINARY:
            return Recv(ch, value.asBinary());
        case TAG_BINARY_EX:
            return Recv(ch, value.asBinaryEx());
        case TAG_ARRAY:
            return Recv(ch, value.asArray());
        case TAG_MAP:
            return Recv(ch, value.asMap());
        default:
            TARV_LOG(ERROR, kComp, "PStream: unexpected tag %u\n", static_cast<unsigned>(tag));
            return PS_ERR_PROTOCOL;
    }
}

int PStream::Recv(Channel& ch, uint64_t& value) {
    UpdateStatus(0, 0);
    uint8_t width = 0;
    int rc = Recv8(ch, width);
    if (rc != 0) return channelFailure(rc);
    // Keeps the read within bytes[8]. Widths the sender never picks, such as 3, are accepted.
    if (width > 8) {
        TARV_LOG(WARNING, kComp, "Channel: int length [%u] is not valid\n", static_cast<unsigned>(width));
        return PS_ERR_CHANNEL;
    }
    unsigned char bytes[8];
    rc = ch.Read(reinterpret_cast<char*>(bytes), width);
    if (rc != 0) return channelFailure(rc);
    uint64_t v = 0;
    // Each step shifts in the next lower byte: 01 2C gives 1, then 1 * 256 + 44 = 300.
    for (int i = 0; i < width; ++i)
        v = (v << 8) | bytes[i];
    value = v;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s%llu\n", indent(), static_cast<unsigned long long>(v));
    return PS_OK;
}

int PStream::recvString(Channel& ch, std::string& value, bool isKey) {
    uint16_t len = 0;
    int rc = Recv16(ch, len);
    if (rc != 0) return channelFailure(rc);
    // Tested before the allocation. Keys and texts share this budget, and each is counted at its
    // wire length, even if a NUL later shortens it.
    if (m_string_bytes + len > kMaxStringBytesPerMessage) {
        TARV_LOG(ERROR, kComp, "PStream: more than %llu bytes of text in one message\n",
                 static_cast<unsigned long long>(kMaxStringBytesPerMessage));
        return PS_ERR_PROTOCOL;
    }
    m_string_bytes += len;
    std::string s(len, '\0');
    if (len > 0) {
        rc = ch.Read(s.data(), len);
        if (rc != 0) return channelFailure(rc);
    }
    // The text ends at its first NUL byte.
    s.resize(strnlen(s.data(), len));
    // A key is logged as it is, even inside a secret value; isKey tells the two apart because the
    // history still ends with the outer key at this point.
    Logger::LogMsg(Logger::DEBUG, kComp, "%s\"%s\"\n", indent(),
                   (!isKey && innermostKeyMasked()) ? PObject::kMaskedValue : s.c_str());
    value = std::move(s);
    return PS_OK;
}

int PStream::Recv(Channel& ch, std::string& value) {
    UpdateStatus(0, 0);
    return recvString(ch, value, false);
}

int PStream::Recv(Channel& ch, PObject::buffer_type& value) {
    UpdateStatus(0, 0);
    uint32_t len = 0;
    int rc = Recv32(ch, len);
    if (rc != 0) return channelFailure(rc);
    // Returns before the m_target test, so an empty buffer never marks the target as filled.
    if (len == 0) {
        TARV_LOG(INFO, kComp, "Recieved zero length data");
        value.clear();
        return PS_OK;
    }
    // One limit is for this buffer and one for the sum over the message; both are tested before
    // any memory is requested.
    if (len > kMaxBufferLength || m_buffer_bytes + len > kMaxBufferBytesPerMessage) {
        TARV_LOG(ERROR, kComp, "PStream: buffer of %u bytes exceeds the limit\n", len);
        return PS_ERR_PROTOCOL;
    }
    m_buffer_bytes += len;
    // Reads straight into the caller's memory when the length matches exactly and the buffer is
    // the root map's "buffer" member. The value itself is left empty, so m_target_filled is what
    // tells where the bytes are. It is set after a full read and blocks a second use; a later
    // buffer goes into its value as usual.
    if (m_target && !m_target_filled && len == m_target_length && atTopLevelKey("buffer")) {
        value.clear();
        rc = ch.Read(m_target, len);
        if (rc != 0) return channelFailure(rc);
        m_target_filled = true;
        Logger::LogMsg(Logger::DEBUG, kComp, "%s\"%llu\"\n", indent(), static_cast<unsigned long long>(len));
        return PS_OK;
    }
    // Received straight into the buffer's block: no zero-fill, no extra copy.
    if (value.realloc_data(len) != 0) {
        TARV_LOG(ERROR, kComp, "PStream: cannot hold %u bytes\n", len);
        return PS_ERR_GENERIC;
    }
    rc = ch.Read(value.data(), len);
    if (rc != 0) {
        // Hides a partly read block, so a failed buffer looks empty.
        value.set_length(0);
        return channelFailure(rc);
    }
    // realloc_data makes room without setting the new length, so it is set here, once the bytes
    // have arrived.
    value.set_length(len);
    Logger::LogMsg(Logger::DEBUG, kComp, "%s\"%llu\"\n", indent(), static_cast<unsigned long long>(len));
    return PS_OK;
}

int PStream::Recv(Channel& ch, PObject::array_type& value) {
    int rc = enterContainer();
    if (rc != PS_OK) return rc;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s[\n", indent());
    for (;;) {
        uint8_t tag = 0;
        rc = RecvTag(ch, tag);
        if (rc != PS_OK) return rc;
        if (tag == TAG_END) break;
        // The element is created in place and filled through back(). That reference stays valid
        // because this vector does not grow again until the nested read returns. An element that
        // fails stays in the array.
        value.emplace_back();
        rc = RecvDispatch(ch, tag, value.back());
        if (rc != PS_OK) return rc;
    }
    --m_depth;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s]\n", indent());
    return PS_OK;
}

int PStream::Recv(Channel& ch, PObject::map_type& value) {
    int rc = enterContainer();
    if (rc != PS_OK) return rc;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s{\n", indent());
    for (;;) {
        uint8_t tag = 0;
        rc = RecvTag(ch, tag);
        if (rc != PS_OK) return rc;
        if (tag == TAG_END) break;
        if (tag != TAG_STRING) {
            TARV_LOG(ERROR, kComp, "PStream: expect string, but get tag %u\n", static_cast<unsigned>(tag));
            return PS_ERR_PROTOCOL;
        }
        std::string key;
        rc = recvString(ch, key, true);
        if (rc != PS_OK) return rc;
        // Pushed before the value's tag is read, so that even a failure on that tag is reported
        // under this key.
        pushKey(key);
        // Finds an existing member or inserts a null one. A repeated key is therefore received
        // into the same member: a later integer replaces the first, while arrays are appended to
        // and maps merged. The reference survives nested reads, as std::map does not move its
        // nodes.
        PObject& member = value[key];
        rc = RecvTag(ch, tag);
        if (rc != PS_OK) return rc;
        rc = RecvDispatch(ch, tag, member);
        if (rc != PS_OK) return rc;
        popKey();
    }
    --m_depth;
    Logger::LogMsg(Logger::DEBUG, kComp, "%s}\n", indent());
    return PS_OK;
}

int PStream::openReceiveFile(PObject::binary_type& value, std::string& path, off_t& offset, bool& ownPath) {
    ownPath = false;
    offset = 0;
    // Discarding comes before the other choices, so even a path named by the caller is replaced
    // and its file stays untouched.
    if (m_discard == 1) {
        path = "/dev/null";
        value.path = path;
        value.offset = 0;
        value.length = 0;
        TARV_LOG(DEBUG, kComp, "discard binary to null device.\n");
        return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (!value.path.empty()) {
        // A file the caller named: written in place from its offset, never truncated.
        path = value.path;
        offset = static_cast<off_t>(value.offset);
        ownPath = true;
        TARV_LOG(DEBUG, kComp, "store binary to %s, offset %llu\n", path.c_str(),
                 static_cast<unsigned long long>(value.offset));
        // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    // With no path and no receive location there is nowhere to store the content. -2 lets the
    // caller tell this refusal from a failed open, which gives -1.
    if (m_recv_location.empty()) {
        errno = EACCES;
        return -2;
    }
    int fd = -1;
    // O_EXCL guarantees a newly created file, so a name already taken fails with EEXIST and
    // another is tried. Any other error ends the loop at once.
    for (int i = 0; i < kNameTries; ++i) {
        path = m_recv_location + "-" + TmpNameGen::getInstance().getTmpName();
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    // The generated path is stored in the value even when the open failed; this is how the caller
    // learns where the file is.
    value.path = path;
    value.offset = 0;
    value.length = 0;
    return fd;
}

int PStream::Recv(Channel& ch, PObject::binary_type& value) {
    uint64_t length = 0;
    int rc = Recv64(ch, length);
    if (rc != 0) {
        value.length = value.offset;
        return channelFailure(rc);
    }
    // Refused before any file is created or opened for it.
    const uint64_t start = (m_discard == 1 || value.path.empty()) ? 0 : value.offset;
    // Makes sure offset + length fits a signed 64-bit file position. Testing start first keeps the
    // subtraction from wrapping, and the sums further down rely on this check.
    if (start > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - start) {
        TARV_LOG(ERROR, kComp, "PStream: file length %llu out of range\n", static_cast<unsigned long long>(length));
        value.length = value.offset;
        return PS_ERR_PROTOCOL;
    }
    std::string path;
    off_t offset = 0;
    bool ownPath = false;
    FdGuard file{openReceiveFile(value, path, offset, ownPath)};
    if (file.fd == -2) {
        file.fd = -1;
        TARV_LOG(ERROR, kComp, "PStream: file content refused: no receive location is set\n");
        return PS_ERR_PROTOCOL;
    }
    if (file.fd < 0) {
        // Saved before the logging calls, which may change errno.
        int err = errno;
        TARV_LOG(ERROR, kComp, "open(%s) error: reason %s(%d)\n", path.c_str(), strerror(err), err);
        return PS_ERR_GENERIC;
    }
    const bool discarding = m_discard == 1;
    struct stat st {};
    // The size before the transfer, needed later to avoid cutting off bytes the file already had.
    off_t originalSize = (::fstat(file.fd, &st) == 0) ? st.st_size : 0;
    uint64_t got = 0;
    int result = PS_OK;
    bool hashing = false;
    // An empty file at offset 0 needs no transfer; opening it has already created it.
    if (static_cast<uint64_t>(offset) + length != 0) {
        FileTransferProgressReporter reporter(*this, path, static_cast<uint64_t>(offset) + length,
                                              static_cast<uint64_t>(offset));
        const std::string& algo = m_binary.GetHashAlgorithm();
        int crc;
        // Discarded content is not hashed, even when an algorithm is set. On the two fallback
        // routes the byte count comes from the reporter, while Recvfile returns it in got.
        if (discarding) {
            crc = ch.RecvfileFallback(file.fd, 0, length, &reporter);
            got = reporter.GetProgress();
        } else if (!algo.empty()) {
            if (!ch.EnableHash(true, algo)) {
                TARV_LOG(ERROR, kComp, "enable channel hashing error. [hash algo: '%s']\n", algo.c_str());
                // The channel did not fail, so result carries the error and the clean-up for
                // broken transfers below is skipped.
                crc = CHANNEL_OK;
                result = PS_ERR_GENERIC;
            } else {
                hashing = true;
                crc = ch.RecvfileFallback(file.fd, offset, length, &reporter);
                got = reporter.GetProgress();
            }
        } else {
            crc = ch.Recvfile(file.fd, offset, length, &reporter, got);
        }
        if (result == PS_OK && crc != CHANNEL_OK) {
            bool diskFull = false;
            if (!discarding) {
                // Cut back only what this transfer added beyond the bytes it counts (a failed
                // write may have left some it does not); bytes the file held before stay.
                off_t keep = got > 0 ? std::max<off_t>(originalSize, offset + static_cast<off_t>(got)) : originalSize;
                // With 1000 bytes before, offset 900 and 300 received, keep is 1200, so a file now
                // at 1500 is cut to 1200. With offset 200 instead, keep stays 1000. When nothing
                // was received the old size is used alone, so an offset beyond the end does not
                // lengthen the file.
                if (::fstat(file.fd, &st) == 0 && st.st_size > keep) {
                    TARV_LOG(WARNING, kComp, "TruncateFile\n");
                    if (::ftruncate(file.fd, keep) != 0) {
                        int err = errno;
                        TARV_LOG(ERROR, kComp, "truncate: %s (%d)\n", strerror(err), err);
                        diskFull = (err == ENOSPC || err == EDQUOT);
                    }
                }
            }
            TARV_LOG(WARNING, kComp, "Channel: %d\n", crc);
            // File size and disk space problems keep their own results, so the caller can tell
            // them from a lost connection. A truncation that fails for lack of space counts as a
            // full disk too.
            if (crc == CHANNEL_ERR_FILE_TOO_BIG) {
                result = PS_ERR_FILE_TOO_BIG;
            } else if (crc == CHANNEL_ERR_DISK_FULL || diskFull) {
                result = PS_ERR_DISK_FULL;
            } else {
                result = PS_ERR_CHANNEL;
            }
        } else if (result == PS_OK && hashing) {
            // Stored only after a complete transfer, so a broken one does not publish the digest
            // of partial content.
            m_binary.SetHashResult(ch.GetHash());
        }
    }
    if (hashing) ch.EnableHash(false);
    // Holds the end position of the stored data, not the count received: offset 100 with 50 bytes
    // received gives 150. For a new or discarded file the offset is 0 and the two are equal.
    value.length = value.offset + got;
    Logger::LogMsg(Logger::DEBUG, kComp, "%sbinary has been stored at '%s' with length %llu\n", indent(), path.c_str(),
                   static_cast<unsigned long long>(value.length));
    return result;
}

int PStream::Recv(Channel& ch, PObject::binary_ex_type& value) {
    const std::string algo = value.hash_algo.empty() ? m_hash_algo : value.hash_algo;
    if (!algo.empty()) {
        // Set before the members are read, because the nested binary looks here to decide whether
        // to hash.
        m_binary.SetHashAlgorithm(algo);
        m_binary.SetHashResult("");
    }
    int rc = enterContainer();
    if (rc != PS_OK) {
        m_binary.Clear();
        return rc;
    }
    Logger::LogMsg(Logger::DEBUG, kComp, "%s{\n", indent());
    const bool discarding = m_discard == 1;
    bool haveBinary = false;
    // Removes a file this value received but does not keep.
    auto dropFile = [&](const std::string& path) {
        // The null device is never unlinked, and an empty path means no file was made.
        if (discarding || path.empty() || path == "/dev/null") return;
        if (::unlink(path.c_str()) != 0) {
            TARV_LOG(ERROR, kComp, "unlink: %s (%d)\n", strerror(errno), errno);
        }
    };
    // Errors leave by break and not by return, so that m_binary is cleared below on those paths as
    // well.
    for (;;) {
        uint8_t tag = 0;
        rc = RecvTag(ch, tag);
        if (rc != PS_OK) break;
        if (tag == TAG_END) {
            --m_depth;
            Logger::LogMsg(Logger::DEBUG, kComp, "%s}\n", indent());
            break;
        }
        if (tag != TAG_STRING) {
            TARV_LOG(ERROR, kComp, "PStream: expect string, but get tag %u\n", static_cast<unsigned>(tag));
            rc = PS_ERR_PROTOCOL;
            break;
        }
        std::string key;
        rc = recvString(ch, key, true);
        if (rc != PS_OK) break;
        pushKey(key);
        // A fresh value for each member, so a path already set in the binary_ex value does not
        // choose the destination; the file gets a generated name or is discarded.
        PObject member;
        rc = RecvTag(ch, tag);
        if (rc == PS_OK) rc = RecvDispatch(ch, tag, member);
        // rc is examined only after these branches. A file whose transfer failed therefore still
        // has its path and length recorded, and the caller can find it.
        if (key == "binary" && member.isBinary()) {
            // When "binary" is repeated the last one wins, and the file received for the earlier
            // one is removed. A path the caller had set beforehand is not deleted, as haveBinary
            // is still false then.
            if (haveBinary) dropFile(value.path);
            haveBinary = true;
            const auto& b = member.asBinary();
            value.path = b.path;
            value.offset = b.offset;
            value.length = b.length;
            // Taken at once, before another file member can replace the digest in m_binary. It is
            // kept next to send_hash; the two are not compared here.
            value.recv_hash = m_binary.GetHashResult();
            value.hash_algo = m_binary.GetHashAlgorithm();
            Logger::LogMsg(Logger::DEBUG, kComp, "%ssender provide binary to path: '%s', length: %llu, offset: %llu.\n",
                           indent(), value.path.c_str(), static_cast<unsigned long long>(value.length),
                           static_cast<unsigned long long>(value.offset));
        } else if (key == "send_hash" && member.isString()) {
            value.send_hash = member.asString();
            Logger::LogMsg(Logger::DEBUG, kComp, "%ssender provide binary hash '%s'.\n", indent(),
                           value.send_hash.c_str());
        } else if (member.isBinary()) {
            // A file under an unexpected key would be left on disk with no path recorded in the
            // value, so it is deleted. Other unexpected members are read and dropped.
            dropFile(member.asBinary().path);
        } else if (member.isBinaryEx()) {
            dropFile(member.asBinaryEx().path);
        }
        if (rc != PS_OK) break;
        popKey();
    }
    m_binary.Clear();
    Logger::LogMsg(Logger::DEBUG, kComp, "%sbinary with hash has been stored at '%s' with length %llu\n", indent(),
                   value.path.c_str(), static_cast<unsigned long long>(value.length));
    return rc;
}
