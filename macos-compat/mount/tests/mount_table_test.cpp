/*
 * Checks statfs, getmntinfo and statvfs against the real host and against state files written for
 * the purpose. Each test gets its own temporary folder, and writeState puts the JSON there and
 * points the environment variable at it. The calls read the variable afresh, so a test can switch
 * state midway. Paths the host must know are created first; "/x/Mac" is expected to be absent.
 */
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class MountStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mount-table-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only
        // after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        // A value inherited from the calling environment would otherwise replace the host's table
        // in tests that write no state.
        unsetenv("STOWMERE_MAC_STATE");
    }
    void TearDown() override {
        unsetenv("STOWMERE_MAC_STATE");
        std::filesystem::remove_all(m_dir);
    }
    void writeState(const std::string& json) {
        const std::string file = (m_dir / "mac-state.json").string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any call reads it.
        std::ofstream(file) << json;
        setenv("STOWMERE_MAC_STATE", file.c_str(), 1);
    }
    std::filesystem::path m_dir;
};

TEST_F(MountStandIn, HostTableAndFigures) {
    struct statfs* mounts = nullptr;
    const int n = getmntinfo(&mounts, MNT_NOWAIT);
    bool root = false;
    for (int i = 0; i < n; ++i)
        root = root || std::string(mounts[i].f_mntonname) == "/";
    EXPECT_TRUE(root);

    struct statfs st {};
    ASSERT_EQ(statfs(m_dir.c_str(), &st), 0);
    EXPECT_GT(st.f_bsize, 0u);
    EXPECT_GT(st.f_blocks, 0u);
    EXPECT_NE(std::string(st.f_fstypename), "");
    EXPECT_EQ(std::string(st.f_mntonname).front(), '/');
    errno = 0;
    // No state is set here, so the host's own error has to come through.
    EXPECT_EQ(statfs((m_dir / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(MountStandIn, StateWithoutMountsLeavesTheHostTable) {
    // Valid JSON without "mounts" must count as the host's table, not as an unreadable state.
    writeState(R"({"sysinfo": {}})");
    struct statfs* mounts = nullptr;
    EXPECT_GT(getmntinfo(&mounts, MNT_NOWAIT), 0);
}

TEST_F(MountStandIn, ConfiguredTable) {
    const std::string vol = (m_dir / "Volumes" / "Data").string();
    std::filesystem::create_directories(vol + "/Users");
    // The volume nested in "Volumes" is listed before its parent, so picking the last match
    // instead of the longest would fail below. The bare 7 is not an object and must be skipped.
    writeState(R"({"mounts": [{"from": "/dev/disk3s1", "on": "/x/Mac", "type": "apfs", "block_size": 512},
                            {"from": "/dev/disk3s5", "on": ")" +
               vol + R"(", "type": "apfs"}, 7,
                            {"from": "/dev/disk4s1", "on": ")" +
               (m_dir / "Volumes").string() + R"(", "type": "hfs"}]})");
    struct statfs* mounts = nullptr;
    // Four elements, one of them the 7, leave three entries in the order of the file.
    ASSERT_EQ(getmntinfo(&mounts, MNT_NOWAIT), 3);
    EXPECT_STREQ(mounts[0].f_mntfromname, "/dev/disk3s1");
    EXPECT_STREQ(mounts[0].f_fstypename, "apfs");
    EXPECT_EQ(mounts[0].f_bsize, 512u);
    EXPECT_EQ(std::string(mounts[1].f_mntonname), vol);

    struct statfs st {};
    ASSERT_EQ(statfs("/x/Mac", &st), 0);  // mounted there, missing here
    EXPECT_EQ(st.f_bsize, 512u);
    ASSERT_EQ(statfs((vol + "/Users").c_str(), &st), 0);  // the longest mount point holds it
    EXPECT_STREQ(st.f_fstypename, "apfs");
    EXPECT_STREQ(st.f_mntfromname, "/dev/disk3s5");
    EXPECT_EQ(std::string(st.f_mntonname), vol);
    EXPECT_GT(st.f_bsize, 0u);  // this host's figure
    ASSERT_EQ(statfs((m_dir / "Volumes").c_str(), &st), 0);
    EXPECT_STREQ(st.f_fstypename, "hfs");
    ASSERT_EQ(statfs(m_dir.c_str(), &st), 0);  // outside every configured mount
    EXPECT_STRNE(st.f_fstypename, "hfs");
    errno = 0;
    // The "hfs" mount holds this path, but it is not the mount point and has no block_size, so the
    // host's error stands.
    EXPECT_EQ(statfs((m_dir / "Volumes" / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(MountStandIn, UnreadableStateGivesAnEmptyTable) {
    struct statfs* mounts = nullptr;
    writeState("{not json");
    EXPECT_EQ(getmntinfo(&mounts, MNT_NOWAIT), 0);
    // Now the file is missing rather than malformed; both must give an empty table instead of the
    // host's.
    setenv("STOWMERE_MAC_STATE", (m_dir / "none.json").c_str(), 1);
    EXPECT_EQ(getmntinfo(&mounts, MNT_NOWAIT), 0);
    // Arguments are checked before the state is read, so errno is EINVAL here although the state
    // file is still missing.
    EXPECT_EQ(getmntinfo(nullptr, MNT_NOWAIT), 0);
    EXPECT_EQ(errno, EINVAL);
}

// The allocation block of a folder on a simulated volume is its mount's
// configured block size; elsewhere the host's.
TEST_F(MountStandIn, StatvfsReportsTheConfiguredAllocationBlock) {
    const std::string four = (m_dir / "four").string();
    const std::string odd = (m_dir / "odd").string();
    std::filesystem::create_directories(four + "/inner");
    std::filesystem::create_directories(odd);
    struct statvfs host {};
    // Taken before any state is written, so it is the host's plain answer, which the last case
    // below expects for a folder outside both volumes.
    ASSERT_EQ(statvfs(m_dir.c_str(), &host), 0);
    writeState(R"({"mounts": [{"from": "/dev/disk5s1", "on": ")" + four +
               R"(", "block_size": 4096}, {"from": "/dev/disk5s2", "on": ")" + odd + R"(", "block_size": 512}]})");
    // The inner folder shows that a path below a mount point takes the block size of its mount,
    // not just the mount point itself.
    const struct {
        std::string path;
        unsigned long frsize;
    } cases[] = {{four, 4096}, {four + "/inner", 4096}, {odd, 512}, {m_dir.string(), host.f_frsize}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct statvfs st {};
        ASSERT_EQ(statvfs(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.f_frsize, c.frsize);
    }
    // The path does not exist on the host, so the call must fail with the host's errno even while
    // a state is configured.
    struct statvfs missing {};
    errno = 0;
    EXPECT_EQ(statvfs((m_dir / "nowhere").c_str(), &missing), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
