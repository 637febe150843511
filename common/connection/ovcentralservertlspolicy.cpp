#include "connection/ovcentralservertlspolicy.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSaveFile>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>

#include <atomic>
#include <map>
#include <memory>

#include "foundation/ovlog.h"
#include "foundation/ovretrylog.h"

namespace {

// Pins and certificates travel in files a user may hand in; a pin file that
// grew beyond this is not a pin file.
constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;

struct PolicyState
{
    QMutex mutex;
    QString certificateFile;
    bool certificateFileBroken = false;
    QList<QSslCertificate> certificates;
    QString pinFile;
    QHash<QString, QByteArray> pins;
    // The last configuration prepareRequest made, and the one it was made
    // from: requests that come with the same one share it, so that a
    // request costs no copy of the cipher and certificate lists.
    bool prepared = false;
    QSslConfiguration preparedFrom;
    QSslConfiguration preparedConfiguration;
    // What the log was told of each peer's certificate: a refusal once
    // while it repeats (every request and every stream attempt meets it),
    // and the first handshake that succeeds after it, however the
    // certificate was accepted. configure makes the next refusal news.
    std::map<QString, std::unique_ptr<OvRetryLog>> told;

    OvRetryLog &toldOf(const QString &peer)
    {
        std::unique_ptr<OvRetryLog> &log = told[peer];
        if (!log)
            log.reset(new OvRetryLog());
        return *log;
    }

    // Under the mutex: the peer's handshake succeeded.
    void accepted(const QString &peer)
    {
        const auto it = told.find(peer);
        if (it == told.end() || !it->second->isFailing())
            return;
        if (certificateFile.isEmpty())
            it->second->succeeded(QStringLiteral("The certificate of %1 is the pinned one").arg(peer));
        else
            it->second->succeeded(QStringLiteral("The certificate of %1 verifies against %2").arg(peer, certificateFile));
    }
};

std::atomic<int> s_generation{0};

PolicyState &state()
{
    static PolicyState instance;
    return instance;
}

QByteArray fingerprint(const QSslCertificate &certificate)
{
    return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex();
}

QString peerKey(const QUrl &url)
{
    return url.host().toLower() + QLatin1Char(':') + QString::number(url.port(443));
}

QString peerKey(const QNetworkReply *reply)
{
    return peerKey(reply->url());
}

QByteArray readSmallFile(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly) && file.size() <= kMaxFileSize;
    return *ok ? file.read(kMaxFileSize) : QByteArray();
}

// One line per pin: "<host>:<port> <sha-256 hex>".
QHash<QString, QByteArray> readPins(const QString &path)
{
    QHash<QString, QByteArray> pins;
    bool ok = false;
    const QByteArray text = readSmallFile(path, &ok);
    for (const QByteArray &line: text.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() == 2 && fields[1].size() == 64)
            pins.insert(QString::fromLatin1(fields[0]).toLower(), fields[1].toLower());
    }
    return pins;
}

void writePins(const QString &path, const QHash<QString, QByteArray> &pins)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "Cannot write the certificate pin file" << path << ":" << file.errorString();
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (auto it = pins.constBegin(); it != pins.constEnd(); ++it)
        file.write(it.key().toLatin1() + ' ' + it.value() + '\n');
    if (!file.commit())
        qWarning().noquote() << "Cannot write the certificate pin file" << path << ":" << file.errorString();
}

QSslCertificate peerCertificate(const QNetworkReply *reply, const QList<QSslError> &errors)
{
    QSslCertificate certificate = reply->sslConfiguration().peerCertificate();
    for (int i = 0; certificate.isNull() && i < errors.size(); ++i)
        certificate = errors[i].certificate();
    return certificate;
}

// The errors that only say the chain ends in a certificate we were not told
// to trust: acceptable when the peer's own certificate is in the file.
bool onlyChainErrors(const QList<QSslError> &errors)
{
    for (const QSslError &error: errors) {
        switch (error.error()) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::CertificateUntrusted:
        case QSslError::InvalidCaCertificate:
            break;
        default:
            return false;
        }
    }
    return true;
}

QString errorTexts(const QList<QSslError> &errors)
{
    QStringList texts;
    for (const QSslError &error: errors)
        texts.append(error.errorString());
    return texts.join(QStringLiteral("; "));
}

// Under the state's mutex. True when the errors may be ignored.
bool decideWithFile(PolicyState &s, const QString &peer, const QSslCertificate &certificate,
                    const QList<QSslError> &errors)
{
    if (s.certificates.contains(certificate) && onlyChainErrors(errors))
        return true;
    s.toldOf(peer).failed(QStringLiteral("The certificate of %1 does not verify against %2: %3")
                              .arg(peer, s.certificateFile, errorTexts(errors)));
    return false;
}

