#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include <memory>

// A core application that knows whether another process with the same id
// already runs. The first process holds a lock file and listens on a local
// socket beside it (both in XDG_RUNTIME_DIR, or without one in a folder of
// the user's own in the temporary folder, "marrowick-korvel-<uid>", mode
// 0700); later ones can send it one-line messages and get a one-line reply.
class OvSingleCoreApplication: public QCoreApplication
{
    Q_OBJECT

public:
    OvSingleCoreApplication(int &argc, char **argv, const QString &id);
    ~OvSingleCoreApplication() override;

    QString id() const;
    // True when another process holds the instance lock.
    bool isRunning() const;
    // Why the instance lock could not be taken when no other process holds
    // it (no access to the folder, ...); empty when it was taken or another
    // instance runs.
    QString lockError() const;

    // Reply set by a receiver of messageReceived(); "ok" when none sets it.
    void setReply(const QString &reply);

    // From a second process: delivers message to the running instance and
    // waits at most timeoutMs for its reply. False when none runs or it does
    // not answer in time.
    static bool sendMessage(const QString &id, const QString &message, int timeoutMs, QString *reply = nullptr);
    static QString lockFilePath(const QString &id);
    static QString serverName(const QString &id);

signals:
    void messageReceived(const QString &message);

private slots:
    void at_newConnection();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
