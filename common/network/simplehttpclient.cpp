/*
 * Runs HTTP exchanges in the calling thread: a request is assembled as one byte array and sent,
 * then the response head is received into a fixed buffer and split into status line and headers.
 * Receiving does not stop at the end of the head, so the first body bytes often sit in the same
 * buffer, and read() hands those out before it touches the socket again. The state in Private ties
 * the calls together: a successful GET or POST marks the connection as usable, reading depends on
 * that mark, and closing swaps in a fresh socket while the parsed headers stay available. A 401
 * response stores the challenge, which switches later requests from Basic to Digest.
 */
#include "network/simplehttpclient.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QSharedPointer>

#include <map>

#include "network/httptypes.h"
#include "network/ovresolveaddress.h"
#include "network/socket.h"

namespace {

// Limits the size of a response head: one byte is held back, so a head whose blank line does not
// arrive within 16383 bytes is a failure.
constexpr int kHeadBufferSize = 16384;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kDownloadPiece = 1450;

// Digest authorisation hashes the hexadecimal text of earlier hashes, not their raw bytes, so the
// result must stay lower-case hex.
QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// The status code of a status line ("HTTP/1.1 200 OK"); -1 when there is none.
int statusCodeOf(const QByteArray &statusLine)
{
    // "HTTP/1.1 200 OK" splits into three parts and the second gives 200; trimming first removes
    // the carriage return that readHeaders() leaves on the line.
    const QList<QByteArray> parts = statusLine.trimmed().split(' ');
    if (parts.size() < 2)
        return -1;
    bool ok = false;
    const int code = parts.at(1).toInt(&ok);
    return ok ? code : -1;
}

} // namespace

// State shared by the request, parsing and reading steps. The leftover fields describe a range
// inside buffer, so buffer must not be changed between readHeaders() and the reads that use up
// that range.
struct OvSimpleHttpClient::Private
{
    QString realm;
    // An empty nonce means that no Digest challenge has been stored yet; appendAuthorization()
    // chooses the scheme by it.
    QString nonce;
    QString qop;
    QHostAddress hostAddress;
    quint16 port = 0;
    QHash<QByteArray, QByteArray> responseHeaders;
    int contentLength = 0;
    // The response carried a Content-Length (0 included: an empty body).
    bool hasContentLength = false;
    // Counts body bytes handed to the caller, whether they came from buffer or straight from the
    // socket; compared with contentLength to find the end of the body.
    int bodyBytesRead = 0;
    QSharedPointer<TCPSocket> socket;
    // Set after a response that was accepted, not when the TCP connection is made, so read()
    // refuses to work until a request has succeeded or a POST was answered with 400.
    bool connected = false;
    unsigned int timeoutMs = 0;
    QAuthenticator authenticator;
    QByteArray buffer;
    QByteArray statusLine;
    int leftoverPos = 0;
    int leftoverLength = 0;
    std::map<QByteArray, QByteArray> extraHeaders;
    QString localAddressText;
    quint16 localPort = 0;

    // Time-outs belong to the socket, so they have to be applied again to each new one. timeoutMs
    // must be set before this runs.
    void initSocket()
    {
        socket.reset(new TCPSocket());
        socket->setReadTimeOut(timeoutMs);
        socket->setWriteTimeOut(timeoutMs);
    }

    // Drops this object's reference to the old socket and prepares an unconnected one for the next
    // request. Headers, status line and stored challenge are left alone, which lets doGET() parse
    // the challenge after closing.
    void closeConnection()
    {
        initSocket();
        connected = false;
    }

    // A connection kept from an earlier successful response is reused. This does not set connected
    // itself; the request methods do so once the response is known to be good.
    bool connectIfNeeded()
    {
        if (socket->failed())
            return false;
        if (connected)
            return true;
        return socket->connect(hostAddress.toString(), port, kConnectTimeoutMs);
    }

