#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <map>
#include <memory>

// The system's own model of HTTP/1.x messages and of the Basic and Digest
// authorisation header values. All parsing works on BufferRef views and copies
// only what it stores; no parse throws or logs, failures are return values.
namespace jv_http {

// A non-owning view of a stretch of a byte array. Valid only while the array
// is neither changed nor destroyed.
class BufferRef
{
public:
    BufferRef() = default;
    // count -1 covers the rest of the array. Offsets beyond the array are
    // clamped, so a view never reaches outside its array.
    BufferRef(const QByteArray *buffer, quint64 offset = 0, qint64 count = -1);

    quint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    const char *constData() const;
    const char *at(quint64 i) const { return constData() + i; }
    char operator[](quint64 i) const { return constData()[i]; }
    BufferRef mid(quint64 offset, qint64 count = -1) const;
    QByteArray toByteArray() const;
    // Shares the viewed bytes without copying; valid as long as the view.
    QByteArray rawByteArray() const;
    // The viewed bytes as a decimal unsigned number; 0 when they are not one.
    quint64 toUInt() const;
    bool startsWith(const char *text, qint64 length = -1) const;

    bool operator==(const QByteArray &other) const;
    bool operator==(const char *text) const;
    bool operator!=(const QByteArray &other) const { return !(*this == other); }
    bool operator!=(const char *text) const { return !(*this == text); }

    // Indices count from the start of the view; count -1 means to its end.
    qint64 findFirstOf(const char *chars, quint64 offset = 0, qint64 count = -1) const;
    qint64 findFirstNotOf(const char *chars, quint64 offset = 0, qint64 count = -1) const;
    qint64 findLastNotOf(const char *chars, quint64 offset = 0, qint64 count = -1) const;

private:
    quint64 endOf(quint64 offset, qint64 count) const;

    const QByteArray *m_buffer = nullptr;
    quint64 m_offset = 0;
    quint64 m_size = 0;
};

// Orders header names without regard to Latin-1 letter case.
struct CaseInsensitiveLess
{
    bool operator()(const QByteArray &a, const QByteArray &b) const;
};

// Header map with case-insensitive unique names; the first insertion of a name
// wins. operator[] inserts an empty value when the name is absent.
using HttpHeaders = std::map<QByteArray, QByteArray, CaseInsensitiveLess>;

// Ordered by plain byte comparison of the names; setting a name replaces it.
using ParamMap = std::map<QByteArray, QByteArray>;

struct RequestLine
{
    QByteArray method;
    QUrl url;
    QByteArray version;

    // Exactly three single-space separated parts; unchanged on failure.
    bool parse(const BufferRef &line);
    void serialize(QByteArray *dst) const;
};

struct StatusLine
{
    QByteArray version;
    int statusCode = 0;
    QByteArray reasonPhrase;

    // Accepts an empty reason phrase ("HTTP/1.1 401 " and "HTTP/1.1 401").
    bool parse(const BufferRef &line);
    void serialize(QByteArray *dst) const;
};

// One header line without its line end: name, colon, value.
bool parseHeader(QByteArray *name, QByteArray *value, const BufferRef &line);
void serializeHeaders(const HttpHeaders &headers, QByteArray *dst);
// Case-insensitive lookup; an empty array when absent.
QByteArray headerValue(const HttpHeaders &headers, const QByteArray &name);

struct Request
{
    RequestLine requestLine;
    HttpHeaders headers;
    QByteArray messageBody;

    // Parses a whole request, head and body. Line ends are CR LF, a lone LF
    // or a lone CR; the first empty line ends the head.
    bool parse(const BufferRef &data);
    // Replaces dst's content with the whole request.
    void serialize(QByteArray *dst) const;
};

struct Response
{
    StatusLine statusLine;
    HttpHeaders headers;
};

namespace MessageType {
enum Value
{
    none = 0,
    request = 1,
    response = 2
};
}

// Holds at most one request or one response; copies are deep.
class HttpMessage
{
public:
    explicit HttpMessage(MessageType::Value type = MessageType::none);
    HttpMessage(const HttpMessage &other);
    HttpMessage &operator=(const HttpMessage &other);
    ~HttpMessage();

    void clear();
    MessageType::Value type() const { return m_type; }
    Request *request() const { return m_type == MessageType::request ? m_request : nullptr; }
    Response *response() const { return m_type == MessageType::response ? m_response : nullptr; }
    // Precondition: a record is held.
    HttpHeaders &headers() const;

private:
    MessageType::Value m_type = MessageType::none;
    Request *m_request = nullptr;
    Response *m_response = nullptr;
};

extern const QByteArray methodGet;
extern const QByteArray methodPut;
extern const QByteArray httpVersion10;
extern const QByteArray httpVersion11;
extern const QByteArray authorizationHeaderName;

QByteArray statusCodeText(int statusCode);

namespace AuthScheme {
enum Value
{
    none = 0,
    basic = 1,
    digest = 2
};
}

const char *authSchemeName(AuthScheme::Value scheme);
// Without regard to letter case.
AuthScheme::Value authSchemeFromString(const char *text);
// Exact comparison.
AuthScheme::Value authSchemeFromString(const BufferRef &text);

struct BasicCredentials
{
    QByteArray userid;
    QByteArray password;
};

struct DigestCredentials
{
    QByteArray userid;
    QByteArray password; // never filled; only the params go on the wire
    ParamMap params;
};

// The value of an "Authorization" header.
class Authorization
{
public:
    explicit Authorization(AuthScheme::Value scheme = AuthScheme::none);
    Authorization(const Authorization &other);
    Authorization &operator=(const Authorization &other);
    virtual ~Authorization();

    AuthScheme::Value authScheme() const { return m_scheme; }
    BasicCredentials *basic() const { return m_basic.get(); }
    DigestCredentials *digest() const { return m_digest.get(); }

    void clear();
    void serialize(QByteArray *dst) const;
    QByteArray toString() const;

protected:
    AuthScheme::Value m_scheme;
    std::unique_ptr<BasicCredentials> m_basic;
    std::unique_ptr<DigestCredentials> m_digest;
};

class BasicAuthorization: public Authorization
{
public:
    BasicAuthorization(const QByteArray &userid, const QByteArray &password);
};

class DigestAuthorization: public Authorization
{
public:
    DigestAuthorization();
    // "username" also sets the credentials' userid.
    void addParam(const QByteArray &name, const QByteArray &value);
};

// The parsed value of a "WWW-Authenticate" header.
struct WWWAuthenticate
{
    AuthScheme::Value authScheme = AuthScheme::none;
    ParamMap params;

    // Parameters are name=token or name="quoted string" (backslash escapes
    // honoured), so a quoted value may hold ',' and '='. False when the value
    // has no space after the scheme name or a quoted string is not closed.
    bool parse(const QByteArray &value);
};

// The Digest (MD5) authorisation of a GET of uri (the request target as sent).
// Among the qop options the server offers, "auth" is used; when it offers
// only others (such as "auth-int") the computation fails and false is
// returned. The client nonce is random for every call.
bool makeDigestAuthorization(const QString &userName, const QString &password, const ParamMap &params,
    const QString &uri, DigestAuthorization *result);

} // namespace jv_http
