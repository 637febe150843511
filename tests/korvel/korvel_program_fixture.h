#pragma once

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/freeport.h"
#include "support/korvel_fake_media_server.h"
#include "support/korvel_process_probe.h"

// The korvel program as the tests start it: a child process with HOME, data,
// configuration and runtime folders of its own.

constexpr int kStartMs = 5000;
// How long a korvel process may take to get going, to listen or to carry
// out a verb: a sanitized build on a busy machine takes more than kStartMs,
// and what the tests that wait for it check is what it then does, not how
// soon it got there.
constexpr int kGetGoingMs = 60000;



// Runs the built program with HOME, data, configuration and runtime folders
// in a temporary folder of its own.
class KorvelProgram: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath(QStringLiteral("config/Marrowick"));
        QDir(root.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        port = testFreePort();
        setProxyPort(port);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), root.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("home-config")));
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
    }

    void TearDown() override
    {
        for (QProcess *process: {&first, &second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kStartMs);
            }
        }
    }

    void setProxyPort(int value)
    {
        const QString path = root.filePath(QStringLiteral("config/Marrowick/Vantrel.conf"));
        const QDateTime before = QFileInfo(path).lastModified();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\nproxyPort=" + QByteArray::number(value) + "\n");
        file.flush();
        // The settings store takes a file again only when its size or its
        // time (to the millisecond) changed: two writes of one size within a
        // millisecond, as a test makes them, would read as the first.
        if (before.isValid() && QFileInfo(path).lastModified() <= before)
            file.setFileTime(before.addMSecs(1), QFileDevice::FileModificationTime);
    }

    // The child's standard error goes to a file of its own: korvel writes
    // its log there too, and a pipe nobody reads while the test waits would
    // hold it up. errorText() reads it.
    void launch(QProcess &process, const QStringList &arguments)
    {
        const QString errors = root.filePath(QStringLiteral("stderr-%1.txt").arg(++launches));
        stderrFiles[&process] = errors;
        process.setStandardErrorFile(errors);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(OV_KORVEL_BINARY), arguments);
        ASSERT_TRUE(process.waitForStarted(kStartMs));
    }

    // Bounded wait until the child process listens on the port; false at
    // once when it ends first. The port was free when the test chose it, but
    // another test's process may take it while this one starts: only a
    // listener of this child counts.
    static bool waitForListening(QProcess &process, int port)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kGetGoingMs && process.state() == QProcess::Running) {
            if (korveltest::processListensOn(process.processId(), port))
                return true;
            process.waitForFinished(20);
        }
        return false;
    }

    // Sends the signal to the child alone: a child that has already ended
    // has no process id, and kill(0) would signal this whole process group.
    static bool signalChild(const QProcess &process, int number)
    {
        const qint64 pid = process.processId();
        return pid > 0 && ::kill(pid_t(pid), number) == 0;
    }

    int runVerb(const QStringList &arguments, QByteArray *stderrText = nullptr)
    {
        QProcess verb;
        launch(verb, arguments);
        EXPECT_TRUE(verb.waitForFinished(kGetGoingMs));
        if (stderrText)
            *stderrText = errorText(verb);
        stderrFiles.remove(&verb);
        return verb.exitCode();
    }

    // What the process launched last on that object wrote to its standard
    // error stream so far.
    QByteArray errorText(const QProcess &process) const
    {
        QFile file(stderrFiles.value(&process));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The child ended on its own with status 0; otherwise its standard
    // error stream (its log and any sanitizer report) is shown.
    void expectCleanExit(const QProcess &process) const
    {
        EXPECT_EQ(process.state(), QProcess::NotRunning);
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << errorText(process).toStdString();
        EXPECT_EQ(process.exitCode(), 0) << errorText(process).toStdString();
    }

    QByteArray logText() const
    {
        QFile file(root.filePath(QStringLiteral("data/Marrowick/Marrowick Korvel/log/korvel.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir root;
    QProcessEnvironment environment;
    int port = 0;
    QProcess first;
    QProcess second;
    int launches = 0;
    QHash<const QProcess *, QString> stderrFiles;
};

