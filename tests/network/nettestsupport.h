#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

#include "network/ovtcpconnectionprocessor.h"
#include "network/socket.h"

// A parsed HTTP (or RTSP) response as a client sees it.
struct NetTestResponse
{
    bool complete = false;
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> fields;
    QByteArray body;

    QByteArray field(const QByteArray &name) const;
    int code() const;
};

// A blocking loopback client with bounded reads.
class NetTestClient
{
public:
    explicit NetTestClient(int port, int readTimeoutMs = 5000);

    bool isConnected() const { return m_socket.isConnected(); }
    bool send(const QByteArray &data);
    // Reads one response (head and Content-Length body).
    NetTestResponse readResponse();
    // True when the server has closed the connection (reads 0 bytes) and
    // sent nothing more before that.
    bool closedWithoutData();
    TCPSocket &socket() { return m_socket; }

private:
    TCPSocket m_socket;
    QByteArray m_buffer;
};

// One request on a fresh connection.
NetTestResponse netTestRequest(int port, const QByteArray &request);

// Gathers Qt messages of all threads while alive.
class NetTestMessageLog
{
public:
    NetTestMessageLog();
    ~NetTestMessageLog();
    int count(const QString &text) const;
    QStringList messages() const;
};

// Number of threads of this process, but the writer of the log's counts
// ("OvLogCounts"), which lives while a count waits for its interval.
int netTestThreadCount();


// Sets the head deadline of every processor for one test.
class HeadDeadline
{
public:
    explicit HeadDeadline(int ms) { OvTCPConnectionProcessor::setHeadDeadlineMsForTest(ms); }
    ~HeadDeadline() { OvTCPConnectionProcessor::setHeadDeadlineMsForTest(OvTCPConnectionProcessor::defaultHeadDeadlineMs); }
};

// A processor for the "*" entry: answers 200 with the protocol of the
// request and records the parsed request.
class NetTestProbeProcessor: public OvTCPConnectionProcessor
{
    Q_OBJECT

public:
    NetTestProbeProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner);
    ~NetTestProbeProcessor() override;

    struct Seen
    {
        QString method;
        QString path;
        QByteArray protocol;
        QList<QPair<QString, QString>> fields;
        QByteArray body;
    };
    static Seen lastSeen();

protected:
    void run() override;
};
