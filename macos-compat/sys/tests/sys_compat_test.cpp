#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "macos-compat/sys/copyfile-compat.h"
#include "macos-compat/sys/statfs-compat.h"
#include "macos-compat/sys/xattr-compat.h"

namespace {

class SysCompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sys_compat.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv(kStatfsTypesEnv);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(SysCompatTest, XattrWithPositionAndOptions) {
  const std::string file = dir_ + "/f";
  std::ofstream(file) << "x";
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  if (fsetxattr(fd, "user.k", "val", 3, 0, 0) != 0) {
    close(fd);
    GTEST_SKIP() << "no user extended attributes here";
  }
  char buf[8] = {};
  EXPECT_EQ(fgetxattr(fd, "user.k", buf, sizeof(buf), 0, 0), 3);
  EXPECT_STREQ(buf, "val");
  EXPECT_EQ(getxattr(file.c_str(), "user.k", buf, sizeof(buf), 0, XATTR_NOFOLLOW), 3);
  EXPECT_EQ(fsetxattr(fd, "user.k", "val", 3, 5, 0), -1);  // no resource fork
  EXPECT_EQ(errno, EINVAL);
  char names[64];
  EXPECT_EQ(flistxattr(fd, names, sizeof(names), 0), 7);
  EXPECT_EQ(fremovexattr(fd, "user.k", 0), 0);
  EXPECT_EQ(flistxattr(fd, names, sizeof(names), 0), 0);
  close(fd);
}

TEST_F(SysCompatTest, StatfsTypeNameOverride) {
  std::string name;
  ASSERT_EQ(statfsTypeName(dir_.c_str(), name), 0);
  EXPECT_FALSE(name.empty());
  mkdir((dir_ + "/vol").c_str(), 0755);
  setenv(kStatfsTypesEnv, (dir_ + "=smbfs;" + dir_ + "/vol=apfs").c_str(), 1);
  ASSERT_EQ(statfsTypeName((dir_ + "/vol").c_str(), name), 0);
  EXPECT_EQ(name, "apfs");
  ASSERT_EQ(statfsTypeName(dir_.c_str(), name), 0);
  EXPECT_EQ(name, "smbfs");
  EXPECT_EQ(statfsTypeName((dir_ + "/missing").c_str(), name), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SysCompatTest, CopyfileRecursive) {
  mkdir((dir_ + "/src").c_str(), 0755);
  mkdir((dir_ + "/src/sub").c_str(), 0700);
  std::ofstream(dir_ + "/src/sub/file") << "content";
  EXPECT_EQ(copyfile((dir_ + "/src").c_str(), (dir_ + "/dst").c_str(), nullptr, COPYFILE_ALL | COPYFILE_RECURSIVE), 0);
  std::ifstream in(dir_ + "/dst/sub/file");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "content");
  EXPECT_EQ(copyfile((dir_ + "/src").c_str(), (dir_ + "/dst").c_str(), nullptr, COPYFILE_ALL | COPYFILE_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(copyfile((dir_ + "/none").c_str(), (dir_ + "/x").c_str(), nullptr, COPYFILE_ALL), -1);
}

}  // namespace
