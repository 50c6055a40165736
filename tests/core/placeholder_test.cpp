/*
 * Links only if Placeholder_Value is defined, and passes if it returns 1.
 */
#include <gtest/gtest.h>
int Placeholder_Value();
TEST(Placeholder, Links) {
    EXPECT_EQ(1, Placeholder_Value());
}
