/*
 * Serves REST requests on one connection and keeps the process-wide table of their handlers. run()
 * loops over readRequest and handleRequest, which parses the request, finds a handler by path, has
 * the listener authenticate it, calls the handler and sends the response. The loop goes on only
 * while the last request asked for keep-alive. A failed read goes to answerReadFailure, which
 * sends a refusal where one fits, and the connection then ends. A handler built on
 * OvRestGUIRequestHandler does its work in the thread its object belongs to, while the
 * connection's thread waits.
 */
#include "network/ovrestconnectionprocessor.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QMetaObject>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtCore/QUrlQuery>

#include <limits>

#include <zlib.h>

#include "foundation/ovloglimiter.h"
#include "network/ovtcpconnectionprocessor_p.h"
#include "network/ovtcplistener.h"
#include "network/socket.h"

namespace {

// The handler is shared, so the pointer findHandler returns keeps it alive on its own.
struct HandlerEntry
{
    QRegularExpression pattern;
    QSharedPointer<OvRestRequestHandler> handler;
};

// The process-wide handler table: filled at start-up, read afterwards
// without a lock. QString keys order by UTF-16 code units.
QMap<QString, HandlerEntry> g_restHandlers;

// Least significant byte first whatever the machine's own order, as the gzip trailer needs:
// 0x01020304 goes out as 04 03 02 01.
void appendLittleEndian32(QByteArray &out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

} // namespace

// ------------------------------------------------------ request handlers

OvRestRequestHandler::OvRestRequestHandler() = default;
OvRestRequestHandler::~OvRestRequestHandler() = default;

// Gives microseconds since the epoch for a date, the largest qint64 for "now" in any letter case,
// and for other text the number it holds, or 0 when it is not a number.
qint64 OvRestRequestHandler::parseDateTime(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.toLower() == QLatin1String("now"))
        return std::numeric_limits<qint64>::max();
    // A leading minus marks a negative number, not a date: "-5000" goes on to toLongLong, while
    // "2020-01-01" is read as a date.
    if (trimmed.contains(QLatin1Char('T'))
        || (trimmed.contains(QLatin1Char('-')) && !trimmed.startsWith(QLatin1Char('-')))) {
        const QStringList parts = trimmed.split(QLatin1Char('.'));
        QDateTime moment = QDateTime::fromString(parts[0], Qt::ISODate);
        // The fraction is read as a count of microseconds: ".250000" is 250000, so 250 ms are
        // added.
        if (parts.size() > 1)
            moment = moment.addMSecs(parts[1].toLongLong() / 1000);
        return moment.toMSecsSinceEpoch() * 1000;
    }
    return trimmed.toLongLong();
}

// The arguments and the outcome of the call in progress, left here because methodExecutor is
// invoked by name and takes no parameters. callMutex guards all the other members.
class OvRestGUIRequestHandlerPrivate
{
public:
    QMutex callMutex;
    QString path;
    OvRequestParamList params;
    // Borrowed from the caller of execute, as body is: both hold only while execute waits, and it
    // clears them before it returns.
    QByteArray *result = nullptr;
    const QByteArray *body = nullptr;
    QString method;
    QByteArray contentType;
    int code = 0;
};

OvRestGUIRequestHandler::OvRestGUIRequestHandler():
    d(new OvRestGUIRequestHandlerPrivate)
{
}

OvRestGUIRequestHandler::~OvRestGUIRequestHandler() = default;

int OvRestGUIRequestHandler::executeGet(const QString &path, const OvRequestParamList &params, QByteArray &result,
    QByteArray &contentType)
{
    return execute(QStringLiteral("GET"), path, params, nullptr, result, contentType);
}

int OvRestGUIRequestHandler::executePost(const QString &path, const OvRequestParamList &params,
    const QByteArray &body, QByteArray &result, QByteArray &contentType)
{
    return execute(QStringLiteral("POST"), path, params, &body, result, contentType);
}