    // Returns the line without its line ending, unlike digestAuthorizationLine();
    // appendAuthorization() adds it.
    QByteArray basicAuthorizationLine() const
    {
        return "Authorization: Basic "
            + QByteArray(authenticator.user().toUtf8() + ':' + authenticator.password().toUtf8()).toBase64();
    }

    // Computes the Digest response without a qop: MD5 of "ha1:nonce:ha2", where ha1 covers user,
    // realm and password and ha2 covers method and URI. The uri must be exactly the target in the
    // request line, or the server computes a different hash.
    QByteArray digestAuthorizationLine(const QByteArray &method, const QByteArray &uri) const
    {
        const QByteArray ha1 = md5Hex(authenticator.user().toUtf8() + ':' + realm.toUtf8() + ':' + authenticator.password().toUtf8());
        const QByteArray ha2 = md5Hex(method + ':' + uri);
        const QByteArray response = md5Hex(ha1 + ':' + nonce.toUtf8() + ':' + ha2);
        return "Authorization: Digest username=\"" + authenticator.user().toUtf8() + "\",realm=\"" + realm.toUtf8()
            + "\",nonce=\"" + nonce.toUtf8() + "\",uri=\"" + uri + "\",response=\"" + response + "\"\r\n";
    }

    // Must be called before the blank line that ends the head. With no user and no stored nonce,
    // the request carries no authorisation at all.
    void appendAuthorization(QByteArray *request, const QByteArray &method, const QByteArray &uri) const
    {
        if (!authenticator.user().isEmpty() && nonce.isEmpty()) {
            *request += basicAuthorizationLine() + "\r\n";
        } else if (!authenticator.password().isEmpty() && !nonce.isEmpty()) {
            *request += digestAuthorizationLine(method, uri);
        }
    }

    void appendExtraHeaders(QByteArray *request) const
    {
        for (const auto &header: extraHeaders)
            *request += header.first + ": " + header.second + "\r\n";
    }

    // Returns true only when the whole request has been handed to the socket; a failure may leave
    // part of it sent, so the callers close the connection.
    bool sendRequest(const QByteArray &request)
    {
        int sent = 0;
        // A blocking send may take several calls for a large request.
        while (sent < request.size()) {
            const int n = socket->send(request.constData() + sent, request.size() - sent);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    int readHeaders();
    void parseWwwAuthenticate();
    // The value of a header of the last response, its name in any case.
    QByteArray headerValue(const QByteArray &name) const;
    int doGET(const QByteArray &path, bool retry);
    int doPOST(const QByteArray &path, const QString &body);
};

// Receives until the blank line that ends the head, then fills the header fields and marks the
// surplus bytes as the start of the body. Returns -1 when receiving fails, the peer closes early
// or the head is too long.
int OvSimpleHttpClient::Private::readHeaders()
{
    contentLength = 0;
    hasContentLength = false;
    bodyBytesRead = 0;
    leftoverPos = 0;
    leftoverLength = 0;
    responseHeaders.clear();
    statusLine.clear();
    buffer.resize(kHeadBufferSize);

    int received = 0;
    int headEnd = -1;
    int terminatorSize = 0;
    while (headEnd < 0) {
        // Computed afresh for each receive, so that the bytes already stored plus the new ones fit
        // in the buffer.
        const int room = kHeadBufferSize - 1 - received;
        if (room <= 0)
            return -1;
        const int n = socket->recv(buffer.data() + received, room);
        if (n <= 0)
            return -1;
        received += n;
        // Wraps the received bytes without copying. The search restarts at the beginning each time
        // because the terminator may be split between two receives.
        const QByteArray view = QByteArray::fromRawData(buffer.constData(), received);
        headEnd = view.indexOf("\r\n\r\n");
        terminatorSize = 4;
        // Accepts servers that end lines with a bare line feed; the terminator is then two bytes
        // long instead of four.
        if (headEnd < 0) {
            headEnd = view.indexOf("\n\n");
            terminatorSize = 2;
        }
    }

    // Splitting at the line feed leaves a carriage return at the end of each line, which the
    // trimming below removes from names and values.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    statusLine = lines.value(0);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const int colon = line.indexOf(':');
        const QByteArray name = (colon < 0 ? line : line.left(colon)).trimmed();
        const QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1).trimmed();
        // A repeated header with the same spelling replaces the earlier value. A line without a
        // colon is stored as a name with an empty value.
        responseHeaders.insert(name, value);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // A value that is not a number, or is negative, becomes 0 and so counts as an empty
            // body.
            contentLength = qMax(0, value.toInt());
            hasContentLength = true;
        }
    }
    // With 200 bytes received and the blank line found at 120, a four-byte terminator puts the
    // body at 124 and leaves 76 bytes for read().
    leftoverPos = headEnd + terminatorSize;
    leftoverLength = received - leftoverPos;
    // Means only that a head was parsed; the server's own code is still in statusLine, and the
    // callers test this result for -1 alone.
    return 200;
}

