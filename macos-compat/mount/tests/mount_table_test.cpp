#include "macos-compat/mount/mount-table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class MountTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mount-table-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    unsetenv(mounttab::kTableEnv);
  }
  void TearDown() override {
    unsetenv(mounttab::kTableEnv);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(MountTable, HostTableListsTheRoot) {
  bool root = false;
  for (const auto& m : mounttab::readMountTable()) root = root || m.on == "/";
  EXPECT_TRUE(root);
  unsigned long size = 0;
  ASSERT_EQ(mounttab::fundamentalBlockSize("/", size), 0);
  EXPECT_GT(size, 0u);
}

TEST_F(MountTable, ConfiguredTable) {
  std::string file = (dir_ / "state.json").string();
  std::string vol = (dir_ / "Volumes" / "Data").string();
  std::filesystem::create_directories(vol);
  std::ofstream(file) << R"({"mounts": [{"from": "/dev/disk3s1", "on": "/x/Mac", "type": "apfs", "block_size": 512},
                                        {"from": "/dev/disk3s5", "on": ")"
                      << vol << R"(", "type": "apfs"}, 7]})";
  setenv(mounttab::kTableEnv, file.c_str(), 1);
  auto table = mounttab::readMountTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].from, "/dev/disk3s1");
  EXPECT_EQ(table[1].on, vol);
  unsigned long size = 0;
  ASSERT_EQ(mounttab::fundamentalBlockSize("/x/Mac", size), 0);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(mounttab::fundamentalBlockSize(vol, size), 0);
  EXPECT_GT(size, 0u);
  errno = 0;
  EXPECT_EQ(mounttab::fundamentalBlockSize((dir_ / "missing").string(), size), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MountTable, UnreadableConfiguredTableIsEmpty) {
  std::string file = (dir_ / "bad.json").string();
  std::ofstream(file) << "{not json";
  setenv(mounttab::kTableEnv, file.c_str(), 1);
  EXPECT_TRUE(mounttab::readMountTable().empty());
  setenv(mounttab::kTableEnv, (dir_ / "none.json").string().c_str(), 1);
  EXPECT_TRUE(mounttab::readMountTable().empty());
}

}  // namespace
