/*
 * Pins down how errno values map to exception classes and what those exceptions carry. The
 * parameterized test throws through throwErrnoError and catches by the base class, so it also
 * shows that the name reported is that of the thrown type. The remaining tests cover the defaults,
 * the JSON form, the formatter, the setters and the text that dump writes to stderr.
 */
#include "core/lib/exception.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace ex = tarvsfb::exception;

namespace {

struct ErrnoCase {
    int errnum;
    const char* name;
};

class ThrowErrnoTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ThrowErrnoTest, PicksClassAndFormatsMessage) {
    const auto& c = GetParam();
    try {
        ex::throwErrnoError(c.errnum, "x");
    } catch (const ex::Exception& e) {
        EXPECT_EQ(e.getExceptionName(), c.name);
        EXPECT_EQ(e.getErrorCode(), c.errnum);
        // For ENOENT on Linux this reads "x, errno=[2/No such file or directory]".
        EXPECT_EQ(std::string(e.what()), "x, errno=[" + std::to_string(c.errnum) + "/" + strerror(c.errnum) + "]");
        return;
    }
    // Reached only when nothing was thrown, since the handler returns.
    FAIL() << "nothing thrown";
}

// EACCES and EPERM share one class, and ENOTDIR shows that a value without a class of its own
// arrives as the base Exception with its code intact.
INSTANTIATE_TEST_SUITE_P(Table, ThrowErrnoTest,
                         ::testing::Values(ErrnoCase{ENOENT, "tarvsfb::exception::NotFound"},
                                           ErrnoCase{EACCES, "tarvsfb::exception::NoPerm"},
                                           ErrnoCase{EPERM, "tarvsfb::exception::NoPerm"},
                                           ErrnoCase{EIO, "tarvsfb::exception::IOError"},
                                           ErrnoCase{EEXIST, "tarvsfb::exception::Exist"},
                                           ErrnoCase{ENOSPC, "tarvsfb::exception::NoSpace"},
                                           ErrnoCase{EROFS, "tarvsfb::exception::FsReadonly"},
                                           ErrnoCase{EDQUOT, "tarvsfb::exception::NoQuota"},
                                           ErrnoCase{ENOTDIR, "tarvsfb::exception::Exception"}));

// No error number is passed here, so the class can only come from the global errno set just before
// the call.
TEST(ExceptionTest, FormatFormReadsErrnoFirst) {
    errno = ENOENT;
    EXPECT_THROW(ex::throwErrnoError("%s:%d stat failed", "f", 3), ex::NotFound);
}

TEST(ExceptionTest, DefaultsAndJson) {
    ex::InvalidArgument e("[%u]%s", 7u, "m");
    // Built from a format alone, the exception has code 0.
    EXPECT_EQ(e.getErrorCode(), 0);
    Json::Value j = e.toJson();
    EXPECT_EQ(j["name"].asString(), "tarvsfb::exception::InvalidArgument");
    EXPECT_EQ(j["error_code"].asInt(), 0);
    EXPECT_TRUE(j["error_params"].isObject());
    EXPECT_EQ(j["error_params"].size(), 0u);
    EXPECT_EQ(j["error_msg"].asString(), "[7]m");
    // The exact count makes an added or missing JSON key fail the test.
    EXPECT_EQ(j.getMemberNames().size(), 4u);
    EXPECT_FALSE(e.getBacktrace().empty());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(e.getBacktrace()[0].rfind("#0 (", 0), 0u);
}

TEST(ExceptionTest, SubclassNameThroughBase) {
    try {
        throw ex::NoSpace(ENOSPC, "full");
    } catch (const ex::Exception& e) {
        EXPECT_EQ(e.getExceptionName(), "tarvsfb::exception::NoSpace");
    }
}

TEST(ExceptionTest, SprintfAtBufferBoundary) {
    // 127, 128 and 129 lie on either side of a 128-byte boundary, where a lost terminator or last
    // character would show; 5000 is far beyond it, and 0 covers empty output.
    for (size_t len : {0u, 127u, 128u, 129u, 5000u}) {
        std::string s(len, 'q');
        EXPECT_EQ(ex::sprintf("%s", s.c_str()), s) << len;
    }
}

TEST(ExceptionTest, UpdateWhatAndParams) {
    ex::Exception e(5, "a");
    e.updateWhat(std::string("b"));
    Json::Value p;
    p["k"] = 1;
    e.setErrorParams(p);
    e._setErrorCode(9);
    EXPECT_STREQ(e.what(), "b");
    EXPECT_EQ(e.getErrorParams()["k"].asInt(), 1);
    EXPECT_EQ(e.getErrorCode(), 9);
    // Capturing starts right before dump, so that only its output is examined.
    testing::internal::CaptureStderr();
    e.dump();
    std::string out = testing::internal::GetCapturedStderr();
    // The opening lines must appear as one unbroken block with the updated message "b", not the
    // original "a". What stands between them and the end marker is left unchecked.
    EXPECT_NE(out.find("===== Exception Dump Start =====\nException class: tarvsfb::exception::Exception\n"
                       "Exception what: b\n"),
              std::string::npos);
    EXPECT_NE(out.find("===== Exception Dump End =====\n"), std::string::npos);
}

}  // namespace