// Takes the Digest parameters from the last response. Other schemes and unparsable challenges
// change nothing, and a parameter missing from the challenge keeps its previous value.
void OvSimpleHttpClient::Private::parseWwwAuthenticate()
{
    const QByteArray value = headerValue("WWW-Authenticate");
    if (!value.toLower().startsWith("digest"))
        return;
    // The shared parser reads quoted strings whole: a nonce in Base64 keeps
    // its '=' and a realm may hold a comma.
    jv_http::WWWAuthenticate challenge;
    if (!challenge.parse(value))
        return;
    for (const auto &param: challenge.params) {
        if (param.first == "realm")
            realm = QString::fromLatin1(param.second);
        else if (param.first == "nonce")
            nonce = QString::fromLatin1(param.second);
        else if (param.first == "qop")
            qop = QString::fromLatin1(param.second);
    }
}

// The hash distinguishes case, so a direct lookup would miss "www-authenticate"; hence the scan of
// all entries. If spellings that differ in case are both present, the one met last in the hash's
// unspecified order wins.
QByteArray OvSimpleHttpClient::Private::headerValue(const QByteArray &name) const
{
    QByteArray value;
    for (auto it = responseHeaders.constBegin(); it != responseHeaders.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            value = it.value();
    }
    return value;
}

// Sends one GET and maps the server's code to the class's result codes. Any accepted response
// leaves the connection open for read(); every other outcome after connecting replaces the socket.
int OvSimpleHttpClient::Private::doGET(const QByteArray &path, bool retry)
{
    if (!connectIfNeeded())
        return -1;
    // Recorded before the exchange because a failure or a refused request replaces the socket, and
    // the address would be lost with it.
    localAddressText = socket->getLocalAddress();
    localPort = socket->getLocalPort();

    // The same target goes into the request line and the Digest hash; "a/b" and "/a/b" both give
    // "/a/b".
    const QByteArray target = (path.startsWith('/') ? QByteArray() : QByteArray("/")) + path;
    QByteArray request = "GET " + target + " HTTP/1.1\r\n";
    request += "Host: " + hostAddress.toString().toUtf8() + "\r\n";
    appendExtraHeaders(&request);
    appendAuthorization(&request, "GET", target);
    request += "\r\n";
    if (!sendRequest(request) || readHeaders() == -1) {
        closeConnection();
        return -1;
    }

    const int code = statusCodeOf(statusLine);
    if (code >= 200 && code < 300) {
        connected = true;
        return 200;
    }
    // Closing comes before the retry, so that the second attempt makes a new connection instead of
    // meeting the unread body of the 401 response.
    closeConnection();
    const QByteArray lower = statusLine.toLower();
    if (code == 401) {
        parseWwwAuthenticate();
        // The nested call passes false, which limits the exchange to two attempts: a second 401 is
        // returned to the caller.
        return retry ? doGET(path, false) : 401;
    }
    if (code == 404 || lower.contains("not found"))
        return 402;
    if (code == 302)
        return 302;
    return -1;
}

