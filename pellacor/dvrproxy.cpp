#include "dvrproxy.h"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QString>

#include <cerrno>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/socket.h>

#include "dornlibrary.h"
#include "dvrrequest.h"
#include "foundation/ovlog.h"
#include "foundation/ovlogconsole.h"
#include "network/socketexception.h"
#include "network/socketpoll.h"
#include "network/throwingsocket.h"
#include "ovtarvolineprovider.h"
#include "proxypacket.h"
#include "stoprequest.h"

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kReceiveTimeoutMs = 10000;
// A media server that stops reading must not block the DVR's threads for
// good: a message that is not out whole within this long fails.
constexpr int kSendTimeoutMs = 10000;
constexpr int kLoginTimeoutMs = 10000;

enum DvrCommand
{
    Command_OpenLive = 0,
    Command_OpenArchive = 1,
    Command_ArchivePlay = 2,
    Command_AddChannel = 3,
    Command_RemoveChannel = 4,
    Command_PlayPoints = 5,
    Command_RequestMonthInfo = 6,
    Command_RequestDayInfo = 7,
    Command_RequestRangeInfo = 8,
    Command_Close = 9,
};

enum class Next
{
    GoOn,
    Stop,
};

// Reads and executes the media server's requests on the calling thread.
class CommandLoop
{
public:
    CommandLoop(throwing::TCPSocket &socket, const OvDornLibrary &library):
        m_socket(socket),
        m_library(library)
    {
    }

    // SIGTERM, the end of the connection and a connection that was shut end
    // as Close does.
    ~CommandLoop() { closeProvider(); }

    void run()
    {
        for (;;) {
            const int length = receiveRequest();
            if (length == 0)
                return;
            const OvDvrRequest request = ovParseRequest(m_buffer, length);
            std::memmove(m_buffer, m_buffer + length, size_t(m_size - length));
            m_size -= length;
            if (execute(request) == Next::Stop || !m_provider || stopRequested() || m_provider->hasShutConnection())
                return;
        }
    }

private:
    // Length of the complete request at the front of the buffer, receiving
    // as needed; 0 when the connection ended, a stop was requested or the
    // buffer is full without one.
    int receiveRequest()
    {
        for (;;) {
            if (stopRequested())
                return 0;
            const int length = ovCompleteRequestLength(m_buffer, m_size);
            if (length > 0)
                return length;
            if (m_size >= kDvrRequestBufferSize) {
                qWarning("A request of more than %d bytes came from the media server (no end of request within "
                         "them); connection closed", kDvrRequestBufferSize);
                return 0;
            }
            pollfd fds[2] = {{m_socket.handle(), POLLIN, 0}, {ovStopDescriptor(), POLLIN, 0}};
            const int ready = net::pollDescriptors(fds, fds[1].fd >= 0 ? 2 : 1, kReceiveTimeoutMs);
            if (ready == 0) {
                // The media server said nothing for the receive time-out.
                if (m_provider)
                    m_provider->keepAlive();
                continue;
            }
            if (ready < 0)
                return 0;
            if (fds[0].revents == 0)
                continue;
            const int received = m_socket.recv(m_buffer + m_size, kDvrRequestBufferSize - m_size, MSG_DONTWAIT);
            if (received > 0) {
                m_size += received;
                continue;
            }
            if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            return 0;
        }
    }

    // True once SIGTERM has come; tells it once.
    bool stopRequested()
    {
        if (!ovStopRequested())
            return false;
        if (!m_stopTold) {
            m_stopTold = true;
            qWarning("SIGTERM received; stopping");
        }
        return true;
    }

