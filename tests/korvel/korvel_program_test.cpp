#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "korvel_central_fixture.h"
#include "korvel_program_fixture.h"
#include "support/korvel_fake_media_server.h"
#include "support/korvel_process_probe.h"
#include "support/testthread.h"
#include "support/waituntil.h"

namespace {

// The program as another user: root's tests cannot make a file root cannot
// read.
class ProcessAsUser: public QProcess
{
public:
    static constexpr uid_t kUser = 65534;
    // The child's status when it could not become the user.
    static constexpr int kNoSuchUser = 97;

protected:
    void setupChildProcess() override
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(kUser)) != 0 || ::setuid(kUser) != 0)
            ::_exit(kNoSuchUser);
    }
};

// Hands the folder and everything below it to the user.
bool giveTreeTo(const QString &folder, uid_t user)
{
    QDir dir(folder);
    if (::chown(QFile::encodeName(folder).constData(), user, gid_t(user)) != 0)
        return false;
    for (const QFileInfo &entry: dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (entry.isDir() && !entry.isSymLink() ? !giveTreeTo(entry.filePath(), user)
                                                 : ::lchown(QFile::encodeName(entry.filePath()).constData(), user, gid_t(user)) != 0)
            return false;
    }
    return true;
}

// Clients that send "onEvent" requests for the media server S1 (guid G1)
// over and over, each on a connection of its own, while korvel runs and
// stops. Every request must be answered as one for a resource of the pool or
// see its connection refused or closed; none may wait. An answer that the
// resource is not there came from a pool already released. A refusal while
// korvel still runs shows that it closed its port itself before it went.
class EventFlood
{
public:
    EventFlood(int port, qint64 pid): m_port(port), m_pid(pid)
    {
        for (int i = 0; i < 4; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    ~EventFlood() { stop(); }

    void stop()
    {
        m_on = false;
        for (std::thread &thread: m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

    int answered() const { return m_answered.load(); }
    int refusedWhileRunning() const { return m_refusedWhileRunning.load(); }
    int unanswered() const { return m_unanswered.load(); }
    int wrongAnswers() const { return m_wrongAnswers.load(); }
    QByteArray lastWrongAnswer() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastWrongAnswer;
    }

private:
    void run()
    {
        static const QByteArray expected = "HTTP/1.1 200";
        while (m_on.load()) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in in = {};
            in.sin_family = AF_INET;
            in.sin_port = htons(quint16(m_port));
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
                const bool refused = errno == ECONNREFUSED;
                ::close(fd);
                if (refused && korveltest::processRunsAndHasNotBegunToExit(m_pid))
                    ++m_refusedWhileRunning;
                continue;
            }
            bool closed = false;
            QByteArray answer;
            if (korveltest::sendAll(fd, "GET /events/onEvent?res_id=G1&event_type=MServerFailure HTTP/1.1\r\n\r\n"))
                answer = korveltest::readUntilClosed(fd, 10000, &closed);
            else
                closed = true;
            ::close(fd);
            if (!closed) {
                ++m_unanswered;
            } else if (answer.startsWith(expected) && answer.contains("<root>\nOK\n</root>")) {
                ++m_answered;
            } else if (!expected.startsWith(answer.left(expected.size()))) {
                // Empty or cut short by the stop is a closed connection.
                ++m_wrongAnswers;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lastWrongAnswer = answer;
            }
        }
    }

    const int m_port;
    const qint64 m_pid;
    std::atomic<bool> m_on{true};
    std::atomic<int> m_answered{0};
    std::atomic<int> m_refusedWhileRunning{0};
    std::atomic<int> m_unanswered{0};
    std::atomic<int> m_wrongAnswers{0};
    mutable std::mutex m_mutex;
    QByteArray m_lastWrongAnswer;
    std::vector<std::thread> m_threads;
};

TEST_F(KorvelAgainstCentral, StartsLogsAndStopsPromptlyInOrder)
{
    struct Case
    {
        const char *name;
        QStringList arguments;
        int signalNumber; // 0: the terminate verb
        bool debugLines;
    };
    const Case cases[] = {
        {"SIGTERM, level DEBUG2", {QStringLiteral("-e"), QStringLiteral("--log-level"), QStringLiteral("DEBUG2")}, SIGTERM, true},
        {"SIGINT, default level", {QStringLiteral("exec")}, SIGINT, false},
        {"terminate verb", {QStringLiteral("--log-level"), QStringLiteral("DEBUG"), QStringLiteral("-e")}, 0, true},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/log/korvel.log")));
        launch(first, c.arguments);
        ASSERT_TRUE(waitUntilRelayed());

        // The requests arrive while korvel stops.
        EventFlood flood(port, first.processId());
        QElapsedTimer serving;
        serving.start();
        while (flood.answered() < 20 && serving.elapsed() < kGetGoingMs)
            QThread::msleep(5);
        ASSERT_GE(flood.answered(), 20);
        if (c.signalNumber)
            EXPECT_TRUE(signalChild(first, c.signalNumber));
        else
            EXPECT_EQ(runVerb({QStringLiteral("-t")}), 0);
        // Prompt: well short of any peer's time-out, with room for a busy
        // machine (a loaded one took up to 1.7 s here).
        const bool ended = first.waitForFinished(kStartMs);
        flood.stop();
        ASSERT_TRUE(ended) << errorText(first).toStdString();
        expectCleanExit(first);
        EXPECT_EQ(flood.unanswered(), 0);
        EXPECT_EQ(flood.wrongAnswers(), 0) << flood.lastWrongAnswer().constData();
        EXPECT_GT(flood.refusedWhileRunning(), 0) << "the port was open until korvel ended";

        const QByteArray log = logText();
        EXPECT_TRUE(log.contains("Marrowick Korvel started"));
        EXPECT_TRUE(log.contains("Software version: 2.1.0.5225"));
        EXPECT_TRUE(log.contains("binary path: " + QFile::encodeName(QStringLiteral(OV_KORVEL_BINARY))));
        EXPECT_EQ(log.contains("(DEBUG)"), c.debugLines) << "DEBUG lines only at a level that has them";
    }
}

TEST_F(KorvelProgram, SecondInstanceReportsAndLeavesTheFirstServing)
{
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));

    launch(second, {QStringLiteral("-e")});
    ASSERT_TRUE(second.waitForFinished(kStartMs));
    EXPECT_NE(second.exitStatus(), QProcess::CrashExit);
    EXPECT_NE(second.exitCode(), 0);
    const QByteArray secondErrors = errorText(second);
    EXPECT_TRUE(secondErrors.contains("Proxy server already started")) << secondErrors.constData();
    EXPECT_FALSE(secondErrors.contains("QEventLoop")) << secondErrors.constData();
    // The log is the first instance's: the second writes nothing into it.
    EXPECT_FALSE(logText().contains("already started"));
    EXPECT_EQ(logText().count("Marrowick Korvel started"), 1);

    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(waitForListening(first, port));
    // What the service does not do is said, and the verb fails.
    for (const QStringList &verb: {QStringList{QStringLiteral("-p")}, QStringList{QStringLiteral("resume")},
             QStringList{QStringLiteral("-c"), QStringLiteral("2")}}) {
        QByteArray error;
        EXPECT_NE(runVerb(verb, &error), 0) << verb.join(' ').toStdString();
        EXPECT_TRUE(error.contains("does not support")) << error.constData();
    }
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(runVerb({QStringLiteral("terminate")}), 0);
    EXPECT_TRUE(first.waitForFinished(kStartMs)) << errorText(first).toStdString();
}

