/*
 * Provides the building blocks of HTTP messages: views into buffers, parsing and serialising of
 * lines and headers, and Basic and Digest credentials. The line and header parsers work on
 * BufferRef views, which own nothing, and copy what they keep. HttpMessage owns either a Request
 * or a Response and copies it deeply. For Digest, WWWAuthenticate::parse() turns a challenge into
 * a parameter map, makeDigestAuthorization() computes the answer from it, and
 * Authorization::serialize() writes the header value.
 */
#include "network/httptypes.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRandomGenerator>

#include <cstring>

namespace jv_http {

const QByteArray methodGet("GET");
const QByteArray methodPut("PUT");
const QByteArray httpVersion10("HTTP/1.0");
const QByteArray httpVersion11("HTTP/1.1");
const QByteArray authorizationHeaderName("Authorization");

namespace {

constexpr char kSpace[] = " ";
constexpr char kLineEnd[] = "\r\n";

// Folds case without depending on the locale. In Latin-1 the upper-case letters lie 32 below their
// lower-case forms, for example 0xC4 and 0xE4; 0xD7 is the multiplication sign and has no such
// partner.
char lowerLatin1(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7))
        return static_cast<char>(u + 32);
    return c;
}

bool isIn(char c, const char *chars)
{
    // strchr would also match the terminating zero.
    return c != '\0' && std::strchr(chars, c) != nullptr;
}

// Returns lower-case hex text rather than the 16 raw bytes, because Digest feeds the hex form of
// one hash into the next.
QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// Length of the line end at data[pos]: 2 for CR LF, 1 for a lone CR or LF.
int lineEndLength(const BufferRef &data, quint64 pos)
{
    if (data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] == '\n')
        return 2;
    return 1;
}

} // namespace

// ---- BufferRef ----

BufferRef::BufferRef(const QByteArray *buffer, quint64 offset, qint64 count):
    m_buffer(buffer)
{
    // Offset and count are cut to the buffer, so a view never starts or ends outside it: offset 8
    // and count 5 on 10 bytes give a size of 2. A null buffer gives an empty view. Only the
    // pointer is kept, so the buffer must outlive the view and keep its content.
    const quint64 total = buffer ? static_cast<quint64>(buffer->size()) : 0;
    m_offset = qMin(offset, total);
    const quint64 rest = total - m_offset;
    m_size = (count < 0 || static_cast<quint64>(count) > rest) ? rest : static_cast<quint64>(count);
}

// The text is not zero-terminated at the end of the view, so it must be used together with the
// size.
const char *BufferRef::constData() const
{
    return m_buffer ? m_buffer->constData() + m_offset : "";
}

BufferRef BufferRef::mid(quint64 offset, qint64 count) const
{
    BufferRef result;
    result.m_buffer = m_buffer;
    // The range is cut to this view, not to the buffer behind it. On a view with offset 4 and size
    // 6, mid(2, 10) starts at buffer offset 6 and has size 4.
    const quint64 start = qMin(offset, m_size);
    result.m_offset = m_offset + start;
    const quint64 rest = m_size - start;
    result.m_size = (count < 0 || static_cast<quint64>(count) > rest) ? rest : static_cast<quint64>(count);
    return result;
}

QByteArray BufferRef::toByteArray() const
{
    return QByteArray(constData(), static_cast<int>(m_size));
}

// Unlike toByteArray() this copies nothing. The result points into the buffer and is valid only
// while that is neither changed nor destroyed.
QByteArray BufferRef::rawByteArray() const
{
    return QByteArray::fromRawData(constData(), static_cast<int>(m_size));
}

