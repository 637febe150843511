#include "network/ovrequestframing.h"

#include <QtCore/QList>

#include <cstring>
#include <limits>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

void trimBlanks(const char *&begin, const char *&end)
{
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
}

bool equalsIgnoringCase(const char *begin, const char *end, const char *name)
{
    const size_t length = std::strlen(name);
    return size_t(end - begin) == length && qstrnicmp(begin, name, uint(length)) == 0;
}

// A value of decimal digits only; -1 for anything else, and for a number
// too large to hold, which no reader could take for the same length.
qint64 decimalValue(const char *begin, const char *end)
{
    if (begin == end)
        return -1;
    qint64 value = 0;
    for (const char *at = begin; at < end; ++at) {
        if (*at < '0' || *at > '9')
            return -1;
        const int digit = *at - '0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    return value;
}

// The codings of the Transfer-Encoding fields, joined as one list: chunked
// last and only once, for a body whose end only chunked can tell.
bool endsInOneChunked(const QByteArray &codings)
{
    bool any = false;
    bool lastIsChunked = false;
    int chunked = 0;
    for (const QByteArray &item: codings.split(',')) {
        const char *begin = item.constData();
        const char *end = begin + item.size();
        trimBlanks(begin, end);
        if (begin == end)
            continue; // a list may hold empty elements
        any = true;
        lastIsChunked = equalsIgnoringCase(begin, end, "chunked");
        chunked += lastIsChunked ? 1 : 0;
    }
    return any && lastIsChunked && chunked == 1;
}

// The characters of a token (RFC 9110, section 5.6.2), which a field name is.
bool isTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const char *begin, const char *end)
{
    if (begin == end)
        return false;
    for (const char *at = begin; at < end; ++at) {
        if (!isTokenChar(*at))
            return false;
    }
    return true;
}

OvRequestFraming refused(const char *problem)
{
    OvRequestFraming framing;
    framing.kind = OvRequestFraming::Kind::Refused;
    framing.problem = problem;
    return framing;
}

const char *findByte(const char *begin, const char *end, char byte)
{
    return static_cast<const char *>(std::memchr(begin, byte, size_t(end - begin)));
}

// A version number as a request line writes it: one to three digits.
bool readVersionNumber(const char *begin, const char *end, int *value)
{
    if (begin == end || end - begin > 3)
        return false;
    *value = 0;
    for (const char *at = begin; at < end; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        *value = *value * 10 + (*at - '0');
    }
    return true;
}

} // namespace

OvRequestVersion OvRequestVersion::read(const char *begin, const char *end)
{
    OvRequestVersion version;
    const char *slash = findByte(begin, end, '/');
    version.name = QByteArray(begin, int((slash ? slash : end) - begin));
    if (!slash) {
        version.valid = true;
        version.major = 1;
        return version;
    }
    const char *numbers = slash + 1;
    const char *dot = findByte(numbers, end, '.');
    int major = 0;
    int minor = 0;
    version.valid = readVersionNumber(numbers, dot ? dot : end, &major)
        && (!dot || readVersionNumber(dot + 1, end, &minor));
    if (version.valid) {
        version.major = major;
        version.minor = minor;
    }
    return version;
}

bool OvRequestVersion::isHttp(int major, int minor) const
{
    return valid && this->major == major && this->minor == minor
        && equalsIgnoringCase(name.constData(), name.constData() + name.size(), "HTTP");
}

qint64 OvHeadScanner::scan(const QByteArray &data)
{
    if (m_headEnd >= 0)
        return m_headEnd;
    const char *bytes = data.constData();
    const int size = data.size();
    while (m_scanned < size) {
        const char *found = findByte(bytes + m_scanned, bytes + size, '\n');
        if (!found) {
            m_scanned = size;
            return -1;
        }
        const int lineFeed = int(found - bytes);
        int next = lineFeed + 1;
        if (next < size && bytes[next] == '\r')
            ++next;
        if (next >= size) {
            // The line after it has not come yet: looked at again.
            m_scanned = lineFeed;
            return -1;
        }
        if (bytes[next] == '\n') {
            m_headEnd = next + 1;
            return m_headEnd;
        }
        m_scanned = lineFeed + 1;
    }
    return -1;
}

