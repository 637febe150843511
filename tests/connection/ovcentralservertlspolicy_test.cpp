#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkReply>

#include <gtest/gtest.h>

#include "connection_testsupport.h"
#include "support/messagecapture.h"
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
    TestMessageCapture warnings;
    EXPECT_EQ(get(byAddress), int(QNetworkReply::SslHandshakeFailedError)) << "issued for localhost only";

    OvCentralServerTlsPolicy::configure(
        writeFile(QStringLiteral("other.pem"), fakeCentralCertificate().certificatePem), QString());
    EXPECT_EQ(get(fake.url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_EQ(fake.requests().size(), 1) << "nothing sent to a peer that does not verify";
    EXPECT_TRUE(warnings.contains(QStringLiteral("does not verify against")));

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
    {
        FakeCentralServer fake;
        ASSERT_TRUE(fake.isListening());
        port = fake.port();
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
    FakeCentralServer impostor(fakeCentralCertificate(), port);
    ASSERT_TRUE(impostor.isListening());
    const QByteArray otherPrint = OvCentralServerTlsPolicy::fingerprintForTest(impostor.certificate().certificatePem);
    EXPECT_EQ(get(impostor.url()), int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_TRUE(impostor.requests().isEmpty());
    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral("pinned SHA-256 ") + QLatin1String(firstPrint)
                              + QStringLiteral(", offered SHA-256 ") + QLatin1String(otherPrint)))
        << text.toStdString();
}
