/*
 * Runs the snapshot calls and the fsctl look-up against a fresh temporary directory that plays the
 * mount point. Listings go through listAll, which decodes the packed records by their
 * returned-attributes set and gathers names and error codes until a call yields no more. Failures
 * are injected through the environment variable, which TearDown clears so that they cannot reach
 * the next test.
 */
#include "sys/fsctl.h"
#include "sys/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Outcome of a whole listing; last is the final return value, 0 at a regular end and -1 after a
// failure.
struct Listed {
    std::vector<std::string> names;
    std::vector<uint32_t> errors;
    int last = 0;
};

// Walks the records as a caller on macOS would.
Listed listAll(int fd, size_t bufsize) {
    Listed out;
    struct attrlist attrs {};
    attrs.bitmapcount = ATTR_BIT_MAP_COUNT;
    attrs.commonattr = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_ERROR;
    std::vector<unsigned char> buf(bufsize);
    int n;
    // Each round continues the listing on the same descriptor; 0 or -1 ends it.
    do {
        std::fill(buf.begin(), buf.end(), 0);
        n = fs_snapshot_list(fd, &attrs, buf.data(), buf.size(), 0);
        out.last = n;
        unsigned char* p = buf.data();
        for (int i = 0; i < n; ++i) {
            uint32_t len;
            std::memcpy(&len, p, 4);
            attribute_set_t returned;
            std::memcpy(&returned, p + 4, sizeof(returned));
            unsigned char* field = p + 4 + sizeof(returned);
            // The error code comes before the name reference, so the reference lies at byte 24 of
            // the record without it and at byte 28 with it.
            if (returned.commonattr & ATTR_CMN_ERROR) {
                uint32_t err;
                std::memcpy(&err, field, 4);
                out.errors.push_back(err);
                field += 4;
            }
            if (returned.commonattr & ATTR_CMN_NAME) {
                attrreference_t ref;
                std::memcpy(&ref, field, sizeof(ref));
                // The offset is relative to the reference, so field must still point at it here.
                out.names.emplace_back(reinterpret_cast<char*>(field + ref.attr_dataoffset));
                EXPECT_EQ(out.names.back().size() + 1, ref.attr_length);
            }
            p += len;
        }
    } while (n > 0);
    return out;
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, which therefore has to be a writable
        // array.
        char tmpl[] = "/tmp/snapshot-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_mount = tmpl;
        m_fd = open(m_mount.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override {
        unsetenv(STOWMERE_SNAPSHOT_FAIL_ENV);
        close(m_fd);
        std::filesystem::remove_all(m_mount);
    }
    std::string m_mount;
    int m_fd = -1;
};

TEST_F(SnapshotTest, EmptyVolumeListsNothing) {
    Listed l = listAll(m_fd, 8192);
    EXPECT_TRUE(l.names.empty());
    EXPECT_EQ(l.last, 0);
}

TEST_F(SnapshotTest, CreateListRenameDelete) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        // Numbers of equal width make the sorted order of the listing the same as the order of
        // creation.
        names.push_back("com.apple.os.update-" + std::to_string(1000 + i));
        ASSERT_EQ(fs_snapshot_create(m_fd, names.back().c_str(), 0), 0);
    }
    EXPECT_EQ(fs_snapshot_create(m_fd, names[0].c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    // A small buffer makes the listing continue over several calls.
    Listed l = listAll(m_fd, 256);
    // Each record needs 36 fixed bytes and 25 for the name, 61 rounded up to 64, so 256 bytes hold
    // four and forty names take ten calls. Equality shows that none is lost or repeated between
    // calls.
    EXPECT_EQ(l.names, names);
    EXPECT_TRUE(l.errors.empty());

    ASSERT_EQ(fs_snapshot_rename(m_fd, names[0].c_str(), "renamed", 0), 0);
    EXPECT_EQ(fs_snapshot_rename(m_fd, names[0].c_str(), "again", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fs_snapshot_rename(m_fd, names[1].c_str(), "renamed", 0), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(fs_snapshot_delete(m_fd, "renamed", 0), 0);
    EXPECT_EQ(fs_snapshot_delete(m_fd, "renamed", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Of forty snapshots one was renamed and then deleted.
    EXPECT_EQ(listAll(m_fd, 8192).names.size(), 39u);
}

TEST_F(SnapshotTest, NamesThatLeaveTheFolderAreRefused) {
    // Covers the empty name, slashes and leading dots; the marker's own name is refused by the
    // last of these rules.
    for (const char* bad : {"", "../escape", "a/b", ".blessed", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fs_snapshot_create(m_fd, bad, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(fs_snapshot_delete(m_fd, bad, 0), -1);
        EXPECT_EQ(fs_snapshot_rename(m_fd, "x", bad, 0), -1);
    }
}

TEST_F(SnapshotTest, InjectedFailures) {
    ASSERT_EQ(fs_snapshot_create(m_fd, "one", 0), 0);
    setenv(STOWMERE_SNAPSHOT_FAIL_ENV, "list=5", 1);
    struct attrlist attrs {};
    attrs.bitmapcount = ATTR_BIT_MAP_COUNT;
    attrs.commonattr = ATTR_CMN_NAME;
    char buf[512];
    EXPECT_EQ(fs_snapshot_list(m_fd, &attrs, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, 5);
    // Replaces the earlier value, so listing works again and the code 22 now arrives inside the
    // record.
    setenv(STOWMERE_SNAPSHOT_FAIL_ENV, "record=22,rename=1", 1);
    Listed l = listAll(m_fd, 8192);
    EXPECT_EQ(l.errors, std::vector<uint32_t>{22});
    EXPECT_EQ(fs_snapshot_rename(m_fd, "one", "two", 0), -1);
    EXPECT_EQ(errno, 1);
}

TEST_F(SnapshotTest, BlessedLookup) {
    // The look-up writes nothing when no snapshot is blessed, so the zeroed record is what makes
    // the id read 0.
    unsigned char record[APFS_SNAP_LOOKUP_SIZE] = {};
    ASSERT_EQ(fsctl(m_mount.c_str(), APFSIOC_SNAP_LOOKUP, record, 0), 0);
    uint64_t id;
    std::memcpy(&id, record + 24, 8);
    EXPECT_EQ(id, 0u);

    // Creating a snapshot first also makes the folder that the marker is written into.
    ASSERT_EQ(fs_snapshot_create(m_fd, "com.apple.os.update-ABC", 0), 0);
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // look-up; its newline must not appear in the name.
    std::ofstream(m_mount + "/" STOWMERE_SNAPSHOT_DIR "/" STOWMERE_SNAPSHOT_BLESSED) << "com.apple.os.update-ABC\n";
    std::memset(record, 0, sizeof(record));
    ASSERT_EQ(fsctl(m_mount.c_str(), APFSIOC_SNAP_LOOKUP, record, 0), 0);
    std::memcpy(&id, record + 24, 8);
    EXPECT_NE(id, 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(record + 32), "com.apple.os.update-ABC");
    // The marker file is not a snapshot.
    EXPECT_EQ(listAll(m_fd, 8192).names, std::vector<std::string>{"com.apple.os.update-ABC"});

    EXPECT_EQ(fsctl(m_mount.c_str(), 0x1234, record, 0), -1);
    setenv(STOWMERE_SNAPSHOT_FAIL_ENV, "fsctl=25", 1);
    EXPECT_EQ(fsctl(m_mount.c_str(), APFSIOC_SNAP_LOOKUP, record, 0), -1);
    EXPECT_EQ(errno, 25);
}

}  // namespace
