/*
 * Feeds raw HTTP bytes to a push parser and checks its state, the parsed message and the body
 * after the consume() calls. The reader keeps its place between calls, goes from the start line
 * through the headers to the body, and ends in messageComplete or parseFailed. Body bytes are held
 * inside it until takeMessageBody() hands them over, while bodyBytesRead() goes on counting. The
 * tests that vary the piece size share feed(), which drains the body after each piece.
 */
#include <gtest/gtest.h>

#include "network/httpstreamreader.h"

using namespace jv_http;

namespace {

// Chunk sizes are hexadecimal: 5, with an extension behind the semicolon that is ignored, and 1A =
// 26, so the body is 31 bytes. The zero chunk is followed by a trailer field, and only the blank
// line after that ends the message.
const QByteArray kChunkedReply(
    "HTTP/1.1 200 OK\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n"
    "5;ext=1\r\nHello\r\n"
    "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
    "0\r\n"
    "X-Trailer: t\r\n"
    "\r\n");

// Feeds data in pieces of pieceSize bytes; returns false at the first failure.
bool feed(HttpStreamReader &reader, const QByteArray &data, int pieceSize, QByteArray *body)
{
    // mid() shortens the last piece to what is left. pieceSize must be above 0, or pos would not
    // advance.
    for (int pos = 0; pos < data.size(); pos += pieceSize) {
        if (!reader.consume(data.mid(pos, pieceSize)))
            return false;
        // The parts join up correctly only because taking the body also empties the reader;
        // otherwise earlier bytes would be appended twice.
        body->append(reader.takeMessageBody());
    }
    return true;
}

} // namespace

TEST(HttpStreamReader, SameResultForAnyPieceSize)
{
    // The blank lines before the status line are skipped. The second server header differs from
    // the first only in case and is dropped, so two headers remain and the value found is "s".
    const QByteArray reply("\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\nServer: s\r\nserver: dup\r\n\r\nbody");
    // Size 1 parts every CR from its LF; 1000 is longer than the reply and delivers it in one
    // call.
    for (int piece: {1, 2, 3, 7, 1000}) {
        HttpStreamReader reader;
        QByteArray body;
        ASSERT_TRUE(feed(reader, reply, piece, &body)) << piece;
        ASSERT_EQ(reader.state(), HttpStreamReader::messageComplete) << piece;
        const Response *response = reader.message().response();
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->statusLine.statusCode, 200);
        EXPECT_EQ(response->statusLine.reasonPhrase, QByteArray("OK"));
        EXPECT_EQ(headerValue(response->headers, "SERVER"), QByteArray("s"));
        EXPECT_EQ(response->headers.size(), 2u);
        EXPECT_EQ(body, QByteArray("body")) << piece;
    }
}

TEST(HttpStreamReader, ChunkedBodyAnyPieceSize)
{
    for (int piece: {1, 2, 5, 1000}) {
        HttpStreamReader reader;
        QByteArray body;
        ASSERT_TRUE(feed(reader, kChunkedReply, piece, &body)) << piece;
        EXPECT_EQ(reader.state(), HttpStreamReader::messageComplete) << piece;
        EXPECT_EQ(body, QByteArray("Helloabcdefghijklmnopqrstuvwxyz")) << piece;
        // The running total keeps its 31 after feed() has taken the bytes, while the size of the
        // body still held is 0.
        EXPECT_EQ(reader.bodyBytesRead(), 31u);
        EXPECT_EQ(reader.currentMessageBodySize(), 0);
        // The trailer is read past but does not join the headers.
        EXPECT_EQ(reader.message().headers().count("X-Trailer"), 0u);
    }
}

TEST(HttpStreamReader, LfOnlyHeadAndCrLfSplitBetweenCalls)
{
    HttpStreamReader reader;
    ASSERT_TRUE(reader.consume("HTTP/1.1 200 OK\nContent-Length: 3\n\n"));
    EXPECT_EQ(reader.state(), HttpStreamReader::readingBody);
    // The head ended with a bare LF, so this LF is the first of the three body bytes and not the
    // rest of a CRLF.
    ASSERT_TRUE(reader.consume("\nab"));
    EXPECT_EQ(reader.takeMessageBody(), QByteArray("\nab"));

    HttpStreamReader split;
    // The cuts fall between CR and LF, at the status line and again at the blank line. The LF that
    // opens the next call belongs to the CR before it and must not count as an empty line or a
    // body byte.
    ASSERT_TRUE(split.consume("HTTP/1.1 200 OK\r"));
    ASSERT_TRUE(split.consume("\nContent-Length: 2\r\n\r"));
    ASSERT_TRUE(split.consume("\nok"));
    EXPECT_EQ(split.state(), HttpStreamReader::messageComplete);
    EXPECT_EQ(split.takeMessageBody(), QByteArray("ok"));
}