// Differs from doGET() in that a 401 is not retried here: the challenge is stored and the caller
// decides whether to send the body again.
int OvSimpleHttpClient::Private::doPOST(const QByteArray &path, const QString &body)
{
    if (!connectIfNeeded())
        return -1;
    // The slash is added unconditionally, so path is given without one: "a/b" becomes "/a/b".
    const QByteArray target = "/" + path;
    // Content-Length must count encoded bytes, not characters: a single "é" is one character but
    // two bytes in UTF-8.
    const QByteArray bodyBytes = body.toUtf8();
    QByteArray request = "POST " + target + " HTTP/1.1\r\n";
    request += "Host: " + hostAddress.toString().toUtf8() + "\r\n";
    request += "User-Agent: Simple HTTP Client 1.0\r\n";
    request += "Accept: */*\r\n";
    appendExtraHeaders(&request);
    request += "Content-Type: application/x-www-form-urlencoded\r\n";
    appendAuthorization(&request, "POST", target);
    request += "Content-Length: " + QByteArray::number(bodyBytes.size()) + "\r\n\r\n";
    request += bodyBytes;
    if (!sendRequest(request) || readHeaders() == -1) {
        closeConnection();
        return -1;
    }

    const int code = statusCodeOf(statusLine);
    if (code >= 200 && code < 300) {
        connected = true;
        return 200;
    }
    // The connection stays readable, so the caller can fetch the server's explanation from the
    // body.
    if (code == 400) {
        connected = true;
        return 400;
    }
    if (code == 401) {
        parseWwwAuthenticate();
        return 401;
    }
    closeConnection();
    return -1;
}

OvSimpleHttpClient::OvSimpleHttpClient(const QHostAddress &hostAddress, quint16 port, unsigned int timeoutMs,
    const QAuthenticator &authenticator):
    d(new Private())
{
    d->hostAddress = hostAddress;
    d->port = port;
    d->timeoutMs = timeoutMs;
    d->authenticator = authenticator;
    // Must come last, since the new socket takes its time-outs from timeoutMs.
    d->initSocket();
}

// The name is resolved once, at construction; later reconnections use the stored address.
OvSimpleHttpClient::OvSimpleHttpClient(const QString &host, quint16 port, unsigned int timeoutMs,
    const QAuthenticator &authenticator):
    OvSimpleHttpClient(resolveAddress(host), port, timeoutMs, authenticator)
{
}

// Defined here because unique_ptr needs the complete Private type to delete it.
OvSimpleHttpClient::~OvSimpleHttpClient() = default;

int OvSimpleHttpClient::doGET(const QByteArray &path, bool retry)
{
    return d->doGET(path, retry);
}

int OvSimpleHttpClient::doGET(const QString &path, bool retry)
{
    return d->doGET(path.toUtf8(), retry);
}

int OvSimpleHttpClient::doPOST(const QByteArray &path, const QString &body)
{
    return d->doPOST(path, body);
}

int OvSimpleHttpClient::doPOST(const QString &path, const QString &body)
{
    return d->doPOST(path.toUtf8(), body);
}

