/*
 * Exercises the macOS-style file calls against real files in a temporary folder: extended
 * attributes, hole punching, preallocation and file flags. Each test makes its own files under
 * m_dir, calls the overload by its macOS signature and then looks at the outcome through ordinary
 * host calls such as fstat and pread. The results therefore depend on the file system behind /tmp,
 * which must support the operations used.
 */
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/fcntl.h>
#include <sys/xattr.h>

#include <filesystem>

namespace {

class SysCompatTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sys_compat.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir;
};

TEST_F(SysCompatTest, XattrWithPositionAndOptions) {
    const std::string file = m_dir + "/f";
    std::ofstream(file) << "x";
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Doubles as a probe: a file system that refuses user attributes skips the test instead of
    // failing it. The descriptor is closed by hand because GTEST_SKIP returns from the test.
    if (fsetxattr(fd, "user.k", "val", 3, 0, 0) != 0) {
        close(fd);
        GTEST_SKIP() << "no user extended attributes here";
    }
    char buf[8] = {};
    EXPECT_EQ(fgetxattr(fd, "user.k", buf, sizeof(buf), 0, 0), 3);
    EXPECT_STREQ(buf, "val");
    // The file is no symbolic link, so reading with XATTR_NOFOLLOW must find the same three bytes.
    EXPECT_EQ(getxattr(file.c_str(), "user.k", buf, sizeof(buf), 0, XATTR_NOFOLLOW), 3);
    EXPECT_EQ(fsetxattr(fd, "user.k", "val", 3, 5, 0), -1);  // no resource fork
    EXPECT_EQ(errno, EINVAL);
    char names[64];
    // The list holds "user.k" and its terminator, 6 + 1 bytes.
    EXPECT_EQ(flistxattr(fd, names, sizeof(names), 0), 7);
    EXPECT_EQ(fremovexattr(fd, "user.k", 0), 0);
    EXPECT_EQ(flistxattr(fd, names, sizeof(names), 0), 0);
    close(fd);
}

// One row of the table: the arguments for the call and the return value expected from it.
struct PunchCase {
    const char* name;
    unsigned int flags;
    off_t offset, length;
    int result;
};

TEST_F(SysCompatTest, PunchHoleGivesBackBlocksAndReadsZeros) {
    const std::string path = m_dir + "/sparse";
    const PunchCase cases[] = {
        {"middle block", 0, 4096, 4096, 0},
        {"nothing", 0, 0, 0, 0},
        {"flags are refused", 1, 0, 4096, -1},
        {"negative offset", 0, -1, 4096, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Three blocks of 4096 bytes, so the middle case has untouched data on both sides of the
        // hole.
        const std::string data(3 * 4096, 'x');
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(fsync(fd), 0);
        fpunchhole_t punch{c.flags, 0, c.offset, c.length};
        EXPECT_EQ(fcntl(fd, F_PUNCHHOLE, &punch), c.result);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        // Holds for every row, as neither a punched hole nor a refused call may change the size.
        EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
        std::string back(data.size(), '\0');
        ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
        std::string expected = data;
        // For the middle block, bytes 4096 to 8191 are expected as zeros and the other 8192 bytes
        // as "x". Refused rows keep the full original data.
        if (c.result == 0) expected.replace(c.offset, c.length, std::string(c.length, '\0'));
        EXPECT_EQ(back, expected);
        close(fd);
    }
    // Other commands still reach this host's fcntl.
    const int fd = open(path.c_str(), O_RDONLY);
    // A call without a third argument matches neither typed overload.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
}

TEST_F(SysCompatTest, PreallocateTakesRoomWithoutChangingTheSize) {
    struct PreallocCase {
        const char* name;
        unsigned int flags;
        int posmode;
        off_t offset, length;
        int result;
    };
    const PreallocCase cases[] = {
        {"past the end", F_ALLOCATEALL, F_PEOFPOSMODE, 0, 1 << 20, 0},
        {"contiguous", F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, 8192, 0},
        {"nothing", F_ALLOCATEALL, F_PEOFPOSMODE, 0, 0, 0},
        {"unknown flag", 0x100, F_PEOFPOSMODE, 0, 4096, -1},
        {"volume position", F_ALLOCATEALL, F_VOLPOSMODE, 4096, 4096, -1},
        {"offset from the end", F_ALLOCATEALL, F_PEOFPOSMODE, 4096, 4096, -1},
        {"negative length", F_ALLOCATEALL, F_PEOFPOSMODE, 0, -1, -1},
    };
    const std::string path = m_dir + "/prealloc";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "abc", 3), 3);
        struct stat before {};
        ASSERT_EQ(fstat(fd, &before), 0);
        // fst_bytesalloc starts at 0, the value also expected after a refused call.
        fstore_t store{c.flags, c.posmode, c.offset, c.length, 0};
        EXPECT_EQ(fcntl(fd, F_PREALLOCATE, &store), c.result);
        if (c.result != 0) {
            // The refused rows all fail the argument check, before any allocation is tried.
            EXPECT_EQ(errno, EINVAL);
        }
        struct stat after {};
        ASSERT_EQ(fstat(fd, &after), 0);
        EXPECT_EQ(after.st_size, 3);
        EXPECT_EQ(store.fst_bytesalloc, c.result == 0 ? c.length : 0);
        // The room is taken on the volume: the file holds the blocks already.
        if (c.result == 0) {
            // st_blocks counts units of 512 bytes, so the 1 << 20 row must add at least 2048 of
            // them.
            EXPECT_GE(after.st_blocks * 512, before.st_blocks * 512 + c.length);
        }
        close(fd);
    }
}

TEST_F(SysCompatTest, ChflagsChecksThePathAndRecordsTheFlags) {
    const std::string folder = m_dir + "/.DocumentRevisions-V100";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chflags(folder.c_str(), UF_IMMUTABLE | SF_IMMUTABLE), 0);
    uint32_t recorded = 0;
    // Reads the attribute back through the macOS-style overload, so the result also relies on user
    // attributes being available in the folder.
    ASSERT_EQ(getxattr(folder.c_str(), "user.macos.st_flags", &recorded, sizeof(recorded), 0, 0),
              ssize_t(sizeof(recorded)));
    // 0x2 for UF_IMMUTABLE and 0x20000 for SF_IMMUTABLE, stored as one 32-bit value.
    EXPECT_EQ(recorded, 0x20002u);
    errno = 0;
    EXPECT_EQ(chflags((m_dir + "/missing").c_str(), UF_IMMUTABLE), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
