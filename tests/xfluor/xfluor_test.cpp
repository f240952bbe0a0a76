#include "xfluor/xfluor.h"
#include <gtest/gtest.h>
TEST(Xfluor, Placeholder) { EXPECT_NEAR(xfluor(26, 1, 8.0), 32.534, 5e-4); }
