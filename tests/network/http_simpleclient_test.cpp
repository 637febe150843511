/*
 * Runs the HTTP client against a scripted server on the local host and compares result codes, sent
 * heads and received bytes. A test gives the server its replies first, builds a client on that
 * server's address and port, makes its requests, and last reads back the heads and bodies that the
 * server recorded. Replies close their connection unless closeAfterReply is turned off, and that
 * choice decides whether a read can end by the close or has to end by the announced length.
 */
#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include "network/simplehttpclient.h"
#include "support/http_test_server.h"

namespace {

QAuthenticator credentials(const QString &user, const QString &password)
{
    QAuthenticator auth;
    auth.setUser(user);
    auth.setPassword(password);
    return auth;
}

QByteArray firstLine(const QByteArray &head)
{
    return head.left(head.indexOf("\r\n"));
}

// Matches the name together with its colon, so "Host" does not pick up a longer name that begins
// the same way. The match is case-sensitive and the first hit wins. Splitting at LF leaves a CR at
// the end of the line, which trimmed() removes; an absent header gives an empty array.
QByteArray headerLine(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line: head.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.trimmed();
    }
    return QByteArray();
}

} // namespace

TEST(OvSimpleHttpClient, MapsStatusLinesToResults)
{
    struct Case
    {
        const char *reply;
        int get;
        bool connectedAfter;
    };
    // For GET a 204 counts as 200, a 404 becomes 402, 302 and 401 come back unchanged, and a 500
    // or a reply that is no HTTP head gives -1. In these rows the client still counts as connected
    // only where the result is 200.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, true},
        {"HTTP/1.0 200 Document follows\r\n\r\n", 200, true},
        {"HTTP/1.1 204 No Content\r\n\r\n", 200, true},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 402, false},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 302, false},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", 401, false},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", -1, false},
        {"garbage without a head end", -1, false},
    };
    for (const Case &c: cases) {
        HttpTestServer server({HttpTestReply(QByteArray(c.reply))});
        OvSimpleHttpClient client(QHostAddress(server.address()), server.port(), 2000, QAuthenticator());
        EXPECT_EQ(client.doGET(QByteArray("/"), false), c.get) << c.reply;
        EXPECT_EQ(client.isConnected(), c.connectedAfter) << c.reply;
    }

    struct PostCase
    {
        const char *reply;
        int post;
    };
    // POST maps differently: a 400 is passed through, and a 404 gives -1 where GET gives 402. The
    // last row has a status line without a code, which is -1 too.
    for (const PostCase &c: {PostCase{"HTTP/1.1 200 OK\r\n\r\n", 200}, PostCase{"HTTP/1.1 400 Bad Request\r\n\r\n", 400},
             PostCase{"HTTP/1.1 401 Unauthorized\r\n\r\n", 401}, PostCase{"HTTP/1.1 404 Not Found\r\n\r\n", -1},
             PostCase{"HTTP/1.1\r\n\r\n", -1}}) {
        HttpTestServer server({HttpTestReply(QByteArray(c.reply))});
        OvSimpleHttpClient client(server.address(), server.port(), 2000, QAuthenticator());
        EXPECT_EQ(client.doPOST(QByteArray("x"), QString()), c.post) << c.reply;
    }
    // The status line is whole, but the connection closes before the blank line that ends a head,
    // so the 200 in it must not be reported.
    HttpTestReply closing(QByteArray("HTTP/1.1 200 OK\r\n"));
    HttpTestServer server({closing});
    OvSimpleHttpClient client(QHostAddress(server.address()), server.port(), 2000, QAuthenticator());
    EXPECT_EQ(client.doGET(QByteArray("/")), -1);
}

