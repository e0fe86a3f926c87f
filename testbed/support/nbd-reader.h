// A minimal NBD client for tests: fixed newstyle, the default export, one
// request at a time. Reads fail (false) when the server answers an error or
// the connection ends; error() then tells which step failed and why.
#pragma once

#include <arpa/inet.h>
#include <endian.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace testbed {

class NbdReader {
public:
    bool open(const std::string& socketPath) {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return fail("socket", std::strerror(errno));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return fail("connect to " + socketPath, std::strerror(errno));
        char hello[18];
        if (!readAll(hello, sizeof(hello))) return fail("read the greeting");
        if (std::memcmp(hello, "NBDMAGICIHAVEOPT", 16) != 0) return fail("greeting", "not an NBD server");
        const uint32_t flags = htobe32(1 | 2);  // fixed newstyle, no zeroes
        if (!writeAll(&flags, 4)) return fail("send the flags");
        struct __attribute__((packed)) {
            uint64_t magic;
            uint32_t option;
            uint32_t length;
        } opt{htobe64(0x49484156454F5054ULL), htobe32(1), 0};
        if (!writeAll(&opt, sizeof(opt))) return fail("send the export name");
        uint8_t info[10];
        if (!readAll(info, sizeof(info))) return fail("read the export's size");
        uint64_t size;
        std::memcpy(&size, info, 8);
        m_size = be64toh(size);
        return true;
    }
    // Why the last open() or read() failed.
    const std::string& error() const { return m_error; }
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
        if (!request(kRead, offset, length)) return fail("send a read");
        uint8_t reply[16];
        if (!readAll(reply, sizeof(reply))) return fail("read a reply");
        uint32_t error;
        std::memcpy(&error, reply + 4, 4);
        if (error != 0) return fail("read", "error " + std::to_string(be32toh(error)));
        if (!readAll(out, length)) return fail("read a reply's data");
        return true;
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
    // Records what failed: the reason given, else errno, else the end of the connection.
    bool fail(const std::string& step, const std::string& reason = "") {
        m_error = step + ": " +
                  (!reason.empty() ? reason
                   : m_errno != 0  ? std::strerror(m_errno)
                                   : "the connection ended");
        return false;
    }
    bool readAll(void* p, size_t n) {
        m_errno = 0;
        auto* c = static_cast<char*>(p);
        while (n > 0) {
            const ssize_t r = ::read(m_fd, c, n);
            if (r < 0) m_errno = errno;
            if (r <= 0) return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }
    bool writeAll(const void* p, size_t n) {
        m_errno = 0;
        auto* c = static_cast<const char*>(p);
        while (n > 0) {
            // A server that hung up fails the write instead of ending the test with SIGPIPE.
            const ssize_t r = ::send(m_fd, c, n, MSG_NOSIGNAL);
            if (r < 0) m_errno = errno;
            if (r <= 0) return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_cookie = 0;
    int m_errno = 0;
    std::string m_error;
};

}  // namespace testbed
