#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QSslError>

#include <functional>
#include <memory>

#include "connection/ovmessage.h"

class QAuthenticator;
class QNetworkReply;

// Follows the central server's event stream: POSTs an empty body to the
// event URL ("…/events/?version=…&format=pb", user information = the
// credentials sent as Basic authorisation), cuts the endless reply into
// blocks, loads each into an OvMessage and emits it:
// - Initial: connectionOpened, after the sequence check. Its number must
//   follow the previous Initial's (after 0xFFFFFFFF comes 1); otherwise a
//   warning, connectionReset() and then connectionOpened. The first Initial
//   is taken as it is; after a silence time-out only 1 passes.
// - Ping: nothing (like every block it only restarts the silence clock);
// - every other type: messageReceived.
//
// Reconnects by itself: after a normal end of the reply on the next pass of
// the event loop (connectionClosed("OK")); after an error after the
// reconnect time-out (connectionClosed with the error text, without user
// information); after silence of more than the limit (120 s, checked every
// 60 s; before the first block the silence counts from the request's start)
// at once (connectionClosed("Timeout")). Same-origin redirects are followed
// at once and the new URL kept; an eleventh redirect without a block in
// between, or one to another scheme, host or port, is an error. A block
// above OvPbStreamParser::kMaxBlockSize aborts the reply as an error. HTTPS
// is trusted by OvCentralServerTlsPolicy.
//
// doStop (or emitting stopped()) aborts the request (connectionClosed with
// the cancellation text) and starts nothing more until startRequest.
//
// Lives in, and is used only from, the thread that creates it, which must run
// an event loop; its own QNetworkAccessManager and timers live there too.
// Its signals are emitted there. Deleting it emits nothing.
class OvMessageSource: public QObject
{
    Q_OBJECT

public:
    static constexpr int kCheckPeriodMs = 60000;
    static constexpr int kSilenceLimitMs = 120000;
    static constexpr int kMaxRedirects = 10;

    OvMessageSource(const QUrl &url, int reconnectTimeout);
    ~OvMessageSource() override;

    // The key for the header "X-Halvern-AuthKey" of later requests; none
    // when empty.
    void setAuthKey(const QString &authKey);
    // Answers for the server's authentication requests; empty: none.
    void setCredentials(const QString &userName, const QString &password);

    // The event URL now (redirects replace it); with user information.
    QUrl url() const;

    // Shorter check period and silence limit for tests.
    void setTimingForTest(int checkPeriodMs, int silenceLimitMs);
    // The monotonic clock, in ms, that the silence is measured on.
    void setClockForTest(std::function<qint64()> nowMs);

signals:
    void stopped();
    void messageReceived(const OvMessage &message);
    void connectionOpened(const OvMessage &message);
    void connectionClosed(const QString &reason);
    void connectionReset();

public slots:
    void doStop();
    // Opens the event request; nothing while one is open.
    void startRequest();
    // The silence check.
    void onPingTimer();

private slots:
    void httpFinished();
    void httpReadyRead();
    void slotAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void sslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    struct Private;
    std::unique_ptr<Private> d;

    qint64 nowMs() const;
    // False when the source went away or the reply changed while emitting.
    bool readBlocks(QNetworkReply *reply);
    void dispatch(const OvMessage &message);
    void checkSequence(const OvMessage &message);
    void followRedirect(const QUrl &target);
    void failAndReconnect(QString reason);
};
