/*
 * Pins the text rules of Path and its calls into the file system. Tables drive normalize, join and
 * append, and plain tests cover splitting, relative paths, name parts, drive letters and the
 * special folder check. The tests on real files use a fixture with a temporary folder and check
 * which exception a failing system call turns into, and that a refused operation leaves the file
 * as it was.
 */
#include "core/lib/path/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lib/exception.h"
#include "testbed/support/temp-root.h"

using tarvsfb::Path;

namespace {

struct Pair {
    const char* in;
    const char* out;
};

class NormalizeTest : public ::testing::TestWithParam<Pair> {};

TEST_P(NormalizeTest, Normalizes) { EXPECT_EQ(Path::normalize(GetParam().in).str(), GetParam().out); }

// A ".." removes the component before it, cannot climb above "/", and is kept when nothing is left
// to remove, so "a/../.." gives "..". A removed last component leaves its slash, as in "a/b/.." to
// "a/", unless nothing remains, when the result is ".". A drive letter is put in upper case when
// it stands alone or before a slash; "c:x" is not treated as a drive and stays as it is.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeTest,
                         ::testing::Values(Pair{"", ""}, Pair{"/", "/"}, Pair{"//", "/"}, Pair{"///", "/"},
                                           Pair{"a/b/", "a/b"}, Pair{"a//b", "a/b"}, Pair{"a/./b", "a/b"},
                                           Pair{"./a", "a"}, Pair{".", "."}, Pair{"./", "."}, Pair{"a/b/..", "a/"},
                                           Pair{"a/b/.", "a/b/"}, Pair{"a/b/../", "a/"}, Pair{"a/..", "."},
                                           Pair{"a/../..", ".."}, Pair{"../a/..", ".."}, Pair{"/..", "/"},
                                           Pair{"/../x", "/x"}, Pair{"//a", "/a"}, Pair{"c:", "C:"}, Pair{"c:/", "C:"},
                                           Pair{"c:\\", "C:\\"}, Pair{"c:x", "c:x"}, Pair{"c:/..", "."},
                                           Pair{"/a/b/../c", "/a/c"}));

struct Triple {
    const char* base;
    const char* other;
    const char* out;
};

class JoinTest : public ::testing::TestWithParam<Triple> {};

TEST_P(JoinTest, Joins) {
    Path p = Path::createPath(GetParam().base);
    EXPECT_EQ(p.join(std::string(GetParam().other)).str(), GetParam().out);
}

// Join puts one separator between the parts, and a leading slash in the second part does not make
// it replace the base: "a" with "/b" is "a/b". A "." on either side disappears.
INSTANTIATE_TEST_SUITE_P(Table, JoinTest,
                         ::testing::Values(Triple{"/", "a", "/a"}, Triple{".", "a", "a"}, Triple{"a", ".", "a"},
                                           Triple{"a", "/b", "a/b"}, Triple{"", "x/../y", "y"},
                                           Triple{"C:", "x", "C:/x"}, Triple{"/mnt", "b/c", "/mnt/b/c"}));

class AppendTest : public ::testing::TestWithParam<Triple> {};

TEST_P(AppendTest, Appends) {
    Path p = Path::createPath(GetParam().base);
    EXPECT_EQ(p.append(std::string(GetParam().other)).str(), GetParam().out);
}

// Append adds text without a separator, so "/mnt/a" with "b" gives "/mnt/ab", a sibling and not a
// child. The bases ".", "/" and a bare drive are the exceptions: "." drops out, "/" does not
// double its slash, and "C:" with "x" gets one inserted.
INSTANTIATE_TEST_SUITE_P(Table, AppendTest,
                         ::testing::Values(Triple{".", "/x", "x"}, Triple{".", "/", "."}, Triple{"/", "/x", "/x"},
                                           Triple{"C:", "/", "C:"}, Triple{"C:", "/x", "C:/x"},
                                           Triple{"C:", "x", "C:/x"}, Triple{"/mnt/a", "/b", "/mnt/a/b"},
                                           Triple{"/mnt/a", "b", "/mnt/ab"}));

TEST(PathTest, AppendOfDriveThrowsAndKeepsText) {
    // Both spellings count as a drive: bare in upper case, and in lower case with a path behind
    // it.
    for (const char* drive : {"D:", "d:/x"}) {
        Path p = Path::createPath("/a");
        EXPECT_THROW(p.append(std::string(drive)), std::invalid_argument);
        // The check has to come before the text is changed, so a caller that catches the exception
        // still holds the old path.
        EXPECT_EQ(p.str(), "/a");
    }
}

