// The natural order of the pages' lists: its keys, its being a strict weak
// ordering, and the device tasks sorted by it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery-mac/wizard/page-common.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;

TEST(NaturalSort, KeysPadDigitRunsToTen) {
    // One digit gets nine zeros in front, which makes plain text comparison put 9 before 10.
    EXPECT_EQ(ConvertToNaturalSortString("Mac 9"), "Mac 0000000009");
    // This run has eleven digits, already more than ten, and is left as it is.
    EXPECT_EQ(ConvertToNaturalSortString("a12345678901b"), "a12345678901b");
    // The explicit length keeps the NUL inside the string. The key ends there, so "y2" has no part
    // in it.
    EXPECT_EQ(ConvertToNaturalSortString(std::string("x1\0y2", 5)), "x0000000001");
    EXPECT_EQ(ConvertToNaturalSortString(""), "");
}

TEST(NaturalSort, IsAStrictWeakOrdering) {
    initResources();
    // "C" and "D\xff" (not UTF-8) with "b" once made a cycle; a name past 1024 characters too.
    const std::vector<std::string> texts = {"Mac 9",
                                            "Mac 10",
                                            "mac 10",
                                            "MAC 10",
                                            "Mäc",
                                            "Mac",
                                            "mac",
                                            "",
                                            "b",
                                            "a1",
                                            "a01",
                                            "\xff\xfe",
                                            "Z",
                                            "10",
                                            "9",
                                            "C",
                                            "D\xff",
                                            "c",
                                            "B\xff",
                                            std::string(2000, 'k') + "1",
                                            std::string(2000, 'k') + "2"};
    // std::sort has undefined behaviour with a comparator that breaks these rules, so the loops
    // below try the 21 texts in every pair and triple, 9261 triples in all.
    NaturalSortComparator less;
    EXPECT_TRUE(less("Mac 9", "Mac 10"));
    EXPECT_FALSE(less("Mac 10", "Mac 9"));
    for (const auto& a : texts) {
        EXPECT_FALSE(less(a, a)) << a;
        for (const auto& b : texts) {
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a)) << a << " / " << b;
            }
            for (const auto& c : texts) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a << " < " << b << " < " << c;
                }
                // Two texts are equivalent when neither sorts before the other. This relation has
                // to carry over from a~b and b~c to a~c, which a comparator can break even while
                // its "less" is transitive.
                const bool eqAB = !less(a, b) && !less(b, a);
                const bool eqBC = !less(b, c) && !less(c, b);
                if (eqAB && eqBC) {
                    EXPECT_TRUE(!less(a, c) && !less(c, a)) << a << " ~ " << b << " ~ " << c;
                }
            }
        }
    }
}

TEST(NaturalSort, TasksOnDevicesDifferingOnlyInCaseStillHaveOneOrder) {
    // The three spellings of the host have to count as equal, so that the task name decides. Were
    // case compared first, "b" on "MAC" could come ahead of an "a".
    std::vector<PObject> tasks = {task("MAC", "b"), task("mac", "a"), task("Mac", "a"), task("mac", "b")};
    for (bool ascending : {true, false}) {
        std::vector<PObject> sorted = tasks;
        sortDeviceTasks(sorted, ascending);
        std::vector<std::string> names;
        for (const PObject& t : sorted)
            names.push_back(t["task_name"].asString());
        // Ascending order puts both "a" tasks in front and descending both "b" tasks, whichever
        // spelling of the host they carry.
        if (ascending) {
            EXPECT_EQ(names[0], "a");
            EXPECT_EQ(names[1], "a");
        } else {
            EXPECT_EQ(names[0], "b");
            EXPECT_EQ(names[1], "b");
        }
    }
}

}  // namespace
