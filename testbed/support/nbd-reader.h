// A minimal NBD client for tests: fixed newstyle, the default export, one
// request at a time. Reads fail (false) when the server answers an error or
// the connection ends.
#pragma once

#include <arpa/inet.h>
#include <endian.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace testbed {

class NbdReader {
public:
    bool open(const std::string& socketPath) {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
        char hello[18];
        if (!readAll(hello, sizeof(hello)) || std::memcmp(hello, "NBDMAGICIHAVEOPT", 16) != 0) return false;
        const uint32_t flags = htobe32(1 | 2);  // fixed newstyle, no zeroes
        if (!writeAll(&flags, 4)) return false;
        struct __attribute__((packed)) {
            uint64_t magic;
            uint32_t option;
            uint32_t length;
        } opt{htobe64(0x49484156454F5054ULL), htobe32(1), 0};
        if (!writeAll(&opt, sizeof(opt))) return false;
        uint8_t info[10];
        if (!readAll(info, sizeof(info))) return false;
        uint64_t size;
        std::memcpy(&size, info, 8);
        m_size = be64toh(size);
        return true;
    }
    ~NbdReader() {
        if (m_fd >= 0) {
            request(kDisconnect, 0, 0);
            close(m_fd);
        }
    }
    uint64_t size() const { return m_size; }
    // Gives up a read in progress from another thread, as a client that goes away does.
    void cancel() { ::shutdown(m_fd, SHUT_RDWR); }
    bool read(uint64_t offset, uint32_t length, char* out) {
        if (!request(kRead, offset, length)) return false;
        uint8_t reply[16];
        if (!readAll(reply, sizeof(reply))) return false;
        uint32_t error;
        std::memcpy(&error, reply + 4, 4);
        if (error != 0) return false;
        return readAll(out, length);
    }

private:
    static constexpr uint16_t kRead = 0;
    static constexpr uint16_t kDisconnect = 2;

    bool request(uint16_t type, uint64_t offset, uint32_t length) {
        struct __attribute__((packed)) {
            uint32_t magic;
            uint16_t flags;
            uint16_t type;
            uint64_t cookie;
            uint64_t offset;
            uint32_t length;
        } req{htobe32(0x25609513), 0, htobe16(type), htobe64(++m_cookie), htobe64(offset), htobe32(length)};
        return writeAll(&req, sizeof(req));
    }
    bool readAll(void* p, size_t n) {
        auto* c = static_cast<char*>(p);
        while (n > 0) {
            const ssize_t r = ::read(m_fd, c, n);
            if (r <= 0) return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }
    bool writeAll(const void* p, size_t n) {
        auto* c = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t r = ::write(m_fd, c, n);
            if (r <= 0) return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_cookie = 0;
};

}  // namespace testbed
