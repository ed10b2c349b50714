// corvane.exe under Wine and corvane-cli: a file beyond what 32 bits describe.
#include <gtest/gtest.h>

TEST(WineBig, Placeholder) { GTEST_SKIP() << "not written yet"; }
