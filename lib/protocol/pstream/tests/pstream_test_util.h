// Encodes and decodes through real channels over a socket pair.
#pragma once

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "lib/channel/channel.h"
#include "lib/protocol/pstream/pstream.h"

namespace pstest {

// Bytes are read as unsigned char so the shift yields 0 to 15 for high bytes too: 0x2C gives index
// 2 and index 12, printed as "2C".
inline std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Characters that are not hex digits are skipped, even between the two digits of a byte, so
// spacing is free. An odd digit at the end is dropped.
inline std::string Unhex(const std::string& hex) {
    std::string out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

// The bytes PStream::Send writes for `value`; rc gets Send's result.
inline std::string Encode(const PObject& value, int& rc, PStream* stream = nullptr) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "";
    std::string bytes;
    // A message can be larger than the socket buffer, so it is drained while Send runs; otherwise
    // Send would block.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof(buf))) > 0)
            bytes.append(buf, static_cast<size_t>(n));
    });
    {
        PStream own;
        Channel ch;
        ch.Open(fds[0], true);
        rc = (stream ? *stream : own).Send(ch, value);
        // The reader loop ends at end of data, so the channel must be closed before the join.
        ch.Close(true);
    }
    reader.join();
    close(fds[1]);
    return bytes;
}

// Decodes `bytes` (then end of data) into `value` with `stream`.
inline int Decode(const std::string& bytes, PObject& value, PStream& stream, bool discard = false) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -100;
    // Writing needs its own thread for the same reason: large inputs do not fit in the socket
    // buffer.
    std::thread writer([&] {
        size_t off = 0;
        while (off < bytes.size()) {
            // The decoder may stop early and close its end: no SIGPIPE then.
            ssize_t n = send(fds[0], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Without this the decoder would wait for more bytes instead of seeing the end of a short
        // message.
        shutdown(fds[0], SHUT_WR);
    });
    int rc;
    {
        Channel ch;
        ch.Open(fds[1], true);
        rc = discard ? stream.Discard(ch, value) : stream.Recv(ch, value);
        // Closing first lets a writer blocked in send fail and leave its loop, so the join
        // returns.
        ch.Close(true);
    }
    writer.join();
    close(fds[0]);
    return rc;
}

inline int Decode(const std::string& bytes, PObject& value) {
    PStream stream;
    return Decode(bytes, value, stream);
}

}  // namespace pstest