TEST(HttpStreamReader, ContentLengthLeavesTrailingBytes)
{
    HttpStreamReader reader;
    const QByteArray data("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678");
    quint64 processed = 0;
    ASSERT_TRUE(reader.consume(data, -1, &processed));
    EXPECT_EQ(reader.state(), HttpStreamReader::messageComplete);
    EXPECT_EQ(reader.takeMessageBody(), QByteArray("12345"));
    // The count takes in the head and 5 of the 8 bytes behind it, so a caller finds the 3 bytes
    // left over at this offset.
    EXPECT_EQ(processed, static_cast<quint64>(data.size() - 3));
}

TEST(HttpStreamReader, CompletesAtOnceWithoutBody)
{
    // A 304 has no body even when it names a length, so the reader must not wait for ten bytes.
    // Completion has to show in the call that ends the head, as no more data may come.
    for (const char *head: {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n",
             "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"}) {
        HttpStreamReader reader;
        ASSERT_TRUE(reader.consume(head)) << head;
        EXPECT_EQ(reader.state(), HttpStreamReader::messageComplete) << head;
    }
}

TEST(HttpStreamReader, BodyWithoutLengthRunsToEndOfStream)
{
    for (const char *head: {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"}) {
        HttpStreamReader reader;
        ASSERT_TRUE(reader.consume(head));
        // Six bytes here and four below make the total of 10. The "5" line is handed on as body
        // data, and with no length to count down the state stays readingBody.
        ASSERT_TRUE(reader.consume("5\r\nabc"));
        EXPECT_EQ(reader.state(), HttpStreamReader::readingBody);
        EXPECT_EQ(reader.takeMessageBody(), QByteArray("5\r\nabc"));
        ASSERT_TRUE(reader.consume("more"));
        EXPECT_EQ(reader.currentMessageBodySize(), 4);
        EXPECT_EQ(reader.bodyBytesRead(), 10u);
    }
}

TEST(HttpStreamReader, MalformedInputFails)
{
    // In order: a chunk size with a stray letter, an empty chunk size line, a size with more hex
    // digits than 64 bits hold, a length followed by letters, a header without a colon, and a
    // start line without a space.
    const char *bad[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
        "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
        "NoSeparatorAtAll\r\n",
    };
    for (const char *data: bad) {
        HttpStreamReader reader;
        EXPECT_FALSE(reader.consume(data)) << data;
        EXPECT_EQ(reader.state(), HttpStreamReader::parseFailed) << data;
    }
}

TEST(HttpStreamReader, CapsLineAndHeadSize)
{
    HttpStreamReader longLine;
    ASSERT_TRUE(longLine.consume("HTTP/1.1 200 OK\r\nX: "));
    // Five pieces make 80 KiB without a line end, so a limit on a single unfinished line has to
    // stop them.
    const QByteArray piece(16 * 1024, 'a');
    bool ok = true;
    for (int i = 0; i < 5 && ok; ++i)
        ok = longLine.consume(piece);
    EXPECT_FALSE(ok);

    HttpStreamReader manyHeaders;
    ASSERT_TRUE(manyHeaders.consume("HTTP/1.1 200 OK\r\n"));
    // A line is 1012 bytes, far less than the pieces above, and 2000 of them come to about 2 MB,
    // so here it is the size of the whole head that is limited. The name repeats and duplicates
    // are dropped, so a count of stored headers would not catch this.
    const QByteArray header = "X-Filler: " + QByteArray(1000, 'b') + "\r\n";
    ok = true;
    for (int i = 0; i < 2000 && ok; ++i)
        ok = manyHeaders.consume(header);
    EXPECT_FALSE(ok);
}

TEST(HttpStreamReader, StatusLineWithoutReasonAndSecondMessage)
{
    HttpStreamReader reader;
    ASSERT_TRUE(reader.consume("HTTP/1.1 401\r\nContent-Length: 1\r\n\r\nx"));
    ASSERT_EQ(reader.state(), HttpStreamReader::messageComplete);
    EXPECT_EQ(reader.message().response()->statusLine.statusCode, 401);
    // A complete message needs no resetState() before the next one: the new start line replaces
    // the response with a request.
    ASSERT_TRUE(reader.consume("GET /a HTTP/1.1\r\n\r\n"));
    ASSERT_NE(reader.message().request(), nullptr);
    EXPECT_EQ(reader.message().request()->requestLine.url.path(), QStringLiteral("/a"));

    reader.resetState();
    EXPECT_EQ(reader.state(), HttpStreamReader::awaitingStartLine);
    EXPECT_EQ(reader.message().type(), MessageType::none);
}

TEST(HttpStreamReader, StartLineThatDoesNotParseFailsTheMessage)
{
    // What follows the start line is valid, so the failure must come from the line itself: a code
    // that is no number, no space, two parts where three are needed, and a code of four digits.
    for (const char *start: {"HTTP/1.1 abc\r\n", "x/y\r\n", "GET /only-two\r\n", "HTTP/1.1 2000 Big\r\n"}) {
        HttpStreamReader reader;
        EXPECT_FALSE(reader.consume(QByteArray(start) + "Content-Length: 1\r\n\r\nx")) << start;
        EXPECT_EQ(reader.state(), HttpStreamReader::parseFailed) << start;
    }
}