// Signals that follow SIGTERM while korvel stops, up to its very end,
// change nothing: it ends promptly, with status 0, not by the default action
// of such a signal, nor held up by a flood of them. The signals go through a
// process descriptor, so that none can reach another process once this one
// has gone.
TEST_F(KorvelProgram, SignalsDuringTheStopLeaveItsStatusZero)
{
    const struct
    {
        const char *name;
        int signalNumber;
    } cases[] = {{"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitForListening(first, port));
        const int process = int(::syscall(SYS_pidfd_open, pid_t(first.processId()), 0));
        ASSERT_GE(process, 0) << std::strerror(errno);
        auto send = [process](int number) { return ::syscall(SYS_pidfd_send_signal, process, number, nullptr, 0) == 0; };
        ASSERT_TRUE(send(SIGTERM));
        QElapsedTimer stopping;
        stopping.start();
        int sent = 0;
        // As fast as they go, until it has gone: some land after the last
        // line, and more come than korvel can take one by one.
        constexpr int kStopMs = 6000;
        while (!first.waitForFinished(1) && stopping.elapsed() < 2 * kStopMs) {
            for (int i = 0; i < 100; ++i)
                sent += send(c.signalNumber) ? 1 : 0;
        }
        const qint64 took = stopping.elapsed();
        first.waitForFinished(kGetGoingMs);
        ::close(process);
        ASSERT_EQ(first.state(), QProcess::NotRunning);
        // Prompt whatever comes: under a second here, sanitized on two busy
        // cores beside two busy loops.
        EXPECT_LT(took, kStopMs);
        EXPECT_GT(sent, 0);
        expectCleanExit(first);
        EXPECT_TRUE(errorText(first).contains("Marrowick Korvel stopped"));
    }
}

TEST_F(KorvelProgram, ABadCommandLineEndsWithAMessageBeforeAnythingStarts)
{
    const struct
    {
        QStringList arguments;
        const char *message;
    } cases[] = {
        {{QStringLiteral("-x")}, "unknown option \"-x\""},
        {{QStringLiteral("-e"), QStringLiteral("--port"), QStringLiteral("7")}, "unknown option \"--port\""},
        {{QStringLiteral("-e"), QStringLiteral("--log-level")}, "the option --log-level needs a value"},
        {{QStringLiteral("--log-level"), QStringLiteral("-e")}, "the option --log-level needs a value"},
        {{QStringLiteral("--log-level=")}, "the option --log-level needs a value"},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QByteArray error;
        EXPECT_EQ(runVerb(c.arguments, &error), 2);
        EXPECT_TRUE(error.contains(c.message)) << error.constData();
        EXPECT_TRUE(error.contains("-h")) << error.constData();
        EXPECT_TRUE(logText().isEmpty()) << "the service started";
    }
    // Both forms of the option are taken.
    launch(first, {QStringLiteral("--log-level=DEBUG"), QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));
    EXPECT_EQ(runVerb({QStringLiteral("-t")}), 0);
    EXPECT_TRUE(first.waitForFinished(kStartMs));
    expectCleanExit(first);
    EXPECT_TRUE(logText().contains("(DEBUG): OvMain: thread stopped"));

    launch(second, {QStringLiteral("-h")});
    ASSERT_TRUE(second.waitForFinished(kStartMs));
    EXPECT_TRUE(second.readAllStandardOutput().contains("--log-level LEVEL"));
}

TEST_F(KorvelProgram, EndsNonZeroWhenItCannotLogOrTakeItsLock)
{
    // A folder where the log file should be: the file cannot be opened.
    const QString log = root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/log/korvel.log"));
    ASSERT_TRUE(QDir().mkpath(log));
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(first.waitForFinished(kStartMs));
    EXPECT_NE(first.exitCode(), 0);
    // The message alone: nothing of the teardown follows it.
    const QByteArray message = "Marrowick Korvel: can't open the log file " + log.toUtf8() + "\n";
    EXPECT_EQ(errorText(first).toStdString(), message.toStdString());
    ASSERT_TRUE(QDir(log).removeRecursively());

    // A runtime folder whose path leaves no room for the lock file's name:
    // the lock cannot be made, and no other instance holds it.
    QString deep = root.filePath(QStringLiteral("runtime"));
    while (deep.size() < 4080)
        deep += QLatin1Char('/') + QString(qMin(200, 4080 - deep.size()), QLatin1Char('r'));
    ASSERT_TRUE(QDir().mkpath(deep));
    QFile::setPermissions(deep, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), deep);
    launch(second, {QStringLiteral("-e")});
    ASSERT_TRUE(second.waitForFinished(kStartMs));
    EXPECT_NE(second.exitCode(), 0);
    const QByteArray error = errorText(second);
    EXPECT_TRUE(error.contains("can't take the instance lock")) << error.constData();
    EXPECT_FALSE(error.contains("already started")) << error.constData();
}

