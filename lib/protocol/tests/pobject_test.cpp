#include "lib/protocol/pobject.h"

#include <gtest/gtest.h>

TEST(PObjectTest, Builds) {
    PObject o;
    o["a"] = 1;
    EXPECT_EQ(o["a"].asUInt64(), 1u);
}
