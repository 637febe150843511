#include "ovsinglecoreapplication.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLockFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxMessageSize = 1024;
constexpr int kServerReadTimeOutMs = 2000;

// XDG_RUNTIME_DIR when the session has one; a system service has none, and
// then a folder of this user's own in the temporary folder. Asks nothing of
// QStandardPaths, which warns about a missing runtime folder on every call.
QString runtimeFolder()
{
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!session.isEmpty()) {
        QDir().mkpath(session);
        return session;
    }
    const QString folder = QDir::tempPath() + QStringLiteral("/marrowick-korvel-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

// The temporary folder is shared: a folder there that another user made, or
// that others may write into, must not hold the lock and the control socket.
bool isOwnFolder(const QString &folder)
{
    if (!qEnvironmentVariable("XDG_RUNTIME_DIR").isEmpty())
        return true;
    struct stat info = {};
    return ::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

} // namespace

struct OvSingleCoreApplication::Private
{
    QString id;
    std::unique_ptr<QLockFile> lock;
    bool running = false;
    QString lockError;
    QLocalServer *server = nullptr; // child of the application
    QString reply;
};

OvSingleCoreApplication::OvSingleCoreApplication(int &argc, char **argv, const QString &id):
    QCoreApplication(argc, argv),
    d(new Private)
{
    d->id = id;
    const QString folder = runtimeFolder();
    if (!isOwnFolder(folder)) {
        d->lockError = QStringLiteral("%1 is not a folder of this user's alone").arg(folder);
        return;
    }
    d->lock.reset(new QLockFile(lockFilePath(id)));
    // A lock left by a crashed process is taken over (QLockFile checks its pid).
    d->lock->setStaleLockTime(0);
    if (!d->lock->tryLock(0)) {
        if (d->lock->error() == QLockFile::LockFailedError)
            d->running = true;
        else
            d->lockError = d->lock->error() == QLockFile::PermissionError
                ? QStringLiteral("no permission to create %1").arg(lockFilePath(id))
                : QStringLiteral("cannot create %1").arg(lockFilePath(id));
        return;
    }
    d->server = new QLocalServer(this);
    d->server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(serverName(id)); // left by a crashed process; we hold the lock
    if (d->server->listen(serverName(id)))
        connect(d->server, &QLocalServer::newConnection, this, &OvSingleCoreApplication::at_newConnection);
    else
        qWarning("Can't listen on control socket %s: %s", qPrintable(serverName(id)), qPrintable(d->server->errorString()));
}

OvSingleCoreApplication::~OvSingleCoreApplication()
{
    if (d->server)
        d->server->close();
}

QString OvSingleCoreApplication::id() const
{
    return d->id;
}

bool OvSingleCoreApplication::isRunning() const
{
    return d->running;
}

QString OvSingleCoreApplication::lockError() const
{
    return d->lockError;
}

void OvSingleCoreApplication::setReply(const QString &reply)
{
    d->reply = reply;
}

QString OvSingleCoreApplication::lockFilePath(const QString &id)
{
    return runtimeFolder() + QLatin1Char('/') + id + QStringLiteral(".lock");
}

QString OvSingleCoreApplication::serverName(const QString &id)
{
    return runtimeFolder() + QLatin1Char('/') + id + QStringLiteral(".sock");
}

void OvSingleCoreApplication::at_newConnection()
{
    while (QLocalSocket *socket = d->server->nextPendingConnection()) {
        QPointer<QLocalSocket> guard(socket);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxMessageSize)
                    socket->abort();
                return;
            }
            const QString message = QString::fromUtf8(socket->readLine(kMaxMessageSize)).trimmed();
            d->reply = QStringLiteral("ok");
            emit messageReceived(message);
            socket->write(d->reply.toUtf8() + '\n');
            socket->flush();
            socket->disconnectFromServer();
        });
        // A client that connects and says nothing is dropped.
        QTimer::singleShot(kServerReadTimeOutMs, socket, [guard]() {
            if (guard)
                guard->abort();
        });
    }
}

bool OvSingleCoreApplication::sendMessage(const QString &id, const QString &message, int timeoutMs, QString *reply)
{
    if (!isOwnFolder(runtimeFolder()))
        return false;
    QLocalSocket socket;
    socket.connectToServer(serverName(id));
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(message.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
        if (socket.bytesAvailable() > kMaxMessageSize)
            return false;
    }
    const QString answer = QString::fromUtf8(socket.readLine(kMaxMessageSize)).trimmed();
    if (reply)
        *reply = answer;
    return true;
}