TEST(PathTest, Split) {
    // Turns the pieces into strings so that a failed comparison prints readable text.
    auto texts = [](const std::vector<Path>& v) {
        std::vector<std::string> out;
        for (const auto& p : v)
            out.push_back(p.str());
        return out;
    };
    // The root slash is a piece of its own, and the doubled slash adds no empty piece, unlike a
    // trailing slash, which yields an empty last one.
    EXPECT_EQ(texts(Path::createPath("/a//b").split()), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_EQ(texts(Path::createPath("a/b/").split()), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(texts(Path::createPath("/").split()), (std::vector<std::string>{"/"}));
    EXPECT_TRUE(Path().split().empty());
}

TEST(PathTest, RelativeDirnameBasenameExtension) {
    EXPECT_EQ(Path::relative(Path::createPath("/x"), Path::createPath("/")).str(), "x");
    // "/a" is a prefix of the text "/ab" but ends in the middle of a component, so it is not a
    // parent. The empty result is the same as for two equal paths, so a caller can't tell these
    // cases apart by it.
    EXPECT_EQ(Path::relative(Path::createPath("/ab"), Path::createPath("/a")).str(), "");
    EXPECT_EQ(Path::relative(Path::createPath("/a/b/c"), Path::createPath("/a")).str(), "b/c");
    EXPECT_EQ(Path::relative(Path::createPath("/a"), Path::createPath("/a")).str(), "");
    EXPECT_EQ(Path::createPath("a").dirname().str(), ".");
    EXPECT_EQ(Path().basename().str(), ".");
    EXPECT_EQ(Path::createPath("C:").dirname().str(), "C:");
    EXPECT_EQ(Path::createPath("/x/y.txt").basename().str(), "y.txt");
    EXPECT_EQ(Path::createPath("/x/y.txt").dirname().str(), "/x");
    // The dot is searched in the whole text, so one in a folder name counts too.
    EXPECT_EQ(Path::createPath("a.b/c").extension(), ".b/c");
    EXPECT_EQ(Path::createPath("a.b/c").removeExtension().str(), "a");
    EXPECT_EQ(Path::createPath(".x").removeExtension().str(), "");
    // A path that starts with a slash gets two backslashes in front, the Windows form for a
    // network share.
    EXPECT_EQ(Path::createPath("/srv/share").win_str(), "\\\\srv\\share");
    EXPECT_EQ(Path::createPath("a/b").win_str(), "a\\b");
    EXPECT_TRUE(Path::createPath("C:").isRoot());
    EXPECT_TRUE(Path::createPath("c:/x").isAbsPath());
    // A drive letter counts at the start of the text, not in a later component.
    EXPECT_FALSE(Path::createPath("x/c:").isAbsPath());
    const std::string folder = Path::kTarvZaVadFolder;
    EXPECT_TRUE(Path::createPath("/v/" + folder + "/f").isInTarvZaVad());
    EXPECT_TRUE(Path::createPath(folder).isInTarvZaVad());
    // The folder name must match a whole component, so a name with an "x" in front of it does not
    // count.
    EXPECT_FALSE(Path::createPath("/v/x" + folder + "/f").isInTarvZaVad());
    // A near match must not end the search: the exact component after it still has to be found.
    EXPECT_TRUE(Path::createPath("/v/x" + folder + "/" + folder).isInTarvZaVad());
}

class PathFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
    }
    testbed::TempRoot m_tmp{"tarvsfb_path"};
    std::string m_dir;
};

TEST_F(PathFsTest, ExistsAndErrors) {
    EXPECT_FALSE(Path().exists());
    EXPECT_TRUE(Path::createPath(m_dir + "/").exists());
    EXPECT_FALSE(Path::createPath(m_dir + "/missing").exists());
    const std::string file = m_dir + "/f";
    Path::createPath(file).touch(0644, false);
    try {
        // Using a file as a folder fails with ENOTDIR. That is an error and not the answer
        // "missing", so exists throws instead of returning false.
        Path::createPath(file + "/below").exists();
        FAIL() << "no exception";
    } catch (const tarvsfb::exception::Exception& e) {
        EXPECT_EQ(e.getErrorCode(), ENOTDIR);
        EXPECT_EQ(e.getExceptionName(), "tarvsfb::exception::Exception");
    }
}

TEST_F(PathFsTest, ExistsWithoutSearchPermissionIsNoPerm) {
    // Root may search a folder whatever its mode, so the expected exception would not come.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root ignores permission bits";
    }
    const std::string sub = m_dir + "/locked";
    ASSERT_EQ(mkdir(sub.c_str(), 0), 0);
    EXPECT_THROW(Path::createPath(sub + "/x").exists(), tarvsfb::exception::NoPerm);
    // Gives the folder its permissions back so that it can be entered again.
    chmod(sub.c_str(), 0700);
}

TEST_F(PathFsTest, Touch) {
    const std::string file = m_dir + "/t";
    Path p = Path::createPath(file);
    p.touch(0640, false);
    struct stat st {};
    p.stat(st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    {
        // Three bytes are written so that the later size check can tell whether touch cut the
        // file.
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "abc", 3), 3);
        close(fd);
    }
    // With the last argument false an existing file is refused, and its mode must stay 0640.
    EXPECT_THROW(p.touch(0600, false), tarvsfb::exception::InvalidArgument);
    p.stat(st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // With true the existing file is accepted: it gets the new mode and keeps its three bytes.
    p.touch(0600, true);
    p.stat(st);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder can be touched as well.
    Path::createPath(m_dir).touch(0755, true);
    p.unlink();
    EXPECT_FALSE(p.exists());
    EXPECT_THROW(p.unlink(), tarvsfb::exception::NotFound);
    EXPECT_THROW(p.lstat(st), tarvsfb::exception::NotFound);
}

}  // namespace