    Next execute(const OvDvrRequest &request)
    {
        const OvRequestParams &params = request.params;
        switch (request.command) {
        case Command_OpenLive:
            qDebug("before exec Command_OpenLive");
            openProvider(request, true);
            return Next::GoOn;
        case Command_OpenArchive:
            qDebug("before exec Command_OpenArchive");
            openProvider(request, false);
            return Next::GoOn;
        case Command_Close:
            closeProvider();
            return Next::Stop;
        default:
            break;
        }
        if (!m_provider) {
            qWarning("Request %d came before the DVR was opened; connection closed", int(request.command));
            return Next::Stop;
        }
        if (request.command > Command_Close)
            return Next::GoOn;
        switch (request.command) {
        case Command_ArchivePlay:
            qDebug() << "before exec Command_ArchivePlay" << "seq=" << int(request.sequence) << "speed=" << params.value("speed").toInt();
            m_provider->archivePlay(params, request.sequence);
            break;
        case Command_AddChannel:
            qDebug("before exec Command_AddChannel");
            m_provider->addChannel(params);
            break;
        case Command_RemoveChannel:
            qDebug("before exec Command_RemoveChannel");
            m_provider->removeChannel(params);
            break;
        case Command_PlayPoints:
            qDebug() << "before exec Command_PlayPoints" << "seq=" << int(request.sequence);
            m_provider->playPoints(params, request.sequence);
            break;
        case Command_RequestMonthInfo:
            qDebug("before request month info");
            m_provider->requestMonthInfo(params);
            break;
        case Command_RequestDayInfo:
            qDebug("before request day info");
            m_provider->requestDayInfo(params);
            break;
        case Command_RequestRangeInfo:
            qDebug("before request range info");
            m_provider->requestRange();
            break;
        default:
            break;
        }
        return Next::GoOn;
    }

    void openProvider(const OvDvrRequest &request, bool live)
    {
        // The old source goes first, so none of its frames follow the new
        // source's and two DVR sessions never run side by side.
        closeProvider();
        // Nothing of a new session could reach the media server.
        if (m_connectionShut || stopRequested())
            return;
        m_provider.reset(new OvTarvolineProvider(&m_socket, m_library));
        m_provider->open(request.params, request.sequence, live);
        if (!m_provider->waitConnected(kLoginTimeoutMs)) {
            // A shut connection was told with its reason.
            if (!stopRequested() && !m_provider->hasShutConnection())
                qDebug("can not connect to TARVO server!");
            closeProvider();
        }
    }

    void closeProvider()
    {
        if (!m_provider)
            return;
        m_provider->close();
        m_connectionShut = m_connectionShut || m_provider->hasShutConnection();
        m_provider.reset();
    }

    throwing::TCPSocket &m_socket;
    const OvDornLibrary &m_library;
    std::unique_ptr<OvTarvolineProvider> m_provider;
    // A provider shut the connection down: no later one is opened over it.
    bool m_connectionShut = false;
    bool m_stopTold = false;
    char m_buffer[kDvrRequestBufferSize];
    int m_size = 0;
};

// The port argument: a decimal number; anything else is 0.
unsigned short portArgument(const char *text)
{
    bool ok = false;
    const int port = QByteArray(text).toInt(&ok);
    return ok && port > 0 && port <= 0xffff ? (unsigned short) port : 0;
}

} // namespace

int dvrProxyMain(int argc, char **argv)
{
    if (argc != 3) {
        qWarning("This utility for internal use only!");
        qWarning("Usage:");
        qWarning("pellacor <mediaServer tarvo TCP port> <connection ID>");
        return -1;
    }
    const unsigned short port = portArgument(argv[1]);
    const QByteArray connectionId(argv[2]);

    // From here on SIGTERM ends the program as Close does.
    if (!ovInstallStopOnTerminate())
        qWarning("Cannot catch SIGTERM (%s); it ends the program without closing the DVR connection",
            std::strerror(errno));
    // The lines the shared helpers limit go through the shared log; it
    // writes them to the standard error stream beside the Qt messages and
    // keeps no file.
    OvLog::instance()->setLogLevel(OV_LOG_WARNING);
    ovCopyLogToStandardError(true);

    OvDornLibrary library;
    QString loaderError;
    if (!ovBindDornLibrary(ovProgramDirectory(), &library, &loaderError)) {
        qWarning("DVR library %s not found: %s", kDornLibraryName, qPrintable(loaderError));
        return -1;
    }

    qWarning("proxy started");
    std::unique_ptr<throwing::TCPSocket> socket;
    try {
        socket.reset(new throwing::TCPSocket());
    } catch (const SocketException &e) {
        qWarning("Can not create the media server socket: %s", e.what());
        return -1;
    }
    if (!socket->connect(QStringLiteral("127.0.0.1"), port, kConnectTimeoutMs))
        return -1;

    qWarning("proxy connected");
    socket->setWriteTimeOut(kSendTimeoutMs);
    if (!ovSetUpMediaServerSocket(socket.get()))
        qWarning("Can not bound what the media server socket holds unsent (%s); a slow media server may see a "
                 "new session's first frame only after megabytes of the old one",
            std::strerror(errno));
    ovSendAll(socket.get(), connectionId.constData(), connectionId.size());
    qWarning("after send ID");

    {
        CommandLoop loop(*socket, library);
        loop.run();
    }
    socket->close();
    return 0;
}