// Serves bytes left from the head's buffer first, then makes at most one receive for the remaining
// room. That receive may block even when leftover bytes were already copied.
int OvSimpleHttpClient::read(char *data, int maxLength)
{
    if (!d->connected)
        return -1;
    int n = qMin(d->leftoverLength, qMax(0, maxLength));
    memcpy(data, d->buffer.constData() + d->leftoverPos, static_cast<size_t>(n));
    d->leftoverPos += n;
    d->leftoverLength -= n;
    d->bodyBytesRead += n;
    // A positive length here means the leftover bytes are used up, so bytes from the socket follow
    // them in the right order. With a 40-byte body, 30 bytes left over and maxLength 50, 20 bytes
    // of room remain but only 10 are requested.
    int length = maxLength - n;

    // With a known length, never wait for bytes beyond the body; a length
    // of 0 is a complete empty body.
    if (d->hasContentLength)
        length = qMin(length, d->contentLength - d->bodyBytesRead);
    int received = 0;
    if (length > 0) {
        received = d->socket->recv(data + n, length);
        if (received > 0)
            d->bodyBytesRead += received;
        else
            d->closeConnection();
    }
    if (d->hasContentLength && d->bodyBytesRead >= d->contentLength) {
        // The body is complete; the next request connects afresh.
        d->closeConnection();
    }
    // Bytes already copied are reported even if the receive failed; the failure shows on the next
    // call, because the connection has been closed. Only when nothing was copied does the
    // receive's own result pass through.
    if (n > 0 || length <= 0)
        return n + qMax(0, received);
    return received;
}

// Appends after whatever data already holds, and pieces read before a failure stay there.
int OvSimpleHttpClient::readAll(QByteArray &data)
{
    char piece[1024];
    for (;;) {
        const int result = read(piece, sizeof(piece));
        if (result <= 0)
            return result;
        data.append(piece, result);
    }
}

// Adding a name again replaces its value; names that differ in case are separate entries.
void OvSimpleHttpClient::addHeader(const QByteArray &name, const QByteArray &value)
{
    d->extraHeaders[name] = value;
}

bool OvSimpleHttpClient::isConnected() const
{
    return d->connected;
}

// Asks the current socket, which may be a fresh one after a close; localAddressString() keeps the
// address recorded by the last GET.
QHostAddress OvSimpleHttpClient::localAddress() const
{
    return QHostAddress(d->socket->getLocalAddress());
}

QString OvSimpleHttpClient::localAddressString() const
{
    return d->localAddressText;
}

quint16 OvSimpleHttpClient::localPort() const
{
    return d->localPort;
}

QHash<QByteArray, QByteArray> OvSimpleHttpClient::header() const
{
    return d->responseHeaders;
}

// Expects the results of doGET() and doPOST(), not raw HTTP codes: 402 stands for not found here.
QString OvSimpleHttpClient::statusText(int statusCode)
{
    switch (statusCode) {
    case 200: return QStringLiteral("%1 (OK)").arg(statusCode);
    case 302: return QStringLiteral("%1 (REDIRECT)").arg(statusCode);
    case 400: return QStringLiteral("%1 (BAD REQUEST)").arg(statusCode);
    case 401: return QStringLiteral("%1 (AUTH REQUIRED)").arg(statusCode);
    case 402: return QStringLiteral("%1 (NOT FOUND)").arg(statusCode);
    default: return QStringLiteral("%1 (UNKNOWN)").arg(statusCode);
    }
}

// Any result other than 200 leaves the client unconnected, so the loop is skipped and the returned
// body is empty. capacity only reserves memory and does not limit the size.
QByteArray OvSimpleHttpClient::downloadFile(int &status, const QString &path, const QString &host, quint16 port,
    unsigned int timeoutMs, const QAuthenticator &authenticator, int capacity)
{
    OvSimpleHttpClient client(host, port, timeoutMs, authenticator);
    status = client.doGET(path, true);
    QByteArray result;
    result.reserve(qMax(0, capacity));
    while (client.isConnected()) {
        const int oldSize = result.size();
        // Grows the array so read() can write straight into it, then cuts it to what arrived: from
        // 2900 bytes to 4350, and back to 3400 if 500 were read.
        result.resize(oldSize + kDownloadPiece);
        const int n = client.read(result.data() + oldSize, kDownloadPiece);
        result.resize(oldSize + qMax(0, n));
        if (n <= 0)
            break;
    }
    return result;
}
