#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>
#include <QtCore/QString>

class QNetworkReply;

// The body of a request with side effects (a mail, a broadcast, a save, the
// event stream's subscription), which the HTTP client cannot rewind. When a
// server closes the connection before its answer, the client would send the
// request again on a new connection, up to three times within milliseconds,
// whether or not the server acted on it; a body that cannot be sent again
// ends the reply instead, with QNetworkReply::ContentReSendError, so that
// each attempt is one request on the wire. The same holds for a kept-alive
// connection the server closed while it was idle: that attempt fails too and
// its caller decides whether to try again.
//
// Pass it to QNetworkAccessManager::post() and make it a child of the reply.
class OvSendOnceBody: public QIODevice
{
public:
    explicit OvSendOnceBody(const QByteArray &data = QByteArray());

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_data.size(); }
    bool reset() override { return false; }
    bool seek(qint64 pos) override;

    // The error of a reply whose server closed the connection before it
    // answered, as the reply tells it for a body of this kind.
    static bool isClosedBeforeTheAnswer(const QNetworkReply *reply);
    // What the client says of such a connection when it may resend.
    static QString closedText();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_data;
};
