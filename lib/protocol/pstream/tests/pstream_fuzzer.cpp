// Feeds arbitrary bytes to the PStream decoder through a real Channel.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "lib/channel/channel.h"
#include "lib/protocol/pstream/pstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    std::thread writer([&] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = write(fds[1], data + off, size - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        shutdown(fds[1], SHUT_WR);
    });
    {
        Channel channel;
        channel.SetTimeout(2);
        if (channel.Open(fds[0], true) == 0) {
            PStream stream;
            PObject value;
            stream.Recv(channel, value);
            // Whatever was decoded must print and encode without harm.
            (void)value.toString();
            (void)stream.Validate(value);
        }
        channel.Close(true);
    }
    writer.join();
    close(fds[1]);
    return 0;
}
