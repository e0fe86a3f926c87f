// PStream round trip of 2 MiB buffers over a loopback TCP Channel, against a
// plain write/read loop of the same bytes on the same connection.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/channel/channel.h"
#include "lib/protocol/pstream/pstream.h"

namespace {

// Times batches of 16 messages sent one way over a loopback connection, with a second thread
// receiving. PStreamRun sends a PObject through PStream, and RawRun moves the same number of
// payload bytes with bare send and recv. Both start the clock once the receiver thread exists and
// stop it after joining it, so their times can be compared. The last benchmark alternates the two
// on one connection and reports the ratio.
constexpr size_t kMessage = 2u << 20;

// One loopback TCP connection, both ends non-blocking as a Channel leaves them.
struct Loopback {
    int client = -1, server = -1;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for connect.
    // One thread can do both ends because the listen backlog completes the connection before
    // accept is called.
    Loopback() {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(lfd, 1);
        socklen_t len = sizeof(addr);
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        server = accept(lfd, nullptr, nullptr);
        close(lfd);
    }
    ~Loopback() {
        close(client);
        close(server);
    }
};

// Works on blocking and non-blocking sockets: a partial send advances p, and a full socket buffer
// waits in poll for up to 3 seconds before trying again. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
void RawWrite(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 3000);
        } else {
            return;
        }
    }
}

// Returns true only once all n bytes have arrived; a peer that closes early (recv gives 0) or
// another error gives false.
bool RawRead(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{fd, POLLIN, 0};
            poll(&pfd, 1, 3000);
        } else {
            return false;
        }
    }
    return true;
}

// Byte i is i * 131 cut to 8 bits, so i = 2 gives 262 - 256 = 6. As 131 is odd, the pattern runs
// through all 256 values before it repeats.
PObject Message() {
    std::vector<char> data(kMessage);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131);
    PObject::buffer_type b;
    b.assign(data.data(), data.size());
    PObject msg;
    msg["data"] = b;
    msg["offset"] = 1234567890123ull;
    msg["length"] = static_cast<uint64_t>(kMessage);
    return msg;
}

// Sends `count` messages with PStream; the peer thread decodes them. The
// channels work on duplicates and close without shutting the connection down.
double PStreamRun(Loopback& lb, const PObject& msg, int count, bool& ok) {
    Channel tx, rx;
    // The duplicate has its own descriptor, so lb's stays open for the next run, but both share
    // status flags such as O_NONBLOCK.
    tx.Open(dup(lb.client), true);
    rx.Open(dup(lb.server), true);
    int received = 0;
    std::thread receiver([&] {
        PStream stream;
        PObject in;
        for (int i = 0; i < count; ++i) {
            // A failed receive or a wrong length ends the loop early, leaving received below
            // count, which is how the caller learns of it.
            if (stream.Recv(rx, in) != 0 || in["data"].asBuffer().length() != kMessage) break;
            ++received;
        }
    });
    PStream stream;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (stream.Send(tx, msg) != 0) break;
    }
    // Joining first makes the time include decoding the last message, and makes it sound to read
    // received, which is a plain int written by the other thread.
    receiver.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ok = received == count;
    tx.Close(false);
    rx.Close(false);
    return took;
}

double RawRun(Loopback& lb, const std::vector<char>& bytes, int count) {
    std::thread receiver([&] {
        std::vector<char> in(bytes.size());
        for (int i = 0; i < count; ++i)
            RawRead(lb.server, in.data(), in.size());
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        RawWrite(lb.client, bytes.data(), bytes.size());
    receiver.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PStreamBuffer2MiB(benchmark::State& state) {
    Loopback lb;
    PObject msg = Message();
    bool ok = true;
    for (auto _ : state) {
        PStreamRun(lb, msg, 16, ok);
        if (!ok) {
            state.SkipWithError("PStream exchange failed");
            break;
        }
    }
    // One iteration carries 16 messages of 2 MiB, so 32 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * kMessage);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
// CPU time is taken for the whole process because the receiver thread does part of the work; rates
// use wall time.
BENCHMARK(BM_PStreamBuffer2MiB)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawCopy2MiB(benchmark::State& state) {
    Loopback lb;
    std::vector<char> bytes(kMessage, 'r');
    for (auto _ : state)
        RawRun(lb, bytes, 16);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * kMessage);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_RawCopy2MiB)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// Both on one connection, interleaved; reports PStream's time over the raw loop's.
void BM_PStreamOverRawRatio(benchmark::State& state) {
    Loopback lb;
    PObject msg = Message();
    std::vector<char> bytes(kMessage, 'r');
    double pst = 0, raw = 0;
    for (auto _ : state) {
        raw += RawRun(lb, bytes, 16);
        bool ok = true;
        pst += PStreamRun(lb, msg, 16, ok);
        if (!ok) {
            state.SkipWithError("PStream exchange failed");
            break;
        }
    }
    // Totals over all iterations are divided, not averaged per pass: 3 s against 2 s gives 1.5.
    state.counters["pstream_over_raw"] = raw > 0 ? pst / raw : 0;
}
BENCHMARK(BM_PStreamOverRawRatio)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
