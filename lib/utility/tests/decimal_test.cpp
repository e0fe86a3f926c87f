/*
 * Checks the decimal readers against tables of text, expected status and expected value.
 * Whole-text tables for three integer types run through checkWhole, while the leading-number table
 * has its own loop because it calls the other reader. The last test makes sure a view's length is
 * respected.
 */
#include "lib/utility/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using S = DecimalStatus;

// Turns a status into text so that a failed check prints words. EXPECT_EQ compares these pointers,
// not the characters; that works because equal statuses return the same literal from this one
// function.
const char* name(DecimalStatus s) {
    switch (s) {
        case S::kOk:
            return "ok";
        case S::kEmpty:
            return "empty";
        case S::kNotANumber:
            return "not a number";
        case S::kTrailingText:
            return "trailing text";
        case S::kOutOfRange:
            return "out of range";
    }
    return "?";
}

template <typename T>
struct Case {
    const char* text;
    DecimalStatus status;
    T value;  // expected value; 0 for every failure
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// maintain.
template <typename T, size_t N>
void checkWhole(const Case<T> (&cases)[N]) {
    for (const Case<T>& c : cases) {
        const Decimal<T> d = parseDecimal<T>(c.text);
        EXPECT_EQ(name(d.status), name(c.status)) << "'" << c.text << "'";
        // Checked for failures too, since a failed read must leave 0 and not a partial number.
        EXPECT_EQ(d.value, c.value) << "'" << c.text << "'";
        EXPECT_EQ(d.ok(), c.status == S::kOk) << "'" << c.text << "'";
    }
}

TEST(DecimalTest, UnsignedSixtyFourBitTable) {
    // "1e5" and "0x10" are trailing text because reading stops after the 1 and the 0.
    const Case<uint64_t> cases[] = {
        // valid
        {"0", S::kOk, 0},
        {"77", S::kOk, 77},
        {"007", S::kOk, 7},
        {"18446744073709551615", S::kOk, UINT64_MAX},
        // empty
        {"", S::kEmpty, 0},
        // signs: neither "+" nor "-" for an unsigned number
        {"-1", S::kNotANumber, 0},
        {"+1", S::kNotANumber, 0},
        {"-0", S::kNotANumber, 0},
        // overflow, however long
        {"18446744073709551616", S::kOutOfRange, 0},
        {"99999999999999999999999999", S::kOutOfRange, 0},
        // junk before or after the digits
        {"12a", S::kTrailingText, 0},
        {"1 ", S::kTrailingText, 0},
        {"1e5", S::kTrailingText, 0},
        {"0x10", S::kTrailingText, 0},
        {"1.5", S::kTrailingText, 0},
        {" 1", S::kNotANumber, 0},
        {"abc", S::kNotANumber, 0},
    };
    checkWhole(cases);
}

TEST(DecimalTest, SignedThirtyTwoBitTable) {
    // "-0" is valid here but rejected in the unsigned table. Both limits are tested together with
    // the first number beyond them.
    const Case<int32_t> cases[] = {
        {"28673", S::kOk, 28673},
        {"-1", S::kOk, -1},
        {"-0", S::kOk, 0},
        {"2147483647", S::kOk, INT32_MAX},
        {"-2147483648", S::kOk, INT32_MIN},
        {"", S::kEmpty, 0},
        {"-", S::kNotANumber, 0},
        {"--1", S::kNotANumber, 0},
        {"+5", S::kNotANumber, 0},
        {"2147483648", S::kOutOfRange, 0},
        {"-2147483649", S::kOutOfRange, 0},
        {"9999999999999999999999", S::kOutOfRange, 0},
        {"-12x", S::kTrailingText, 0},
    };
    checkWhole(cases);
}

TEST(DecimalTest, SmallTypesKeepTheirOwnRange) {
    // 65536 wrapped to 16 bits would be 0, the same value a failure carries, so the status is what
    // proves the range check.
    const Case<uint16_t> cases[] = {
        {"65535", S::kOk, 65535},
        {"65536", S::kOutOfRange, 0},
    };
    checkWhole(cases);
}

TEST(DecimalTest, LeadingNumberIgnoresWhatFollows) {
    // Ignoring the rest does not excuse overflow: the last row is out of range despite its
    // trailing letters.
    const Case<uint64_t> cases[] = {
        {"12abc", S::kOk, 12},
        {"5000000000", S::kOk, 5000000000ULL},
        {"42 bytes", S::kOk, 42},
        {"", S::kEmpty, 0},
        {"abc", S::kNotANumber, 0},
        {"-3", S::kNotANumber, 0},
        {"18446744073709551616xyz", S::kOutOfRange, 0},
    };
    for (const Case<uint64_t>& c : cases) {
        const Decimal<uint64_t> d = parseLeadingDecimal<uint64_t>(c.text);
        EXPECT_EQ(name(d.status), name(c.status)) << "'" << c.text << "'";
        EXPECT_EQ(d.value, c.value) << "'" << c.text << "'";
    }
}

TEST(DecimalTest, TextIsNotReadPastItsLength) {
    // A view into a longer buffer: only the viewed characters count.
    const std::string buffer = "12345";
    // More digits follow the view directly, so a read past its end would give 12345 instead of 12.
    const Decimal<int> d = parseDecimal<int>(std::string_view(buffer).substr(0, 2));
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d.value, 12);
}

}  // namespace
