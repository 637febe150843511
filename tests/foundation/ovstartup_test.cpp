#include <QtCore/QProcess>

#include <gtest/gtest.h>

// The globals that a program finds in place when its main() starts.
TEST(OvStartup, GlobalsHoldTheirFirstValuesWhenMainStarts)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(OV_TEST_HELPER_DIR "/ovstartup_helper"), QStringList());
    ASSERT_TRUE(process.waitForFinished(20000));
    ASSERT_EQ(process.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(process.exitCode(), 0);
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("qt.conf=1\n"
                                                          "commonModule=null\n"
                                                          "unauthorizedPage=310\n"
                                                          "unauthorizedPageLineBreaks=0\n"
                                                          "restHandler=none\n"));
}