// A settings file that is there but cannot be read ends korvel with a
// message naming it, before anything starts on the defaults.
TEST_F(KorvelProgram, ASettingsFileThatCannotBeReadEndsKorvel)
{
    const QString settings = root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf"));
    const QString gone = root.filePath(QStringLiteral("gone.conf"));
    enum class Kind { Folder, LinkToNothing, Unreadable };
    const struct
    {
        const char *name;
        Kind kind;
        QByteArray reason;
    } cases[] = {
        {"a folder in its place", Kind::Folder, "not a regular file"},
        // Taken for a missing file, it would start korvel on the defaults.
        {"a link to nothing", Kind::LinkToNothing, "a symbolic link to \"" + gone.toUtf8() + "\", which is missing"},
        {"a file korvel's user may not read", Kind::Unreadable, "Permission denied"},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        ProcessAsUser other;
        QProcess *process = &first;
        QFile::remove(settings);
        QDir(settings).removeRecursively();
        if (c.kind == Kind::Folder) {
            ASSERT_TRUE(QDir().mkpath(settings));
        } else if (c.kind == Kind::LinkToNothing) {
            ASSERT_TRUE(QFile::link(gone, settings));
        } else {
            setProxyPort(port);
            if (::geteuid() == 0) {
                // Everything korvel writes is the user's; the settings file
                // stays root's alone.
                ASSERT_TRUE(giveTreeTo(root.path(), ProcessAsUser::kUser));
                ASSERT_EQ(::chown(QFile::encodeName(settings).constData(), 0, 0), 0);
                ASSERT_TRUE(QFile::setPermissions(settings, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
                process = &other;
            } else {
                // Not root: a file of this user's own that it may not read.
                ASSERT_TRUE(QFile::setPermissions(settings, QFileDevice::WriteOwner));
            }
        }
        QFile::remove(root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/log/korvel.log")));
        launch(*process, {QStringLiteral("-e")});
        ASSERT_TRUE(process->waitForFinished(kStartMs)) << errorText(*process).toStdString();
        if (process == &other && other.exitCode() == ProcessAsUser::kNoSuchUser)
            GTEST_SKIP() << "this machine does not let a test run a child as user " << ProcessAsUser::kUser;
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 1) << errorText(*process).toStdString();
        const QByteArray message = "Can't read the settings file " + settings.toUtf8() + ": " + c.reason;
        EXPECT_TRUE(errorText(*process).contains(message)) << errorText(*process).toStdString();
        EXPECT_TRUE(logText().contains("(ERROR): " + message)) << logText().toStdString();
        EXPECT_FALSE(logText().contains("Server started")) << logText().toStdString();
    }
}

// Where korvel reads its settings from is told at start: a file in a later
// folder of XDG_CONFIG_DIRS counts, and without any the file looked for is
// named. So are the log file and, with the first failure to connect, the
// settings that say where korvel connects.
TEST_F(KorvelProgram, TheSettingsFilesReadAreNamed)
{
    const QString empty = root.filePath(QStringLiteral("empty-config"));
    ASSERT_TRUE(QDir().mkpath(empty));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), empty + QLatin1Char(':') + root.filePath(QStringLiteral("config")));
    const QString settings = root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf"));
    {
        // Nothing listens at the central server's port.
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("port=" + QByteArray::number(testFreePort()) + "\n");
    }
    const QString log = root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/log/korvel.log"));
    const QByteArray logNamed = "(INFO): Log file: " + log.toUtf8();
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));
    const QByteArray where = "; \"port\" and \"login\" in " + settings.toUtf8()
        + " say where korvel connects (\"login\" is not set: admin)\r\n";
    EXPECT_TRUE(testWaitUntil([&] { return logText().contains(where); }, kGetGoingMs)) << logText().toStdString();
    EXPECT_EQ(runVerb({QStringLiteral("-t")}), 0);
    ASSERT_TRUE(first.waitForFinished(kStartMs));
    expectCleanExit(first);
    EXPECT_TRUE(logText().contains("(INFO): Settings read from " + settings.toUtf8())) << logText().toStdString();
    // On the console too, where a newcomer looks first.
    EXPECT_EQ(errorText(first).count(logNamed), 1) << errorText(first).toStdString();
    EXPECT_EQ(logText().count(where), 1) << "only the first failure names them" << logText().toStdString();

    ASSERT_TRUE(QFile::remove(settings));
    QFile::remove(log);
    launch(first, {QStringLiteral("-e")});
    const QByteArray missing = "(INFO): No settings file " + empty.toUtf8() + "/Marrowick/Vantrel.conf: every setting has its default";
    EXPECT_TRUE(testWaitUntil([&] { return logText().contains(missing); }, kStartMs)) << logText().toStdString();
    EXPECT_EQ(runVerb({QStringLiteral("-t")}), 0);
    ASSERT_TRUE(first.waitForFinished(kStartMs));
    expectCleanExit(first);
    EXPECT_EQ(logText().count(logNamed), 1) << logText().toStdString();
}

