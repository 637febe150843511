#include <gtest/gtest.h>

#include "support/testhelperprocess.h"

// The globals that a program finds in place when its main() starts.
TEST(OvStartup, GlobalsHoldTheirFirstValuesWhenMainStarts)
{
    EXPECT_EQ(runTestHelper("ovstartup_helper"), QByteArray("qt.conf=1\n"
                                                            "commonModule=null\n"
                                                            "unauthorizedPage=310\n"
                                                            "unauthorizedPageLineBreaks=0\n"
                                                            "restHandler=none\n"));
}
