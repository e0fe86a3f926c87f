// The shared test support: what each helper promises the tests that use it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testbed/support/log-capture.h"
#include "testbed/support/loopback.h"
#include "testbed/support/nbd-reader.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempRootTest, RemovesItsTreeAndNothingElse) {
    // Declared outside the block so that the name is still at hand once the destructor of root has
    // run.
    std::string path;
    const std::string outside = fs::temp_directory_path() / "temp-root-test-outside";
    // This file lies beside the tree, not in it, and serves as the target of the link made below.
    std::ofstream(outside) << "keep";
    {
        testbed::TempRoot root("temp-root-test");
        ASSERT_TRUE(root.ok());
        path = root.path();
        EXPECT_EQ(path.rfind("/tmp/temp-root-test-", 0), 0u) << path;
        const std::string file = root.write("a/b/c.txt", "text");
        EXPECT_EQ(file, path + "/a/b/c.txt");
        EXPECT_EQ(testbed::readFile(file), "text");
        // A link out of the tree: removing the tree must not follow it.
        fs::create_symlink(outside, root.file("a/link"));
    }
    EXPECT_FALSE(fs::exists(path));
    // Deleting the tree takes away the link itself; had the removal gone through it, this file
    // would be missing and read as empty.
    EXPECT_EQ(testbed::readFile(outside), "keep");
    fs::remove(outside);
}

TEST(TempRootTest, RemoveNow) {
    testbed::TempRoot root("temp-root-test");
    root.write("x/y", "z");
    EXPECT_TRUE(root.remove());
    // remove() leaves the stored path as it was, so path() still names the deleted folder and a
    // second remove() can look for it again.
    EXPECT_FALSE(fs::exists(root.path()));
    EXPECT_TRUE(root.remove());  // twice is harmless
}

TEST(TempRootTest, ReadFileOfAMissingFileIsEmpty) {
    testbed::TempRoot root;
    EXPECT_EQ(testbed::readFile(root.file("absent")), "");
}

TEST(ScopedEnvTest, RestoresTheFormerValueOrAbsence) {
    // Starts from a known absence, so that the last check of the test does not depend on the
    // environment the test was started in.
    unsetenv("TARV_SUPPORT_TEST");
    {
        testbed::ScopedEnv set("TARV_SUPPORT_TEST", "one");
        EXPECT_STREQ(std::getenv("TARV_SUPPORT_TEST"), "one");
        {
            // The inner object saves "one" before it unsets the variable, and its end sets "one"
            // again. The outer object found nothing to save, so its end unsets the variable.
            testbed::ScopedEnv unset("TARV_SUPPORT_TEST", std::nullopt);
            EXPECT_EQ(std::getenv("TARV_SUPPORT_TEST"), nullptr);
        }
        EXPECT_STREQ(std::getenv("TARV_SUPPORT_TEST"), "one");
    }
    EXPECT_EQ(std::getenv("TARV_SUPPORT_TEST"), nullptr);
}

TEST(WaitTest, ReturnsOnceTheConditionHolds) {
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(testbed::waitUntil([&] { return flag.load(); }));
    setter.join();
}

TEST(WaitTest, GivesUpAtTheLimit) {
    int calls = 0;
    // The counter goes 1, 2, 3 and is never below 0, so only the limit can end the wait.
    // waitUntil() tests the condition at least once in its loop and once more at the deadline,
    // which is why even a slow machine gets more than one call.
    EXPECT_FALSE(testbed::waitUntil([&] { return ++calls < 0; }, 20ms));
    EXPECT_GT(calls, 1);
}

TEST(WaitTest, ChildExit) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test process.
        _exit(7);
    }
    // Ended but not reaped: gone already.
    EXPECT_TRUE(testbed::waitUntil([&] { return testbed::processGone(pid); }));
    int status = 0;
    // This call reaps the child. The check before it saw a zombie; the one after it finds no such
    // process, so both ways in which processGone() can be true are covered.
    ASSERT_TRUE(testbed::waitForExit(pid, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(testbed::processGone(pid));
    EXPECT_FALSE(testbed::processGone(getpid()));
}

TEST(WaitTest, ThreadBlockedInARead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 0 means that the thread has not stored its id yet; a running thread never has that id.
    std::atomic<pid_t> reader{0};
    std::thread t([&] {
        reader = testbed::currentThreadId();
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
    });
    // The id must be there before it is passed on, or waitUntilBlocked() would look up the state
    // of thread 0.
    ASSERT_TRUE(testbed::waitUntil([&] { return reader.load() != 0; }));
    EXPECT_TRUE(testbed::waitUntilBlocked(reader));
    // Written only now, so that the pipe is empty while the thread is being watched. This byte
    // ends its read, and without it the join would hang.
    ASSERT_EQ(write(fds[1], "z", 1), 1);
    t.join();
    close(fds[0]);
    close(fds[1]);
    // This thread runs: it is not blocked.
    EXPECT_FALSE(testbed::waitUntilBlocked(testbed::currentThreadId(), 10ms));
}

TEST(WaitTest, OpenSocketsCountsThisProcessesSockets) {
    // The test process may already hold sockets, so the checks compare with this count rather than
    // with 0 and 1.
    const size_t before = testbed::openSockets(getpid());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testbed::openSockets(getpid()), before + 1);
    close(fd);
    EXPECT_EQ(testbed::openSockets(getpid()), before);
}