TEST_F(KorvelProgram, UnchangedPortKeepsConnectionsABusyOneKeepsTheOldListener)
{
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));
    const int fd = korveltest::connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const QByteArray request = "GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    auto answered = [fd, &request]() {
        if (!korveltest::sendAll(fd, request))
            return false;
        bool closed = false;
        return korveltest::readUntilClosed(fd, 500, &closed).startsWith("HTTP/1.1 404") && !closed;
    };
    ASSERT_TRUE(answered());

    // Unchanged: the kept-alive connection goes on.
    EXPECT_TRUE(signalChild(first, SIGHUP));
    EXPECT_EQ(runVerb({QStringLiteral("-c"), QStringLiteral("1")}), 0);
    EXPECT_TRUE(answered());

    // Busy: the old port goes on serving, and the log says so.
    int busyPort = 0;
    const int busy = korveltest::listenWithoutAccepting("127.0.0.1", &busyPort);
    ASSERT_GE(busy, 0);
    setProxyPort(busyPort);
    EXPECT_TRUE(signalChild(first, SIGHUP));
    QElapsedTimer timer;
    timer.start();
    const QByteArray expected = "Still listening on port " + QByteArray::number(port) + "; port "
        + QByteArray::number(busyPort) + " is tried again";
    while (!logText().contains(expected) && timer.elapsed() < kStartMs)
        QThread::msleep(20);
    EXPECT_TRUE(logText().contains(expected));
    EXPECT_TRUE(waitForListening(first, port));
    EXPECT_TRUE(answered());
    ::close(busy);
    ::close(fd);
    EXPECT_TRUE(waitForListening(first, busyPort));
}

