/*
 * Parses HTTP messages from bytes that arrive in pieces of any size. consume() passes the head
 * line by line through LineSplitter to processLine(), which moves m_state from the start line over
 * the headers to the body, or straight to completion. Body bytes go through readPlainBody() or
 * readChunkedBody() into m_messageBody, where they wait for takeMessageBody(). Progress is held in
 * members between calls, so a piece may end in the middle of a line, a chunk size or a body.
 * resetState() drops that progress before an unrelated stream is read.
 */
#include "network/httpstreamreader.h"

namespace jv_http {

namespace {

// Gives 0 to 15 for a hex digit in either case, and -1 for other characters, which
// readChunkedBody() takes as the end of the digits or as an error.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A strict decimal Content-Length; false for anything else.
bool parseContentLength(const QByteArray &text, quint64 *value)
{
    const QByteArray digits = text.trimmed();
    // At most 18 digits are accepted, so the largest value is 10^18 - 1. The sum below cannot
    // overflow, and the result also fits a qint64.
    if (digits.isEmpty() || digits.size() > 18)
        return false;
    quint64 result = 0;
    for (char c: digits) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<quint64>(c - '0');
    }
    *value = result;
    return true;
}

} // namespace

// ---- LineSplitter ----

bool LineSplitter::splitNextLine(const BufferRef &data, BufferRef *line, quint64 *bytesRead)
{
    quint64 unusedBytesRead = 0;
    quint64 &used = bytesRead ? *bytesRead : unusedBytesRead;
    used = 0;
    // The line returned last time was a view of m_currentLine, so the buffer could not be emptied
    // then and is emptied now.
    if (m_clearOnNextCall) {
        m_currentLine.clear();
        m_clearOnNextCall = false;
    }

    const qint64 found = data.findFirstOf("\r\n");
    if (found < 0) {
        // Without a line end the whole piece is stored and reported as used. The caller must not
        // pass these bytes again.
        m_currentLine.append(data.constData(), static_cast<int>(data.size()));
        used = data.size();
        return false;
    }
    const quint64 end = static_cast<quint64>(found);
    if (m_prevLineEnding == '\r' && end == 0 && data[0] == '\n') {
        m_prevLineEnding = '\n';
        // False together with one byte used means that there is no line yet, though data may
        // remain. The caller has to call again with the rest, as consume() does by looping.
        used = 1;
        return false;
    }

    if (m_currentLine.isEmpty()) {
        *line = data.mid(0, static_cast<qint64>(end));
    } else {
        // Earlier pieces hold the start of this line, so its last part is joined to them. For "Ho"
        // followed by "st: a" and a line end, the view shows "Host: a".
        m_currentLine.append(data.constData(), static_cast<int>(end));
        *line = BufferRef(&m_currentLine);
        m_clearOnNextCall = true;
    }

    used = end + 1;
    m_prevLineEnding = data[end];
    // Only a CR that was the last byte may be completed by an LF in the next
    // piece; otherwise a genuine empty line would be swallowed there.
    if (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') {
        ++used;
        m_prevLineEnding = '\n';
    }
    return true;
}

void LineSplitter::reset()
{
    // The remembered line end goes too; otherwise an LF that opens unrelated data could be taken
    // for the second half of an old CR LF.
    m_currentLine.clear();
    m_clearOnNextCall = false;
    m_prevLineEnding = 0;
}

// ---- HttpStreamReader ----

HttpStreamReader::HttpStreamReader() = default;
HttpStreamReader::~HttpStreamReader() = default;

