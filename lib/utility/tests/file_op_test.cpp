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
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  void writeFile(const std::string& p, const std::string& content) { std::ofstream(p) << content; }
  static bool isDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  testbed::TempRoot tmp_{"file_op_test"};
  std::string dir_;
};

TEST_F(FileOpTest, MkdirPCreatesTreeWithModeAndKeepsUmask) {
  const mode_t before = umask(022);
  umask(before);
  const std::string deep = dir_ + "/a/b/c";
  EXPECT_EQ(FSMKDirP(deep, nullptr, false, 0700), 0);
  EXPECT_TRUE(isDir(deep));
  struct stat st {};
  stat(deep.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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
  std::thread watcher([&] {
    while (!stop) {
      mode_t m = umask(027);
      if (m != 027) changed = true;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(FSMKDirP(dir_ + "/u/" + std::to_string(i), nullptr, false, 0777), 0);
  }
  stop = true;
  watcher.join();
  umask(mask);
  EXPECT_FALSE(changed);
  struct stat st {};
  stat((dir_ + "/u/5").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(FileOpTest, MkdirPWithFileInTheWay) {
  FSMKDirP(dir_ + "/x");
  writeFile(dir_ + "/x/file", "f");
  errno = 0;
  EXPECT_EQ(FSMKDirP(dir_ + "/x/file/z"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(FSMKDirP(dir_ + "/x/file"), -1);
  EXPECT_EQ(errno, EEXIST);
  testing::internal::CaptureStderr();
  EXPECT_EQ(FSMKDirP(dir_ + "/x/file/z", nullptr, true, 0755), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isDir(dir_ + "/x/file/z"));
}

TEST_F(FileOpTest, MkdirAndInfo) {
  writeFile(dir_ + "/reg", "12345");
  testing::internal::CaptureStderr();
  EXPECT_EQ(FSMKDir(dir_ + "/reg", false), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is not directory"), std::string::npos);
  EXPECT_EQ(FSMKDir(dir_ + "/new", false), 0);
  EXPECT_EQ(FSMKDir(dir_ + "/new", false), 0);
  EXPECT_EQ(FSMKDir(dir_ + "/p/q", true), 0);
  EXPECT_EQ(FSMKDir(dir_ + "/missing/q", false), -2);
  EXPECT_EQ(FSMKDir("", false), -1);

  FILE_INFO info;
  EXPECT_EQ(GetFileInfo(dir_ + "/absent", info), 0);
  EXPECT_FALSE(info.exists);
  EXPECT_EQ(info.type, 1u);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(GetFileInfo(dir_ + "/reg", info), 0);
  EXPECT_TRUE(info.exists);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.type, 1u);
  ASSERT_EQ(symlink((dir_ + "/reg").c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_EQ(GetFileInfo(dir_ + "/link", info), 0);
  EXPECT_EQ(info.type, 3u);
  std::string real = dir_ + "/reg";
  FSGetRealPath(real);
  EXPECT_EQ(info.path, real);
  EXPECT_TRUE(IsFileExist(dir_ + "/reg"));
  EXPECT_FALSE(IsFileExist(""));
  FILE_INFO st;
  EXPECT_EQ(FSStat(dir_ + "/absent", st), 0);
  EXPECT_FALSE(st.exists);
  EXPECT_EQ(FSStat("", st), -1);
}

TEST_F(FileOpTest, RemoveTreeCopyRename) {
  FSMKDirP(dir_ + "/t/a/b");
  writeFile(dir_ + "/t/a/b/f", "data");
  writeFile(dir_ + "/t/g", "x");
  EXPECT_EQ(FSRemove(dir_ + "/missing"), 0);
  EXPECT_EQ(FSRemove(""), -1);
  EXPECT_EQ(FSCopy(dir_ + "/t/a/b/f", dir_ + "/copy", false), 0);
  std::ifstream in(dir_ + "/copy");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "data");
  EXPECT_EQ(FSCopy(dir_ + "/copy", dir_ + "/moved", true), 0);
  EXPECT_FALSE(IsFileExist(dir_ + "/copy"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(FSCopy(dir_ + "/none", dir_ + "/x", false), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(FSRename(dir_ + "/moved", dir_ + "/renamed"), 0);
  EXPECT_EQ(FSRename(dir_ + "/none", dir_ + "/x"), -2);
  EXPECT_EQ(FSRename("", dir_ + "/x"), -1);
  EXPECT_EQ(FSRemove(dir_ + "/t"), 0);
  EXPECT_FALSE(IsFileExist(dir_ + "/t"));
}

TEST_F(FileOpTest, CopyOntoFullDiskGivesMinusTwo) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  writeFile(dir_ + "/src", std::string(4096, 'z'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(FSCopy(dir_ + "/src", "/dev/full", true), -2);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsFileExist(dir_ + "/src"));
}

TEST_F(FileOpTest, MkdirFromRootAndParent) {
  FSMKDirP(dir_ + "/root");
  EXPECT_EQ(FSMKDirFromRoot(dir_ + "/root/x/y", dir_ + "/root"), 0);
  EXPECT_TRUE(isDir(dir_ + "/root/x/y"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(FSMKDirFromRoot(dir_ + "/rootx/y", dir_ + "/root"), -1);
  EXPECT_EQ(FSMKDirFromRoot(dir_, dir_ + "/root"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(FSIsParentFolder("/a", "/a/b"));
  EXPECT_TRUE(FSIsParentFolder("/a", "/a"));
  EXPECT_FALSE(FSIsParentFolder("/a", "/ab"));
}

TEST_F(FileOpTest, MktempUtimeAndDirectoryIteration) {
  std::string name;
  EXPECT_EQ(FSMktemp(dir_, name), 0);
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(FSUTime(name, 1000, 2000), 0);
  stat(name.c_str(), &st);
  EXPECT_EQ(st.st_mtime, 2000);
  EXPECT_EQ(st.st_atime, 1000);
  FSMKDirP(dir_ + "/sub");
  DIR_HANDLE h;
  ASSERT_EQ(FSOpenDir(dir_, 1, h), 0);
  std::set<std::string> seen;
  DIR_ENTRY e;
  int rc;
  while ((rc = FSReadDir(h, e)) == 1) {
    seen.insert(e.name);
    if (e.name == "." || e.name == ".." || e.name == "sub") {
      EXPECT_EQ(e.type, 2u) << e.name;
    }
    if (dir_ + "/" + e.name == name) {
      EXPECT_EQ(e.type, 1u);
      EXPECT_EQ(e.mtime, 2000u);
    }
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(FSCloseDir(h), 0);
  EXPECT_TRUE(h.path.empty());
  EXPECT_EQ(seen.size(), 4u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(FSOpenDir(dir_ + "/none", 0, h), -ENOENT);
  testing::internal::GetCapturedStderr();
  std::string tmp;
  EXPECT_EQ(FSCreateTempPath(dir_ + "/t", tmp), 0);
  EXPECT_EQ(tmp.rfind(dir_ + "/t-", 0), 0u);
}

TEST_F(FileOpTest, XattrsRoundTrip) {
  const std::string file = dir_ + "/x";
  writeFile(file, "x");
  PObject attrs;
  PObject::buffer_type value;
  value.assign("v\0w", 3);
  attrs["user.one"] = value;
  if (FSSetXattrs(file, attrs) != 0) {
    GTEST_SKIP() << "file system without user extended attributes";
  }
  PObject out;
  ASSERT_EQ(FSGetXattrs(file, out), 0);
  ASSERT_TRUE(out["xattrs"]["user.one"].isBuffer());
  EXPECT_EQ(std::string(out["xattrs"]["user.one"].asBuffer().data(), 3), std::string("v\0w", 3));
  PObject none;
  writeFile(dir_ + "/plain", "p");
  EXPECT_EQ(FSGetXattrs(dir_ + "/plain", none), 0);
  EXPECT_TRUE(none.isNull());
  testing::internal::CaptureStderr();
  EXPECT_EQ(FSGetXattrs(dir_ + "/none", none), -1);
  testing::internal::GetCapturedStderr();
}

TEST_F(FileOpTest, MountPointByFileSystemName) {
  // The simulated Mac's mount table gives the folder its file-system type.
  const std::string state = dir_ + "/mac-state.json";
  setenv("STOWMERE_MAC_STATE", state.c_str(), 1);
  writeFile(state, R"({"mounts": [{"from": "/dev/disk3s1", "on": ")" + dir_ + R"(", "type": "apfs"}]})");
  EXPECT_TRUE(isMountPoint(dir_));
  writeFile(state, R"({"mounts": [{"from": "/dev/disk3s1", "on": ")" + dir_ + R"(", "type": "hfs"}]})");
  EXPECT_FALSE(isMountPoint(dir_));
  unsetenv("STOWMERE_MAC_STATE");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(isMountPoint(dir_ + "/none"));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(isFileLocked(dir_, R_OK));
  EXPECT_TRUE(hasFilePermission(dir_ + "/none", R_OK));
}

}  // namespace
