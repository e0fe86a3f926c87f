// PStream: writes one PObject to a Channel and reads one back in the tagged
// big-endian encoding; file references stream their file's bytes raw inside
// the value.
//
// Wire: 00 null (+00) | 01 integer (width byte, value) | 10 string (u16
// length, bytes) | 20 buffer (u32 length, bytes) | 30 file (u64 length, raw
// bytes) | 41 array ... 40 | 42 map (string key, value)... 40 | 43 file with
// hashes ("binary", "send_hash") 40.
//
// The decoder takes outside input, so it is bounded: nesting depth, buffer
// size, values, buffer bytes and string bytes per message (kMax*); a bound that is crossed
// fails the read with -5 and the key path in the log. Files are received
// only where the caller chose a place: the target's own file reference, or
// the default receive location; without either a file member is refused.
//
// Codes: 0, -1 generic, -2 channel failure, -4 disk full, -5 protocol error,
// -7 received file too large. After a failure the channel position is
// undefined; close the channel.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "lib/channel/channel.h"
#include "lib/protocol/pobject.h"

class PStream {
public:
    enum Tag : uint8_t {
        TAG_NULL = 0x00,
        TAG_INTEGER = 0x01,
        TAG_STRING = 0x10,
        TAG_BUFFER = 0x20,
        TAG_BINARY = 0x30,
        TAG_END = 0x40,
        TAG_ARRAY = 0x41,
        TAG_MAP = 0x42,
        TAG_BINARY_EX = 0x43,
    };

    enum Error : int {
        PS_OK = 0,
        PS_ERR_GENERIC = -1,
        PS_ERR_CHANNEL = -2,
        PS_ERR_DISK_FULL = -4,
        PS_ERR_PROTOCOL = -5,
        PS_ERR_FILE_TOO_BIG = -7,
    };

    // Decoder bounds. The data stream carries buffers of about 2 MiB.
    static constexpr uint64_t kMaxDepth = 64;
    static constexpr uint32_t kMaxBufferLength = 16u << 20;
    static constexpr uint64_t kMaxBufferBytesPerMessage = 256u << 20;
    static constexpr uint64_t kMaxValuesPerMessage = 2u << 20;
    static constexpr size_t kMaxStringLength = 65535;
    // Text of strings and keys together; each is at most 64 KiB, but a message
    // may hold many of them.
    static constexpr uint64_t kMaxStringBytesPerMessage = 64u << 20;

    static constexpr int kVersionMajor = 1;
    static constexpr int kVersionMinor = 0;
    static constexpr int kVersionPatch = 0;

    // Digest state of the file transfer under way.
    class BinaryHandler {
    public:
        void SetHashAlgorithm(const std::string& algo) { m_algo = algo; }
        const std::string& GetHashAlgorithm() const { return m_algo; }
        void SetHashResult(const std::string& hash) { m_result = hash; }
        const std::string& GetHashResult() const { return m_result; }
        void Clear() {
            m_algo.clear();
            m_result.clear();
        }

    private:
        std::string m_algo;
        std::string m_result;
    };

    // Updates the stream's transfer status after each chunk.
    class FileTransferProgressReporter : public Channel::ProgressReporter {
    public:
        FileTransferProgressReporter(PStream& stream, const std::string& path, uint64_t length, uint64_t offset = 0)
            : m_stream(stream), m_path(path), m_length(length), m_offset(offset) {}
        void Report(uint64_t bytes) override;
        void SetPath(const std::string& path) { m_path = path; }
        void SetLength(uint64_t length) { m_length = length; }
        void SetOffset(uint64_t offset) { m_offset = offset; }

    private:
        PStream& m_stream;
        std::string m_path;
        uint64_t m_length;  // end of the transfer counted from the start of the file
        uint64_t m_offset;
    };

    PStream() = default;
    PStream(const PStream&) = delete;
    PStream& operator=(const PStream&) = delete;

    // Whole-object operations: clear history, status and depth afterwards and
    // log the key path when they fail.
    int Send(Channel& channel, const PObject& value);
    int Recv(Channel& channel, PObject& value);
    int Discard(Channel& channel, PObject& value);

    int SendObject(Channel& channel, const PObject& value);
    int SendKeyAndValue(Channel& channel, const std::string& key, const PObject& value);
    int RecvObject(Channel& channel, PObject& value);
    int RecvTag(Channel& channel, uint8_t& tag);
    int RecvDispatch(Channel& channel, uint8_t tag, PObject& value);
    int Skip(Channel& channel, uint8_t tag);