TEST(OvSimpleHttpClient, RequestLinesAndBasicAuthorisation)
{
    // Keeps the connection: the client sends its next request on it.
    HttpTestReply keepAlive(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    keepAlive.closeAfterReply = false;
    // The one scripted reply has to answer the four requests below, which relies on the server
    // repeating it.
    HttpTestServer server({keepAlive});
    OvSimpleHttpClient client(QHostAddress(server.address()), server.port(), 2000, credentials(QStringLiteral("u"), QString()));
    // Added as X-B and then X-A, yet the head must carry X-A first: the order of the calls is not
    // the order on the wire.
    client.addHeader("X-B", "2");
    client.addHeader("X-A", "1");
    // An empty path becomes "/", a missing leading slash is added, and one that is there is not
    // doubled. The POST path x gets its slash the same way.
    ASSERT_EQ(client.doGET(QString()), 200);
    ASSERT_EQ(client.doGET(QStringLiteral("a/b")), 200);
    ASSERT_EQ(client.doGET(QByteArray("/a/b")), 200);
    ASSERT_EQ(client.doPOST(QByteArray("x"), QStringLiteral("k=v")), 200);
    const QList<QByteArray> heads = server.heads();
    ASSERT_EQ(heads.size(), 4);
    EXPECT_EQ(firstLine(heads[0]), QByteArray("GET / HTTP/1.1"));
    EXPECT_EQ(firstLine(heads[1]), QByteArray("GET /a/b HTTP/1.1"));
    EXPECT_EQ(firstLine(heads[2]), QByteArray("GET /a/b HTTP/1.1"));
    EXPECT_EQ(firstLine(heads[3]), QByteArray("POST /x HTTP/1.1"));
    EXPECT_EQ(headerLine(heads[0], "Host"), QByteArray("Host: 127.0.0.1"));
    // An empty password still counts as credentials and goes out with the first request: "u:" in
    // Base64 is dTo=.
    EXPECT_EQ(headerLine(heads[0], "Authorization"), "Authorization: Basic " + QByteArray("u:").toBase64());
    EXPECT_LT(heads[0].indexOf("X-A: 1"), heads[0].indexOf("X-B: 2"));
    // Four requests, one connection: a client that reconnected for each would give 4 here.
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(client.localAddressString(), QStringLiteral("127.0.0.1"));
    EXPECT_NE(client.localPort(), 0);
}

TEST(OvSimpleHttpClient, DigestChallengeRetriesOnceOnNewConnection)
{
    struct Case
    {
        QByteArray challenge;
        QByteArray realm;
        QByteArray nonce;
    };
    const Case cases[] = {
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"", "r", "abc"},
        // Quoted strings are read whole: '=' of Base64 and a comma stay.
        {"WWW-Authenticate: Digest realm=\"a, b\",nonce=\"YWJjZA==\"", "a, b", "YWJjZA=="},
        // The header name in any case.
        {"www-authenticate: Digest realm=\"r\", nonce=\"n\\\"q\"", "r", "n\"q"},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.challenge.constData());
        // The replies are used in the order of this list. The first one closes its connection, so
        // the repeated request needs a second.
        HttpTestServer server({HttpTestReply("HTTP/1.1 401 Unauthorized\r\n" + c.challenge + "\r\n\r\n"),
            HttpTestReply(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))});
        OvSimpleHttpClient client(QHostAddress(server.address()), server.port(), 2000,
            credentials(QStringLiteral("admin"), QStringLiteral("pw")));
        ASSERT_EQ(client.doGET(QByteArray("/cfg")), 200);
        const QList<QByteArray> heads = server.heads();
        // Guards the indexing below and bounds the retry: without one there would be a single
        // head, with repeated ones more than two.
        ASSERT_EQ(heads.size(), 2);
        EXPECT_EQ(server.connectionCount(), 2);
        EXPECT_TRUE(headerLine(heads[0], "Authorization").startsWith("Authorization: Basic "));
        const QByteArray md5Ha1 = QCryptographicHash::hash("admin:" + c.realm + ":pw", QCryptographicHash::Md5).toHex();
        const QByteArray md5Ha2 = QCryptographicHash::hash("GET:/cfg", QCryptographicHash::Md5).toHex();
        // This is the form without qop, MD5 of HA1:nonce:HA2, even for the first row, whose
        // challenge offers qop="auth"; the expected header accordingly has no qop, nc or cnonce.
        // Realm and nonce are hashed without their quotes and escapes, so the last row uses n"q.
        const QByteArray response =
            QCryptographicHash::hash(md5Ha1 + ":" + c.nonce + ":" + md5Ha2, QCryptographicHash::Md5).toHex();
        EXPECT_EQ(headerLine(heads[1], "Authorization"),
            "Authorization: Digest username=\"admin\",realm=\"" + c.realm + "\",nonce=\"" + c.nonce
                + "\",uri=\"/cfg\",response=\"" + response + "\"");
    }
}