// Leaves the arguments in d, has methodExecutor run in the thread this object belongs to, and
// returns the code it stored. The mutex is held until the outcome is in, so requests to one
// handler run one after another, and a handler must not call execute on itself from within its own
// call.
int OvRestGUIRequestHandler::execute(const QString &method, const QString &path, const OvRequestParamList &params,
    const QByteArray *body, QByteArray &result, const QByteArray &contentType)
{
    QMutexLocker lock(&d->callMutex);
    d->path = path;
    d->params = params;
    d->result = &result;
    d->body = body;
    d->method = method;
    d->contentType = contentType;
    // A blocking queued call from the owning thread would wait for itself.
    if (QThread::currentThread() == thread())
        methodExecutor();
    else
        QMetaObject::invokeMethod(this, "methodExecutor", Qt::BlockingQueuedConnection);
    d->result = nullptr;
    d->body = nullptr;
    return d->code;
}

void OvRestGUIRequestHandler::methodExecutor()
{
    static const QByteArray emptyBody;
    if (d->method == QLatin1String("GET"))
        d->code = executeGetGUI(d->path, d->params, *d->result);
    else if (d->method == QLatin1String("POST"))
        d->code = executePostGUI(d->path, d->params, d->body ? *d->body : emptyBody, *d->result);
    else
        qWarning().noquote().nospace() << "Unknown execute method " << d->method;
}

// ------------------------------------------------- connection processor

OvRestConnectionProcessor::OvRestConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner):
    OvTCPConnectionProcessor(std::make_unique<OvTCPConnectionProcessorPrivate>(), std::move(connection), owner)
{
    // In milliseconds: run() measures the time since the last request against it, and
    // handleRequest announces it to the client in seconds.
    d_ptr->socketTimeout = keepAliveTimeoutMs;
    // A kept-alive client between two requests holds a slot for nothing:
    // with every slot taken it gives way to a new client.
    allowIdleWaits();
}

OvRestConnectionProcessor::~OvRestConnectionProcessor()
{
    // run() leaves the listener's idle list on every way out.
    stop();
}

// Takes the handler over and files it under its path, which is also the pattern findHandler
// matches with. A second handler for the same path replaces the first; a null one is logged and
// ignored.
void OvRestConnectionProcessor::registerHandler(const QString &path, std::unique_ptr<OvRestRequestHandler> &&handler)
{
    if (!handler) {
        ovWarning(QStringLiteral("Unexpected null parameter 'handler'."));
        return;
    }
    // Set before release() below, which leaves the unique_ptr null.
    handler->m_path = path;
    HandlerEntry entry;
    entry.pattern = QRegularExpression(path);
    entry.handler = QSharedPointer<OvRestRequestHandler>(handler.release());
    g_restHandlers.insert(path, entry);
}

// Drops one slash at either end, so "/api/ping/" is looked up as "api/ping". A pattern without
// anchors matches anywhere in the path, and the first match in key order wins: with "api/a" and
// "api/ab" registered, "api/ab" goes to the handler of "api/a". A null pointer means that no
// pattern matched.
QSharedPointer<OvRestRequestHandler> OvRestConnectionProcessor::findHandler(QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    for (auto it = g_restHandlers.constBegin(); it != g_restHandlers.constEnd(); ++it) {
        if (it->pattern.match(path).hasMatch())
            return it->handler;
    }
    return QSharedPointer<OvRestRequestHandler>();
}

// Builds a complete gzip stream in one buffer: the fixed header, the deflated data, then a
// checksum and a length. An empty result means that zlib failed, and handleRequest then sends the
// body as it is.
QByteArray OvRestConnectionProcessor::gzipCompress(const QByteArray &data)
{
    static const char header[10] = {'\x1f', '\x8b', 8, 1, 0, 0, 0, 0, 2, '\xff'};
    QByteArray out(header, sizeof(header));

    z_stream stream = {};
    // Negative window bits make zlib write bare deflate data without a wrapper of its own; the
    // header above and the trailer below take its place.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // The bound covers the worst case, so a single deflate call with Z_FINISH can take all the
    // input and end the stream; any result but Z_STREAM_END counts as a failure.
    const uLong bound = deflateBound(&stream, uLong(data.size()));
    const int headerSize = out.size();
    out.resize(headerSize + int(bound));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data() + headerSize);
    stream.avail_out = uInt(bound);
    const int result = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return QByteArray();
    // Cut from the bound to the bytes really produced, so that the trailer follows the data
    // directly.
    out.resize(headerSize + int(produced));

    // Checksum and length both describe the data before compression, since a reader checks them
    // against what it has unpacked.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    appendLittleEndian32(out, quint32(crc));
    appendLittleEndian32(out, quint32(data.size()));
    return out;
}

