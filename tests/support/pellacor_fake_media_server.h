#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

// A stand-in for the media server that starts the DVR bridge: it listens on
// 127.0.0.1, starts the bridge program as a child process, accepts its
// connection, reads the connection id and then, on a thread of its own,
// splits everything the bridge sends into messages (16-byte little-endian
// head, then the payload the head's length gives). The child's standard
// error goes to a file, so a chatty child never blocks on a full pipe.
class PellacorFakeMediaServer
{
public:
    struct Message
    {
        quint8 sequence = 0;
        quint8 type = 0;
        quint8 channel = 0;
        quint8 flags = 0;
        qint32 length = 0;
        // Bytes 8-15 as one int64 and as two int32 halves.
        qint64 value = 0;
        qint32 first = 0;
        qint32 second = 0;
        QByteArray head;
        QByteArray payload;
    };

    using Params = QList<QPair<QByteArray, QByteArray>>;

    // errorFile receives the child's standard error.
    explicit PellacorFakeMediaServer(const QString &errorFile);
    // Kills the child when it is still running.
    ~PellacorFakeMediaServer();

    int port() const;
    // The receive buffer of the bridge's connection, fixed at bytes (the
    // system's own grows while it is read); call before the bridge connects.
    void setReceiveBuffer(int bytes);

    // Starts program with the arguments as given.
    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);
    // Starts program with this server's port and the connection id.
    bool startBridge(const QString &program, const QByteArray &connectionId, const QProcessEnvironment &environment);

    // Accepts the bridge's connection within timeoutMs and reads idLength
    // bytes of connection id; afterwards messages are read in the background.
    bool acceptBridge(int idLength, int timeoutMs);
    QByteArray connectionId() const;

    bool send(const QByteArray &bytes);
    bool sendRequest(quint8 command, qint8 sequence, const Params &params = Params());
    // A request as the media server frames it: head, "name\value\n" lines,
    // and the empty line.
    static QByteArray request(quint8 command, qint8 sequence, const Params &params = Params());

    // Stops taking what the bridge sends, so that its writes come to wait;
    // reading does not resume.
    void stopReading();
    // Takes no more than bytes of messages in all (counted as
    // receivedBytes()), then stops as stopReading() does.
    void stopReadingAfter(qint64 bytes);
    // Takes what the bridge sends at about bytesPerSecond from now on, in
    // steps of at most 64 KiB; 0 reads as fast as it comes.
    void setReadRate(qint64 bytesPerSecond);
    // Bytes of messages received after the id.
    qint64 receivedBytes() const;
    // Bytes that reached this end and wait there to be read.
    int unreadBytes() const;
    // Waits until the bytes waiting here have grown no more for 300 ms: a
    // bridge that makes frames far faster than they are read then waits for
    // the reader. False when they did not settle within timeoutMs.
    bool waitUntilUnreadBytesStopGrowing(int timeoutMs) const;

    QList<Message> messages() const;
    int messageCount() const;
    bool waitForMessages(int count, int timeoutMs) const;
    // Bytes received after the id that do not (yet) form a whole message.
    int pendingBytes() const;

    // The bridge closed or shut down its side.
    bool waitForEndOfStream(int timeoutMs) const;
    // Closes our side of the connection.
    void closeConnection();

    // The child's exit code; -1000 when it did not exit within timeoutMs or
    // crashed.
    int waitForExit(int timeoutMs);
    // Sends the child SIGTERM.
    void terminate();
    bool isRunning() const;
    QByteArray standardError() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
