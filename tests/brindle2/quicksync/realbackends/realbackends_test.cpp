#include <gtest/gtest.h>

TEST(RealBackendsTest, Placeholder) {}