OvRequestFraming OvRequestFraming::read(const char *head, qint64 size)
{
    const char *const end = head + size;
    if (findByte(head, end, '\0'))
        return refused("a NUL byte in the head");
    // Another reader may end a line at a carriage return alone, or take it
    // for a blank (RFC 9112, section 2.2): either sees other fields, or
    // another end of the head, than this one.
    for (const char *cr = head; (cr = findByte(cr, end, '\r')) != nullptr; ++cr) {
        if (cr + 1 >= end || cr[1] != '\n')
            return refused("a carriage return alone in the head");
    }

    const char *requestLineEnd = findByte(head, end, '\n');
    if (!requestLineEnd)
        return OvRequestFraming();
    const char *lineStart = requestLineEnd + 1;
    if (requestLineEnd > head && requestLineEnd[-1] == '\r')
        --requestLineEnd;
    const char *versionBegin = requestLineEnd;
    while (versionBegin > head && versionBegin[-1] != ' ')
        --versionBegin;
    const OvRequestVersion version = versionBegin > head ? OvRequestVersion::read(versionBegin, requestLineEnd)
                                                         : OvRequestVersion();
    const bool http10 = version.isHttp(1, 0);
    // "100 Continue" is for HTTP/1.1 clients only (RFC 9110, section 10.1.1).
    const bool http11 = version.isHttp(1, 1);

    qint64 contentLength = -1;
    bool transferEncoding = false;
    QByteArray codings;
    bool host = false;
    bool expectsContinue = false;
    while (lineStart < end) {
        const char *lineFeed = findByte(lineStart, end, '\n');
        const char *next = lineFeed ? lineFeed + 1 : end;
        const char *lineEnd = lineFeed ? lineFeed : end;
        if (lineEnd > lineStart && lineEnd[-1] == '\r')
            --lineEnd;
        if (lineEnd == lineStart)
            break; // the empty line that ends the head
        // A folded line continues the field before it for one reader and is
        // a field of its own, or nothing, for another.
        if (isBlank(*lineStart))
            return refused("a folded field line");
        // A line this reader skips, another may take for a framing field:
        // "Content-Length\v: 5" for a length, "Content-Length 5" for a name
        // it reads up to the blank.
        const char *colon = findByte(lineStart, lineEnd, ':');
        if (!colon)
            return refused("a field line without a colon");
        const char *nameEnd = colon;
        // "Host : b" is a second Host for a reader that drops the blank,
        // and a field of another name for this one (RFC 9112, section 5.1).
        if (nameEnd > lineStart && isBlank(nameEnd[-1]))
            return refused("white space between a field name and its colon");
        if (!isToken(lineStart, nameEnd))
            return refused("a field name that is not a token");
        const bool isLength = equalsIgnoringCase(lineStart, nameEnd, "content-length");
        const bool isCoding = equalsIgnoringCase(lineStart, nameEnd, "transfer-encoding");
        const char *valueBegin = colon + 1;
        const char *valueEnd = lineEnd;
        trimBlanks(valueBegin, valueEnd);
        if (equalsIgnoringCase(lineStart, nameEnd, "host")) {
            // Which of two hosts a request is for, readers choose
            // differently (RFC 9112, section 3.2).
            if (host)
                return refused("two Host fields");
            host = true;
        } else if (equalsIgnoringCase(lineStart, nameEnd, "expect")) {
            expectsContinue = http11 && equalsIgnoringCase(valueBegin, valueEnd, "100-continue");
        }
        if (isLength) {
            const qint64 value = decimalValue(valueBegin, valueEnd);
            if (value < 0)
                return refused("a Content-Length that is not one decimal number");
            if (contentLength >= 0 && value != contentLength)
                return refused("Content-Length fields that differ");
            contentLength = value;
        } else if (isCoding) {
            transferEncoding = true;
            codings += ',';
            codings.append(valueBegin, int(valueEnd - valueBegin));
        }
        lineStart = next;
    }

    OvRequestFraming framing;
    if (transferEncoding) {
        if (contentLength >= 0)
            return refused("Transfer-Encoding beside Content-Length");
        if (http10)
            return refused("Transfer-Encoding in an HTTP/1.0 request");
        if (!endsInOneChunked(codings))
            return refused("a Transfer-Encoding that does not end in chunked");
        framing.kind = Kind::Chunked;
        return framing;
    }
    framing.contentLength = qMax<qint64>(0, contentLength);
    framing.expectsContinue = expectsContinue && framing.contentLength > 0;
    return framing;
}