    int SendNull(Channel& channel);
    int Send(Channel& channel, uint64_t value);
    int Send(Channel& channel, const std::string& value);
    int Send(Channel& channel, const PObject::map_type& value);
    int Send(Channel& channel, const PObject::array_type& value);
    int Send(Channel& channel, const PObject::binary_type& value);
    int Send(Channel& channel, const PObject::binary_ex_type& value);
    int Send(Channel& channel, const PObject::buffer_type& value);
    int Recv(Channel& channel, uint64_t& value);
    int Recv(Channel& channel, std::string& value);
    int Recv(Channel& channel, PObject::map_type& value);
    int Recv(Channel& channel, PObject::array_type& value);
    int Recv(Channel& channel, PObject::binary_type& value);
    int Recv(Channel& channel, PObject::binary_ex_type& value);
    int Recv(Channel& channel, PObject::buffer_type& value);

    int Send8(Channel& channel, uint8_t value);
    int Send16(Channel& channel, uint16_t value);
    int Send32(Channel& channel, uint32_t value);
    int Send64(Channel& channel, uint64_t value);
    int Recv8(Channel& channel, uint8_t& value);
    int Recv16(Channel& channel, uint16_t& value);
    int Recv32(Channel& channel, uint32_t& value);
    int Recv64(Channel& channel, uint64_t& value);

    // The key path, outermost first, joined with ".".
    std::string GetHistory();
    void DumpHistory();
    void ClearHistory();
    void GetStatus(std::string& keyPath, uint64_t& position, uint64_t& total);
    void UpdateStatus(uint64_t position, uint64_t total);

    // The next top-level "buffer" member of exactly `length` bytes is read
    // straight into `bytes` and left empty in the object (a large answer lands
    // where its reader wants it, without a copy). Kept until cleared.
    void SetBufferTarget(char* bytes, uint64_t length) {
        m_target = bytes;
        m_target_length = length;
        m_target_filled = false;
    }
    void ClearBufferTarget() { m_target = nullptr; }
    // The target took a buffer since SetBufferTarget.
    bool BufferTargetFilled() const { return m_target_filled; }

    void SetDefaultRecvLocation(const std::string& prefix) { m_recv_location = prefix; }
    const std::string& GetDefaultRecvLocation() const { return m_recv_location; }
    void SetDefaultHashAlgorithm(const std::string& algo) { m_hash_algo = algo; }
    const std::string& GetDefaultHashAlgorithm() const { return m_hash_algo; }

    static void GetVersion(int& major, int& minor, int& patch) {
        major = kVersionMajor;
        minor = kVersionMinor;
        patch = kVersionPatch;
    }
    static uint8_t GetTag(int type);
    // Kind number and wire tag of a value type (uint64_t, std::string,
    // PObject::map_type, ...).
    template <class T>
    static constexpr int32_t GetType() {
        return PObject::type_trait<T>::value;
    }
    template <class T>
    static uint8_t GetTag() {
        return GetTag(GetType<T>());
    }

    // Checks that a value can be written as it is: strings and keys of at most
    // 65535 bytes, no two map keys that are equal once a leading "_" is
    // dropped, nesting within kMaxDepth. 0 or -1 (logged).
    int Validate(const PObject& value, uint64_t depth = 0);

private:
    int channelFailure(int rc);
    void pushKey(const std::string& key);
    void popKey();
    bool atTopLevelKey(const char* key);
    bool innermostKeyMasked();
    const char* indent() const;
    int enterContainer();
    int countValue();
    int recvString(Channel& channel, std::string& value, bool isKey);
    int openReceiveFile(PObject::binary_type& value, std::string& path, off_t& offset, bool& ownPath);

    std::list<std::string> m_history;
    uint64_t m_status_total = 0;
    uint64_t m_status_position = 0;
    std::mutex m_mutex;
    uint64_t m_depth = 0;
    std::string m_hash_algo;
    int m_discard = 0;
    std::string m_recv_location;
    BinaryHandler m_binary;
    char* m_target = nullptr;
    uint64_t m_target_length = 0;
    bool m_target_filled = false;
    // Budget of the message being read.
    uint64_t m_values = 0;
    uint64_t m_buffer_bytes = 0;
    uint64_t m_string_bytes = 0;
};
