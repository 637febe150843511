/*
 * Blocking client, message log, thread counter and probe processor that the network tests share.
 * The client sends raw bytes, then gathers what it receives in m_buffer until a head and its body
 * are there; what follows stays for the next read. The log and the probe keep their records in
 * file-wide variables, each under its own mutex, because threads other than the test's may write
 * them.
 */
#include "nettestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMutexLocker>

#include "network/ovtcpconnectionprocessor_p.h"

namespace {

QMutex g_logMutex;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;

// Messages are only stored, not passed on to g_previous, so they are not printed while a log is
// alive. The lock is needed because Qt calls the handler in the thread that logs.
void collect(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    QMutexLocker lock(&g_logMutex);
    g_messages.append(msg);
}

QMutex g_probeMutex;
NetTestProbeProcessor::Seen g_probeSeen;

} // namespace

// Names are compared without case and the first match wins; a missing field and an empty one both
// give an empty array.
QByteArray NetTestResponse::field(const QByteArray &name) const
{
    for (const auto &f: fields) {
        if (f.first.toLower() == name.toLower())
            return f.second;
    }
    return QByteArray();
}

int NetTestResponse::code() const
{
    const QList<QByteArray> parts = statusLine.split(' ');
    return parts.size() > 1 ? parts[1].toInt() : 0;
}

NetTestClient::NetTestClient(int port, int readTimeoutMs)
{
    m_socket.connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000);
    m_socket.setReadTimeOut(uint(readTimeoutMs));
}

bool NetTestClient::send(const QByteArray &data)
{
    int offset = 0;
    while (offset < data.size()) {
        const int sent = m_socket.send(data.constData() + offset, data.size() - offset);
        if (sent <= 0)
            return false;
        offset += sent;
    }
    return true;
}

NetTestResponse NetTestClient::readResponse()
{
    NetTestResponse response;
    char chunk[65536];
    int headEnd = -1;
    qint64 need = -1;
    for (int turns = 0; turns < 100000; ++turns) {
        if (headEnd < 0) {
            const int pos = m_buffer.indexOf("\r\n\r\n");
            if (pos >= 0) {
                headEnd = pos + 4;
                const QList<QByteArray> lines = m_buffer.left(pos).split('\n');
                response.statusLine = lines.first().trimmed();
                for (int i = 1; i < lines.size(); ++i) {
                    const int colon = lines[i].indexOf(':');
                    if (colon > 0)
                        response.fields.append(qMakePair(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()));
                }
                // Without the field, toLongLong() reads an empty array as 0, so the response ends
                // with its head.
                need = response.field("Content-Length").toLongLong();
            }
        }
        if (headEnd >= 0 && m_buffer.size() - headEnd >= need) {
            response.body = m_buffer.mid(headEnd, int(need));
            // With a 40-byte head and a length of 2, 42 bytes go, and any later response then
            // starts at the front of m_buffer.
            m_buffer.remove(0, headEnd + int(need));
            response.complete = true;
            return response;
        }
        const int received = m_socket.recv(chunk, sizeof(chunk));
        // On a close or a timeout the caller gets what was parsed so far, with complete still
        // false.
        if (received <= 0)
            return response;
        m_buffer.append(chunk, received);
    }
    return response;
}

bool NetTestClient::closedWithoutData()
{
    char byte;
    // Bytes left over from readResponse() already mean false, and then the socket is not read.
    return m_buffer.isEmpty() && m_socket.recv(&byte, 1) == 0;
}

NetTestResponse netTestRequest(int port, const QByteArray &request)
{
    NetTestClient client(port);
    if (!client.send(request))
        return NetTestResponse();
    return client.readResponse();
}

NetTestMessageLog::NetTestMessageLog()
{
    QMutexLocker lock(&g_logMutex);
    g_messages.clear();
    g_previous = qInstallMessageHandler(collect);
}

NetTestMessageLog::~NetTestMessageLog()
{
    qInstallMessageHandler(g_previous);
}

int NetTestMessageLog::count(const QString &text) const
{
    QMutexLocker lock(&g_logMutex);
    int n = 0;
    for (const QString &m: g_messages) {
        if (m.contains(text))
            ++n;
    }
    return n;
}

QStringList NetTestMessageLog::messages() const
{
    QMutexLocker lock(&g_logMutex);
    return g_messages;
}

int netTestThreadCount()
{
    int count = 0;
    for (const QString &task: QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The writer of the log's counts waits for its interval; it serves
        // no one.
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // The comm file ends in a newline, hence the trim; a task whose file can't be opened is
        // counted.
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "OvLogCounts")
            ++count;
    }
    return count;
}

NetTestProbeProcessor::NetTestProbeProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner):
    OvTCPConnectionProcessor(std::move(connection), owner)
{
}

NetTestProbeProcessor::~NetTestProbeProcessor()
{
    // Called here, while this class's part of the object still exists, because run() is its
    // override.
    stop();
}

NetTestProbeProcessor::Seen NetTestProbeProcessor::lastSeen()
{
    QMutexLocker lock(&g_probeMutex);
    return g_probeSeen;
}

void NetTestProbeProcessor::run()
{
    OvTCPConnectionProcessorPrivate *d = privateData();
    if (!readRequest())
        return;
    parseRequest();
    {
        // Stored before the answer goes out, so a client that has its response finds its own
        // request in lastSeen().
        QMutexLocker lock(&g_probeMutex);
        g_probeSeen.method = d->requestHeader.method();
        g_probeSeen.path = d->requestHeader.path();
        g_probeSeen.protocol = d->protocol;
        g_probeSeen.fields = d->requestHeader.values();
        g_probeSeen.body = d->requestBody;
    }
    sendResponse(d->protocol.isEmpty() ? QByteArray("HTTP") : d->protocol, 200, QByteArray());
}

namespace {

// The processors write every request to the debug channel; keep test
// output readable.
const bool g_quietDebug = [] {
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    return true;
}();

} // namespace
