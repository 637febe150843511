#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class QNetworkReply;
class QNetworkRequest;
class QUrl;

// How the HTTPS peers of the server connections are trusted; one policy for
// the whole process, used by the session manager and the event stream.
//
// With a certificate file (PEM: a CA or the server's own certificate) the
// peer must verify against the certificates in it, host name included; the
// system's CAs are not consulted. Without one, trust on first use: the first
// certificate a host:port shows is pinned by its SHA-256 fingerprint, logged
// at INFO and kept in the pin file; a different certificate later fails the
// request (QNetworkReply::SslHandshakeFailedError) before anything is sent,
// with a warning naming both fingerprints. Certificate errors are never
// ignored otherwise. Each peer's refusals are told as a retry loop's failures
// (OvRetryLog: once, then a count a minute), and the first handshake that
// succeeds after them at INFO with their count; new settings (configure)
// make the next refusal news.
//
// Any thread. The settings apply to requests prepared after the call.
namespace OvCentralServerTlsPolicy {

// certificateFile empty: trust on first use. pinFile empty: pins are kept in
// memory only. Reads both files now; a certificate file that cannot be read
// or holds no certificate makes every HTTPS request fail, with a warning.
void configure(const QString &certificateFile, const QString &pinFile);

// Changes with every configure; a client that kept connections verified
// under an older setting drops them.
int generation();

// Emits configured() after every configure, in the configuring thread; a
// receiver in another thread gets it queued.
class Notifier: public QObject
{
    Q_OBJECT

public:
    static Notifier *instance();

signals:
    void configured();
};

// Whether a request to url that failed with networkError (a
// QNetworkReply::NetworkError, as a reply or a connection's status gives
// it) failed for a certificate this policy refused: its handshake failed,
// and the certificate of url's host and port was refused since the last
// handshake with it that succeeded. The refusal is told here: a request
// that failed for it has no more to tell of it. Any thread.
bool isCertificateRefusal(int networkError, const QUrl &url);

// Trust anchors and verification mode for one HTTPS request; plain HTTP
// requests are left alone.
void prepareRequest(QNetworkRequest *request);

// Decides the reply's certificate errors. Call right after the request was
// made, in the reply's thread.
void watchReply(QNetworkReply *reply);

// The SHA-256 fingerprint the policy pins, as lower-case hex, of a PEM
// certificate; empty when the text holds none.
QByteArray fingerprintForTest(const QByteArray &pemCertificate);

} // namespace OvCentralServerTlsPolicy