// Loops until the piece is used up, the message completes or parsing fails. Completion stops the
// loop early, so the caller must compare bytesProcessed with what it passed and keep the remainder
// for the next message.
bool HttpStreamReader::consume(const QByteArray &data, qint64 count, quint64 *bytesProcessed)
{
    quint64 unusedProcessed = 0;
    quint64 &processed = bytesProcessed ? *bytesProcessed : unusedProcessed;
    processed = 0;
    // A negative count, or one beyond the array, means the whole array.
    const quint64 n = (count < 0 || count > data.size()) ? static_cast<quint64>(data.size())
                                                         : static_cast<quint64>(count);
    quint64 pos = 0;
    while (pos < n) {
        if (m_state != readingBody) {
            BufferRef line;
            quint64 used = 0;
            const bool found = m_lineSplitter.splitNextLine(BufferRef(&data, pos, static_cast<qint64>(n - pos)), &line, &used);
            pos += used;
            processed = pos;
            m_headBytes += used;
            // A found line is measured by its own size, an unfinished one by the bytes stored so
            // far. A line that never ends therefore fails as well, instead of growing without
            // limit.
            const bool tooLong = m_headBytes > maxHeadSize
                || (found ? line.size() > static_cast<quint64>(maxLineSize) : m_lineSplitter.pendingSize() > maxLineSize);
            if (tooLong || (found && !processLine(line))) {
                m_state = parseFailed;
                return false;
            }
            if (!found)
                continue;
            if (m_state == messageComplete)
                return true;
            if (m_state == readingBody) {
                // The blank line was just read from this piece, so pos is at least 1. If the piece
                // ends in its CR, the matching LF may open the next one: with "\r\n\r" and then
                // "\nabc", the body must start at "a". The splitter is reset below and can't
                // remember this, hence the flag.
                m_pendingLf = pos == n && data[static_cast<int>(pos - 1)] == '\r';
                m_lineSplitter.reset();
            }
            continue;
        }

        if (m_pendingLf) {
            m_pendingLf = false;
            if (data[static_cast<int>(pos)] == '\n') {
                processed = ++pos;
                // The LF may have been the last byte of the piece, so the loop condition is tested
                // again before any body is read.
                continue;
            }
        }
        const qint64 used = m_chunked ? readChunkedBody(data, pos, n) : readPlainBody(data, pos, n);
        if (used < 0) {
            m_state = parseFailed;
            return false;
        }
        pos += static_cast<quint64>(used);
        processed = pos;
        // With neither a Content-Length nor chunked coding, no condition here holds. The state
        // stays readingBody, and only the caller can tell from the closed connection that the body
        // has ended.
        if ((m_contentLength != 0 && m_bodyBytesRead >= m_contentLength)
            || (m_chunked && m_chunkState == chunkStreamEnd)) {
            m_state = messageComplete;
            break;
        }
    }
    return true;
}

QByteArray HttpStreamReader::takeMessageBody()
{
    // The swap hands over the bytes without copying and empties the buffer, which makes room again
    // under the limit in appendBody(). m_bodyBytesRead stays as it is, because the end of the body
    // is found by the total.
    QByteArray result;
    result.swap(m_messageBody);
    return result;
}

void HttpStreamReader::resetState()
{
    m_state = awaitingStartLine;
    m_message.clear();
    m_lineSplitter.reset();
    m_contentLength = 0;
    m_chunked = false;
    m_bodyBytesRead = 0;
    m_messageBody.clear();
    m_chunkState = chunkAwaitStart;
    m_chunkSize = 0;
    m_chunkBytesRead = 0;
    m_headBytes = 0;
    m_pendingLf = false;
    m_chunkLineEnd = 0;
}

bool HttpStreamReader::processLine(const BufferRef &line)
{
    switch (m_state) {
    case messageComplete:
    case parseFailed:
        // Only a whole line gets here, so a finished message and its untaken body stay readable
        // until the first line after them is complete. Then both are dropped.
        m_message.clear();
        m_state = awaitingStartLine;
        m_contentLength = 0;
        m_chunked = false;
        m_bodyBytesRead = 0;
        m_messageBody.clear();
        m_headBytes = 0;
        // The line begins the next message.
        [[fallthrough]];
    case awaitingStartLine:
        // Empty lines before a start line are skipped, such as a stray line end after the previous
        // message.
        if (line.isEmpty())
            return true;
        return startMessage(line);
    case readingHeaders: {
        if (!line.isEmpty())
            return addHeader(line);
        const int body = prepareToReadBody();
        if (body < 0)
            return false;
        if (body == 0) {
            m_state = messageComplete;
        } else {
            m_state = readingBody;
            m_chunkState = chunkAwaitStart;
        }
        return true;
    }
    case readingBody:
        return false;
    }
    return false;
}