// A move to a busy port that the settings take back, or replace with
// another port, is dropped and told at INFO: once the busy port frees, the
// listener stays where the settings last named, and the failed binds at the
// dropped port are not counted against the next one.
TEST_F(KorvelProgram, AMoveToABusyPortIsDroppedWhenTheSettingsNameAnother)
{
    struct Case
    {
        const char *name;
        bool thirdPort;
    };
    const Case cases[] = {
        {"taken back to the port in use", false},
        {"moved on to a third, free port", true},
    };
    const QString logPath = root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/log/korvel.log"));
    for (const Case &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath);
        port = testFreePort();
        setProxyPort(port);
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitForListening(first, port));
        const int fd = korveltest::connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        const auto answered = [fd] {
            bool closed = false;
            return korveltest::sendAll(fd, "GET /events/x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
                && korveltest::readUntilClosed(fd, 500, &closed).startsWith("HTTP/1.1 404") && !closed;
        };
        ASSERT_TRUE(answered());

        int busyPort = 0;
        const int busy = korveltest::listenWithoutAccepting("127.0.0.1", &busyPort);
        ASSERT_GE(busy, 0);
        setProxyPort(busyPort);
        ASSERT_TRUE(signalChild(first, SIGHUP));
        const QByteArray retried = "Still listening on port " + QByteArray::number(port) + "; port "
            + QByteArray::number(busyPort) + " is tried again";
        ASSERT_TRUE(testWaitUntil([&] { return logText().contains(retried); }, kGetGoingMs)) << logText().constData();

        const int target = c.thirdPort ? testFreePort() : port;
        setProxyPort(target);
        ASSERT_TRUE(signalChild(first, SIGHUP));
        const QString instead = c.thirdPort ? QStringLiteral("moving to port %1 instead").arg(target)
                                            : QStringLiteral("staying on port %1").arg(port);
        const QRegularExpression dropped(QStringLiteral("\\(INFO\\): TCPListener \\([^)]*:%1\\)\\. The move to port %2 is "
                                                        "dropped, %3\r\n")
                                             .arg(port)
                                             .arg(busyPort)
                                             .arg(instead));
        const auto droppedLines = [&] { return QString::fromUtf8(logText()).count(dropped); };
        EXPECT_TRUE(testWaitUntil([&] { return droppedLines() > 0; }, kGetGoingMs)) << logText().constData();
        EXPECT_TRUE(waitForListening(first, target));
        if (!c.thirdPort) {
            EXPECT_TRUE(answered()) << "the connections of the port in use stay";
        }
        if (c.thirdPort) {
            const QByteArray switched = "Switched to port " + QByteArray::number(target);
            EXPECT_TRUE(testWaitUntil([&] { return logText().contains(switched); }, kGetGoingMs));
            EXPECT_TRUE(logText().contains(switched + "\r\n")) << "failures at another port counted: "
                                                                 << logText().constData();
        }

        // The busy port frees: the retries, once a second, would take it
        // within two of them.
        ::close(busy);
        QElapsedTimer window;
        window.start();
        bool moved = false;
        while (!moved && window.elapsed() < 2500) {
            moved = korveltest::processListensOn(first.processId(), busyPort);
            first.waitForFinished(50);
        }
        EXPECT_FALSE(moved) << logText().constData();
        EXPECT_TRUE(korveltest::processListensOn(first.processId(), target));
        EXPECT_EQ(droppedLines(), 1) << logText().constData();
        ::close(fd);
        ASSERT_TRUE(signalChild(first, SIGTERM));
        ASSERT_TRUE(first.waitForFinished(kGetGoingMs));
    }
}

