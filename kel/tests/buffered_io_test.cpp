/*
 * Drives kel::BufferedIO over a connected AF_UNIX stream pair and checks the file, mmap and socket
 * helpers used with it. The fixture loads one non-blocking end into the layer and keeps the other
 * as the peer, which tests feed or drain directly or from a helper thread. Bytes pass through the
 * layer and are then checked at the far descriptor or in a file with plain system calls, while a
 * controller adds up what the layer reports and can end its waits. The largest receives use a
 * generated stream whose bytes depend on their position, so sender and checker need no shared
 * copy. Helper threads capture locals and fixture members by reference and have to be joined
 * before those go away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <optional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kel/buffered-io.h"
#include "kel/file.h"
#include "kel/mmap-handler.h"
#include "kel/socket.h"
#include "testbed/support/loopback.h"
#include "testbed/support/small-volume.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

// Leaves the sizes it is offered unchanged and totals the byte counts reported to it. It keeps
// only a pointer to the flag, so the flag must outlive the controller.
class FlagController : public kel::BufferedIOController {
public:
    explicit FlagController(const int* flag) : m_flag(flag) {}
    bool abort() const override {
        // Counted before the flag is read, so a non-zero count proves the loop has asked at least
        // once. The counter is atomic because another thread polls it, and mutable because abort()
        // is const.
        ++checks;
        return kel::IsFlagSet(m_flag);
    }
    size_t controlWriteSize(size_t s) override { return s; }
    size_t controlReadSize(size_t s) override { return s; }
    void handleAfterWrite(size_t n) override { written += n; }
    void handleAfterRead(size_t n) override { read += n; }
    size_t written = 0, read = 0;
    mutable std::atomic<int> checks{0};  // how often the I/O loop asked

private:
    const int* m_flag;
};

// Gives each test a loaded layer on fds[0] and the peer end on fds[1]. A descriptor of -1 means
// there is nothing left to close.
class BufferedIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The two ends have separate status flags, so the peer stays blocking and helper threads
        // can use simple read and write loops without polling.
        ASSERT_EQ(kel::Socket::_setBlocking(fds[0], false), 0);
        // This Socket ends with SetUp while the layer stays in use, so the tests depend on load()
        // not needing it afterwards and on fds[0] staying open.
        kel::Socket s(fds[0]);
        ASSERT_EQ(io.load(s), 0);
        io.setController(&ctl);
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
    }
    void TearDown() override {
        // The layer lets go of the socket before its descriptor is closed.
        io.unload();
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    // Only for data small enough for the socket buffer: the peer end blocks, and the test thread
    // that calls this cannot read at the same time. A failed assertion leaves this helper, not the
    // calling test.
    void peerWrite(const std::string& s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }
    void closePeer() {
        close(fds[1]);
        // Stops TearDown from closing the same number again, which by then could belong to another
        // descriptor.
        fds[1] = -1;
    }

    // Declaration order counts: members are destroyed in reverse, so io goes before the controller
    // it was given, and the controller before the flag it reads.
    int fds[2] = {-1, -1};
    int abortFlag = 0;
    FlagController ctl{&abortFlag};
    kel::BufferedIO io;
    testbed::TempRoot tmp{"kel-test"};
    std::string dir;
};

TEST_F(BufferedIOTest, SmallWritesStayBufferedUntilFlush) {
    ASSERT_EQ(io.write("hello", 5), 5);
    char buf[16];
    // An open but empty socket gives -1 here; 0 would mean that the layer's end had been shut.
    EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), -1);
    EXPECT_EQ(io.writeBuffered(), 5u);
    ASSERT_EQ(io.flush(), 0);
    EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The total spans write() and flush(), so bytes must not be reported once on buffering and
    // again on sending.
    EXPECT_EQ(ctl.written, 5u);
}

TEST_F(BufferedIOTest, LargeWriteGoesStraightOut) {
    std::vector<char> big(20000, 'x');
    std::thread reader([&] {
        // One byte of spare room lets a surplus byte show up: got would become 20001 and fail the
        // check below.
        std::vector<char> in(20001);
        size_t got = 0;
        while (got < 20000) {
            ssize_t n = read(fds[1], in.data() + got, in.size() - got);
            if (n <= 0) break;
            got += n;
        }
        EXPECT_EQ(got, 20000u);
    });
    ASSERT_EQ(io.write(big.data(), big.size()), 20000);
    // No flush() was called, so an empty write buffer shows that the large write left no tail
    // behind.
    EXPECT_EQ(io.writeBuffered(), 0u);
    reader.join();
}

TEST_F(BufferedIOTest, PeerClosingCleanlyEndsReadWithoutError) {
    peerWrite("abc");
    closePeer();
    char buf[10];
    // The request for 10 bytes ends at 3. End of stream is told through NO_READ with error() still
    // 0, which separates it from a timeout, where the count is short as well.
    EXPECT_EQ(io.read(buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(io.error(), 0);
    EXPECT_TRUE(io.flags() & kel::BufferedIOBase::NO_READ);
    EXPECT_FALSE(io.isGoodToRead());
}

TEST_F(BufferedIOTest, TrickleNeverTimesOut) {
    io.setTimeout(1);
    // Taken here because the id must be that of the thread calling io.read(); inside the lambda it
    // would be the writer's own.
    const pid_t readerTid = testbed::currentThreadId();
    std::thread writer([&] {
        for (char c = 'a'; c < 'a' + 6; ++c) {
            // The trickle itself: one byte each time the reader waits for more.
            ASSERT_TRUE(testbed::waitUntilBlocked(readerTid));
            // If a check fails the lambda simply returns. The read then runs into its one-second
            // timeout, so join() is still reached.
            ASSERT_EQ(write(fds[1], &c, 1), 1);
        }
    });
    char buf[6];
    EXPECT_EQ(io.read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(io.error(), 0);
    writer.join();
}

TEST_F(BufferedIOTest, StalledPeerTimesOut) {
    io.setTimeout(1);
    peerWrite("ab");
    char buf[4];
    // Bytes that came before the timeout are not lost: the call returns 2 rather than -1, and only
    // error() tells why it stopped.
    EXPECT_EQ(io.read(buf, 4), 2);
    EXPECT_EQ(io.error(), kel::ERR_TIMEOUT);
}

TEST_F(BufferedIOTest, AbortFlagFromAnotherThreadStopsTheWait) {
    // Raised once the read is in its loop, so it ends a wait rather than preventing one.
    std::thread setter([&] {
        testbed::waitUntil([&] { return ctl.checks.load() > 0; });
        // The flag is a plain int shared by two threads, hence the atomic builtin for the store.
        __atomic_store_n(&abortFlag, 1, __ATOMIC_RELAXED);
    });
    char buf[4];
    auto t0 = std::chrono::steady_clock::now();
    // Nothing was sent, so the count is 0 and not -1. A caller has to look at error() to tell an
    // abort from an end of stream.
    EXPECT_EQ(io.read(buf, 4), 0);
    EXPECT_EQ(io.error(), kel::ERR_ABORTED);
    // A loose bound that only tells a prompt stop from a wait that ignores the flag, so a slow
    // machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    setter.join();
}

TEST_F(BufferedIOTest, FlushKeepsUnsentTail) {
    int small = 4096;
    // Small buffers on both ends, set before the fill, keep down what the pair can absorb.
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    io.setTimeout(1);
    // Fill the socket so that nothing more can go out.
    std::vector<char> fill(1 << 20, 'f');
    // Goes around the layer, so these bytes appear in neither its buffer nor its counts.
    // MSG_DONTWAIT takes what fits and returns instead of blocking on the rest.
    ssize_t pre = send(fds[0], fill.data(), fill.size(), MSG_DONTWAIT);
    ASSERT_GT(pre, 0);
    std::string data(6000, 'q');
    // Succeeds although the socket is full, because 6000 bytes fit in the layer's own buffer. The
    // failure appears at flush().
    ASSERT_EQ(io.write(data.data(), data.size()), 6000);
    EXPECT_EQ(io.flush(), -1);
    EXPECT_EQ(io.error(), kel::ERR_TIMEOUT);
    // The whole amount is still held after the failed flush, so a later flush could go on without
    // the caller writing the data again.
    EXPECT_EQ(io.writeBuffered(), 6000u);
}

TEST_F(BufferedIOTest, RecvfileTakesBufferedPrefixAndKeepsDataBeyond) {
    std::string path = dir + "/out";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The receive covers bytes 4096 to 7095, so old content lies on both sides of it: 4096 bytes
    // before and 9000 - 7096 = 1904 after.
    std::string old(9000, 'o');
    ASSERT_EQ(write(fd, old.data(), old.size()), 9000);
    std::string payload;
    for (int i = 0; i < 3000; ++i)
        payload.push_back(static_cast<char>('A' + i % 26));
    // Header and payload go out in one write, so the three-byte read below can pull payload bytes
    // into the buffer along with the header.
    peerWrite("HDR" + payload);
    char hdr[3];
    ASSERT_EQ(io.read(hdr, 3), 3);  // the buffer now holds part of the payload
    ASSERT_GT(io.readBuffered(), 0u);
    kel::File f(fd);
    EXPECT_EQ(io.recvfile(f, 4096, payload.size()), (ssize_t)payload.size());
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 9000);  // nothing cut beyond the written range
    std::string back(9000, 0);
    ASSERT_EQ(pread(fd, back.data(), 9000, 0), 9000);
    EXPECT_EQ(back.substr(4096, payload.size()), payload);
    EXPECT_EQ(back.substr(0, 4096), std::string(4096, 'o'));
    EXPECT_EQ(back.substr(4096 + payload.size()), std::string(9000 - 4096 - payload.size(), 'o'));
    // The buffered prefix is reported again as part of the file transfer.
    EXPECT_EQ(ctl.read, 3 + 2 * payload.size());
    close(fd);
}

TEST_F(BufferedIOTest, RecvfileGrowsNewFileToExactRange) {
    std::string path = dir + "/new";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    std::vector<char> payload(700000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    // The peer writes from its own thread so that its blocking writes and the receive can advance
    // together; neither has to hold the full 700000 bytes.
    std::thread writer([&] {
        size_t off = 0;
        while (off < payload.size()) {
            ssize_t n = write(fds[1], payload.data() + off, payload.size() - off);
            if (n <= 0) break;
            off += n;
        }
    });
    kel::File f(fd);
    EXPECT_EQ(io.recvfile(f, 100, payload.size()), (ssize_t)payload.size());
    writer.join();
    struct stat st;
    fstat(fd, &st);
    // The file started empty, so its size must be exactly 100 + 700000 = 700100, with no rounding
    // to a page or window left over.
    EXPECT_EQ(st.st_size, (off_t)(100 + payload.size()));
    std::vector<char> back(payload.size());
    ASSERT_EQ(pread(fd, back.data(), back.size(), 100), (ssize_t)back.size());
    EXPECT_EQ(back, payload);
    close(fd);
}

// The bytes of a received stream: 8-byte words counting up, so that a byte
// landing anywhere but its own place shows.
void fillStream(char* out, uint64_t from, size_t size) {
    // Works from any start and length, so sender and checker may cut the stream at different
    // places. With from = 5 and size = 10, the first pass copies bytes 5 to 7 of word 0, the
    // second bytes 0 to 6 of word 1.
    for (size_t i = 0; i < size;) {
        const uint64_t pos = from + i;
        // The multiplier is odd, so modulo 2^64 no two word positions share a value. A block that
        // lands a whole number of words away is therefore noticed too.
        const uint64_t word = (pos / 8) * 0x9E3779B97F4A7C15ull;
        const size_t skip = pos % 8;
        const size_t n = std::min<size_t>(8 - skip, size - i);
        std::memcpy(out + i, reinterpret_cast<const char*>(&word) + skip, n);
        i += n;
    }
}

// Writes `size` stream bytes to a blocking socket; false when the peer went away.
bool sendStream(int fd, uint64_t size) {
    std::vector<char> chunk(1 << 20);
    for (uint64_t sent = 0; sent < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - sent, chunk.size()));
        fillStream(chunk.data(), sent, n);
        for (size_t done = 0; done < n;) {
            // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could
            // end the whole test process. A send may take only part of the chunk, hence the inner
            // loop.
            ssize_t w = send(fd, chunk.data() + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        sent += n;
    }
    return true;
}

// True when the file holds stream bytes 0 .. size - 1 from `offset` on.
::testing::AssertionResult holdsStream(int fd, off_t offset, uint64_t size) {
    // Comparing a MiB at a time keeps memory use flat for ranges above 1 GiB. Bytes after the
    // range are not looked at, so callers check the file size separately.
    std::vector<char> want(1 << 20), got(1 << 20);
    for (uint64_t at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, want.size()));
        fillStream(want.data(), at, n);
        if (pread(fd, got.data(), n, offset + static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            return ::testing::AssertionFailure() << "short read at stream byte " << at;
        if (std::memcmp(want.data(), got.data(), n) != 0)
            return ::testing::AssertionFailure() << "wrong bytes in the MiB from stream byte " << at;
        at += n;
    }
    return ::testing::AssertionSuccess();
}

// Returns -1 when fstat fails, which cannot equal a real size, so a size check fails too.
off_t fileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

TEST_F(BufferedIOTest, RecvfileSpansWindowsAndSizesTheFileToTheRange) {
    // More than one mapped window, from an offset off any page boundary,
    // into a file that was longer than the range.
    constexpr off_t kOffset = 3 * 4096 + 123;
    // One GiB plus 3 MiB plus 5 bytes, which is 1076887557: past a GiB boundary and ending off any
    // page boundary.
    constexpr uint64_t kLength = (1ull << 30) + 3 * (1 << 20) + 5;
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
    // Asks for a GiB beyond the range itself, so the test does not fill the volume. The cast makes
    // the product 64 bits wide before it is compared.
    if (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < kLength + (1ull << 30))
        GTEST_SKIP() << "less than 2 GiB free under " << dir;
    int fd = open((dir + "/big").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // A mapping has to start on a page boundary. With 4096-byte pages the one for offset 12411
    // starts at 12288, so 123 of these bytes share its first page and must survive.
    const std::string head(kOffset, 'h');
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), kOffset);
    // Leaves 5000 bytes past the range, which the receive has to cut off. The smaller receive
    // above, served wholly from the read buffer, keeps its tail instead.
    ASSERT_EQ(ftruncate(fd, kOffset + static_cast<off_t>(kLength) + 5000), 0);
    std::thread writer([&] { sendStream(fds[1], kLength); });
    kel::File f(fd);
    EXPECT_EQ(io.recvfile(f, kOffset, kLength), static_cast<ssize_t>(kLength));
    shutdown(fds[0], SHUT_RDWR);  // a receive that stopped early must not leave the writer stuck
    writer.join();
    EXPECT_EQ(io.error(), 0);
    // Nothing was buffered beforehand, so unlike in the buffered-prefix test each byte is counted
    // once.
    EXPECT_EQ(ctl.read, kLength);
    EXPECT_EQ(fileSize(fd), kOffset + static_cast<off_t>(kLength));
    std::string before(kOffset, 0);
    ASSERT_EQ(pread(fd, before.data(), before.size(), 0), kOffset);
    EXPECT_EQ(before, head);
    EXPECT_TRUE(holdsStream(fd, kOffset, kLength));
    close(fd);
}

TEST_F(BufferedIOTest, RecvfileCutShortEndsTheFileAtWhatArrived) {
    // The peer goes away in the middle of the window, after more than one
    // write-back step; the file was longer than the whole range.
    constexpr off_t kOffset = 4096;
    constexpr uint64_t kLength = 32 << 20;
    // 20971525 bytes, so the stream stops inside the 32 MiB range and off any page boundary.
    constexpr uint64_t kSent = (20 << 20) + 5;
    int fd = open((dir + "/cut").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kOffset + static_cast<off_t>(kLength) + 4096), 0);
    std::thread writer([&] {
        sendStream(fds[1], kSent);
        // Bytes already queued are still delivered before the end of stream, so the close cannot
        // cost the receiver data. It changes fds[1] on this thread, which is why join() must come
        // before TearDown reads it.
        closePeer();
    });
    kel::File f(fd);
    // An early end is a short count, not a failure: error() stays 0 and NO_READ-style state shows
    // through isGoodToRead().
    EXPECT_EQ(io.recvfile(f, kOffset, kLength), static_cast<ssize_t>(kSent));
    shutdown(fds[0], SHUT_RDWR);
    writer.join();
    EXPECT_EQ(io.error(), 0);
    EXPECT_FALSE(io.isGoodToRead());
    // The file had been sized for the full range and more. It must end at 4096 + 20971525 =
    // 20975621, not at a run of zeros nobody sent.
    EXPECT_EQ(fileSize(fd), kOffset + static_cast<off_t>(kSent));
    EXPECT_TRUE(holdsStream(fd, kOffset, kSent));
    close(fd);
}

// Holds RLIMIT_FSIZE at `bytes` (with SIGXFSZ ignored) while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // Growing a file past the limit raises SIGXFSZ, which by default ends the process.
        // Ignored, it leaves the call to fail with EFBIG.
        m_handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = m_old;
        // Only the soft limit drops. The hard limit stays as it was, so the destructor can raise
        // the soft one again without privileges.
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so the default signal action is never in force under the
        // small limit.
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_handler);
    }

private:
    struct rlimit m_old {};
    void (*m_handler)(int) = nullptr;
};

TEST_F(BufferedIOTest, RecvfileThatCannotSizeTheFileSaysWhy) {
    // The volume is far smaller than the range, or the file may not grow that
    // far: nothing is read into a file that could not hold it, and the file
    // ends at the bytes that did arrive (the buffered ones, if any).
    struct Case {
        const char* name;
        bool fullVolume;  // else a file-size limit
        size_t buffered;  // bytes waiting in the read buffer before the receive
        // What recvfile returns: -1 if no byte reached the file, otherwise the count, with the
        // cause in error() either way.
        ssize_t result;
        int error;
    };
    const Case cases[] = {
        {"disk full", true, 0, -1, kel::ERR_DISK_FULL},
        {"disk full after a buffered prefix", true, 3000, 3000, kel::ERR_DISK_FULL},
        {"file too big", false, 0, -1, kel::ERR_FILE_TOO_BIG},
    };
    constexpr off_t kOffset = 1000;
    // 4 MiB, against a volume and a size limit of 64 KiB each.
    constexpr uint64_t kLength = 4 << 20;
    testbed::SmallVolume volume(64 << 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over just this row, so the file-size row still runs where no small volume can be
        // had. The skip is reported after the loop.
        if (c.fullVolume && !volume.ok()) continue;
        kel::BufferedIO layer;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        kel::Socket s(pair[0]);
        ASSERT_EQ(layer.load(s), 0);
        layer.setTimeout(2);  // a receive that waits for the peer instead ends soon
        const std::string path = c.fullVolume ? volume.file("in") : dir + "/limited";
        // Both full-volume rows use the same file name, so O_TRUNC gives each an empty start.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
        const std::string head(kOffset, 'h');
        ASSERT_EQ(write(fd, head.data(), head.size()), kOffset);
        // One byte more than should stay buffered, as the one-byte read takes the first. With 3000
        // wanted, 3001 are sent, and the file is later compared from stream position 1.
        std::vector<char> stream(c.buffered + 1);
        fillStream(stream.data(), 0, stream.size());
        ASSERT_EQ(write(pair[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
        char first;
        ASSERT_EQ(layer.read(&first, 1), 1);  // the rest of what was sent now waits in the buffer
        ASSERT_EQ(layer.readBuffered(), c.buffered);
        kel::File f(fd);
        {
            // The limit applies to the whole process, so the inner block keeps it to the receive
            // alone and restores it before the checks.
            std::optional<FileSizeLimit> limit;
            if (!c.fullVolume) limit.emplace(64 << 10);
            EXPECT_EQ(layer.recvfile(f, kOffset, kLength), c.result);
        }
        EXPECT_EQ(layer.error(), c.error);
        // Either 1000 or 1000 + 3000 = 4000: room reserved for the range must not remain in the
        // size.
        EXPECT_EQ(fileSize(fd), kOffset + static_cast<off_t>(c.buffered));
        std::vector<char> back(c.buffered);
        ASSERT_EQ(pread(fd, back.data(), back.size(), kOffset), static_cast<ssize_t>(back.size()));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), stream.begin() + 1));
        close(fd);
        layer.unload();
        close(pair[0]);
        close(pair[1]);
    }
    if (!volume.ok()) GTEST_SKIP() << "the full-volume rows need " << volume.why();
}

TEST(MmapHandlerTest, ModeSelectsProtectionAndOnlyWriteModeReceives) {
    struct Case {
        int mode;
        int perm;
        bool receives;
    };
    // READ_WRITE is refused for receiving although its protection allows writing, so receiving
    // depends on the mode and not on the protection bits.
    const Case cases[] = {
        {kel::MmapHandler::WRITE, PROT_WRITE, true},
        {kel::MmapHandler::READ, PROT_READ, false},
        {kel::MmapHandler::READ_WRITE, PROT_READ | PROT_WRITE, false},
        {kel::MmapHandler::NONE, PROT_NONE, false},
        {0, PROT_NONE, false},
    };
    testbed::TempRoot tmp("kel-mmap");
    ASSERT_TRUE(tmp.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        int fd = open(tmp.file("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], "abc", 3), 3);
        kel::Socket sock(pair[0]);
        {
            kel::MmapHandler handler;
            // The file is empty here and init() brings it to 5000 bytes. The window starts at
            // 4100, four bytes past a 4096 boundary, so a receive that ignored the remainder would
            // put its data in the wrong place.
            ASSERT_EQ(handler.init(fd, 5000, 4100, c.mode), 0);
            EXPECT_EQ(handler.get_perm(), c.perm);
            EXPECT_EQ(fileSize(fd), 5000);
            // Ten bytes are allowed but three are queued, so a short receive counts as success.
            EXPECT_EQ(handler.mmap_recv(sock, 10), c.receives ? 3 : -1);
            EXPECT_EQ(handler.mmap_send(sock, 10), -1);
            EXPECT_EQ(handler.uninit(), 0);
            EXPECT_EQ(handler.fd(), -1);
        }
        char back[3] = {};
        ASSERT_EQ(pread(fd, back, 3, 4100), 3);
        // A region never written reads as zero bytes, so a refused receive must leave three NULs.
        EXPECT_EQ(std::string(back, 3), c.receives ? std::string("abc") : std::string(3, '\0'));
        close(fd);
        close(pair[0]);
        close(pair[1]);
    }
}

TEST_F(BufferedIOTest, SendfileStreamsTheRange) {
    std::string path = dir + "/src";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    std::string content;
    for (int i = 0; i < 100000; ++i)
        content.push_back(static_cast<char>('a' + i % 23));
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < 50000) {
            ssize_t n = read(fds[1], buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, n);
        }
    });
    ASSERT_EQ(io.write("P", 1), 1);  // buffered bytes go first
    kel::File f(fd);
    // The result counts file bytes only. The reader waits for 50000 because the buffered "P" comes
    // on top of the 49999.
    EXPECT_EQ(io.sendfile(f, 1000, 49999), 49999);
    reader.join();
    EXPECT_EQ(got, "P" + content.substr(1000, 49999));
    close(fd);
}

// Aborts the first wait only, as if the flag were set and cleared again.
class AbortOnceController : public kel::BufferedIOController {
public:
    // True on the first call and false after it. The flush of the buffered byte is stopped, but
    // later waits would go through, so file data could overtake "P" if sendfile carried on.
    bool abort() const override { return m_calls++ == 0; }
    size_t controlWriteSize(size_t s) override { return s; }
    size_t controlReadSize(size_t s) override { return s; }
    void handleAfterWrite(size_t) override {}
    void handleAfterRead(size_t) override {}

private:
    mutable int m_calls = 0;
};

TEST_F(BufferedIOTest, SendfileSendsNothingWhenBufferedBytesCannotGoFirst) {
    std::string path = dir + "/src";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    AbortOnceController once;
    io.setController(&once);
    ASSERT_EQ(io.write("P", 1), 1);
    kel::File f(fd);
    EXPECT_EQ(io.sendfile(f, 0, 10), 0);
    EXPECT_EQ(io.error(), kel::ERR_ABORTED);
    char buf[16];
    EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), -1);  // nothing out of order reached the peer
    // The local controller dies with this test body while TearDown still uses the layer, so the
    // fixture's controller goes back in first.
    io.setController(&ctl);
    close(fd);
}

// Neither a file nor a socket, and every call claims success, so an error in the test below cannot
// come from the I/O itself.
class NullIO : public kel::IOBase {
public:
    ssize_t read(void*, size_t) override { return 0; }
    ssize_t write(const void*, size_t n) override { return n; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int select(int, int) override { return 1; }
    IOBase* clone() const override { return new NullIO; }
};

TEST(BufferedIOOther, FileTransferNeedsFileOrSocket) {
    NullIO null;
    kel::BufferedIO io;
    io.load(null);
    kel::File f(-1);
    EXPECT_EQ(io.sendfile(f, 0, 10), -1);
    EXPECT_EQ(io.error(), kel::ERR_NOT_FILE_OR_SOCKET);
    // Clears the first error, so the second check cannot pass on what sendfile left.
    io.clear();
    EXPECT_EQ(io.recvfile(f, 0, 10), -1);
    EXPECT_EQ(io.error(), kel::ERR_NOT_FILE_OR_SOCKET);
}

TEST(BufferedIOOther, HandoverMovesSettings) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kel::Socket s(fds[0]);
    kel::BufferedIO a, b;
    FlagController ctl(nullptr);
    a.load(s);
    a.setTimeout(7);
    a.setController(&ctl);
    ASSERT_EQ(a.handoverTo(b), 0);
    EXPECT_EQ(b.timeout(), 7u);
    EXPECT_EQ(b.controller(), &ctl);
    EXPECT_EQ(a.io(), nullptr);
    ASSERT_EQ(write(fds[1], "line one\nrest", 13), 13);
    close(fds[1]);
    std::string line;
    // True means a newline ended the line, and the newline is dropped. The unterminated "rest"
    // arrives with false, so a caller must still look at the string after the last call.
    EXPECT_TRUE(kel::getline(b, line));
    EXPECT_EQ(line, "line one");
    EXPECT_FALSE(kel::getline(b, line));
    EXPECT_EQ(line, "rest");
    close(fds[0]);
}

TEST(SocketTest, ConnectLoopbackAndAbort) {
    testbed::LoopbackListener listener(AF_INET, 4);
    ASSERT_TRUE(listener.ok());
    int port = listener.port();
    int fd = kel::Socket::connectIPv4("127.0.0.1", port, 5, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    // The flag is already raised, so the attempt fails even though the listener would accept it.
    int set = 1;
    EXPECT_EQ(kel::Socket::connectIPv4("127.0.0.1", port, 5, &set), -1);
    EXPECT_EQ(kel::Socket::waitConnect(listener.fd(), 0, nullptr), -1);
    listener.close();
    // Nothing listens there any more.
    EXPECT_EQ(kel::Socket::connectIPv4("127.0.0.1", port, 5, nullptr), -1);
}

struct LiteralCase {
    int family;
    const char* host;
    bool connects;
};

TEST(SocketTest, ConnectsOnlyToStrictLiterals) {
    const LiteralCase cases[] = {
        {AF_INET, "127.0.0.1", true},
        // Decimal with leading zeros: connected as the canonical text.
        {AF_INET, "127.000.000.001", true},
        // Not a strict literal: never handed to the resolver.
        {AF_INET, "127.1", false},
        {AF_INET, "localhost", false},
        {AF_INET, "127.0.0.1:80", false},
        {AF_INET, "::1", false},
        {AF_INET6, "::1", true},
        {AF_INET6, "[::1]", true},
        {AF_INET6, "0:0:0:0:0:0:0:1", true},
        {AF_INET6, "localhost", false},
        {AF_INET6, "[::1]:80", false},
        {AF_INET6, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A new listener for each row keeps a connection queued by an earlier one from satisfying
        // the poll below.
        testbed::LoopbackListener listener(c.family, 8);
        if (!listener.ok() && c.family == AF_INET6) continue;  // no IPv6 loopback here
        ASSERT_TRUE(listener.ok());
        const int port = listener.port();
        int fd = c.family == AF_INET ? kel::Socket::connectIPv4(c.host, port, 5, nullptr)
                                     : kel::Socket::connectIPv6(c.host, port, 5, nullptr);
        EXPECT_EQ(fd >= 0, c.connects);
        if (fd >= 0) close(fd);
        // A refused host made no attempt: nothing waits at the listener.
        struct pollfd pfd {
            listener.fd(), POLLIN, 0
        };
        // The listener never accepts, so a completed connection waits in its queue and makes it
        // readable, even after the client end is closed.
        EXPECT_EQ(poll(&pfd, 1, 0), c.connects ? 1 : 0);
    }
}

TEST(SocketTest, SendfileToClosedPeerFailsWithoutSignal) {
    // SIGPIPE keeps its default action: a signal would end the test process.
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    char tmpl[] = "/tmp/kel-sendfile-XXXXXX";
    int file = mkstemp(tmpl);
    ASSERT_GE(file, 0);
    // The open descriptor keeps the unlinked file alive, so nothing remains on disk even if an
    // assertion leaves early.
    unlink(tmpl);
    std::string data(100000, 's');
    ASSERT_EQ(write(file, data.data(), data.size()), (ssize_t)data.size());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    errno = 0;
    EXPECT_EQ(kel::sys_sendfile(fds[0], file, 0, data.size()), -1);
    EXPECT_EQ(errno, EPIPE);

    kel::Socket sock(fds[0]);
    kel::BufferedIO layer;
    ASSERT_EQ(layer.load(sock), 0);
    kel::File f(file);
    // Through the layer the same failure gives 0 bytes sent plus ERR_SYSTEM, where the direct call
    // gives -1 and EPIPE.
    EXPECT_EQ(layer.sendfile(f, 0, data.size()), 0);
    EXPECT_EQ(layer.error(), kel::ERR_SYSTEM);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Covers a SIGPIPE that was blocked: it would not end the process but would stay pending.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    layer.unload();
    close(fds[0]);
    close(file);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(SocketTest, SelectReportsHangUpAsFailure) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kel::Socket s(fds[0]);
    EXPECT_EQ(s.select(kel::IOBase::WRITE, 1), 1);
    EXPECT_EQ(s.select(kel::IOBase::READ, 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(s.select(kel::IOBase::READ, 1), 1);
    close(fds[1]);
    s.close();
    EXPECT_FALSE(s.isValid());
    // A descriptor no longer open fails with its own errno, never a stale one.
    kel::Socket gone(fds[0]);
    // Plants a value the failing call must replace. No descriptor is opened after s.close(), so
    // the old number cannot have been taken over by another one.
    errno = EINTR;
    EXPECT_EQ(gone.select(kel::IOBase::READ, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace

namespace {

TEST(SocketTest, DomainSocketConnectAndCreateSocket) {
    testbed::TempRoot tmp("kel-sock");
    ASSERT_TRUE(tmp.ok());
    std::string path = tmp.file("l.sock");
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(lfd, (sockaddr*)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 2), 0);
    // Nobody accepts, so both connections stay queued, which the backlog of 2 allows for. A
    // timeout of zero must still connect.
    for (unsigned timeout : {0u, 5u}) {
        int fd = kel::Socket::connectDomainSocket(path.c_str(), timeout, nullptr);
        EXPECT_GE(fd, 0) << timeout;
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(kel::Socket::connectDomainSocket((path + "x").c_str(), 5, nullptr), -1);
    close(lfd);
    unlink(path.c_str());

    kel::Socket* s = kel::CreateSocket(false, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isValid());
    // The socket must be non-blocking as created, with no further call from the owner.
    EXPECT_NE(fcntl(s->fd(), F_GETFL) & O_NONBLOCK, 0);
    s->close();
    // The caller owns the returned object and deletes it after closing.
    delete s;
}

}  // namespace
