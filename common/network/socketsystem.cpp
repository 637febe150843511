#include "network/socketsystem_p.h"

#include "foundation/ovsystemutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace ovnet {

QString errnoText(int code)
{
    return systemErrorText(code);
}

QString lastErrnoText()
{
    return systemErrorText(errno);
}

int pollDescriptor(int fd, short events, int timeoutMs, short *revents)
{
    pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0)
            wait = int(qMax<qint64>(0, timeoutMs - timer.elapsed()));
        const int result = ::poll(&p, 1, wait);
        if (result < 0 && errno == EINTR)
            continue;
        if (revents)
            *revents = p.revents;
        return result;
    }
}

unsigned short resolveService(const QString &service, const QString &protocol)
{
    servent entry;
    servent *found = nullptr;
    char buffer[1024];
    ::getservbyname_r(service.toLatin1().constData(), protocol.toLatin1().constData(),
        &entry, buffer, sizeof(buffer), &found);
    if (found)
        return ntohs(uint16_t(found->s_port));
    return (unsigned short) service.toUInt();
}

bool awaitConnect(int fd, int timeoutMs, int *soError)
{
    *soError = 0;
    if (pollDescriptor(fd, POLLOUT, timeoutMs) <= 0)
        return false;
    socklen_t len = sizeof(*soError);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, soError, &len) != 0)
        *soError = errno;
    return *soError == 0;
}

void raiseDescriptorLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return;
        if (limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

bool resolveIPv4(const QString &host, unsigned short port, sockaddr_in &addr, QString &errorText, bool translate)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_ALL;
    addrinfo *found = nullptr;
    const int code = ::getaddrinfo(host.toLatin1().constData(), nullptr, &hints, &found);
    if (code != 0 || !found) {
        const QString resolverText = QString::fromLocal8Bit(gai_strerror(code));
        const QString pattern = translate
            ? QCoreApplication::translate("Socket", "Couldn't resolve %1: %2.")
            : QStringLiteral("Couldn't resolve %1: %2.");
        errorText = pattern.arg(host, resolverText);
        if (found)
            ::freeaddrinfo(found);
        return false;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    addr.sin_port = htons(port);
    ::freeaddrinfo(found);
    return true;
}

} // namespace ovnet