TEST(OvSimpleHttpClient, BodyReadReturnsWhenCompleteWhateverTheHeaderCase)
{
    struct Case
    {
        const char *field;
        QByteArray body;
    };
    const Case cases[] = {
        {"Content-Length: 10", "0123456789"},
        {"content-length: 10", "0123456789"},
        // An empty body is complete at once, not after the read time-out.
        {"Content-Length: 0", QByteArray()},
        {"CONTENT-LENGTH: 0", QByteArray()},
    };
    for (const Case &c: cases) {
        HttpTestReply reply("HTTP/1.1 200 OK\n" + QByteArray(c.field) + "\n\n" + c.body);
        // With the connection held open, a close cannot end the read: the client has to stop by
        // Content-Length. The head has bare LF line ends as well.
        reply.closeAfterReply = false;
        HttpTestServer server({reply});
        // The 10 s are twice the limit checked below, so a read that runs into its time-out is
        // told apart from one that ends with the body.
        OvSimpleHttpClient client(QHostAddress(server.address()), server.port(), 10000, QAuthenticator());
        ASSERT_EQ(client.doGET(QByteArray("/")), 200);
        QElapsedTimer timer;
        timer.start();
        // Larger than the longest body, so a full buffer cannot be what ends the read.
        char data[100];
        EXPECT_EQ(client.read(data, sizeof(data)), c.body.size()) << c.field;
        EXPECT_EQ(QByteArray(data, c.body.size()), c.body);
        EXPECT_LT(timer.elapsed(), 5000) << "waited for bytes beyond the body";
        // The server has not closed, so it is the client that drops the connection once the body
        // is complete.
        EXPECT_FALSE(client.isConnected());
    }
}

TEST(OvSimpleHttpClient, BodyInPiecesAndDownload)
{
    const QByteArray body(5000, 'z');
    HttpTestServer server({HttpTestReply("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body)});
    int status = 0;
    // One static call connects, requests and reads the body: the status comes back through the
    // first argument, the body as the result.
    EXPECT_EQ(OvSimpleHttpClient::downloadFile(status, QStringLiteral("/f"), server.address(), server.port(), 2000,
                  QAuthenticator(), 5000),
        body);
    EXPECT_EQ(status, 200);

    HttpTestServer byClose({HttpTestReply("HTTP/1.1 200 OK\r\n\r\n" + body)});
    OvSimpleHttpClient client(QHostAddress(byClose.address()), byClose.port(), 2000, QAuthenticator());
    ASSERT_EQ(client.doGET(QByteArray("/")), 200);
    QByteArray all;
    // Without a Content-Length the close marks the end of the body. The result is no byte count
    // then: 0 or a negative value is accepted, and the 5000 bytes are in the array passed in.
    EXPECT_LE(client.readAll(all), 0);
    EXPECT_EQ(all, body);
}

TEST(OvSimpleHttpClient, PostCountsUtf8Bytes)
{
    HttpTestServer server({HttpTestReply(QByteArray("HTTP/1.1 200 OK\r\n\r\n"))});
    OvSimpleHttpClient client(QHostAddress(server.address()), server.port(), 2000, QAuthenticator());
    // These are 12 UTF-16 units but 15 bytes in UTF-8, as the o with dots takes 2 and the euro
    // sign 3. A Content-Length of 12 would end the body just before the euro sign.
    const QString body = QStringLiteral("name=K\u00f6rvel\u20ac");
    ASSERT_EQ(client.doPOST(QStringLiteral("api"), body), 200);
    ASSERT_EQ(server.heads().size(), 1);
    EXPECT_EQ(headerLine(server.heads().at(0), "Content-Length"),
        "Content-Length: " + QByteArray::number(body.toUtf8().size()));
    EXPECT_EQ(server.bodies().at(0), body.toUtf8());
}

TEST(OvSimpleHttpClient, StatusTexts)
{
    // 402 is what doGET returns for a 404, hence its text. 500 has no text of its own and falls to
    // UNKNOWN.
    EXPECT_EQ(OvSimpleHttpClient::statusText(402), QStringLiteral("402 (NOT FOUND)"));
    EXPECT_EQ(OvSimpleHttpClient::statusText(500), QStringLiteral("500 (UNKNOWN)"));
    EXPECT_EQ(OvSimpleHttpClient::statusText(200), QStringLiteral("200 (OK)"));
}