quint64 BufferRef::toUInt() const
{
    // Nineteen digits always fit into 64 bits, twenty may not. Empty, overlong and non-numeric
    // text gives 0, which the caller can't tell from a real "0"; StatusLine::parse() therefore
    // checks the digits first.
    if (m_size == 0 || m_size > 19)
        return 0;
    quint64 value = 0;
    for (quint64 i = 0; i < m_size; ++i) {
        const char c = constData()[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<quint64>(c - '0');
    }
    return value;
}

bool BufferRef::startsWith(const char *text, qint64 length) const
{
    const quint64 n = length < 0 ? std::strlen(text) : static_cast<quint64>(length);
    // The size is compared first, so memcmp does not read past the end of the view.
    return n <= m_size && std::memcmp(constData(), text, n) == 0;
}

bool BufferRef::operator==(const QByteArray &other) const
{
    return static_cast<quint64>(other.size()) == m_size && std::memcmp(constData(), other.constData(), m_size) == 0;
}

bool BufferRef::operator==(const char *text) const
{
    return std::strlen(text) == m_size && std::memcmp(constData(), text, m_size) == 0;
}

// Turns a start and a count into an end index within the view; a negative count means up to the
// end. An offset behind the end leaves the forward searches nothing to do, and they return -1.
quint64 BufferRef::endOf(quint64 offset, qint64 count) const
{
    if (count < 0)
        return m_size;
    return qMin(m_size, offset + static_cast<quint64>(count));
}

// The index returned counts from the start of the view, not from offset, so it can be passed to
// mid() directly.
qint64 BufferRef::findFirstOf(const char *chars, quint64 offset, qint64 count) const
{
    const quint64 end = endOf(offset, count);
    for (quint64 i = offset; i < end; ++i) {
        if (isIn(constData()[i], chars))
            return static_cast<qint64>(i);
    }
    return -1;
}

qint64 BufferRef::findFirstNotOf(const char *chars, quint64 offset, qint64 count) const
{
    const quint64 end = endOf(offset, count);
    for (quint64 i = offset; i < end; ++i) {
        if (!isIn(constData()[i], chars))
            return static_cast<qint64>(i);
    }
    return -1;
}

qint64 BufferRef::findLastNotOf(const char *chars, quint64 offset, qint64 count) const
{
    // i is one past the byte being tested, because an unsigned index could not drop below 0 to end
    // the loop.
    for (quint64 i = endOf(offset, count); i > 0; --i) {
        if (!isIn(constData()[i - 1], chars))
            return static_cast<qint64>(i - 1);
    }
    return -1;
}

// ---- headers and lines ----

bool CaseInsensitiveLess::operator()(const QByteArray &a, const QByteArray &b) const
{
    // Names that differ only in case compare as equivalent, so "content-length" finds
    // "Content-Length" in a container ordered this way. If one name is the beginning of the other,
    // the shorter comes first.
    const int n = qMin(a.size(), b.size());
    for (int i = 0; i < n; ++i) {
        // Compared as unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
        // signed on the platform.
        const unsigned char ca = static_cast<unsigned char>(lowerLatin1(a[i]));
        const unsigned char cb = static_cast<unsigned char>(lowerLatin1(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

// Splits "Host: a b " into "Host" and "a b": the name ends at index 4, the value starts at 6, and
// its last non-space byte is at 8, which gives 8 + 1 - 6 = 3 bytes. Spaces inside the value stay.
// On failure neither output is written.
bool parseHeader(QByteArray *name, QByteArray *value, const BufferRef &line)
{
    const qint64 nameStart = line.findFirstNotOf(kSpace);
    if (nameStart < 0)
        return false;
    const qint64 nameEnd = line.findFirstOf(" :", static_cast<quint64>(nameStart));
    if (nameEnd < 0)
        return false;
    // The name may end at a space before the colon, as in "Host : a"; the colon is then searched
    // for further on.
    const qint64 colon = line[static_cast<quint64>(nameEnd)] == ':'
        ? nameEnd
        : line.findFirstOf(":", static_cast<quint64>(nameEnd));
    if (colon < 0)
        return false;
    *name = line.mid(static_cast<quint64>(nameStart), nameEnd - nameStart).toByteArray();
    const qint64 valueStart = line.findFirstNotOf(": ", static_cast<quint64>(colon));
    // Nothing but spaces after the colon is a valid header with an empty value.
    if (valueStart < 0) {
        value->clear();
        return true;
    }
    const qint64 valueEnd = line.findLastNotOf(kSpace);
    *value = line.mid(static_cast<quint64>(valueStart), valueEnd + 1 - valueStart).toByteArray();
    return true;
}

// Appends to dst and leaves out the empty line that closes a head; Request::serialize() adds that
// itself.
void serializeHeaders(const HttpHeaders &headers, QByteArray *dst)
{
    for (const auto &header: headers) {
        dst->append(header.first);
        dst->append(": ");
        dst->append(header.second);
        dst->append(kLineEnd);
    }
}

// A missing header and one with an empty value both give an empty array. Where the difference
// matters, the caller has to use find().
QByteArray headerValue(const HttpHeaders &headers, const QByteArray &name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? QByteArray() : it->second;
}

bool RequestLine::parse(const BufferRef &line)
{
    BufferRef parts[3];
    quint64 start = 0;
    int count = 0;
    for (;;) {
        const qint64 space = line.findFirstOf(kSpace, start);
        const quint64 end = space < 0 ? line.size() : static_cast<quint64>(space);
        // Tested before storing, so a fourth part never writes behind the array. Each single space
        // separates, so two in a row produce an empty part and "GET  /a HTTP/1.1" is refused.
        if (count == 3)
            return false;
        parts[count++] = line.mid(start, static_cast<qint64>(end - start));
        if (space < 0)
            break;
        start = end + 1;
    }
    if (count != 3)
        return false;
    // The members are set only once all three parts are known; a line that fails leaves them as
    // they were.
    method = parts[0].toByteArray();
    url = QUrl(QString::fromLatin1(parts[1].constData(), static_cast<int>(parts[1].size())));
    version = parts[2].toByteArray();
    return true;
}

void RequestLine::serialize(QByteArray *dst) const
{
    dst->append(method);
    dst->append(' ');
    // Encoded form: a decoded space or "#" would break the request line.
    dst->append(url.toEncoded());
    dst->append(' ');
    dst->append(version);
    dst->append(kLineEnd);
}

// In "HTTP/1.1 200 OK" the first space is at 8, the code spans 9 to 11 and the reason starts at
// 13. The line may still carry its line end, which is why CR and LF are also treated as ends.
// version is set before the code is checked, so a failure can leave it changed.
bool StatusLine::parse(const BufferRef &line)
{
    const qint64 firstSpace = line.findFirstOf(kSpace);
    if (firstSpace < 0)
        return false;
    version = line.mid(0, firstSpace).toByteArray();
    const qint64 codeStart = line.findFirstNotOf(kSpace, static_cast<quint64>(firstSpace));
    if (codeStart < 0 || isIn(line[static_cast<quint64>(codeStart)], kLineEnd))
        return false;
    qint64 codeEnd = line.findFirstOf(" \r\n", static_cast<quint64>(codeStart));
    if (codeEnd < 0)
        codeEnd = static_cast<qint64>(line.size());
    // Three decimal digits; anything else is no status line at all.
    const BufferRef codeText = line.mid(static_cast<quint64>(codeStart), codeEnd - codeStart);
    if (codeText.size() != 3 || codeText.findFirstNotOf("0123456789") >= 0)
        return false;
    statusCode = static_cast<int>(codeText.toUInt());
    reasonPhrase.clear();
    const qint64 reasonStart = line.findFirstNotOf(kSpace, static_cast<quint64>(codeEnd));
    // The reason phrase is optional; "HTTP/1.1 200" is accepted and leaves it empty.
    if (reasonStart < 0)
        return true;
    qint64 reasonEnd = line.findFirstOf(kLineEnd, static_cast<quint64>(reasonStart));
    if (reasonEnd < 0)
        reasonEnd = static_cast<qint64>(line.size());
    reasonPhrase = line.mid(static_cast<quint64>(reasonStart), reasonEnd - reasonStart).toByteArray();
    return true;
}

void StatusLine::serialize(QByteArray *dst) const
{
    dst->append(version);
    dst->append(' ');
    dst->append(QByteArray::number(statusCode));
    dst->append(' ');
    dst->append(reasonPhrase);
    dst->append(kLineEnd);
}

// Expects the whole request in data, unlike HttpStreamReader. Everything after the empty line
// becomes the body, and Content-Length is not consulted. Headers are added to those already
// present, so it should be called on a fresh object.
bool Request::parse(const BufferRef &data)
{
    quint64 pos = 0;
    bool firstLine = true;
    while (pos < data.size()) {
        const qint64 found = data.findFirstOf(kLineEnd, pos);
        const quint64 lineEnd = found < 0 ? data.size() : static_cast<quint64>(found);
        const BufferRef line = data.mid(pos, static_cast<qint64>(lineEnd - pos));
        // CR LF is stepped over as one line end; otherwise its LF would look like the empty line
        // that ends the head.
        pos = found < 0 ? data.size() : lineEnd + static_cast<quint64>(lineEndLength(data, lineEnd));
        if (firstLine) {
            if (!requestLine.parse(line))
                return false;
            firstLine = false;
            continue;
        }
        if (line.isEmpty()) {
            messageBody = data.mid(pos).toByteArray();
            return true;
        }
        QByteArray name;
        QByteArray value;
        if (!parseHeader(&name, &value, line))
            return false;
        headers.emplace(name, value);
    }
    // Data that ends before the empty line is accepted if it held a request line. Empty data is
    // refused.
    return !firstLine;
}

void Request::serialize(QByteArray *dst) const
{
    const QByteArray target = requestLine.url.toEncoded();
    // The 4 covers two spaces and the line end of the request line, the 2 the closing empty line;
    // each header needs 4 for ": " and its line end. "GET", "/a" and "HTTP/1.1" without headers or
    // body give 3 + 2 + 8 + 4 + 2 = 19 bytes.
    int size = requestLine.method.size() + target.size() + requestLine.version.size() + 4 + 2 + messageBody.size();
    for (const auto &header: headers)
        size += header.first.size() + header.second.size() + 4;
    // Replaces what dst held, while the serialisers of the single lines append.
    dst->clear();
    dst->reserve(size);
    requestLine.serialize(dst);
    serializeHeaders(headers, dst);
    dst->append(kLineEnd);
    dst->append(messageBody);
}

// ---- HttpMessage ----

HttpMessage::HttpMessage(MessageType::Value type):
    m_type(type)
{
    if (type == MessageType::request)
        m_request = new Request();
    else if (type == MessageType::response)
        m_response = new Response();
    else
        m_type = MessageType::none;
}

// The assignment begins with clear(), which deletes both pointers, so they must already be null
// when this body runs.
HttpMessage::HttpMessage(const HttpMessage &other)
{
    *this = other;
}

HttpMessage &HttpMessage::operator=(const HttpMessage &other)
{
    // Without this test, clear() would delete the very content that is about to be copied.
    if (this == &other)
        return *this;
    clear();
    m_type = other.m_type;
    if (other.m_request)
        m_request = new Request(*other.m_request);
    if (other.m_response)
        m_response = new Response(*other.m_response);
    return *this;
}

HttpMessage::~HttpMessage()
{
    clear();
}

void HttpMessage::clear()
{
    delete m_request;
    delete m_response;
    // Nulling the pointers lets clear() run again, as it does in the destructor, without deleting
    // twice.
    m_request = nullptr;
    m_response = nullptr;
    m_type = MessageType::none;
}

HttpHeaders &HttpMessage::headers() const
{
    // A message of type none has no headers to refer to, so callers must know the type first. The
    // reference is writable even though the method is const.
    Q_ASSERT(m_type != MessageType::none);
    return m_type == MessageType::request ? m_request->headers : m_response->headers;
}

QByteArray statusCodeText(int statusCode)
{
    switch (statusCode) {
    case 100: return QByteArray("Continue");
    case 200: return QByteArray("OK");
    case 300: return QByteArray("Multiple Choices");
    case 400: return QByteArray("Bad Request");
    case 401: return QByteArray("Unauthorized");
    case 404: return QByteArray("Not Found");
    case 500: return QByteArray("Internal Server Error");
    case 501: return QByteArray("Not Implemented");
    // Codes without an entry still give a usable text: 403 becomes "Unknown_403".
    default: return "Unknown_" + QByteArray::number(statusCode);
    }
}

// ---- authorisation ----

const char *authSchemeName(AuthScheme::Value scheme)
{
    switch (scheme) {
    case AuthScheme::basic: return "Basic";
    case AuthScheme::digest: return "Digest";
    default: return "None";
    }
}

AuthScheme::Value authSchemeFromString(const char *text)
{
    const QByteArray name(text);
    if (name.compare("Basic", Qt::CaseInsensitive) == 0)
        return AuthScheme::basic;
    if (name.compare("Digest", Qt::CaseInsensitive) == 0)
        return AuthScheme::digest;
    return AuthScheme::none;
}

AuthScheme::Value authSchemeFromString(const BufferRef &text)
{
    if (text == "Basic")
        return AuthScheme::basic;
    if (text == "Digest")
        return AuthScheme::digest;
    return AuthScheme::none;
}

Authorization::Authorization(AuthScheme::Value scheme):
    m_scheme(scheme)
{
    // Only the credentials of the chosen scheme are created. The constructors of the derived
    // classes and addParam() use their pointer unchecked and rely on this.
    if (scheme == AuthScheme::basic)
        m_basic.reset(new BasicCredentials());
    else if (scheme == AuthScheme::digest)
        m_digest.reset(new DigestCredentials());
}

Authorization::Authorization(const Authorization &other):
    m_scheme(other.m_scheme)
{
    *this = other;
}

Authorization &Authorization::operator=(const Authorization &other)
{
    if (this == &other)
        return *this;
    m_scheme = other.m_scheme;
    // Each object owns its credentials, so they are duplicated and a later change to one copy does
    // not show in the other.
    m_basic.reset(other.m_basic ? new BasicCredentials(*other.m_basic) : nullptr);
    m_digest.reset(other.m_digest ? new DigestCredentials(*other.m_digest) : nullptr);
    return *this;
}

Authorization::~Authorization() = default;

void Authorization::clear()
{
    // m_scheme is kept. serialize() checks the pointers for this case and then writes just the
    // scheme name and a space.
    m_basic.reset();
    m_digest.reset();
}

void Authorization::serialize(QByteArray *dst) const
{
    dst->append(authSchemeName(m_scheme));
    dst->append(' ');
    if (m_scheme == AuthScheme::basic && m_basic) {
        // Basic joins both parts with a colon and encodes them: "a" and "b" become "a:b" and then
        // "YTpi". This is an encoding, not encryption.
        dst->append(QByteArray(m_basic->userid + ':' + m_basic->password).toBase64());
    } else if (m_scheme == AuthScheme::digest && m_digest) {
        bool first = true;
        for (const auto &param: m_digest->params) {
            if (!first)
                dst->append(',');
            first = false;
            dst->append(param.first);
            dst->append("=\"");
            dst->append(param.second);
            dst->append('"');
        }
    }
}

QByteArray Authorization::toString() const
{
    QByteArray result;
    serialize(&result);
    return result;
}

BasicAuthorization::BasicAuthorization(const QByteArray &userid, const QByteArray &password):
    Authorization(AuthScheme::basic)
{
    m_basic->userid = userid;
    m_basic->password = password;
}

DigestAuthorization::DigestAuthorization():
    Authorization(AuthScheme::digest)
{
}

void DigestAuthorization::addParam(const QByteArray &name, const QByteArray &value)
{
    // The user name is mirrored in userid, but serialize() writes only params, so the entry is
    // needed there too. Adding a name again replaces its value.
    if (name == "username")
        m_digest->userid = value;
    m_digest->params[name] = value;
}

// Reads a scheme followed by name=value pairs separated by commas. Results are collected locally
// and stored at the end, so a failure leaves the object unchanged. An unknown scheme still returns
// true with authScheme set to none, which the caller has to check.
bool WWWAuthenticate::parse(const QByteArray &value)
{
    const int space = value.indexOf(' ');
    if (space < 0)
        return false;
    const QByteArray scheme = value.left(space);
    ParamMap parsed;
    const int n = value.size();
    int pos = space + 1;
    while (pos < n) {
        while (pos < n && (value[pos] == ' ' || value[pos] == '\t' || value[pos] == ','))
            ++pos;
        if (pos >= n)
            break;
        int nameEnd = pos;
        // A name without "=" ends at the comma and is stored with an empty value.
        while (nameEnd < n && value[nameEnd] != '=' && value[nameEnd] != ',')
            ++nameEnd;
        const QByteArray name = value.mid(pos, nameEnd - pos).trimmed();
        pos = nameEnd;
        QByteArray paramValue;
        if (pos < n && value[pos] == '=') {
            ++pos;
            while (pos < n && (value[pos] == ' ' || value[pos] == '\t'))
                ++pos;
            // Within quotes a comma belongs to the value, as in qop="auth,auth-int", so the end is
            // found by the closing quote. A backslash makes the next byte literal, which allows a
            // quote inside the value.
            if (pos < n && value[pos] == '"') {
                ++pos;
                bool closed = false;
                while (pos < n) {
                    const char c = value[pos++];
                    if (c == '\\' && pos < n) {
                        paramValue.append(value[pos++]);
                    } else if (c == '"') {
                        closed = true;
                        break;
                    } else {
                        paramValue.append(c);
                    }
                }
                // The input ended inside the quotes, so the challenge was probably cut off and its
                // value can't be relied on.
                if (!closed)
                    return false;
            } else {
                const int valueEnd = value.indexOf(',', pos);
                const int end = valueEnd < 0 ? n : valueEnd;
                paramValue = value.mid(pos, end - pos).trimmed();
                pos = end;
            }
        }
        // Nameless entries are dropped, and for a repeated name the last value wins.
        if (!name.isEmpty())
            parsed[name] = paramValue;
    }
    authScheme = authSchemeFromString(BufferRef(&scheme));
    params = parsed;
    return true;
}

// Computes the Digest answer to a challenge for a GET request. uri must be the text that the
// request line carries, since the server hashes it as well. When it returns false, result is
// untouched.
bool makeDigestAuthorization(const QString &userName, const QString &password, const ParamMap &params,
    const QString &uri, DigestAuthorization *result)
{
    const auto param = [&params](const char *name) {
        const auto it = params.find(QByteArray(name));
        return it == params.end() ? QByteArray() : it->second;
    };
    const QByteArray nonce = param("nonce");
    const QByteArray realm = param("realm");
    const QByteArray offeredQop = param("qop");

    QByteArray qop;
    // An offer such as "auth,auth-int" selects "auth". Without a qop the variable stays empty, and
    // the older, shorter form of the hash is used below.
    if (!offeredQop.trimmed().isEmpty()) {
        for (const QByteArray &option: offeredQop.split(',')) {
            if (option.trimmed() == "auth")
                qop = "auth";
        }
        // Only integrity protection offered: not supported.
        if (qop.isEmpty())
            return false;
    }

    // The count of requests made with this nonce. It is fixed at one, so each further request
    // needs a new nonce from the server.
    const QByteArray nc("00000001");
    // 64 random bits as hex, padded to a constant 16 digits: 0xab becomes fourteen zeros and "ab".
    const QByteArray cnonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16)
                                  .rightJustified(16, '0');
    const QByteArray ha1 = md5Hex(userName.toLatin1() + ':' + realm + ':' + password.toLatin1());
    // The method is part of the hash, so the result does not fit any request other than a GET.
    const QByteArray ha2 = md5Hex("GET:" + uri.toLatin1());

    QByteArray responseInput = ha1 + ':' + nonce + ':';
    // With a qop the hashed text is ha1:nonce:nc:cnonce:qop:ha2, without one it is ha1:nonce:ha2.
    if (!qop.isEmpty())
        responseInput += nc + ':' + cnonce + ':' + qop + ':';
    responseInput += ha2;

    *result = DigestAuthorization();
    // The same Latin-1 conversion as in ha1, so the name sent and the name hashed consist of the
    // same bytes.
    result->addParam("username", userName.toLatin1());
    result->addParam("realm", realm);
    result->addParam("nonce", nonce);
    result->addParam("uri", uri.toLatin1());
    // The server needs these three to repeat the calculation, and they are sent only if they went
    // into the hash.
    if (!qop.isEmpty()) {
        result->addParam("qop", qop);
        result->addParam("nc", nc);
        result->addParam("cnonce", cnonce);
    }
    result->addParam("response", md5Hex(responseInput));
    return true;
}

} // namespace jv_http
