#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <filesystem>

namespace {

class SysCompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sys_compat.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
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

}  // namespace
