#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkReply>

#include <memory>

#include <gtest/gtest.h>

#include "connection_testsupport.h"
#include "support/testlogfile.h"

namespace {

class TlsPolicy: public SessionTest
{
protected:
    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = dir.path() + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    int get(const QUrl &url)
    {
        OvHTTPRawResponse response;
        return sessionManager->sendSyncGetRequest(url, QStringLiteral("connect"), response);
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(TlsPolicy, CertificateFileDecidesAndNamesTheHost)
{
    FakeCentralServer fake;
    ASSERT_TRUE(fake.isListening());

    OvCentralServerTlsPolicy::configure(writeFile(QStringLiteral("own.pem"), fake.certificate().certificatePem),
                                        QString());
    EXPECT_EQ(get(fake.url()), 0) << "the server's own certificate";
    EXPECT_EQ(fake.requests().size(), 1);

    QUrl byAddress = fake.url();
    byAddress.setHost(QStringLiteral("127.0.0.1"));
    TestLogFile warnings(OV_LOG_INFO);
    EXPECT_EQ(get(byAddress), int(QNetworkReply::SslHandshakeFailedError)) << "issued for localhost only";

    const QString otherFile = writeFile(QStringLiteral("other.pem"), fakeCentralCertificate().certificatePem);
    OvCentralServerTlsPolicy::configure(otherFile, QString());
    // Every attempt meets the refusal; the log is told once.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get(fake.url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_EQ(fake.requests().size(), 1) << "nothing sent to a peer that does not verify";
    const QString refusal = QStringLiteral("(WARNING): The certificate of localhost:%1 does not verify against %2")
                                .arg(fake.port())
                                .arg(otherFile);
    EXPECT_EQ(warnings.count(refusal), 1) << warnings.text().toStdString();
    // The settings read again: their outcome is news, the return to a
    // verifying certificate too, with every refusal since the last success.
    OvCentralServerTlsPolicy::configure(otherFile, QString());
    EXPECT_EQ(get(fake.url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_EQ(warnings.count(refusal), 2);
    EXPECT_EQ(get(fake.url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_EQ(warnings.count(refusal), 2);
    const QString ownFile = writeFile(QStringLiteral("own.pem"), fake.certificate().certificatePem);
    OvCentralServerTlsPolicy::configure(ownFile, QString());
    EXPECT_EQ(get(fake.url()), 0);
    // The refusals that no line told are named.
    EXPECT_EQ(warnings.count(QStringLiteral("(INFO): The certificate of localhost:%1 verifies against %2 (after 5 failed "
                                            "attempts), of them 3 with \"The certificate of localhost:%1 does not verify "
                                            "against %3: ")
                                 .arg(fake.port())
                                 .arg(ownFile, otherFile)),
              1)
        << warnings.text().toStdString();
    EXPECT_EQ(get(fake.url()), 0);
    EXPECT_EQ(warnings.count(QStringLiteral("(INFO): The certificate of localhost")), 1) << "told once";
    OvCentralServerTlsPolicy::configure(otherFile, QString());
    EXPECT_EQ(get(fake.url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_EQ(warnings.count(refusal), 3);

    OvCentralServerTlsPolicy::configure(writeFile(QStringLiteral("junk.pem"), "no certificate"), QString());
    EXPECT_EQ(get(fake.url()), int(QNetworkReply::SslHandshakeFailedError)) << "an unreadable file trusts nothing";
}

TEST_F(TlsPolicy, FirstCertificateIsPinnedAndSurvivesARestart)
{
    const QString pinFile = dir.path() + QStringLiteral("/vantrel.pin");
    OvCentralServerTlsPolicy::configure(QString(), pinFile);
    TestLogFile log(OV_LOG_INFO);
    ovInstallLogMessageHandler();

    quint16 port = 0;
    QByteArray firstPrint;
    FakeCentralCertificate original;
    {
        FakeCentralServer fake;
        ASSERT_TRUE(fake.isListening());
        port = fake.port();
        original = fake.certificate();
        firstPrint = OvCentralServerTlsPolicy::fingerprintForTest(fake.certificate().certificatePem);
        EXPECT_EQ(get(fake.url()), 0);
        EXPECT_EQ(get(fake.url()), 0) << "the pinned certificate again";
        EXPECT_EQ(fake.requests().size(), 2);
    }
    const QString pinned = QStringLiteral("Pinned the certificate of localhost:%1 on first use: SHA-256 %2")
                               .arg(port)
                               .arg(QLatin1String(firstPrint));
    EXPECT_EQ(log.count(pinned), 1) << log.text().toStdString();
    QFile pins(pinFile);
    ASSERT_TRUE(pins.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pins.readAll().contains(firstPrint));
    EXPECT_EQ(pins.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    // The program starts again and meets another certificate on that port.
    OvCentralServerTlsPolicy::configure(QString(), pinFile);
    std::unique_ptr<FakeCentralServer> impostor(new FakeCentralServer(fakeCentralCertificate(), port));
    ASSERT_TRUE(impostor->isListening());
    const QByteArray otherPrint = OvCentralServerTlsPolicy::fingerprintForTest(impostor->certificate().certificatePem);
    EXPECT_EQ(get(impostor->url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_EQ(get(impostor->url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_TRUE(impostor->requests().isEmpty());
    const QString text = log.text();
    const QString refusal = QStringLiteral("pinned SHA-256 ") + QLatin1String(firstPrint)
        + QStringLiteral(", offered SHA-256 ") + QLatin1String(otherPrint);
    EXPECT_EQ(text.count(refusal), 1) << "told once while it repeats\n" << text.toStdString();

    // The pinned certificate is back: told at INFO.
    impostor.reset();
    FakeCentralServer back(original, port);
    ASSERT_TRUE(back.isListening());
    EXPECT_EQ(get(back.url()), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("(INFO): The certificate of localhost:%1 is the pinned one (after 2 failed attempts)")
                                 .arg(port)))
        << log.text().toStdString();
}
