#include <gtest/gtest.h>

#include <QtCore/QThread>

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "nettestsupport.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"

namespace {

class PingHandler: public OvRestRequestHandler
{
public:
    int executeGet(const QString &, const OvRequestParamList &, QByteArray &result, QByteArray &) override
    {
        result = "pong";
        return 200;
    }
    int executePost(const QString &, const OvRequestParamList &, const QByteArray &, QByteArray &, QByteArray &) override
    {
        return 500;
    }
};

// A self-signed certificate and its key as one PEM text.
QByteArray makePem(bool withMatchingKey = true)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    EVP_PKEY *other = withMatchingKey ? nullptr : EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());

    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    PEM_write_bio_PrivateKey(bio, other ? other : key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
    return pem;
}

std::unique_ptr<OvUniversalTcpListener> makeListener()
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        OvRestConnectionProcessor::registerHandler(QStringLiteral("ping"), std::make_unique<PingHandler>());
    }
    auto listener = std::make_unique<OvUniversalTcpListener>(QHostAddress(QStringLiteral("127.0.0.1")), 0, 100);
    listener->addHandler<NetTestProbeProcessor>("*", QStringLiteral("*"));
    listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
    return listener;
}

// Runs one request over TLS with the client limited to maxVersion; returns
// the whole answer, or an empty array when the handshake fails.
QByteArray tlsRequest(int port, const QByteArray &request, int maxVersion = 0)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    if (maxVersion)
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
    TCPSocket socket;
    socket.connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000);
    socket.setReadTimeOut(5000);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, socket.handle());
    QByteArray answer;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.constData(), request.size()) == request.size()) {
        char buffer[4096];
        for (int i = 0; i < 100; ++i) {
            const int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            answer.append(buffer, n);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return answer;
}

} // namespace

TEST(ListenerTls, ServesRestOverTls)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener->enableSsl(makePem()));
    ASSERT_NE(listener->getSslContext(), nullptr);
    listener->start();
    const QByteArray answer = tlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.constData();
    EXPECT_TRUE(answer.endsWith("\r\n\r\npong"));
}

TEST(ListenerTls, KeepAliveConnectionEndsWhenClientLeaves)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener->enableSsl(makePem()));
    listener->start();
    // Let the listener thread and the first handshake settle the baseline.
    ASSERT_FALSE(tlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n").isEmpty());
    const int baseline = netTestThreadCount();

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    TCPSocket socket;
    ASSERT_TRUE(socket.connect(QStringLiteral("127.0.0.1"), (unsigned short) listener->getPort(), 3000));
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, socket.handle());
    ASSERT_EQ(SSL_connect(ssl), 1);
    const QByteArray request = "GET /events/ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.constData(), request.size()), request.size());
    char buffer[4096];
    ASSERT_GT(SSL_read(ssl, buffer, sizeof(buffer)), 0);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    socket.close();

    int threads = netTestThreadCount();
    for (int turn = 0; turn < 100 && threads > baseline; ++turn) {
        QThread::msleep(20);
        threads = netTestThreadCount();
    }
    EXPECT_LE(threads, baseline);
}

TEST(ListenerTls, RefusesVersionsBelowTls12)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener->enableSsl(makePem()));
    listener->start();
    EXPECT_TRUE(tlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n", TLS1_1_VERSION).isEmpty());
    EXPECT_FALSE(tlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n", TLS1_2_VERSION).isEmpty());
}

TEST(ListenerTls, BadCertificateOrKeyLeavesNoTls)
{
    auto listener = makeListener();
    NetTestMessageLog log;
    EXPECT_FALSE(listener->enableSsl());
    EXPECT_EQ(log.count(QStringLiteral("No SSL sertificate for mediaServer!")), 1);

    const QByteArray good = makePem();
    const QByteArray certOnly = good.left(good.indexOf("-----BEGIN PRIVATE KEY-----"));
    for (const QByteArray &pem: {QByteArray("garbage"), certOnly, makePem(false)}) {
        EXPECT_FALSE(listener->enableSsl(pem));
        EXPECT_EQ(listener->getSslContext(), nullptr);
    }
}