// The body of the 404 answer to an unknown path. It lists the handlers whose key starts with
// "api/"; the others serve requests all the same but are not shown.
QByteArray OvRestConnectionProcessor::handlerListPage()
{
    QByteArray page;
    page += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
    page += "<html lang=\"en\" xmlns=\"http://www.w3.org/1999/xhtml\">\n";
    page += "<head>\n";
    page += "<b>Requested method is absent. Allowed methods:</b>\n";
    page += "</head>\n";
    page += "<body>\n";
    page += "<TABLE BORDER=\"1\" CELLSPACING=\"0\">\n";
    for (auto it = g_restHandlers.constBegin(); it != g_restHandlers.constEnd(); ++it) {
        if (!it.key().startsWith(QLatin1String("api/")))
            continue;
        page += "<TR><TD>" + it.key().toLatin1() + "<TD>" + it->handler->description().toUtf8() + "</TD>"
            + "</TD></TR>\n";
    }
    page += "</TABLE>\n";
    page += "</body>\n";
    page += "</html>\n";
    return page;
}

// Answers the request just read. keepAlive is for run(), which leaves its loop when it is false: a
// refused request line or version clears it, and otherwise the request's Connection field decides.
void OvRestConnectionProcessor::handleRequest(bool &keepAlive)
{
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    parseRequest();

    if (!requestLineValid()) {
        keepAlive = false;
        refuse(400, "Invalid request line");
        return;
    }
    if (!requestVersionValid() || d->requestHeader.majorVersion() != 1) {
        keepAlive = false;
        static OvLogLimiter limiter(QStringLiteral("unsupported HTTP version"));
        limiter.log(QStringLiteral("Request from %1 refused: its version is not HTTP/1.x; closing")
                        .arg(d->socket ? d->socket->getPeerAddress() : QString()));
        // A version that can be read but is not 1.x, such as 2.0, gets 505; one that cannot be
        // read gets 400.
        if (requestVersionValid())
            refuse(505, "HTTP version not supported");
        else
            refuse(400, "Invalid HTTP version");
        return;
    }

    // The whole value is compared, so a missing field, or a list that names keep-alive beside
    // something else, counts as close, for HTTP/1.1 too.
    keepAlive = d->requestHeader.value(QStringLiteral("Connection")).toLower() == QLatin1String("keep-alive");
    if (keepAlive) {
        d->responseHeader.addValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
        d->responseHeader.addValue(QStringLiteral("Keep-Alive"),
            QStringLiteral("timeout=%1").arg(d->socketTimeout / 1000));
    } else {
        // HTTP/1.1 keeps a connection by default: a client that is not told
        // would send its next request on a connection about to close, and
        // lose it (RFC 9112, section 9.6).
        d->responseHeader.addValue(QStringLiteral("Connection"), QStringLiteral("close"));
    }

    // The buffer lives as long as the connection, so the answer to the request before must go
    // first.
    d->responseBody.clear();
    // Sent unless the handler sets another type; executeGet and executePost of
    // OvRestGUIRequestHandler leave it as it is.
    QByteArray contentType = "application/xml";
    int code;
    const QUrl url = getDecodedUrl();
    const QSharedPointer<OvRestRequestHandler> handler = findHandler(url.path());
    if (handler) {
        OvRequestParamList params;
        // A list rather than a map, so that repeated names all reach the handler, in their order.
        for (const auto &item: QUrlQuery(url.query()).queryItems(QUrl::FullyDecoded))
            params.append(qMakePair(item.first, item.second));
        if (!d->owner || d->owner->authenticate(d->requestHeader, d->responseHeader)) {
            const QString method = d->requestHeader.method().toUpper();
            if (method == QLatin1String("GET")) {
                code = handler->executeGet(url.path(), params, d->responseBody, contentType);
            } else if (method == QLatin1String("POST")) {
                code = handler->executePost(url.path(), params, d->requestBody, d->responseBody, contentType);
            } else {
                // As the peer sent it, not as it was compared.
                constexpr int kShownMethod = 32;
                const QString sent = d->requestHeader.method();
                static OvLogLimiter limiter(QStringLiteral("unknown REST method"));
                limiter.log(QStringLiteral("Unknown REST method ") + sent.left(kShownMethod)
                    + (sent.size() > kShownMethod ? QStringLiteral("...") : QString()));
                contentType = "text/plain";
                d->responseBody = "Invalid HTTP method";
                code = 404;
            }
        } else {
            contentType = "text/html";
            d->responseBody = ovUnauthorizedPageBody;
            code = 401;
        }
    } else {
        // A peer chooses the path: the warning shows no more than its start.
        constexpr int kShownPath = 200;
        const QString path = url.path();
        static OvLogLimiter limiter(QStringLiteral("unknown REST path"));
        limiter.log(QStringLiteral("Unknown REST path ") + path.left(kShownPath)
            + (path.size() > kShownPath ? QStringLiteral("...") : QString()));
        contentType = "text/html";
        d->responseBody = handlerListPage();
        code = 404;
    }

    // Named only together with the swapped body, so that the two agree: when compression fails,
    // the plain body goes out with no encoding.
    QByteArray contentEncoding;
    if (d->requestHeader.value(QStringLiteral("Accept-Encoding")).toLower().contains(QLatin1String("gzip"))
        && !d->responseBody.isEmpty()) {
        const QByteArray compressed = gzipCompress(d->responseBody);
        if (!compressed.isEmpty()) {
            d->responseBody = compressed;
            contentEncoding = "gzip";
        }
    }
    sendResponse("HTTP", code, contentType, contentEncoding, false);
}

