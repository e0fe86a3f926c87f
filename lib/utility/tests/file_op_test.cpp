/*
 * Exercises the FS* helpers against a real temporary directory, so modes, links, errno values and
 * time stamps come from the kernel. The fixture gives the tests a root path in m_dir, and paths
 * are built from it. Expected failures are wrapped in stderr capture to keep their log text out of
 * the test output. Two cases skip themselves when the machine lacks what they need: a writable
 * /dev/full, or user extended attributes. The process umask and one environment variable are
 * shared state, so the tests that change them put them back.
 */
#include "lib/utility/file-op.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <atomic>
#include <unistd.h>

#include "lib/protocol/pobject.h"
#include "testbed/support/temp-root.h"

namespace {

class FileOpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs with an unusable
        // root path.
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
    }
    void writeFile(const std::string& p, const std::string& content) { std::ofstream(p) << content; }
    static bool isDir(const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    testbed::TempRoot m_tmp{"file_op_test"};
    std::string m_dir;
};

TEST_F(FileOpTest, MkdirPCreatesTreeWithModeAndKeepsUmask) {
    // The mask can only be read by setting it, so it is set to an arbitrary value and put back at
    // once.
    const mode_t before = umask(022);
    umask(before);
    const std::string deep = m_dir + "/a/b/c";
    EXPECT_EQ(FSMKDirP(deep, nullptr, false, 0700), 0);
    EXPECT_TRUE(isDir(deep));
    struct stat st {};
    stat(deep.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Setting the saved mask returns the one in force, which shows whether FSMKDirP left it alone.
    const mode_t after = umask(before);
    EXPECT_EQ(after, before);
    // Already there, with or without a trailing slash.
    EXPECT_EQ(FSMKDirP(deep), 0);
    EXPECT_EQ(FSMKDirP(deep + "/"), 0);
    EXPECT_EQ(FSMKDirP(""), -1);
}

TEST_F(FileOpTest, MkdirPNeverTouchesTheProcessUmask) {
    // Another thread watches the mask while folders are created with mode 0777.
    const mode_t mask = umask(027);
    std::atomic<bool> stop{false};
    std::atomic<bool> changed{false};
    // Setting 027 over 027 changes nothing but returns the previous mask, so a mask altered by the
    // creating thread, even briefly, can show up here as a value other than 027.
    std::thread watcher([&] {
        while (!stop) {
            mode_t m = umask(027);
            if (m != 027) changed = true;
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(FSMKDirP(m_dir + "/u/" + std::to_string(i), nullptr, false, 0777), 0);
    }
    stop = true;
    watcher.join();
    umask(mask);
    EXPECT_FALSE(changed);
    struct stat st {};
    stat((m_dir + "/u/5").c_str(), &st);
    // With mask 027 a plain mkdir of 0777 would give 0750, so 0777 proves that the requested mode
    // is applied in full.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(FileOpTest, MkdirPWithFileInTheWay) {
    FSMKDirP(m_dir + "/x");
    writeFile(m_dir + "/x/file", "f");
    errno = 0;
    // A regular file in the middle of the path gives ENOTDIR, while a file as the last component
    // gives EEXIST. Both return -1, so errno is what tells them apart.
    EXPECT_EQ(FSMKDirP(m_dir + "/x/file/z"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(FSMKDirP(m_dir + "/x/file"), -1);
    EXPECT_EQ(errno, EEXIST);
    testing::internal::CaptureStderr();
    // With the third argument true the blocking file is replaced by a directory and the same path
    // succeeds.
    EXPECT_EQ(FSMKDirP(m_dir + "/x/file/z", nullptr, true, 0755), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isDir(m_dir + "/x/file/z"));
}

TEST_F(FileOpTest, MkdirAndInfo) {
    writeFile(m_dir + "/reg", "12345");
    testing::internal::CaptureStderr();
    EXPECT_EQ(FSMKDir(m_dir + "/reg", false), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is not directory"), std::string::npos);
    EXPECT_EQ(FSMKDir(m_dir + "/new", false), 0);
    EXPECT_EQ(FSMKDir(m_dir + "/new", false), 0);
    EXPECT_EQ(FSMKDir(m_dir + "/p/q", true), 0);
    // Without the recursive flag a missing parent gives -2, distinct from the -1 for an empty path
    // or a file in the way.
    EXPECT_EQ(FSMKDir(m_dir + "/missing/q", false), -2);
    EXPECT_EQ(FSMKDir("", false), -1);

    FILE_INFO info;
    // An absent path is a successful query: the result is 0 and only info.exists tells. The type
    // is 1 as for a regular file, so it must not be read on its own.
    EXPECT_EQ(GetFileInfo(m_dir + "/absent", info), 0);
    EXPECT_FALSE(info.exists);
    EXPECT_EQ(info.type, 1u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(GetFileInfo(m_dir + "/reg", info), 0);
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.type, 1u);
    ASSERT_EQ(symlink((m_dir + "/reg").c_str(), (m_dir + "/link").c_str()), 0);
    EXPECT_EQ(GetFileInfo(m_dir + "/link", info), 0);
    EXPECT_EQ(info.type, 3u);
    // The temporary root may itself lie behind a link, so the expected path is resolved before it
    // is compared with the link's resolved target.
    std::string real = m_dir + "/reg";
    FSGetRealPath(real);
    EXPECT_EQ(info.path, real);
    EXPECT_TRUE(IsFileExist(m_dir + "/reg"));
    EXPECT_FALSE(IsFileExist(""));
    FILE_INFO st;
    EXPECT_EQ(FSStat(m_dir + "/absent", st), 0);
    EXPECT_FALSE(st.exists);
    EXPECT_EQ(FSStat("", st), -1);
}

TEST_F(FileOpTest, RemoveTreeCopyRename) {
    FSMKDirP(m_dir + "/t/a/b");
    writeFile(m_dir + "/t/a/b/f", "data");
    writeFile(m_dir + "/t/g", "x");
    // Removing something that is not there counts as success; an empty path is refused.
    EXPECT_EQ(FSRemove(m_dir + "/missing"), 0);
    EXPECT_EQ(FSRemove(""), -1);
    EXPECT_EQ(FSCopy(m_dir + "/t/a/b/f", m_dir + "/copy", false), 0);
    std::ifstream in(m_dir + "/copy");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "data");
    // The last argument turns the copy into a move, so the source must be gone afterwards.
    EXPECT_EQ(FSCopy(m_dir + "/copy", m_dir + "/moved", true), 0);
    EXPECT_FALSE(IsFileExist(m_dir + "/copy"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(FSCopy(m_dir + "/none", m_dir + "/x", false), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(FSRename(m_dir + "/moved", m_dir + "/renamed"), 0);
    EXPECT_EQ(FSRename(m_dir + "/none", m_dir + "/x"), -2);
    EXPECT_EQ(FSRename("", m_dir + "/x"), -1);
    EXPECT_EQ(FSRemove(m_dir + "/t"), 0);
    EXPECT_FALSE(IsFileExist(m_dir + "/t"));
}

TEST_F(FileOpTest, CopyOntoFullDiskGivesMinusTwo) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    writeFile(m_dir + "/src", std::string(4096, 'z'));
    testing::internal::CaptureStderr();
    // Writes to /dev/full fail with ENOSPC. The result is -2, not the -1 of a missing source, and
    // the source must survive although a move was asked for.
    EXPECT_EQ(FSCopy(m_dir + "/src", "/dev/full", true), -2);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsFileExist(m_dir + "/src"));
}

TEST_F(FileOpTest, MkdirFromRootAndParent) {
    FSMKDirP(m_dir + "/root");
    EXPECT_EQ(FSMKDirFromRoot(m_dir + "/root/x/y", m_dir + "/root"), 0);
    EXPECT_TRUE(isDir(m_dir + "/root/x/y"));
    testing::internal::CaptureStderr();
    // "/rootx" begins with the text "/root" but is not below it, so a bare prefix comparison would
    // wrongly accept it. The next call passes a folder above the root.
    EXPECT_EQ(FSMKDirFromRoot(m_dir + "/rootx/y", m_dir + "/root"), -1);
    EXPECT_EQ(FSMKDirFromRoot(m_dir, m_dir + "/root"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(FSIsParentFolder("/a", "/a/b"));
    EXPECT_TRUE(FSIsParentFolder("/a", "/a"));
    EXPECT_FALSE(FSIsParentFolder("/a", "/ab"));
}

TEST_F(FileOpTest, MktempUtimeAndDirectoryIteration) {
    std::string name;
    EXPECT_EQ(FSMktemp(m_dir, name), 0);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Access time comes first, modification time second: 1000 ends up in st_atime and 2000 in
    // st_mtime.
    EXPECT_EQ(FSUTime(name, 1000, 2000), 0);
    stat(name.c_str(), &st);
    EXPECT_EQ(st.st_mtime, 2000);
    EXPECT_EQ(st.st_atime, 1000);
    FSMKDirP(m_dir + "/sub");
    DIR_HANDLE h;
    ASSERT_EQ(FSOpenDir(m_dir, 1, h), 0);
    std::set<std::string> seen;
    DIR_ENTRY e;
    int rc;
    // FSReadDir gives 1 for each entry and 0 at the end, so rc is kept after the loop to tell the
    // end from an error.
    while ((rc = FSReadDir(h, e)) == 1) {
        seen.insert(e.name);
        if (e.name == "." || e.name == ".." || e.name == "sub") {
            EXPECT_EQ(e.type, 2u) << e.name;
        }
        if (m_dir + "/" + e.name == name) {
            EXPECT_EQ(e.type, 1u);
            EXPECT_EQ(e.mtime, 2000u);
        }
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(FSCloseDir(h), 0);
    EXPECT_TRUE(h.path.empty());
    // The four names are ".", "..", the temporary file and "sub".
    EXPECT_EQ(seen.size(), 4u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FSOpenDir(m_dir + "/none", 0, h), -ENOENT);
    testing::internal::GetCapturedStderr();
    std::string tmp;
    EXPECT_EQ(FSCreateTempPath(m_dir + "/t", tmp), 0);
    // rfind with start position 0 can only match at the beginning, which makes this a prefix test.
    EXPECT_EQ(tmp.rfind(m_dir + "/t-", 0), 0u);
}

TEST_F(FileOpTest, XattrsRoundTrip) {
    const std::string file = m_dir + "/x";
    writeFile(file, "x");
    PObject attrs;
    PObject::buffer_type value;
    // The explicit length keeps the zero byte in the middle; as a C string the value would end
    // after "v".
    value.assign("v\0w", 3);
    attrs["user.one"] = value;
    if (FSSetXattrs(file, attrs) != 0) {
        GTEST_SKIP() << "file system without user extended attributes";
    }
    PObject out;
    // Attributes go in as a flat map but come back nested under "xattrs". A file without any
    // leaves the object null.
    ASSERT_EQ(FSGetXattrs(file, out), 0);
    ASSERT_TRUE(out["xattrs"]["user.one"].isBuffer());
    EXPECT_EQ(std::string(out["xattrs"]["user.one"].asBuffer().data(), 3), std::string("v\0w", 3));
    PObject none;
    writeFile(m_dir + "/plain", "p");
    EXPECT_EQ(FSGetXattrs(m_dir + "/plain", none), 0);
    EXPECT_TRUE(none.isNull());
    testing::internal::CaptureStderr();
    EXPECT_EQ(FSGetXattrs(m_dir + "/none", none), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(FileOpTest, MountPointByFileSystemName) {
    // The simulated Mac's mount table gives the folder its file-system type.
    const std::string state = m_dir + "/mac-state.json";
    setenv("STOWMERE_MAC_STATE", state.c_str(), 1);
    writeFile(state, R"({"mounts": [{"from": "/dev/disk3s1", "on": ")" + m_dir + R"(", "type": "apfs"}]})");
    EXPECT_TRUE(isMountPoint(m_dir));
    // Only the type differs from the first table, and the answer flips, so the table has to be
    // read afresh on each call.
    writeFile(state, R"({"mounts": [{"from": "/dev/disk3s1", "on": ")" + m_dir + R"(", "type": "hfs"}]})");
    EXPECT_FALSE(isMountPoint(m_dir));
    unsetenv("STOWMERE_MAC_STATE");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(isMountPoint(m_dir + "/none"));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(isFileLocked(m_dir, R_OK));
    EXPECT_TRUE(hasFilePermission(m_dir + "/none", R_OK));
}

}  // namespace