bool HttpStreamReader::startMessage(const BufferRef &line)
{
    // Whichever of space and slash comes first tells the kinds apart: "GET /a HTTP/1.1" meets the
    // space first and is a request, "HTTP/1.1 200 OK" meets the slash first and is a response.
    const qint64 decisive = line.findFirstOf(" /\r\n");
    if (decisive < 0)
        return false;
    const char c = line[static_cast<quint64>(decisive)];
    // A start line that does not parse fails the message: what follows it
    // cannot be read as that message's head.
    if (c == ' ') {
        m_message = HttpMessage(MessageType::request);
        if (!m_message.request()->requestLine.parse(line))
            return false;
    } else if (c == '/') {
        m_message = HttpMessage(MessageType::response);
        if (!m_message.response()->statusLine.parse(line))
            return false;
    } else {
        return false;
    }
    m_state = readingHeaders;
    return true;
}

bool HttpStreamReader::addHeader(const BufferRef &line)
{
    QByteArray name;
    QByteArray value;
    if (!parseHeader(&name, &value, line))
        return false;
    // headers() needs a message that is a request or a response; startMessage() has set that
    // before the state allows header lines.
    m_message.headers().emplace(name, value);
    return true;
}

int HttpStreamReader::prepareToReadBody()
{
    const HttpHeaders &headers = m_message.headers();
    // Chunked coding wins over a Content-Length, which is then not even parsed. The length is set
    // to 0 so that the end test in consume() depends on the chunks alone.
    if (headerValue(headers, "Transfer-Encoding") == "chunked") {
        m_chunked = true;
        m_contentLength = 0;
        return 1;
    }
    m_chunked = false;
    if (const Response *response = m_message.response()) {
        // These replies never carry a body, whatever their headers say.
        if (response->statusLine.statusCode == 204 || response->statusLine.statusCode == 304)
            return 0;
    }
    // The header is looked up first because headerValue() returns an empty array for a missing
    // header too. A missing one means a body up to the end of the stream, an empty one is an
    // error.
    if (headers.find("Content-Length") != headers.end()) {
        if (!parseContentLength(headerValue(headers, "Content-Length"), &m_contentLength))
            return -1;
        if (m_contentLength == 0)
            return 0;
    }
    return 1;
}

bool HttpStreamReader::appendBody(const char *data, quint64 size)
{
    // The limit concerns bytes still waiting, not the whole body, so a longer body passes if it is
    // taken in time. The check also keeps the size within the int that append() takes.
    if (static_cast<quint64>(m_messageBody.size()) + size > static_cast<quint64>(maxBufferedBodySize))
        return false;
    m_messageBody.append(data, static_cast<int>(size));
    m_bodyBytesRead += size;
    return true;
}

qint64 HttpStreamReader::readPlainBody(const QByteArray &data, quint64 from, quint64 count)
{
    // count is the end position within data, not a number of bytes. With a Content-Length of 10, 7
    // bytes already read and 5 left in the piece, 3 are taken and 2 remain for the next message.
    quint64 n = count - from;
    if (m_contentLength != 0)
        n = qMin(n, m_contentLength - m_bodyBytesRead);
    if (!appendBody(data.constData() + from, n))
        return -1;
    return static_cast<qint64>(n);
}