// Each pass answers a request that is ready, or judges why the read failed, and then reads again.
// A read that merely timed out is tried again, as long as keepAlive is set and socketTimeout has
// not passed since the last request.
void OvRestConnectionProcessor::run()
{
    initSystemThreadId();
    OvTCPConnectionProcessorPrivate *d = d_ptr.get();
    // After a hand-over this completes the first request (its body).
    bool ready = readRequest();
    QElapsedTimer timer;
    timer.start();
    // False until a request asks for more, so a first read that times out ends the connection.
    bool keepAlive = false;
    while (!needToStop()) {
        if (ready) {
            // Restarted before the request is handled, so the time the handler takes counts
            // towards the limit below.
            timer.restart();
            handleRequest(keepAlive);
        } else if (answerReadFailure() || lastReadFailure() != ReadFailure::TimedOut) {
            // Refused, closed, too large or too slow: nothing more can come
            // of it.
            break;
        }
        if (!keepAlive)
            break;
        if (timer.elapsed() >= d->socketTimeout || !d->socket || !d->socket->isConnected())
            break;
        ready = readRequest();
    }
    // A shutdown ends the connection for the peer; the descriptor itself is
    // closed by the destructor, so that a concurrent pleaseStop never meets
    // a reused descriptor number.
    endIdleWaits();
    if (d->socket)
        d->socket->shutdown();
}

// Sends the refusal that fits the last failed read and returns true, on which run() ends the
// connection. False means that there is nothing to answer, as after a timeout, and run() looks at
// the reason itself.
bool OvRestConnectionProcessor::answerReadFailure()
{
    if (refuseOversizedHead())
        return true;
    int code;
    QByteArray text;
    switch (lastReadFailure()) {
    case ReadFailure::NoRoomForBody:
        // A shortage that may pass, hence 503 and the advice to retry; a body over the limit gets
        // 413, as sending it again would not help.
        code = 503;
        text = "Too many request bodies are being received; try again later";
        break;
    case ReadFailure::BodyTooLarge:
        code = 413;
        text = "A request may be at most " + QByteArray::number(maxRequestSize) + " bytes";
        break;
    case ReadFailure::UnreadableRequestLine:
        code = 400;
        text = "Invalid request line";
        break;
    case ReadFailure::UnreadableFraming:
        // Two refusals share this case: 501 stands for a chunked body, and any other code for a
        // head whose length is in doubt.
        code = refusalCode();
        text = code == 501 ? QByteArray("Chunked request bodies are not accepted; send a Content-Length")
                           : QByteArray("The request's head does not tell its length one way only");
        break;
    default:
        return false;
    }
    // The head is complete; its body is not read, so the connection ends.
    parseRequest();
    refuse(code, text);
    return true;
}
