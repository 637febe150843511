#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QSslError>

#include <functional>
#include <memory>

#include "connection/ovmessage.h"
#include "foundation/ovlog.h"

class QAuthenticator;
class QNetworkReply;

// Follows the central server's event stream: POSTs an empty body to the
// event URL ("…/events/?version=…&format=pb", user information = the
// credentials sent as Basic authorisation), cuts the endless reply into
// blocks, loads each into an OvMessage and emits it:
// - Initial: connectionOpened, after the sequence check. The central server
//   numbers its messages in one sequence, pushes included (Pings aside): an
//   Initial that follows other messages on the same stream must carry the
//   number after the last one's (after 0xFFFFFFFF comes 1); otherwise a
//   warning, connectionReset() and then connectionOpened. The first
//   numbered message of each stream is taken as it is: across a new stream
//   the numbers show nothing.
// - Ping: nothing (like every block it only restarts the silence clock);
// - every other type: messageReceived.
// The first block of every stream after the first one that brought a block
// (a reopening after a failure, a silence or a normal end) is preceded by
// streamReopened(): what changed while no stream was open is unknown.
//
// Only a 2xx body is read as blocks. Reconnects by itself: after a normal end
// of the reply on the next pass of the event loop (connectionClosed("OK"));
// after an error after the reconnect time-out (connectionClosed with the
// error text, without user information; "HTTP <code> <reason>" for an
// answer outside 2xx, whose body is read and dropped); after silence of more
// than the limit (120 s, checked every 60 s; before the first block the
// silence counts from the request's start) at once
// (connectionClosed("Timeout")). Same-origin redirects are followed at once
// and the new URL kept; an eleventh redirect without a block in between, or
// one to another scheme, host or port, is an error. A block above
// OvPbStreamParser::kMaxBlockSize aborts the reply as an error. Once a large
// block has been taken, or the stream that held part of one has been
// replaced, the memory it passed through is handed back to the system. HTTPS
// is trusted by OvCentralServerTlsPolicy.
//
// Attempts are paced: never two within kMinAttemptGapMs, and a stream that
// ends soon after it opened (within kSettleMs, or before a block other than
// the Initial, and within kHealthyMs) waits at least the back-off before the
// next attempt: 1 s, doubled on each such end up to kMaxBackoffMs, back to
// 1 s once a stream has lived kHealthyMs. New trust settings
// (OvCentralServerTlsPolicy::configure) end a wait for the next attempt.
//
// The log shows the stream's state as every retry loop's (OvRetryLog): a
// failure once, not again while its reason repeats within the interval, and
// a count of the failed attempts at most once an interval; at INFO the first
// opening and, after a failure, the opening of a stream that has stayed
// kSettleMs with data, each with how many attempts failed before it.
//
// doStop (or emitting stopped()) ends the request and starts nothing more
// until startRequest: the blocks that came but were not handed out yet are
// dropped, and connectionClosed tells the end (the cancellation text, or
// the reason the stream had already ended with behind those blocks).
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
    static constexpr int kMinAttemptGapMs = 1000;
    static constexpr int kFirstBackoffMs = 1000;
    static constexpr int kMaxBackoffMs = 30000;
    static constexpr int kSettleMs = 5000;
    static constexpr int kHealthyMs = 60000;
    // What is read and dropped of a body that is no event stream.
    static constexpr qint64 kMaxDroppedBodyBytes = 64 * 1024;

    struct Pacing
    {
        int minAttemptGapMs = kMinAttemptGapMs;
        int firstBackoffMs = kFirstBackoffMs;
        int maxBackoffMs = kMaxBackoffMs;
        int settleMs = kSettleMs;
        int healthyMs = kHealthyMs;

        // The pause after steps short-lived attempts in a row.
        qint64 backoffMs(int steps) const
        {
            return qMin<qint64>(qint64(firstBackoffMs) << qBound(0, steps, 20), maxBackoffMs);
        }
    };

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
    // Shorter pacing for tests; on the real clock.
    void setPacingForTest(const Pacing &pacing);

signals:
    void stopped();
    void messageReceived(const OvMessage &message);
    void connectionOpened(const OvMessage &message);
    void connectionClosed(const QString &reason);
    void connectionReset();
    void streamReopened();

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
    // Hands out the blocks that came, for at most a slice of time at once;
    // the rest follow from the event loop (then the stream's end, if it
    // came), so that a burst does not hold up what the source's thread has
    // to do (a stop among them).
    bool readBlocks(QNetworkReply *reply);
    void dispatch(const OvMessage &message);
    void checkSequence(const OvMessage &message);
    void followRedirect(const QUrl &target);
    void failAndReconnect(QString reason);
    // How long ago the last stream was asked for.
    qint64 livedMs() const;
    // Whether a stream that lived that long ended too soon.
    bool isShortLived(qint64 lived) const;
    // Starts the next attempt after at least delayMs, paced as above for a
    // stream that lived that long.
    void scheduleAttempt(int delayMs, qint64 lived);
    // level: the line's level (a failure that another log tells is counted
    // at DEBUG).
    void reportFailure(const QString &reason, OvLogLevel level = OV_LOG_WARNING);
    void noteSettled();
    bool dropsBody(QNetworkReply *reply);
};