TEST(LoopbackTest, ListensAcceptsAndFreesThePort) {
    testbed::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    EXPECT_GT(listener.port(), 0);
    // Nobody connects yet: accept gives up instead of blocking.
    EXPECT_EQ(listener.accept(10ms), -1);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port());
    // The kernel completes the connection from the listen queue, so connect returns before accept
    // is called and one thread can play both sides.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int server = listener.accept();
    ASSERT_GE(server, 0);
    ASSERT_EQ(write(client, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(server, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(server);
    close(client);

    const uint16_t port = listener.port();
    listener.close();
    EXPECT_FALSE(listener.ok());
    client = socket(AF_INET, SOCK_STREAM, 0);
    // addr still holds the port of the closed listener, so a successful connect would mean that
    // something still listens there.
    EXPECT_NE(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << port;
    close(client);
}

TEST(LoopbackTest, UnusedPortRefusesConnections) {
    const uint16_t port = testbed::unusedPort();
    ASSERT_GT(port, 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_NE(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(client);
}

TEST(LoopbackTest, PairIsConnected) {
    int ours = -1, theirs = -1;
    // The byte is written at one end and read at the other, which shows that the two descriptors
    // belong to the same connection.
    ASSERT_TRUE(testbed::loopbackPair(ours, theirs));
    ASSERT_EQ(write(theirs, "y", 1), 1);
    char c = 0;
    EXPECT_EQ(read(ours, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ours);
    close(theirs);
}

TEST(LogCaptureTest, ReadsBackWhatWasLoggedAtTheGivenLevels) {
    std::string folder;
    {
        // The setting names only "chatty", whose DEBUG line gets through. "quiet" is not listed:
        // its DEBUG line must be absent while its ERROR line is kept.
        testbed::LogCapture log("chatty=7\n");
        ASSERT_TRUE(log.ok());
        folder = log.folder();
        TARV_LOG(DEBUG, "chatty", "first %d", 1);
        TARV_LOG(DEBUG, "quiet", "hidden");
        TARV_LOG(ERROR, "quiet", "first %d", 2);
        // Waits for the message logged last before counting. The count is then 2, from "first 1"
        // and "first 2".
        EXPECT_TRUE(log.waitFor("first 2"));
        EXPECT_EQ(log.count("first"), 2u);
        EXPECT_EQ(log.text().find("hidden"), std::string::npos) << log.text();
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST(LogCaptureTest, NamedLoggerLeavesTheDefaultAlone) {
    testbed::LogCapture all("");
    // Both captures are alive at once. The default one is made first, so the test would notice if
    // making the named one took over the default logger's messages.
    testbed::LogCapture named("", "support_test");
    ASSERT_TRUE(all.ok());
    ASSERT_TRUE(named.ok());
    TARV_LOG_TO("support_test", ERROR, "x", "to the named one");
    TARV_LOG(ERROR, "x", "to the default one");
    EXPECT_EQ(named.count("to the named one"), 1u);
    EXPECT_EQ(named.count("to the default one"), 0u);
    EXPECT_EQ(all.count("to the default one"), 1u);
}

// A failed open says which step failed and why: no server at the path, a
// server that hangs up at once, one that greets with something else.
TEST(NbdReaderTest, AFailedOpenTellsWhy) {
    testbed::TempRoot root("nbd-reader-test");
    ASSERT_TRUE(root.ok());
    struct Case {
        const char* name;
        const char* greeting;  // null: no server listens
        // A '%' stands for the socket path, which is known only at run time and is put in before
        // the comparison.
        const char* error;
    };
    for (const Case& c : {Case{"none", nullptr, "connect to %: No such file or directory"},
                          Case{"hangs-up", "", "read the greeting: the connection ended"},
                          Case{"other", "HELLO THERE, CLIENT", "greeting: not an NBD server"}}) {
        const std::string path = root.file(c.name);
        int listener = -1;
        std::thread server;
        if (c.greeting != nullptr) {
            // The socket is bound and listening before the thread starts, so open() below can
            // connect even if the thread has not reached accept yet.
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // addr starts zeroed and at most size - 1 bytes are copied, so the path always ends in
            // a null byte.
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            ASSERT_EQ(listen(listener, 1), 0);
            // The thread gets its own copy of the descriptor and the greeting, so it does not
            // refer to variables of this loop.
            server = std::thread([listener, greeting = std::string(c.greeting)] {
                const int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                // An empty greeting sends nothing: the connection is accepted and closed at once,
                // which is the "hangs-up" case.
                if (!greeting.empty()) {
                    EXPECT_EQ(write(fd, greeting.data(), greeting.size()), ssize_t(greeting.size()));
                }
                close(fd);
            });
        }
        testbed::NbdReader reader;
        EXPECT_FALSE(reader.open(path)) << c.name;
        std::string expected = c.error;
        // Only the "none" text has a '%'; for the other two find() gives npos and the text is
        // compared as it stands.
        if (const size_t at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, path);
        EXPECT_EQ(reader.error(), expected) << c.name;
        // The thread uses the listener in accept, so it is joined before the descriptor is closed.
        // With no server the thread was never started and is not joinable.
        if (server.joinable()) server.join();
        if (listener >= 0) close(listener);
    }
}

}  // namespace
