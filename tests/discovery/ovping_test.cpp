/*
 * Tests pinging one host, sweeping a range and finding the next free address, all without network
 * traffic. A shell script takes the place of the ping program: the test writes the hosts that
 * should answer to one file, and the script appends each call to another, which the test reads
 * back. Most checks therefore compare both the result and the exact list of programs started. The
 * script, its two files and the program setting belong to a single test, and the call record keeps
 * growing until that test ends.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <csignal>
#include <cerrno>

#include "discovery/ovping.h"
#include "foundation/ovlog.h"
#include "support/messagecapture.h"
#include "support/waituntil.h"

namespace {

// A stand-in for the ping program: appends its arguments as one line to
// "argv" and exits 0 for the hosts listed in "answering" (one per line), 1
// otherwise.
class FakePing: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        writeScript(QStringLiteral(
            "#!/bin/sh\n"
            "echo \"$*\" >> '%1/argv'\n"
            "for last; do :; done\n"
            "grep -qxF \"$last\" '%1/answering' 2>/dev/null && exit 0\n"
            "exit 1\n"));
        OvPing::setProgramForTest(m_dir.filePath(QStringLiteral("ping")));
    }
    void TearDown() override
    {
        OvPing::setProgramForTest(QString());
        OvPing::setWaitForTest(0);
    }

    // Truncating lets a test replace the script at the same path, so the program setting made in
    // SetUp stays valid.
    void writeScript(const QString &body)
    {
        QFile script(m_dir.filePath(QStringLiteral("ping")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(body.arg(m_dir.path()).toUtf8());
        script.close();
        // A file created through QFile is not executable by default, and the script could not be
        // started without the owner's execute right.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Replaces the whole list, so an empty one silences every host.
    void setAnswering(const QStringList &hosts)
    {
        QFile file(m_dir.filePath(QStringLiteral("answering")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (const QString &host: hosts)
            file.write(host.toUtf8() + '\n');
    }

    // No record file means that no program was started and gives an empty list. The lines are
    // sorted because the pings of a sweep may run side by side and append in any order; expected
    // lists must be in text order too.
    QStringList calls() const
    {
        QFile file(m_dir.filePath(QStringLiteral("argv")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }

    QTemporaryDir m_dir;
};

// The line expected in the record for ping(host, 2, 300, 32): the count goes to -c and the size to
// -s, while the 300 does not show up among the arguments. The "--" ends the options, so the host
// cannot be read as one.
QString pinged(const char *host)
{
    return QStringLiteral("-c 2 -s 32 -q -- ") + QLatin1String(host);
}

} // namespace

TEST_F(FakePing, ArgumentVectorAndExitCode)
{
    setAnswering({QStringLiteral("127.0.0.1")});
    EXPECT_TRUE(OvPing().ping(QStringLiteral("127.0.0.1"), 2, 300, 32));
    EXPECT_FALSE(OvPing().ping(QStringLiteral("127.0.0.2"), 2, 300, 32));
    EXPECT_EQ(calls(), QStringList({pinged("127.0.0.1"), pinged("127.0.0.2")}));
}

TEST_F(FakePing, HostTextThatIsNoHostStartsNothing)
{
    // These texts would matter to a shell or to an option parser. Had a shell run the first one, a
    // file named x would now be in the working directory, which the last check rules out.
    for (const char *host: {"127.0.0.1;touch x", "-f", "$(id)", "a b", ""})
        EXPECT_FALSE(OvPing().ping(QLatin1String(host), 2, 300, 32)) << host;
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_FALSE(QFile::exists(QStringLiteral("x")));
}

TEST_F(FakePing, AProgramThatOutlivesTheWaitIsKilled)
{
    // exec turns the shell into sleep under the same process id, so the id written to the file is
    // that of the process which must be killed.
    writeScript(QStringLiteral("#!/bin/sh\necho $$ > '%1/pid'\nexec sleep 30\n"));
    OvPing::setWaitForTest(300);
    EXPECT_FALSE(OvPing().ping(QStringLiteral("127.0.0.1"), 2, 300, 32));
    QFile pidFile(m_dir.filePath(QStringLiteral("pid")));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH shows that it was
    // also reaped, since a killed child that nobody has waited for would still be found.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakePing, SweepPingsTheRangeWithoutItsEndAndLogs)
{
    QTemporaryDir logDir;
    const QString base = logDir.path() + QStringLiteral("/sweep");
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 1, OV_LOG_DEBUG));

    setAnswering({QStringLiteral("192.168.1.2")});
    // Taken before the sweep, as the baseline for checking that no pool thread stays occupied.
    const int poolBefore = QThreadPool::globalInstance()->activeThreadCount();
    const QList<QHostAddress> answered = pingSweep(QHostAddress(QStringLiteral("192.168.1.1")),
        QHostAddress(QStringLiteral("192.168.1.4")), 8);
    EXPECT_EQ(answered, QList<QHostAddress>({QHostAddress(QStringLiteral("192.168.1.2"))}));
    EXPECT_EQ(calls(), QStringList({pinged("192.168.1.1"), pinged("192.168.1.2"), pinged("192.168.1.3")}));
    // A pool thread still counts as active for a moment after its future has finished.
    EXPECT_TRUE(testWaitUntil([&] { return QThreadPool::globalInstance()->activeThreadCount() == poolBefore; }))
        << "capacity given back: " << QThreadPool::globalInstance()->activeThreadCount() << " active, "
        << poolBefore << " before";

    // Equal ends make an empty range. The record still holds the three earlier calls, and the log
    // below must show a start and an end line for this sweep as well.
    EXPECT_TRUE(pingSweep(QHostAddress(QStringLiteral("192.168.1.1")), QHostAddress(QStringLiteral("192.168.1.1")), 8).isEmpty());
    EXPECT_EQ(calls().size(), 3);

    QFile log(base + QStringLiteral(".log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_EQ(text.count(QStringLiteral("about to find all ip responded to ping....")), 2) << qPrintable(text);
    EXPECT_EQ(text.count(QStringLiteral("Done. time elapsed = ")), 2);
    EXPECT_TRUE(text.contains(QStringLiteral("ping results...")));
}

TEST_F(FakePing, SweepOfMoreThan65536AddressesIsRefused)
{
    TestMessageCapture capture;
    // The end is excluded, so the range holds 65537 addresses, one more than the limit. It must be
    // refused with one message before any ping starts.
    EXPECT_TRUE(pingSweep(QHostAddress(QStringLiteral("10.0.0.0")), QHostAddress(QStringLiteral("10.1.0.1")), 0).isEmpty());
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_EQ(capture.messages().size(), 1);
}

TEST_F(FakePing, NextFreeAddressWrapsAndNeverTriesTheCurrentOne)
{
    setAnswering({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")});
    OvAddressRangeCursor cursor{QHostAddress(QStringLiteral("10.0.0.1")), QHostAddress(QStringLiteral("10.0.0.3")),
                                QHostAddress(QStringLiteral("10.0.0.3"))};
    EXPECT_FALSE(nextFreeAddress(cursor, {}));
    EXPECT_EQ(calls(), QStringList({pinged("10.0.0.1"), pinged("10.0.0.2")}));
    EXPECT_EQ(cursor.current, QHostAddress(QStringLiteral("10.0.0.3")));

    // A used address is skipped without a ping; a silent one is taken.
    setAnswering({});
    cursor.current = QHostAddress(QStringLiteral("10.0.0.1"));
    EXPECT_TRUE(nextFreeAddress(cursor, {QHostAddress(QStringLiteral("10.0.0.2")).toIPv4Address()}));
    EXPECT_EQ(cursor.current, QHostAddress(QStringLiteral("10.0.0.3")));
    EXPECT_EQ(calls().size(), 3);
}

TEST_F(FakePing, NextFreeAddressRefusesMalformedRangesAtOnce)
{
    struct Case { const char *first; const char *last; const char *current; };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.1", "10.0.0.3"}, // inverted
        {"10.0.0.1", "10.0.0.3", "10.0.0.9"}, // current above
        {"10.0.0.2", "10.0.0.3", "10.0.0.1"}, // current below
        {"10.0.0.0", "10.1.0.0", "10.0.0.0"}, // larger than 65536
    };
    TestMessageCapture capture;
    for (const Case &c: cases) {
        OvAddressRangeCursor cursor{QHostAddress(QLatin1String(c.first)), QHostAddress(QLatin1String(c.last)),
                                    QHostAddress(QLatin1String(c.current))};
        EXPECT_FALSE(nextFreeAddress(cursor, {})) << c.first << " " << c.last << " " << c.current;
        // A refusal must leave the cursor as it was, so the caller can go on using it.
        EXPECT_EQ(cursor.current, QHostAddress(QLatin1String(c.current)));
    }
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_EQ(capture.messages().size(), 1) << "only the oversized range warns";

    // The top of the address space wraps to first instead of to 0.0.0.0.
    OvAddressRangeCursor top{QHostAddress(QStringLiteral("255.255.255.254")), QHostAddress(QStringLiteral("255.255.255.255")),
                             QHostAddress(QStringLiteral("255.255.255.255"))};
    EXPECT_TRUE(nextFreeAddress(top, {}));
    EXPECT_EQ(top.current, QHostAddress(QStringLiteral("255.255.255.254")));
}
