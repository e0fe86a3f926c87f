/*
 * Round-trips file references through PStream: a test encodes a message whose file member points
 * at a range of a generated source file, or writes the wire bytes by hand, then decodes it and
 * compares the result code, the updated reference and the file on disk. The fixture makes the
 * source content and the helpers that read, count and digest files. The receiving place comes from
 * the object passed in for decoding or from the stream's default location, so either is set before
 * the decode. Failure cases cut the input short, shrink the space or the file size limit, or
 * announce impossible ranges, and then check how much of the file is left.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pstream_test_util.h"
#include "testbed/support/small-volume.h"
#include "testbed/support/temp-root.h"

using pstest::Decode;
using pstest::Encode;
using pstest::Unhex;

namespace {

// googletest builds a new fixture for each test, so each starts from its own temporary root that
// holds just the source file. File counts in the tests rely on that starting state.
class FileTransferTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so tests can rely on the directory
    // and the source file.
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        src = dir + "/src";
        content.resize(300000);
        // The shift changes the pattern from one 256-byte block to the next, so a range read from
        // a slightly wrong offset does not compare equal; the sequence repeats only after 65536
        // bytes.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 13) ^ (i >> 8));
        WriteFile(src, content);
    }
    // Replaces existing content, since O_TRUNC drops any longer tail. Fatal assertions need a void
    // function and leave only this helper, not the calling test.
    static void WriteFile(const std::string& path, const std::string& data) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
    }
    // Returns an empty string when the file cannot be opened, so a missing file and an empty one
    // look alike to the caller.
    static std::string ReadFile(const std::string& path) {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            out.append(buf, n);
        close(fd);
        return out;
    }
    // Counts directory entries, the source file included, so a fresh fixture gives 1. Names that
    // begin with a dot are not listed; -1 means the output held no number.
    int CountFiles() {
        std::string cmd = "ls -1 '" + dir + "' | wc -l";
        FILE* p = popen(cmd.c_str(), "r");
        int n = 0;
        if (fscanf(p, "%d", &n) != 1) n = -1;
        pclose(p);
        return n;
    }
    // Computes the expected digest apart from the stream, as lower-case hex with the high half of
    // each byte first: 0xA7 becomes "a7".
    static std::string Md5(const std::string& data) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += hex[d[i] >> 4];
            out += hex[d[i] & 15];
        }
        return out;
    }
    // Holds only the path and range; the bytes are read from the source file when the message is
    // encoded.
    PObject FileRef(uint64_t offset, uint64_t length) {
        PObject::binary_type b;
        b.path = src;
        b.offset = offset;
        b.length = length;
        return PObject(b);
    }

    testbed::TempRoot tmp{"pstream-test"};
    std::string dir, src, content;
};

TEST_F(FileTransferTest, DefaultLocationGetsFreshName) {
    PObject msg;
    msg["file"] = FileRef(1000, 200000);
    int rc;
    std::string bytes = Encode(msg, rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(bytes.size(), 1 + 3 + 4 + 1 + 8 + 200000 + 1u);  // map, key "file", tag, length, bytes, end
    PStream stream;
    stream.SetDefaultRecvLocation(dir + "/in");
    PObject back;
    ASSERT_EQ(Decode(bytes, back, stream), 0);
    const auto& b = back["file"].asBinary();
    const std::string prefix = dir + "/in-";
    // The stream adds "-" and eight characters to the default location, and the reference is
    // rewritten to the name it chose.
    ASSERT_EQ(b.path.size(), prefix.size() + 8) << b.path;
    EXPECT_EQ(b.path.substr(0, prefix.size()), prefix);
    for (char c : b.path.substr(prefix.size()))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << b.path;
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.length, 200000u);
    EXPECT_EQ(ReadFile(b.path), content.substr(1000, 200000));
}

TEST_F(FileTransferTest, TargetPathWrittenInPlaceAtOffset) {
    std::string target = dir + "/x";
    WriteFile(target, std::string(8000, 'o'));
    PObject msg = FileRef(5, 1000);
    int rc;
    std::string bytes = Encode(msg, rc);
    ASSERT_EQ(rc, 0);
    PObject::binary_type into;
    into.path = target;
    into.offset = 4096;
    PObject back(into);
    PStream stream;
    ASSERT_EQ(Decode(bytes, back, stream), 0);
    // On a named target the length comes back as the end position in the file, not as the bytes
    // received: 4096 + 1000 = 5096.
    EXPECT_EQ(back.asBinary().length, 5096u);
    std::string after = ReadFile(target);
    ASSERT_EQ(after.size(), 8000u);
    EXPECT_EQ(after.substr(0, 4096), std::string(4096, 'o'));
    EXPECT_EQ(after.substr(4096, 1000), content.substr(5, 1000));
    // A complete receive overwrites only its own range; the old bytes after it stay and the file
    // keeps its size.
    EXPECT_EQ(after.substr(5096), std::string(8000 - 5096, 'o'));
}

// The refusal must come before the link's target is opened for truncation or written, which the
// unchanged "keep" shows.
TEST_F(FileTransferTest, TargetPathThatIsSymlinkIsRefused) {
    std::string victim = dir + "/victim";
    WriteFile(victim, "keep");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    int rc;
    std::string bytes = Encode(FileRef(0, 10), rc);
    PObject::binary_type into;
    into.path = link;
    PObject back(into);
    PStream stream;
    EXPECT_EQ(Decode(bytes, back, stream), -1);
    EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(FileTransferTest, CutShortReceiveKeepsWhatArrived) {
    // Announce 200000 bytes, deliver 81920, then end.
    std::string bytes = Unhex("30 00 00 00 00 00 03 0D 40") + content.substr(0, 81920);
    PStream stream;
    stream.SetDefaultRecvLocation(dir + "/part");
    PObject back;
    // The header's 0x30D40 is 200000, so the input ends 118080 bytes early. That is a channel
    // failure, yet the object still names the file and gives the length that arrived.
    EXPECT_EQ(Decode(bytes, back, stream), -2);
    const auto& b = back.asBinary();
    EXPECT_EQ(b.length, 81920u);
    EXPECT_EQ(ReadFile(b.path), content.substr(0, 81920));
}

TEST_F(FileTransferTest, CutShortReceiveEndsTheFileAtWhatArrived) {
    // The caller's file already holds 8000 bytes; a receive at offset 100 that
    // announces 5000 bytes and delivers 1000 leaves the file ending at the
    // bytes that arrived, so a later transfer continues from there.
    std::string target = dir + "/resume";
    WriteFile(target, std::string(8000, 'o'));
    std::string bytes = Unhex("30 00 00 00 00 00 00 13 88") + content.substr(0, 1000);
    PObject::binary_type into;
    into.path = target;
    into.offset = 100;
    PObject back(into);
    PStream stream;
    EXPECT_EQ(Decode(bytes, back, stream), -2);
    // Offset 100 plus the 1000 delivered bytes. Unlike a complete receive, the old bytes from 1100
    // to 7999 are cut off, so the file size alone tells where to resume.
    EXPECT_EQ(back.asBinary().length, 1100u);
    std::string after = ReadFile(target);
    ASSERT_EQ(after.size(), 1100u);
    EXPECT_EQ(after.substr(0, 100), std::string(100, 'o'));
    EXPECT_EQ(after.substr(100), content.substr(0, 1000));
}

TEST_F(FileTransferTest, WriteFailuresHaveTheirCodes) {
    int rc;
    std::string bytes = Encode(FileRef(0, 100000), rc);
    ASSERT_EQ(rc, 0);
    // A volume without room for the file: what arrived before the file was
    // sized for the rest (the channel's read-ahead) is all it holds.
    testbed::SmallVolume volume(64 << 10);
    if (volume.ok()) {
        const std::string target = volume.file("in");
        PObject::binary_type into;
        into.path = target;
        PObject back(into);
        PStream stream;
        EXPECT_EQ(Decode(bytes, back, stream), -4);
        EXPECT_LE(back.asBinary().length, 8192u);
        EXPECT_EQ(ReadFile(target), content.substr(0, back.asBinary().length));
    }
    {
        // File too big for the limit the process runs under.
        std::string target = dir + "/big";
        PObject::binary_type into;
        into.path = target;
        PObject back(into);
        PStream stream;
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        // Writing past the limit raises SIGXFSZ, which ends the process by default; ignored, the
        // write fails with an error that the stream can turn into -7.
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Only the soft limit is lowered, so the process may raise it again afterwards.
        small.rlim_cur = 8192;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int got = Decode(bytes, back, stream);
        // The limit and the signal handler belong to the whole process, so both are put back
        // before any check can leave the test.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(got, -7);
        EXPECT_LE(back.asBinary().length, 8192u);
        EXPECT_EQ(ReadFile(target), content.substr(0, back.asBinary().length));
    }
    // Skipping comes last so that the size-limit case runs even where no small volume can be made.
    if (!volume.ok()) GTEST_SKIP() << "the disk-full case needs " << volume.why();
}

TEST_F(FileTransferTest, DiscardCreatesNoFile) {
    PObject msg;
    msg["file"] = FileRef(0, content.size());
    msg["n"] = 5;
    int rc;
    std::string bytes = Encode(msg, rc);
    ASSERT_EQ(rc, 0);
    int before = CountFiles();
    PStream stream;
    PObject back;
    ASSERT_EQ(Decode(bytes, back, stream, true), 0);
    // The member after the file decodes correctly only if the discarded file's bytes were consumed
    // in full.
    EXPECT_EQ(back["n"].asUInt64(), 5u);
    EXPECT_EQ(back["file"].asBinary().path, "/dev/null");
    EXPECT_EQ(CountFiles(), before);
}

TEST_F(FileTransferTest, HashedFileCarriesDigests) {
    PObject::binary_ex_type ex;
    ex.path = src;
    ex.offset = 77;
    ex.length = 123456;
    ex.hash_algo = "md5";
    int rc;
    std::string bytes = Encode(PObject(ex), rc);
    ASSERT_EQ(rc, 0);
    std::string expect = Md5(content.substr(77, 123456));
    // The digest travels as hex text in the message, after being computed over the sent range
    // only.
    EXPECT_NE(bytes.find(expect), std::string::npos);
    PStream stream;
    stream.SetDefaultRecvLocation(dir + "/h");
    PObject::binary_ex_type into;
    into.hash_algo = "md5";
    PObject back(into);
    ASSERT_EQ(Decode(bytes, back, stream), 0);
    const auto& b = back.asBinaryEx();
    EXPECT_EQ(b.send_hash, expect);
    // One hash is taken from the message and the other is computed while receiving, so equality
    // covers both ends.
    EXPECT_EQ(b.recv_hash, expect);
    EXPECT_EQ(ReadFile(b.path), content.substr(77, 123456));
}

TEST_F(FileTransferTest, HashedFileWithoutAlgorithmHasEmptyHash) {
    PObject::binary_ex_type ex;
    ex.path = src;
    ex.length = 10;
    int rc;
    std::string bytes = Encode(PObject(ex), rc);
    ASSERT_EQ(rc, 0);
    PStream stream;
    stream.SetDefaultRecvLocation(dir + "/h");
    PObject back;
    ASSERT_EQ(Decode(bytes, back, stream), 0);
    EXPECT_EQ(back.asBinaryEx().send_hash, "");
    EXPECT_EQ(back.asBinaryEx().length, 10u);
}

TEST_F(FileTransferTest, ExtraFilesInHashedValueAreRemoved) {
    // {binary: 1 byte, other: 1 byte} -> the "other" file is deleted.
    std::string bytes = Unhex(
        "43 10 00 06 62 69 6E 61 72 79 30 00 00 00 00 00 00 00 01 41"
        " 10 00 05 6F 74 68 65 72 30 00 00 00 00 00 00 00 01 42 40");
    PStream stream;
    stream.SetDefaultRecvLocation(dir + "/e");
    PObject back;
    ASSERT_EQ(Decode(bytes, back, stream), 0);
    EXPECT_EQ(ReadFile(back.asBinaryEx().path), "A");
    EXPECT_EQ(CountFiles(), 2);  // src and the kept file
}

// Decodes bytes that all wait in the socket before the first read, so the
// channel's read buffer already holds the start of a file's content.
int DecodeQueued(const std::string& bytes, PObject& value, PStream& stream) {
    int fds[2];
    // -100 lies outside the stream's own codes, so a setup failure cannot pass for a decode
    // result.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -100;
    // Nothing reads yet, so the whole message has to fit in the socket's buffer or this write
    // would block.
    if (write(fds[0], bytes.data(), bytes.size()) != (ssize_t)bytes.size()) return -100;
    // Ends the input, so a decoder that wants more bytes sees the end instead of waiting forever.
    shutdown(fds[0], SHUT_WR);
    Channel ch;
    ch.Open(fds[1], true);
    int rc = stream.Recv(ch, value);
    ch.Close(true);
    close(fds[0]);
    return rc;
}

struct PartialCase {
    const char* name;
    std::string before;  // the target file's content; none: the default location
    // Also the length expected after the failure, because none of the transfer's bytes are
    // counted.
    uint64_t offset;
};

TEST_F(FileTransferTest, FailedWriteOfBufferedBytesIsCutBack) {
    // 5000 bytes that reach the channel's buffer with their header; the file
    // size limit lets only the first bytes of that buffered prefix be written.
    const std::string bytes = Unhex("30 00 00 00 00 00 00 13 88") + content.substr(0, 5000);
    // With the limit at 1000, the second case has room for at most 800 bytes after its 200 and
    // must shrink back to 200; the third may grow from 300 to 1000 and must return to 300.
    const PartialCase cases[] = {
        {"default location", "", 0},
        {"named file, range after its content", std::string(200, 'o'), 200},
        {"named file, range over its content", std::string(300, 'o'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool named = !c.before.empty();
        std::string target = dir + "/partial";
        PObject back;
        if (named) {
            WriteFile(target, c.before);
            PObject::binary_type into;
            into.path = target;
            into.offset = c.offset;
            back = PObject(into);
        }
        PStream stream;
        stream.SetDefaultRecvLocation(dir + "/in");
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 1000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int rc = DecodeQueued(bytes, back, stream);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(rc, -7);
        ASSERT_TRUE(back.isBinary());
        EXPECT_EQ(back.asBinary().length, c.offset);
        // The stream picks the name at the default location, so it is known only from the decoded
        // reference.
        if (!named) target = back.asBinary().path;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, (off_t)c.before.size());  // nothing the transfer did not count is left
        unlink(target.c_str());
    }
}

struct RangeCase {
    const char* name;
    const char* length;  // hex of the announced length
    bool named;
    uint64_t offset;
};

TEST_F(FileTransferTest, OutOfRangeLengthCreatesNoFile) {
    // File offsets are signed 64-bit, so 2^63 does not fit. The third length fits by itself, but
    // 2^63 - 1 plus offset 1 does not; the fourth has a valid length and fails on its offset
    // alone.
    const RangeCase cases[] = {
        {"default location, length beyond 63 bits", "FF FF FF FF FF FF FF FF", false, 0},
        {"default location, length 2^63", "80 00 00 00 00 00 00 00", false, 0},
        {"named file, length past the largest offset", "7F FF FF FF FF FF FF FF", true, 1},
        {"named file, offset beyond 63 bits", "00 00 00 00 00 00 00 01", true, 1ull << 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = CountFiles();
        const std::string target = dir + "/never";
        PObject back;
        if (c.named) {
            PObject::binary_type into;
            into.path = target;
            into.offset = c.offset;
            back = PObject(into);
        }
        PStream stream;
        stream.SetDefaultRecvLocation(dir + "/in");
        // Only three content bytes follow, so -5 rather than -2 shows that the range is judged
        // from the header, before content runs out.
        EXPECT_EQ(Decode(Unhex(std::string("30 ") + c.length) + "abc", back, stream), -5);
        EXPECT_EQ(CountFiles(), before);
        EXPECT_NE(access(target.c_str(), F_OK), 0);
    }
}

TEST_F(FileTransferTest, MissingSourceWritesNothing) {
    PObject::binary_type b;
    b.path = dir + "/nope";
    b.length = 10;
    int rc;
    std::string bytes = Encode(PObject(b), rc);
    EXPECT_EQ(rc, -1);
    // The source is opened before the header goes out, so a failed open leaves no half-written
    // value on the wire.
    EXPECT_TRUE(bytes.empty());
}

TEST_F(FileTransferTest, ProgressIsReported) {
    PStream stream;
    PStream::FileTransferProgressReporter rep(stream, "p", 1100, 100);
    rep.Report(400);
    std::string path;
    uint64_t pos = 0, total = 0;
    stream.GetStatus(path, pos, total);
    // The stream's position counts from the start of the file, 100 + 400, to match a total that is
    // also an end position; the reporter's own progress stays at the 400 transferred.
    EXPECT_EQ(pos, 500u);
    EXPECT_EQ(total, 1100u);
    EXPECT_EQ(rep.GetProgress(), 400u);
}

}  // namespace
