/*
 * Checks the life of a ScopedTempFile: how its name is built, when the file is removed, and how
 * rename and preserve end its ownership. Most tests create the object in an inner block and look
 * at the disk after the block, because removal happens in the destructor. The fixture supplies a
 * temporary folder and sets an environment variable to it for the length of a test. A table at the
 * end covers cutting UTF-8 text.
 */
#include "core/lib/scoped_temp/scoped_temp_file.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include "testbed/support/temp-root.h"

using tarvsfb::Path;
using tarvsfb::ScopedTempFile;

namespace {

bool fileExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

class ScopedTempTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
        setenv("STOWMERE_ROOT", m_dir.c_str(), 1);
    }
    // The environment belongs to the whole process, so the variable must not reach later tests.
    void TearDown() override { unsetenv("STOWMERE_ROOT"); }
    testbed::TempRoot m_tmp{"tarvsfb_scoped"};
    std::string m_dir;
};

// Damages the path text after creation, as a memory fault would.
class DamagedTemp : public ScopedTempFile {
public:
    using ScopedTempFile::ScopedTempFile;
    void damage() { mutablePath().concat("z"); }
};

TEST_F(ScopedTempTest, FolderGetsTheFixedNameAndRemovesOnDestruction) {
    std::string path;
    {
        const std::string tmpDir = m_dir + "/tmp/";
        // The folder must exist before the file is made in it; one that is already there is fine.
        ASSERT_EQ(::mkdir(tmpDir.c_str(), 0700) == 0 || errno == EEXIST, true);
        ScopedTempFile tmp(ScopedTempFile::InFolder{tmpDir});
        path = tmp.getPath();
        // rfind with position 0 tests for a prefix: it can match at the start of the text and
        // nowhere else.
        EXPECT_EQ(path.rfind(tmpDir + "scoped_temp_file.", 0), 0u);
        // The name ends in six generated characters after the dot.
        EXPECT_EQ(path.size(), (tmpDir + "scoped_temp_file.").size() + 6);
        EXPECT_GE(tmp.getFileDescripter(), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fileExists(path));
}

TEST_F(ScopedTempTest, FolderWithoutSlashIsJoined) {
    ScopedTempFile tmp(ScopedTempFile::InFolder{m_dir}, true);
    EXPECT_EQ(tmp.getPath().rfind(m_dir + "/scoped_temp_file.", 0), 0u);
}

TEST_F(ScopedTempTest, EmptyTemplateMakesTheFixedNameInTheSystemTmp) {
    // The root override does not move it: only a caller's folder does.
    std::string path;
    {
        ScopedTempFile tmp{std::string{}};
        path = tmp.getPath();
        EXPECT_EQ(path.rfind("/tmp/scoped_temp_file.", 0), 0u);
        EXPECT_EQ(path.size(), std::string("/tmp/scoped_temp_file.").size() + 6);
        EXPECT_GE(tmp.getFileDescripter(), 0);
        EXPECT_TRUE(fileExists(path));
    }
    EXPECT_FALSE(fileExists(path));
}

TEST_F(ScopedTempTest, TemplateWithoutXGetsSuffix) {
    ScopedTempFile tmp(m_dir + "/y", true);
    // With the second argument true the object keeps no open descriptor, just the path.
    EXPECT_EQ(tmp.getFileDescripter(), -1);
    EXPECT_EQ(tmp.getPath().rfind(m_dir + "/y", 0), 0u);
    // Two characters for "/y" and six for the suffix.
    EXPECT_EQ(tmp.getPath().size(), m_dir.size() + 2 + 6);
    // A template that ends in a slash names a folder, and the file is made inside it.
    ScopedTempFile inside(m_dir + "/", true);
    EXPECT_EQ(Path::createPath(inside.getPath()).dirname().str(), m_dir);
}

TEST_F(ScopedTempTest, RenameMovesAndGivesUpOwnership) {
    const std::string target = m_dir + "/target";
    {
        ScopedTempFile tmp(m_dir + "/t");
        ASSERT_EQ(write(tmp.getFileDescripter(), "data", 4), 4);
        tmp.rename(Path::createPath(target));
        EXPECT_EQ(tmp.getPath(), "");
        EXPECT_EQ(tmp.getFileDescripter(), -1);
        // After a rename the object is empty, so there is nothing to move a second time.
        EXPECT_THROW(tmp.rename(Path::createPath(target)), std::invalid_argument);
    }
    struct stat st {};
    // The object is gone by now, and its destructor must not have removed the renamed file.
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
}

TEST_F(ScopedTempTest, DamagedPathIsNeitherMovedNorRemoved) {
    std::string original;
    {
        DamagedTemp tmp(m_dir + "/d");
        original = tmp.getPath();
        tmp.damage();
        EXPECT_THROW(tmp.rename(Path::createPath(m_dir + "/x")), std::runtime_error);
        EXPECT_THROW(tmp.preserve(), std::runtime_error);
    }
    // The altered path might name some other file, so nothing is removed and the original stays on
    // disk.
    EXPECT_TRUE(fileExists(original));
    EXPECT_FALSE(fileExists(m_dir + "/x"));
}

TEST_F(ScopedTempTest, GetFileOnceThenPreserve) {
    std::string kept;
    {
        ScopedTempFile tmp(m_dir + "/g");
        auto f = tmp.getFile();
        ASSERT_NE(f.get(), nullptr);
        // The descriptor passes to the returned stream, so the object gives it up and a second
        // getFile throws.
        EXPECT_EQ(tmp.getFileDescripter(), -1);
        EXPECT_THROW(tmp.getFile(), std::logic_error);
        kept = tmp.preserve();
    }
    EXPECT_TRUE(fileExists(kept));
}

TEST_F(ScopedTempTest, LongNameIsShortened) {
    std::string longName(300, 'n');
    ScopedTempFile tmp(m_dir + "/" + longName);
    const std::string base = Path::createPath(tmp.getPath()).basename().str();
    // 249 bytes of the name plus the six of the suffix make 255, the usual Linux limit for one
    // file name.
    EXPECT_EQ(base.size(), 249u + 6);
    EXPECT_TRUE(fileExists(tmp.getPath()));
}

TEST(Utf8TruncateTest, Table) {
    const std::string twoByte = "ab\xC3\xA9z";  // a b e-acute z
    // The accented letter takes bytes 2 and 3, so a limit of 3 would split it and the cut moves
    // back to 2.
    EXPECT_EQ(tarvsfb::utf8truncate(twoByte, 3), "ab");
    EXPECT_EQ(tarvsfb::utf8truncate(twoByte, 4), "ab\xC3\xA9");
    EXPECT_EQ(tarvsfb::utf8truncate(twoByte, 0), "");
    EXPECT_EQ(tarvsfb::utf8truncate(twoByte, 99), twoByte);
}

}  // namespace
