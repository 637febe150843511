#include <gtest/gtest.h>

#include <memory>

#include <openssl/ssl.h>

#include "nettestsupport.h"
#include "support/network_tls.h"
#include "support/waituntil.h"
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

} // namespace

TEST(ListenerTls, ServesRestOverTls)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener->enableSsl(netTestPem()));
    ASSERT_NE(listener->getSslContext(), nullptr);
    listener->start();
    const QByteArray answer = netTestTlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.constData();
    EXPECT_TRUE(answer.endsWith("\r\n\r\npong"));
}

TEST(ListenerTls, KeepAliveConnectionEndsWhenClientLeaves)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener->enableSsl(netTestPem()));
    listener->start();
    // Let the listener thread and the first handshake settle the baseline.
    ASSERT_FALSE(netTestTlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n").isEmpty());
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

    EXPECT_TRUE(testWaitUntil([&] { return netTestThreadCount() <= baseline; }, 10000))
        << netTestThreadCount() << " threads, " << baseline << " before";
}

TEST(ListenerTls, RefusesVersionsBelowTls12)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener->enableSsl(netTestPem()));
    // The library's own security level refuses TLS 1.1 as well; the floor
    // must be the context's, whatever the system configuration says.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(listener->getSslContext()), TLS1_2_VERSION);
    listener->start();
    EXPECT_TRUE(netTestTlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n", TLS1_1_VERSION).isEmpty());
    EXPECT_FALSE(netTestTlsRequest(listener->getPort(), "GET /events/ping HTTP/1.1\r\n\r\n", TLS1_2_VERSION).isEmpty());
}

TEST(ListenerTls, BadCertificateOrKeyLeavesNoTls)
{
    auto listener = makeListener();
    NetTestMessageLog log;
    EXPECT_FALSE(listener->enableSsl());
    EXPECT_EQ(log.count(QStringLiteral("No SSL sertificate for mediaServer!")), 1);

    const QByteArray good = netTestPem();
    const QByteArray certOnly = good.left(good.indexOf("-----BEGIN PRIVATE KEY-----"));
    for (const QByteArray &pem: {QByteArray("garbage"), certOnly, netTestPem(false)}) {
        EXPECT_FALSE(listener->enableSsl(pem));
        EXPECT_EQ(listener->getSslContext(), nullptr);
    }
}
