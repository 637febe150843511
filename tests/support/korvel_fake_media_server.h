#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

// A stand-in for a media server on a loopback address, serving every
// connection from one thread of its own (so that a benchmark can hold many
// open). Counts accepted connections (so a test can tell that nobody tried
// to connect) and keeps the first request head of the latest connection.
class KorvelFakeMediaServer
{
public:
    enum class Mode
    {
        // Reads one head, answers "HTTP/1.1 200 OK" with body "ok", closes.
        ReplyOnce,
        // Echoes every byte until the peer closes.
        Echo,
    };

    // port 0 picks a free port. isListening() is false when the bind failed.
    KorvelFakeMediaServer(const QString &address, Mode mode, int port = 0);
    ~KorvelFakeMediaServer();

    bool isListening() const;
    int port() const;
    int connectionCount() const;
    // Waits up to timeoutMs for a complete head; empty when none arrived.
    QByteArray waitForHead(int timeoutMs) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Blocking loopback client helpers for relay tests.
namespace korveltest {

// Connects to address:port, with Nagle's delay off; -1 on failure.
// receiveBuffer 0 keeps the system's size.
int connectTo(const char *address, int port, int receiveBuffer = 0);
bool sendAll(int fd, const QByteArray &data);
// Reads until the peer closes or timeoutMs passes without data; *closed tells
// which.
QByteArray readUntilClosed(int fd, int timeoutMs, bool *closed);
// Reads one answer: its head and the body its Content-Length gives. What
// came so far when the peer closes or timeoutMs passes; *closed tells
// whether the peer closed.
QByteArray readAnswer(int fd, int timeoutMs, bool *closed = nullptr);

} // namespace korveltest