// A state machine over single bytes, except that chunk data is copied in blocks. Some states
// change without using a byte, so the next state sees the same character again. Returns the number
// of bytes used, or -1 on malformed or oversized input.
qint64 HttpStreamReader::readChunkedBody(const QByteArray &data, quint64 from, quint64 count)
{
    quint64 pos = from;
    while (pos < count && m_chunkState != chunkStreamEnd) {
        const char c = data[static_cast<int>(pos)];
        switch (m_chunkState) {
        case chunkAwaitStart:
            m_chunkSize = 0;
            m_chunkBytesRead = 0;
            m_chunkLineEnd = 0;
            m_chunkState = chunkReadingSize;
            break;
        case chunkReadingSize: {
            const int digit = hexValue(c);
            if (digit >= 0) {
                // For "1A" the size goes from 1 to 1 * 16 + 10 = 26. Checking the limit after each
                // digit keeps the multiplication from overflowing, however many digits arrive.
                m_chunkSize = m_chunkSize * 16 + static_cast<quint64>(digit);
                if (m_chunkSize > maxChunkSize)
                    return -1;
                // Counts the digits, so that a size line without one fails.
                ++m_chunkBytesRead;
            } else if (c == ';' || c == '\r' || c == '\n') {
                if (m_chunkBytesRead == 0)
                    return -1;
                m_chunkState = c == ';' ? chunkReadingExtension : chunkSkippingSizeLineEnd;
                m_chunkLineEnd = c;
            } else if (c != ' ') {
                return -1;
            }
            ++pos;
            break;
        }
        case chunkReadingExtension:
            if (c == '\r' || c == '\n') {
                m_chunkState = chunkSkippingSizeLineEnd;
                m_chunkLineEnd = c;
            }
            ++pos;
            break;
        case chunkSkippingSizeLineEnd:
            // Only the LF of a CR LF is skipped. After a lone CR or LF, c is already the first
            // data byte and must stay for the next state.
            if (c == '\n' && m_chunkLineEnd == '\r')
                ++pos;
            m_chunkLineEnd = 0;
            // The counter held the number of size digits until now; from here on it counts the
            // data bytes of the chunk.
            m_chunkBytesRead = 0;
            m_chunkState = chunkReadingData;
            break;
        case chunkReadingData: {
            // A size of 0 marks the last chunk. It has no data or line end of its own, so what
            // follows is read as trailer lines.
            if (m_chunkSize == 0) {
                m_chunkState = chunkSkippingDataEnd;
                break;
            }
            const quint64 n = qMin(count - pos, m_chunkSize - m_chunkBytesRead);
            if (!appendBody(data.constData() + pos, n))
                return -1;
            m_chunkBytesRead += n;
            pos += n;
            if (m_chunkBytesRead == m_chunkSize)
                m_chunkState = chunkSkippingDataEnd;
            break;
        }
        case chunkSkippingDataEnd:
            // After the data, one line end is skipped, and its CR and LF may lie in different
            // pieces. m_chunkLineEnd remembers the CR until the next byte shows whether an LF
            // belongs to it. Any other byte is left for the next chunk's size.
            if (m_chunkSize == 0) {
                m_chunkState = chunkReadingTrailer;
            } else if (m_chunkLineEnd == 0 && (c == '\r' || c == '\n')) {
                m_chunkLineEnd = c;
                ++pos;
                if (c == '\n')
                    m_chunkState = chunkAwaitStart;
            } else {
                if (m_chunkLineEnd == '\r' && c == '\n')
                    ++pos;
                m_chunkState = chunkAwaitStart;
            }
            break;
        case chunkReadingTrailer: {
            BufferRef line;
            quint64 used = 0;
            const bool found = m_lineSplitter.splitNextLine(BufferRef(&data, pos, static_cast<qint64>(count - pos)), &line, &used);
            pos += used;
            // Trailer lines are discarded, but they count towards the same limit as the head, so
            // an endless trailer fails. An empty line ends the message.
            m_headBytes += used;
            if (m_headBytes > maxHeadSize || m_lineSplitter.pendingSize() > maxLineSize)
                return -1;
            if (found && line.isEmpty())
                m_chunkState = chunkStreamEnd;
            break;
        }
        case chunkStreamEnd:
            break;
        }
    }
    return static_cast<qint64>(pos - from);
}

} // namespace jv_http
