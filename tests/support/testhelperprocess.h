#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

// Runs a program of tests/helpers without arguments to its end and returns
// its standard output (its error output goes to the test's). A helper that
// does not end within 20 s, or ends other than by returning 0, fails the
// calling test.
inline QByteArray runTestHelper(const char *name)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(OV_TEST_HELPER_DIR "/") + QLatin1String(name), QStringList());
    if (!process.waitForFinished(20000)) {
        ADD_FAILURE() << name << " did not finish";
        process.kill();
        process.waitForFinished();
        return QByteArray();
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << name;
    EXPECT_EQ(process.exitCode(), 0) << name;
    return process.readAllStandardOutput();
}
