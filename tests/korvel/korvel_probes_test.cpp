#include <gtest/gtest.h>

#include "korvel_central_fixture.h"
#include "support/freeport.h"

namespace {

// Media servers whose addresses change are probed: a "ping" to each new
// address and a "gettime" to the API URL. Here nothing listens on their
// port, so every probe is refused.
class KorvelProbes: public KorvelAgainstCentral
{
protected:
    // korvel under a descriptor limit (soft and hard), as a service manager
    // may set one. The shell becomes korvel: the test's signals reach it.
    void launchWithDescriptorLimit(QProcess &process, int limit)
    {
        const QString errors = root.filePath(QStringLiteral("stderr-%1.txt").arg(++launches));
        stderrFiles[&process] = errors;
        process.setStandardErrorFile(errors);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("ulimit -n %1 && exec \"$0\" -e").arg(limit),
                       QStringLiteral(OV_KORVEL_BINARY)});
        ASSERT_TRUE(process.waitForStarted(kStartMs));
    }

    // Server n at 127.1.x.y (or, moved, 127.2.x.y), its API on the dead port.
    KorvelFakeLoad::Server probed(int n, bool moved) const
    {
        const QString home = QStringLiteral("127.1.%1.%2").arg(n / 200).arg(10 + n % 200);
        KorvelFakeLoad::Server server;
        server.id = 20000 + n;
        server.guid = QStringLiteral("GP%1").arg(n);
        server.name = QStringLiteral("P%1").arg(n);
        server.addresses = QStringList{moved ? QStringLiteral("127.2.%1.%2").arg(n / 200).arg(10 + n % 200) : home};
        server.apiUrl = QStringLiteral("http://%1:%2").arg(home).arg(deadPort);
        return server;
    }

    // Loads count probed servers, then moves them all: their probes start.
    void moveProbedServers(int count)
    {
        QByteArray changes;
        for (int n = 0; n < count; ++n)
            changes += KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(probed(n, true)));
        installation->push(changes);
    }

    KorvelFakeLoad loadWithProbed(int count) const
    {
        KorvelFakeLoad load = standardLoad();
        for (int n = 0; n < count; ++n)
            load.servers.append(probed(n, false));
        return load;
    }

    static int socketCount(qint64 pid)
    {
        int count = 0;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &name: fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(fds.filePath(name)).contains(QLatin1String("socket:[")))
                ++count;
        }
        return count;
    }

    // Relays count requests to S1, one after the other; how many were
    // answered.
    int relayed(int count) const
    {
        int answered = 0;
        for (int i = 0; i < count; ++i)
            answered += relay(mediaServerTarget(), "/x").startsWith("HTTP/1.1 200") ? 1 : 0;
        return answered;
    }

    // The moves are in once a push after them is: S1 at one more address.
    bool waitUntilMovesAreIn()
    {
        KorvelFakeMediaServer atMarker(QStringLiteral("127.0.0.9"), KorvelFakeMediaServer::Mode::ReplyOnce);
        if (!atMarker.isListening())
            return false;
        KorvelFakeLoad::Server marker = standardLoad().servers.first();
        marker.addresses = QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.9")};
        installation->push(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(marker)));
        const QByteArray target = "127.0.0.9:" + QByteArray::number(atMarker.port());
        QElapsedTimer timer;
        timer.start();
        // Thousands of moves, each a few probes: a sanitized korvel on a busy
        // machine takes up to 15 s for them.
        while (timer.elapsed() < 3 * kProgressMs) {
            if (relay(target, "/x").startsWith("HTTP/1.1 200"))
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    const int deadPort = testFreePort();
};

// 700 moved servers are 1400 refused probes. Their sockets close as they
// end, and no more than a few dozen are under way at once, so that a limit
// of 1024 descriptors is never reached: korvel goes on relaying.
TEST_F(KorvelProbes, RefusedProbesLeaveNoSocketsBehind)
{
    constexpr int kServers = 700;
    ASSERT_NE(deadPort, 0);
    installation->setLoad(loadWithProbed(kServers));
    launchWithDescriptorLimit(first, 1024);
    ASSERT_TRUE(installation->waitForStream(1));
    ASSERT_TRUE(waitUntilRelayed());
    ASSERT_TRUE(waitForLogCount("(INFO): The resources are in: ", 1)) << logText().constData();

    moveProbedServers(kServers);
    ASSERT_TRUE(waitUntilMovesAreIn());
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(relayed(50), 50);
    // What a probe left behind would stay for two minutes: 10 s after the
    // moves, whatever still runs of the probes, the sockets are few.
    QThread::msleep(qMax<qint64>(0, 10000 - timer.elapsed()));
    EXPECT_LE(socketCount(first.processId()), 200) << "sockets 10 s after the moves";
    EXPECT_EQ(relayed(50), 50);
    EXPECT_EQ(first.state(), QProcess::Running) << errorText(first).toStdString();
    EXPECT_GE(terminate(first), 0);
}

// A stop while thousands of probes wait ends them at once, and no line is
// written for any of them.
TEST_F(KorvelProbes, AStopEndsThousandsOfProbesWithoutALineForEach)
{
    constexpr int kServers = 2000;
    ASSERT_NE(deadPort, 0);
    installation->setLoad(loadWithProbed(kServers));
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(installation->waitForStream(1));
    ASSERT_TRUE(waitUntilRelayed());
    ASSERT_TRUE(waitForLogCount("(INFO): The resources are in: ", 1)) << logText().constData();

    moveProbedServers(kServers);
    ASSERT_TRUE(waitUntilMovesAreIn());
    // The stop bound; a sanitized korvel gives the memory of thousands of
    // probes and servers back slowly (1.0-2.3 s on an idle machine), several
    // times that on two busy cores.
#ifdef OV_SANITIZE_BUILD
    constexpr int kStopBoundMs = 15000;
#else
    constexpr int kStopBoundMs = 3000;
#endif
    EXPECT_GE(terminate(first, kStopBoundMs), 0);
    // The marker's relays, refused until it was in, are told (limited);
    // nothing else should be.
    QByteArrayList others;
    for (const QByteArray &line: logText().split('\n')) {
        if (line.contains("(WARNING)") && !line.contains("Refused to relay") && !line.contains("Left out"))
            others.append(line);
    }
    EXPECT_LT(others.size(), 10) << others.join('\n').constData();
    EXPECT_EQ(logText().count("must only be called once"), 0);
}

} // namespace
