/*
 * Table tests for two readers of raw request bytes: isFullMessage(), which gives the length of the
 * first message or 0, and OvRequestFraming::read(), which tells how the body is framed and whether
 * the client waits for a go-ahead. A further test covers reason phrases. The inputs are plain
 * values, so no socket or listener is needed.
 */
#include <gtest/gtest.h>

#include "network/ovrequestframing.h"
#include "network/ovtcpconnectionprocessor.h"

TEST(ConnectionProcessor, FullMessageLength)
{
    struct Case
    {
        const char *name;
        QByteArray message;
        // Head plus body in bytes, or 0 while the message is unfinished or its length unusable.
        // For "body complete", 17 for the request line, 18 + 2 for the field, 2 for the empty line
        // and 10 of body make 49.
        qint64 expected;
    };
    const QByteArray crlfHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    // In the last rows, 8589934592 is 2^33, whose low 32 bits are 0: cut to an int it would pass
    // for an empty body. 9223372036854775807 is the largest qint64, so adding the head's size to
    // it would overflow.
    const Case cases[] = {
        {"no line end", "GET / HTTP/1.1", 0},
        {"crlf head", crlfHead, crlfHead.size()},
        {"crlf head not finished", "GET / HTTP/1.1\r\nHost: h\r\n", 0},
        {"lf head", "GET / HTTP/1.1\nHost: h\n\n", 24},
        {"crlf first line, lf head end", "GET / HTTP/1.1\r\nHost: h\n\n", 25},
        {"crlf line, lf empty line", "GET / HTTP/1.1\r\nHost: h\r\n\n", 26},
        {"lf line, crlf empty line", "GET / HTTP/1.1\nHost: h\n\r\n", 25},
        {"cr alone is no line end", "GET / HTTP/1.1\r\nHost: h\r\r\r", 0},
        {"body short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234", 0},
        {"body complete", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234567890", 49},
        {"pipelined rest not counted", "POST / HTTP/1.1\r\ncontent-length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n", 40},
        {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nxyz", 38},
        {"name inside another field", "GET / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", 39},
        {"name inside a value", "GET /content-length:5 HTTP/1.1\r\nA: content-length: 9\r\n\r\n", 56},
        // A length that is no number tells no message length at all.
        {"not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0},
        {"beyond 32 bits", "POST / HTTP/1.1\r\nContent-Length: 8589934592\r\n\r\n", 0},
        {"overflowing", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", 0},
    };
    for (const Case &c: cases)
        EXPECT_EQ(OvTCPConnectionProcessor::isFullMessage(c.message), c.expected) << c.name;
}

TEST(ConnectionProcessor, ReasonPhrases)
{
    EXPECT_EQ(OvTCPConnectionProcessor::codeToMessage(200), QStringLiteral("OK"));
    EXPECT_EQ(OvTCPConnectionProcessor::codeToMessage(451), QStringLiteral("Invalid Parameter"));
    EXPECT_EQ(OvTCPConnectionProcessor::codeToMessage(461), QStringLiteral("Unsupported Transport"));
    // A code without a phrase gives an empty string, not a substitute text.
    EXPECT_TRUE(OvTCPConnectionProcessor::codeToMessage(401).isEmpty());
}

// The framing reader takes a request for the version the REST processor
// answers in: "HTTP/1", "HTTP/1.00" and "HTTP/01.0" are HTTP/1.0, where
// Transfer-Encoding is refused, and "HTTP/1.01" is HTTP/1.1, which may ask
// for "100 Continue".
TEST(RequestFraming, VersionIsReadAsTheRequestIsAnswered)
{
    struct Case
    {
        QByteArray version;
        OvRequestFraming::Kind chunkedKind;
        bool expectsContinue;
    };
    const Case cases[] = {
        {"HTTP/1.0", OvRequestFraming::Kind::Refused, false},
        {"http/1.0", OvRequestFraming::Kind::Refused, false},
        {"HTTP/1", OvRequestFraming::Kind::Refused, false},
        {"HTTP/1.00", OvRequestFraming::Kind::Refused, false},
        {"HTTP/01.0", OvRequestFraming::Kind::Refused, false},
        {"HTTP/1.1", OvRequestFraming::Kind::Chunked, true},
        {"HTTP/1.01", OvRequestFraming::Kind::Chunked, true},
        {"HTTP/001.001", OvRequestFraming::Kind::Chunked, true},
        // Another protocol's 1.0 is no HTTP/1.0.
        {"RTSP/1.0", OvRequestFraming::Kind::Chunked, false},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(c.version.constData());
        // No chunk follows the head, so the kind must be settled by the head alone.
        const QByteArray chunked = "POST / " + c.version + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Compared as int so that a failure prints plain numbers for the enum class values.
        EXPECT_EQ(int(OvRequestFraming::read(chunked.constData(), chunked.size()).kind), int(c.chunkedKind));
        // The five body bytes are left out, as from a client that holds them back until it is told
        // to continue.
        const QByteArray asking = "POST / " + c.version + "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
        EXPECT_EQ(OvRequestFraming::read(asking.constData(), asking.size()).expectsContinue, c.expectsContinue);
    }
}
