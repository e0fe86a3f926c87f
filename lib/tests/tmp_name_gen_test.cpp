/*
 * Tests a generator of temporary names that draws bytes from an RC4 keystream and encodes six of
 * them, 48 bits, as eight characters of 6 bits each. The generator is checked from outside, for
 * shape and uniqueness under threads, and its static steps are checked one by one: key text, state
 * setup, keystream and encoding.
 */
#include "lib/tmp-name-gen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool isName(const std::string& name) {
    return name.size() == 8 && name.find_first_not_of(TmpNameGen::ALPHABET) == std::string::npos;
}

TEST(TmpNameGenTest, NamesAreEightAlphabetCharacters) {
    auto& gen = TmpNameGen::getInstance();
    for (int i = 0; i < 1000; ++i) {
        std::string name = gen.getTmpName();
        ASSERT_TRUE(isName(name)) << name;
        ASSERT_EQ(name.find('/'), std::string::npos);
        ASSERT_EQ(name.find('.'), std::string::npos);
    }
}

TEST(TmpNameGenTest, PathHasPrefixAndHyphen) {
    std::string path = TmpNameGen::getInstance().getTmpPath("/tmp/x");
    ASSERT_EQ(path.size(), strlen("/tmp/x-") + 8);
    EXPECT_EQ(path.substr(0, 7), "/tmp/x-");
    EXPECT_TRUE(isName(path.substr(7))) << path;
}

TEST(TmpNameGenTest, UniqueUnderThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    // Sized up front, so the outer vector never reallocates and each thread appends to its own
    // list without a lock.
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&names, t] {
            for (int i = 0; i < kPerThread; ++i) {
                names[t].push_back(TmpNameGen::getInstance().getTmpName());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> all;
    for (const auto& list : names) {
        all.insert(list.begin(), list.end());
    }
    // A chance clash is no practical concern: 40000 random names out of 2^48 would collide about
    // three times in a million runs.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(TmpNameGenTest, KeystreamContinuesOnePermutation) {
    // Key: a seed text padded with zero bytes to 256.
    unsigned char key[TmpNameGen::KEY_SIZE] = {};
    const char* seed = "1700000000-123456";
    memcpy(key, seed, strlen(seed));
    unsigned char state[TmpNameGen::STATE_SIZE];
    TmpNameGen::rc4_init(state, key);

    struct Step {
        unsigned char bytes[6];
        const char* name;
    };
    // The second step must continue from the state the first one left, so restarting the keystream
    // would fail there. The first three bytes, 16, 239 and 133, split into 4, 14, 62 and 5, which
    // the alphabet maps to "4e-5".
    const Step expected[] = {
        {{16, 239, 133, 192, 231, 89}, "4e-5Metp"},
        {{180, 136, 67, 166, 78, 201}, "J8x3FAX9"},
    };
    for (const auto& step : expected) {
        unsigned char out[6];
        TmpNameGen::rc4_randomize(state, out, 6);
        EXPECT_EQ(0, memcmp(out, step.bytes, 6));
        EXPECT_EQ(TmpNameGen::encode(out), step.name);
    }
}

TEST(TmpNameGenTest, EncodePacksSixBitsMostSignificantFirst) {
    const unsigned char zeros[6] = {0, 0, 0, 0, 0, 0};
    // The first three bytes are 000000 000001 000010 000011 in groups of six bits, hence "0123";
    // the set bits after them give index 63, the last character, four times.
    const unsigned char mixed[6] = {0x00, 0x10, 0x83, 0xff, 0xff, 0xff};
    EXPECT_EQ(TmpNameGen::encode(zeros), "00000000");
    EXPECT_EQ(TmpNameGen::encode(mixed), "0123____");
}

TEST(TmpNameGenTest, EmptyKeyIsFilledWithRandomBytes) {
    unsigned char key[TmpNameGen::KEY_SIZE] = {};
    unsigned char state[TmpNameGen::STATE_SIZE];
    TmpNameGen::rc4_init(state, key);
    int nonZero = 0;
    for (unsigned char b : key) {
        nonZero += b != 0;
    }
    // About one random byte in 256 is zero, so this bound leaves a wide margin.
    EXPECT_GT(nonZero, 200);
    // The state stays a permutation of 0..255.
    std::set<int> values(state, state + TmpNameGen::STATE_SIZE);
    // 256 distinct byte values in 256 places mean that none is missing or repeated.
    EXPECT_EQ(values.size(), 256u);
}

TEST(TmpNameGenTest, KeyIsTheTimeText) {
    char key[TmpNameGen::KEY_SIZE];
    // Filled with a visible character, so the terminator and the zero last byte checked below must
    // come from get_key.
    memset(key, 'x', sizeof(key));
    TmpNameGen::get_key(key, sizeof(key));
    unsigned long sec = 0, usec = 0;
    int used = 0;
    // %n stores how many characters were read and does not count towards the result, hence 2.
    // Comparing it with the string length rules out trailing text.
    ASSERT_EQ(sscanf(key, "%lu-%lu%n", &sec, &usec, &used), 2) << key;
    EXPECT_EQ(static_cast<size_t>(used), strlen(key));
    EXPECT_GT(sec, 0u);
    EXPECT_LT(usec, 1000000u);
    EXPECT_EQ(key[sizeof(key) - 1], '\0');
}

}  // namespace
