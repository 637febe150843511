#include "usagefiles.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kEveryUser = 0666;

QString fileNameOf(const QString &name)
{
    QString result;
    result.reserve(name.size());
    for (const QChar c: name) {
        const ushort u = c.unicode();
        const bool safe = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
            || u == '_' || u == '.' || u == '{' || u == '}';
        result += safe ? c : QLatin1Char('_');
    }
    if (result.isEmpty() || result.startsWith(QLatin1Char('.')))
        result.prepend(QLatin1Char('_'));
    return result;
}

bool isSharedFolder(const char *path)
{
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
        return false;
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersMayWrite || (st.st_mode & S_ISVTX) != 0;
}

// Only a regular file of one name: a hard link to a file elsewhere would
// let the table's writes land in it.
bool isPlainFile(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

} // namespace

QString usageFolder()
{
    static const QString folder = [] {
        for (const char *candidate: {"/dev/shm", "/tmp"}) {
            if (isSharedFolder(candidate))
                return QString::fromLatin1(candidate);
        }
        return QString();
    }();
    return folder;
}

QString usageFilePath(const QString &name)
{
    const QString folder = usageFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + fileNameOf(name);
}

int openUsageFile(const QByteArray &path, int access, bool *created)
{
    if (created)
        *created = false;
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    // Without O_NONBLOCK a FIFO planted at the path would hold the open
    // until someone writes to it (and a device could block as well): the
    // type is only known once the file is open. A regular file ignores the
    // flag.
    const int flags = access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A file made by another user is opened without O_CREAT, which
        // protected folders require.
        int fd = ::open(path.constData(), flags);
        if (fd < 0 && errno != ENOENT)
            return -1;
        bool made = false;
        if (fd < 0) {
            fd = ::open(path.constData(), flags | O_CREAT | O_EXCL, kEveryUser);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                return -1;
            }
            made = true;
            // The creator's umask must not shut the other users out.
            if (::fchmod(fd, kEveryUser) != 0) {
                const int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
        }
        if (!isPlainFile(fd)) {
            ::close(fd);
            errno = EPERM;
            return -1;
        }
        if (created)
            *created = made;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool isRefusedUsageFile(int error)
{
    return error == EPERM || error == ELOOP;
}

QString usageFileProblem(const QByteArray &path, int error)
{
    struct stat st;
    if (::lstat(path.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("is a symbolic link");
        if (S_ISFIFO(st.st_mode))
            return QStringLiteral("is a FIFO");
        if (S_ISDIR(st.st_mode))
            return QStringLiteral("is a directory");
        if (S_ISCHR(st.st_mode))
            return QStringLiteral("is a character device");
        if (S_ISBLK(st.st_mode))
            return QStringLiteral("is a block device");
        if (S_ISSOCK(st.st_mode))
            return QStringLiteral("is a socket");
        if (S_ISREG(st.st_mode) && st.st_nlink > 1)
            return QStringLiteral("is a file of %1 names").arg(qulonglong(st.st_nlink));
    }
    return QStringLiteral("cannot be opened: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
}

bool isUsageFileAtPath(int fd, const QByteArray &path)
{
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0 || ::lstat(path.constData(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
