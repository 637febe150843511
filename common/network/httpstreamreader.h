#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "network/httptypes.h"

namespace jv_http {

// Cuts a byte stream into lines that end in CR LF, a lone CR or a lone LF,
// keeping an incomplete line between calls. A CR LF split between two calls is
// one line end.
class LineSplitter
{
public:
    // True when a whole line was found. line is a view of data when the line
    // lay within it, otherwise a view of the internally assembled line; either
    // way valid until the next call. bytesRead: bytes of data used, line end
    // included.
    bool splitNextLine(const BufferRef &data, BufferRef *line, quint64 *bytesRead = nullptr);
    void reset();
    // Bytes of a line whose end has not arrived yet.
    int pendingSize() const { return m_clearOnNextCall ? 0 : m_currentLine.size(); }

private:
    QByteArray m_currentLine;
    bool m_clearOnNextCall = false;
    char m_prevLineEnding = 0;
};

// Turns bytes arriving in arbitrary pieces into one HTTP message: the head
// fills a Request or Response, the body is delimited by "Content-Length", the
// chunked coding, or the end of the stream (which only the caller sees). The
// owner serialises all calls.
class HttpStreamReader
{
public:
    enum State
    {
        awaitingStartLine = 0,
        readingHeaders = 1,
        messageComplete = 2,
        parseFailed = 3,
        readingBody = 4
    };

    enum ChunkState
    {
        chunkAwaitStart = 0,
        chunkReadingSize = 1,
        chunkReadingExtension = 2,
        chunkSkippingSizeLineEnd = 3,
        chunkReadingData = 4,
        chunkSkippingDataEnd = 5,
        chunkReadingTrailer = 6,
        chunkStreamEnd = 7
    };

    // Limits on what a peer can make the reader hold; exceeding one fails the
    // message (parseFailed).
    static constexpr int maxLineSize = 64 * 1024;
    static constexpr quint64 maxHeadSize = 1024 * 1024;
    static constexpr quint64 maxChunkSize = 256ull * 1024 * 1024;
    // Body bytes buffered and not yet taken with takeMessageBody.
    static constexpr int maxBufferedBodySize = 256 * 1024 * 1024;

    HttpStreamReader();
    virtual ~HttpStreamReader();

    // False when the data is malformed or exceeds a limit. bytesProcessed:
    // bytes of data used; bytes after a complete message are left over.
    bool consume(const QByteArray &data, qint64 count = -1, quint64 *bytesProcessed = nullptr);

    State state() const { return m_state; }
    const HttpMessage &message() const { return m_message; }
    QByteArray takeMessageBody();
    int currentMessageBodySize() const { return m_messageBody.size(); }
    // Body bytes decoded since the message began (not reduced by taking them).
    quint64 bodyBytesRead() const { return m_bodyBytesRead; }
    void resetState();
    // There is no error description; always empty.
    QString errorText() const { return QString(); }

private:
    bool processLine(const BufferRef &line);
    bool startMessage(const BufferRef &line);
    bool addHeader(const BufferRef &line);
    // 1 when a body follows the head, 0 when the message ends with it, -1 for
    // an unusable Content-Length.
    int prepareToReadBody();
    qint64 readChunkedBody(const QByteArray &data, quint64 from, quint64 count);
    qint64 readPlainBody(const QByteArray &data, quint64 from, quint64 count);
    bool appendBody(const char *data, quint64 size);

    State m_state = awaitingStartLine;
    HttpMessage m_message;
    quint64 m_contentLength = 0;
    bool m_chunked = false;
    quint64 m_bodyBytesRead = 0;
    QByteArray m_messageBody;
    ChunkState m_chunkState = chunkAwaitStart;
    quint64 m_chunkSize = 0;
    quint64 m_chunkBytesRead = 0;
    LineSplitter m_lineSplitter;
    quint64 m_headBytes = 0;
    // The head (or a chunk line) ended in a CR that was the last byte of a
    // piece; an LF at the start of the next piece completes that line end.
    bool m_pendingLf = false;
    char m_chunkLineEnd = 0;
};

} // namespace jv_http
