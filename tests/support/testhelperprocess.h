#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QString>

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

// The next line a helper writes to its standard output, trimmed, or an empty
// text when none came within timeoutMs.
inline QString readTestHelperLine(QProcess &process, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!process.canReadLine()) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !process.waitForReadyRead(int(left)))
            break;
    }
    if (!process.canReadLine())
        return QString();
    return QString::fromUtf8(process.readLine()).trimmed();
}