TEST_F(KorvelProgram, CommandOneAndSighupMoveTheListenerToTheStoredPort)
{
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));

    const int commandPort = testFreePort();
    setProxyPort(commandPort);
    EXPECT_EQ(runVerb({QStringLiteral("-c"), QStringLiteral("1")}), 0);
    EXPECT_TRUE(waitForListening(first, commandPort));

    const int hangupPort = testFreePort();
    setProxyPort(hangupPort);
    EXPECT_TRUE(signalChild(first, SIGHUP));
    EXPECT_TRUE(waitForListening(first, hangupPort));
    EXPECT_EQ(first.state(), QProcess::Running);

    QByteArray error;
    EXPECT_NE(runVerb({QStringLiteral("command"), QStringLiteral("x")}, &error), 0);
    EXPECT_FALSE(error.isEmpty());
}

// REST clients that come on new connections all the time, while the port
// moves: the relay's threads accept beside the listener's and hand each
// connection that is not relayed, with its slot, to the listener's
// threads. Every move is served on its new port within moments of the
// SIGHUP, and no connection of the old port is waited for.
TEST_F(KorvelProgram, APortMoveWhileRestClientsConnectIsServedAtOnce)
{
    // A move was served within 0.11 s, sanitized on two busy cores; the
    // bound leaves more than five times that. One that waits for the old
    // port's connections takes 5 s.
    constexpr int kServedMs = 1000;
    constexpr int kMoves = 5;
    constexpr int kClients = 4;
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));

    // The clients go to the port the test last saw served; one refused
    // waits for the next.
    std::mutex portMutex;
    std::condition_variable portChanged;
    int clientsPort = port;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    const auto client = [&] {
        while (!stop.load()) {
            int tried;
            {
                std::lock_guard<std::mutex> lock(portMutex);
                tried = clientsPort;
            }
            const int fd = korveltest::connectTo("127.0.0.1", tried);
            if (fd < 0) {
                std::unique_lock<std::mutex> lock(portMutex);
                portChanged.wait_for(lock, std::chrono::seconds(1),
                                     [&] { return clientsPort != tried || stop.load(); });
                continue;
            }
            if (korveltest::sendAll(fd, "GET /events/x HTTP/1.1\r\n\r\n")
                && korveltest::readAnswer(fd, 10000).startsWith("HTTP/1.1 404"))
                answered.fetch_add(1);
            ::close(fd);
        }
    };
    const auto stopClients = [&] {
        {
            std::lock_guard<std::mutex> lock(portMutex);
            stop.store(true);
        }
        portChanged.notify_all();
    };
    std::vector<std::unique_ptr<TestThread>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(new TestThread(client, stopClients));

    for (int move = 0; move < kMoves; ++move) {
        SCOPED_TRACE(move);
        // The clients are served on the port the move leaves.
        const int before = answered.load();
        ASSERT_TRUE(testWaitUntil([&] { return answered.load() >= before + 20; }, kGetGoingMs));
        port = testFreePort();
        setProxyPort(port);
        QElapsedTimer moving;
        moving.start();
        ASSERT_TRUE(signalChild(first, SIGHUP));
        ASSERT_TRUE(testWaitUntil([&] { return korveltest::processListensOn(first.processId(), port); }, kGetGoingMs));
        // Its queue holds the connection until the listener serves the
        // port.
        const int fd = korveltest::connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(korveltest::sendAll(fd, "GET /events/x HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(korveltest::readAnswer(fd, kGetGoingMs).startsWith("HTTP/1.1 404"));
        ::close(fd);
        EXPECT_LE(moving.elapsed(), kServedMs) << "served on the new port";
        {
            std::lock_guard<std::mutex> lock(portMutex);
            clientsPort = port;
        }
        portChanged.notify_all();
    }
    for (std::unique_ptr<TestThread> &thread: clients)
        thread->join();
    EXPECT_EQ(logText().count("did not end in time"), 0);
    ASSERT_TRUE(signalChild(first, SIGTERM));
    EXPECT_TRUE(first.waitForFinished(kGetGoingMs));
    expectCleanExit(first);
}

TEST_F(KorvelProgram, RefusesEveryTargetBeforeAnyMediaServerIsKnown)
{
    KorvelFakeMediaServer local(QStringLiteral("127.0.0.1"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(local.isListening());
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));

    const int fd = korveltest::connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(korveltest::sendAll(fd, "GET /proxy/127.0.0.1:" + QByteArray::number(local.port()) + "/x HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(korveltest::readUntilClosed(fd, kStartMs, &closed), QByteArray());
    EXPECT_TRUE(closed);
    ::close(fd);
    EXPECT_EQ(local.connectionCount(), 0);
}

TEST_F(KorvelProgram, EventsPathReachesTheRestProcessorNotTheRelay)
{
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForListening(first, port));
    const int fd = korveltest::connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(korveltest::sendAll(fd, "GET /events/nothing HTTP/1.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    // The relay never answers; the REST processor always does.
    EXPECT_TRUE(korveltest::readUntilClosed(fd, kStartMs, &closed).startsWith("HTTP/1."));
    ::close(fd);
}

TEST_F(KorvelProgram, VerbsWithoutARunningInstance)
{
    QByteArray error;
    EXPECT_NE(runVerb({QStringLiteral("-t")}, &error), 0);
    EXPECT_TRUE(error.contains("could not be reached"));
    EXPECT_NE(runVerb({QStringLiteral("install")}, &error), 0);
    EXPECT_TRUE(error.contains("service manager"));
    EXPECT_EQ(runVerb({QStringLiteral("-h")}), 0);
}

} // namespace