bool decideByPin(PolicyState &s, const QString &peer, const QSslCertificate &certificate)
{
    if (certificate.isNull()) {
        s.toldOf(peer).failed(QStringLiteral("%1 showed no certificate.").arg(peer));
        return false;
    }
    const QByteArray offered = fingerprint(certificate);
    const auto pinned = s.pins.constFind(peer);
    if (pinned == s.pins.constEnd()) {
        s.pins.insert(peer, offered);
        if (!s.pinFile.isEmpty())
            writePins(s.pinFile, s.pins);
        OV_LOG(QStringLiteral("Pinned the certificate of %1 on first use: SHA-256 %2")
                   .arg(peer, QLatin1String(offered)),
               OV_LOG_INFO);
        return true;
    }
    if (pinned.value() == offered)
        return true;
    QString text = QStringLiteral("The certificate of %1 is not the pinned one: pinned SHA-256 %2, "
                                  "offered SHA-256 %3. The request is refused.")
                       .arg(peer, QLatin1String(pinned.value()), QLatin1String(offered));
    if (!s.pinFile.isEmpty()) {
        text += QStringLiteral(" After a certificate change, delete the pin file %1 and have the settings "
                               "read again (SIGHUP): the next request pins the new certificate.")
                    .arg(s.pinFile);
    }
    s.toldOf(peer).failed(text);
    return false;
}

} // namespace

bool OvCentralServerTlsPolicy::isCertificateRefusal(int networkError, const QUrl &url)
{
    if (networkError != QNetworkReply::SslHandshakeFailedError)
        return false;
    PolicyState &s = state();
    QMutexLocker lock(&s.mutex);
    const auto it = s.told.find(peerKey(url));
    return it != s.told.end() && it->second->isFailing();
}

void OvCentralServerTlsPolicy::configure(const QString &certificateFile, const QString &pinFile)
{
    QList<QSslCertificate> certificates;
    bool broken = false;
    if (!certificateFile.isEmpty()) {
        bool ok = false;
        certificates = QSslCertificate::fromData(readSmallFile(certificateFile, &ok), QSsl::Pem);
        broken = !ok || certificates.isEmpty();
        if (broken)
            qWarning().noquote() << "Cannot read a certificate from" << certificateFile
                                 << "; HTTPS requests will fail.";
    }
    const QHash<QString, QByteArray> pins = pinFile.isEmpty() ? QHash<QString, QByteArray>() : readPins(pinFile);

    PolicyState &s = state();
    QMutexLocker lock(&s.mutex);
    s.certificateFile = certificateFile;
    s.certificateFileBroken = broken;
    s.certificates = certificates;
    s.pinFile = pinFile;
    s.pins = pins;
    s.prepared = false;
    for (auto &peer: s.told)
        peer.second->renew();
    s_generation.fetch_add(1);
    lock.unlock();
    emit Notifier::instance()->configured();
}

OvCentralServerTlsPolicy::Notifier *OvCentralServerTlsPolicy::Notifier::instance()
{
    static Notifier notifier;
    return &notifier;
}

int OvCentralServerTlsPolicy::generation()
{
    return s_generation.load();
}

void OvCentralServerTlsPolicy::prepareRequest(QNetworkRequest *request)
{
    if (request->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return;
    PolicyState &s = state();
    QSslConfiguration configuration = request->sslConfiguration();
    {
        QMutexLocker lock(&s.mutex);
        // Requests made afresh share the default configuration, which
        // compares equal by its shared data at once.
        if (!s.prepared || !(configuration == s.preparedFrom)) {
            s.preparedFrom = configuration;
            // Without a file no anchor at all: every certificate then comes
            // to watchReply, so that none escapes the pin check.
            configuration.setCaCertificates(s.certificates);
            configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
            s.preparedConfiguration = configuration;
            s.prepared = true;
        }
        configuration = s.preparedConfiguration;
    }
    request->setSslConfiguration(configuration);
}

void OvCentralServerTlsPolicy::watchReply(QNetworkReply *reply)
{
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &errors) {
        const QString peer = peerKey(reply);
        const QSslCertificate certificate = peerCertificate(reply, errors);
        PolicyState &s = state();
        QMutexLocker lock(&s.mutex);
        bool accepted = false;
        if (s.certificateFile.isEmpty())
            accepted = decideByPin(s, peer, certificate);
        else if (!s.certificateFileBroken)
            accepted = decideWithFile(s, peer, certificate, errors);
        if (accepted)
            reply->ignoreSslErrors(errors);
    });
    // Also when the certificate verified on its own, which raises no error.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply] {
        const QString peer = peerKey(reply);
        PolicyState &s = state();
        QMutexLocker lock(&s.mutex);
        s.accepted(peer);
    });
}

QByteArray OvCentralServerTlsPolicy::fingerprintForTest(const QByteArray &pemCertificate)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pemCertificate, QSsl::Pem);
    return certificates.isEmpty() ? QByteArray() : fingerprint(certificates.first());
}
