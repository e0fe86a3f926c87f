// The sparse image file: full size without stored blocks, whole-or-nothing
// transfers, holes that read as zeros, and refusals on a closed file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "recovery-service/file/sparse-file.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Each test gets its own temporary folder, so an image left by one cannot affect another, and
// TearDown removes the folder with everything in it.
class SparseFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the name must be a writable array,
        // not a string literal.
        char name[] = "/tmp/sparse-file-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/image";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Bytes really stored on disk, unlike file_size, which counts holes too. On Linux st_blocks is
    // in units of 512 bytes whatever the filesystem's block size, so 8 blocks mean 4096 bytes.
    static uint64_t allocated(const std::string& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return static_cast<uint64_t>(st.st_blocks) * 512;
    }

    std::string dir, path;
};

TEST_F(SparseFileTest, OpensAtFullSizeWithoutStoringItsBlocks) {
    fieldkeep::SparseFile file;
    EXPECT_FALSE(file.isValid());
    ASSERT_EQ(file.open(path, 256 * MiB, O_RDWR | O_CREAT | O_TRUNC, 0600), 0);
    EXPECT_TRUE(file.isValid());
    EXPECT_EQ(std::filesystem::file_size(path), 256 * MiB);
    EXPECT_LT(allocated(path), MiB);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Positioned at 0: the first read sees the start of the file.
    char zeros[4096];
    ASSERT_EQ(file.read(zeros, sizeof(zeros)), static_cast<ssize_t>(sizeof(zeros)));
    EXPECT_EQ(std::string(zeros, sizeof(zeros)), std::string(sizeof(zeros), '\0'));
}

TEST_F(SparseFileTest, WritesReadBackAndHolesReadAsZeros) {
    fieldkeep::SparseFile file;
    ASSERT_EQ(file.open(path, 16 * MiB, O_RDWR | O_CREAT | O_TRUNC, 0600), 0);
    const std::string data(4 * MiB, 'd');
    // seek reports success as 0, not as the new position the way lseek does.
    ASSERT_EQ(file.seek(4 * MiB, SEEK_SET), 0);
    ASSERT_EQ(file.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const uint64_t before = allocated(path);
    ASSERT_EQ(file.punchHole(5 * MiB, 2 * MiB), 0);
    // The 2 MiB is added on the left because an unsigned subtraction could wrap; the hole must
    // free at least that much.
    EXPECT_LE(allocated(path) + 2 * MiB, before);
    struct {
        uint64_t offset;
        // Data covers 4 to 8 MiB and the hole 5 to 7 MiB, so the probes sit on both edges of the
        // hole; 8 MiB is just past the data, where nothing was written.
        char expected;
    } probes[] = {{4 * MiB, 'd'}, {5 * MiB, '\0'}, {7 * MiB - 1, '\0'}, {7 * MiB, 'd'}, {8 * MiB, '\0'}};
    for (const auto& p : probes) {
        SCOPED_TRACE(p.offset);
        // Starts as a value no probe expects, so a read that stores nothing is noticed.
        char byte = 'x';
        ASSERT_EQ(file.seek(p.offset, SEEK_SET), 0);
        ASSERT_EQ(file.read(&byte, 1), 1);
        EXPECT_EQ(byte, p.expected);
    }
}

TEST_F(SparseFileTest, PartialReadsAndClosedFilesAreFailures) {
    fieldkeep::SparseFile file;
    ASSERT_EQ(file.open(path, 100, O_RDWR | O_CREAT | O_TRUNC, 0600), 0);
    char buffer[200];
    ASSERT_EQ(file.seek(50, SEEK_SET), 0);
    EXPECT_EQ(file.read(buffer, 100), -1);  // only 50 bytes left
    file.close();
    EXPECT_FALSE(file.isValid());
    EXPECT_EQ(file.seek(0, SEEK_SET), -1);
    EXPECT_EQ(file.read(buffer, 1), -1);
    EXPECT_EQ(file.write(buffer, 1), -1);
    EXPECT_EQ(file.punchHole(0, 10), -1);
    file.close();  // only logged
    EXPECT_EQ(file.open(dir + "/missing/image", 10, O_RDWR, 0600), -1);
}

}  // namespace
