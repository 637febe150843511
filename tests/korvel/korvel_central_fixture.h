#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtCore/QTime>

#include <csignal>
#include <functional>
#include <memory>

#include "korvel_program_fixture.h"
#include "support/korvel_fakeinstallation.h"
#include "support/testlogfile.h"

// Writes the program's Vantrel.conf for the fake installation: its HTTPS
// port, login "admin", the password and auth key below, korvel's proxyPort
// and, unless withCertificate is false, the fake's certificate as
// centralServerCertificate. extra lines are appended to [General].
inline void writeCentralSettings(const QTemporaryDir &root, KorvelFakeInstallation &installation, int proxyPort,
                                 const QByteArray &extra = QByteArray(), bool withCertificate = true)
{
    const QString certificate = root.filePath(QStringLiteral("central.pem"));
    {
        QFile file(certificate);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(installation.central().certificate().certificatePem);
    }
    QFile file(root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray text = "[General]\n";
    text += "port=" + QByteArray::number(installation.central().port()) + "\n";
    text += "login=admin\npassword=Pw-8f3Zq!\nproxyAuthKey=Key-77aa\n";
    text += "proxyPort=" + QByteArray::number(proxyPort) + "\n";
    if (withCertificate)
        text += "centralServerCertificate=" + certificate.toUtf8() + "\n";
    text += extra;
    file.write(text);
}

// The korvel program against a fake central server over TLS with an
// installation of one media server S1 (id 7, guid G1, address 127.0.0.2, a
// fake media server there), its camera C and a user.
class KorvelAgainstCentral: public KorvelProgram
{
protected:
    // The bound of every wait for korvel's progress; generous, since a busy
    // machine slows the TLS exchanges down. Waits end as soon as the
    // condition holds.
    static constexpr int kProgressMs = 15000;

    static constexpr const char *kPassword = "Pw-8f3Zq!";
    static constexpr const char *kAuthKey = "Key-77aa";

    void SetUp() override
    {
        KorvelProgram::SetUp();
        mediaServer.reset(new KorvelFakeMediaServer(QStringLiteral("127.0.0.2"), KorvelFakeMediaServer::Mode::ReplyOnce));
        ASSERT_TRUE(mediaServer->isListening());
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        installation->setLoad(standardLoad());
        writeSettings();
    }

    void TearDown() override
    {
        KorvelProgram::TearDown();
        installation.reset();
        mediaServer.reset();
    }

    KorvelFakeLoad standardLoad() const
    {
        KorvelFakeLoad load;
        load.servers.append(korvelFakeServerS1(mediaServer->port()));
        KorvelFakeLoad::Camera camera;
        camera.id = 12;
        camera.parentId = 7;
        camera.name = QStringLiteral("C");
        camera.physicalId = QStringLiteral("AA-BB-CC");
        load.cameras.append(camera);
        KorvelFakeLoad::User user;
        user.id = 3;
        user.name = QStringLiteral("viewer");
        load.users.append(user);
        return load;
    }

    // Vantrel.conf for the fake; extra lines are appended to [General].
    void writeSettings(const QByteArray &extra = QByteArray(), bool withCertificate = true)
    {
        writeCentralSettings(root, *installation, port, extra, withCertificate);
    }

    // What the first failure to log in adds: the settings that say where
    // korvel connects, here both in the one settings file.
    QByteArray whereKorvelConnects() const
    {
        return "; \"port\" and \"login\" in " + root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf")).toUtf8()
            + " say where korvel connects";
    }

    QString logPath() const
    {
        return root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/log/korvel.log"));
    }

    // Bounded poll of the log; the condition sees the whole text.
    bool waitForLog(const std::function<bool(const QByteArray &)> &condition, int timeoutMs = kProgressMs) const
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition(logText())) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    bool waitForLogCount(const QByteArray &text, int count, int timeoutMs = kProgressMs) const
    {
        return waitForLog([&](const QByteArray &log) { return log.count(text) >= count; }, timeoutMs);
    }

    bool waitForObject(const QByteArray &object, int count, int timeoutMs = kProgressMs) const
    {
        QElapsedTimer timer;
        timer.start();
        while (installation->central().requestsFor(object).size() < count) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(10);
        }
        return true;
    }

    // The times of day (ms) of the log lines that hold the text.
    QList<qint64> lineTimes(const QByteArray &text) const
    {
        return testLogLineTimesMs(QString::fromUtf8(logText()), QString::fromUtf8(text));
    }

    // The lines that hold the text follow each other at least the interval
    // apart, less some slack for the clock's milliseconds: a retry loop
    // tells a failure once, then a count at most once an interval.
    void expectLinesApart(const QByteArray &text, int intervalMs) const
    {
        const QList<qint64> times = lineTimes(text);
        for (int i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], intervalMs * 9 / 10) << text.constData() << "\n" << logText().constData();
    }

    // An HTTP request through korvel's relay; what came back before the
    // relay or the target closed.
    QByteArray relay(const QByteArray &target, const QByteArray &path, int timeoutMs = 2000) const
    {
        const int fd = korveltest::connectTo("127.0.0.1", port);
        if (fd < 0)
            return QByteArray();
        korveltest::sendAll(fd, "GET /proxy/" + target + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        bool closed = false;
        const QByteArray answer = korveltest::readUntilClosed(fd, timeoutMs, &closed);
        ::close(fd);
        return answer;
    }

    QByteArray mediaServerTarget() const
    {
        return "127.0.0.2:" + QByteArray::number(mediaServer->port());
    }

    // Waits until the relay reaches S1: the load is in.
    bool waitUntilRelayed(int timeoutMs = kProgressMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (relay(mediaServerTarget(), "/ping").startsWith("HTTP/1.1 200"))
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    // Ends korvel with SIGTERM; the time it took, or -1 when it did not end
    // within the bound. A stop ends with status 0: anything else fails the
    // test with the child's standard error stream.
    qint64 terminate(QProcess &process, int boundMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(signalChild(process, SIGTERM));
        if (!process.waitForFinished(boundMs)) {
            ADD_FAILURE() << "korvel did not end within " << boundMs << " ms of SIGTERM:\n"
                          << errorText(process).toStdString();
            return -1;
        }
        const qint64 took = timer.elapsed();
        expectCleanExit(process);
        return took;
    }

    std::unique_ptr<KorvelFakeMediaServer> mediaServer;
    std::unique_ptr<KorvelFakeInstallation> installation;
};
