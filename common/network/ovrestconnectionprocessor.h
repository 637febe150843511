#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <memory>

#include "network/ovtcpconnectionprocessor.h"

typedef QList<QPair<QString, QString>> OvRequestParamList;

// The 401 page: an HTML 4.01 Transitional document on one line, 310 bytes.
static const QByteArray ovUnauthorizedPageBody = QByteArrayLiteral(
    "    <!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\"http://www.w3.org/TR/1999/REC-html401-19991224/loose.dtd\">"
    "    <HTML>"
    "    <HEAD>"
    "    <TITLE>Error</TITLE>"
    "    <META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=ISO-8859-1\">"
    "    </HEAD>"
    "    <BODY><H1>401 Unauthorized.</H1></BODY>"
    "    </HTML>");

// One REST handler. Called concurrently from every connection's thread
// unless it is a GUI handler.
class OvRestRequestHandler: public QObject
{
    Q_OBJECT

public:
    OvRestRequestHandler();
    ~OvRestRequestHandler() override;

    // Return the HTTP status code; write the body into result and, when it
    // is not the default, the content type into contentType.
    virtual int executeGet(const QString &path, const OvRequestParamList &params, QByteArray &result,
        QByteArray &contentType) = 0;
    virtual int executePost(const QString &path, const OvRequestParamList &params, const QByteArray &body,
        QByteArray &result, QByteArray &contentType) = 0;
    // Help text; may contain HTML.
    virtual QString description() const { return QString(); }

    // The pattern under which the handler is registered.
    QString path() const { return m_path; }

    // "now" gives the largest 64-bit value; an ISO 8601 date and time with
    // an optional fraction (microseconds) gives microseconds since the
    // epoch; anything else is read as a decimal number.
    static qint64 parseDateTime(const QString &text);

private:
    friend class OvRestConnectionProcessor;
    QString m_path;
};

class OvRestGUIRequestHandlerPrivate;

// A handler whose work runs in the thread that owns the object (normally
// the main thread, whose event loop must be running). Calls are serialised.
class OvRestGUIRequestHandler: public OvRestRequestHandler
{
    Q_OBJECT

public:
    OvRestGUIRequestHandler();
    ~OvRestGUIRequestHandler() override;

    int executeGet(const QString &path, const OvRequestParamList &params, QByteArray &result,
        QByteArray &contentType) override;
    int executePost(const QString &path, const OvRequestParamList &params, const QByteArray &body,
        QByteArray &result, QByteArray &contentType) override;

protected:
    virtual int executeGetGUI(const QString &path, const OvRequestParamList &params, QByteArray &result) = 0;
    virtual int executePostGUI(const QString &path, const OvRequestParamList &params, const QByteArray &body,
        QByteArray &result) = 0;

private slots:
    void methodExecutor();

private:
    int execute(const QString &method, const QString &path, const OvRequestParamList &params,
        const QByteArray *body, QByteArray &result, const QByteArray &contentType);

    std::unique_ptr<OvRestGUIRequestHandlerPrivate> d;
};

// Serves the process-wide REST handler table on one connection: one request,
// or several while the client asks for keep-alive within the 60 s window. An
// answer after which the connection is closed says "Connection: close".
class OvRestConnectionProcessor: public OvTCPConnectionProcessor
{
    Q_OBJECT

public:
    OvRestConnectionProcessor(OvAcceptedConnection &&connection, OvTcpListener *owner);
    ~OvRestConnectionProcessor() override;

    // Inserts or replaces the table entry; the table owns the handler.
    // Registration happens before any listener starts.
    static void registerHandler(const QString &path, std::unique_ptr<OvRestRequestHandler> &&handler);
    // The handler of the first key (in key order), read as a regular
    // expression, found anywhere in path; null when none.
    static QSharedPointer<OvRestRequestHandler> findHandler(QString path);

    // A gzip member (RFC 1952) of the data: raw deflate at the default
    // level, CRC-32 and length.
    static QByteArray gzipCompress(const QByteArray &data);

    static constexpr int keepAliveTimeoutMs = 60000;

protected:
    void run() override;

private:
    void handleRequest(bool &keepAlive);
    // Answers a request that readRequest refused (a head too large or of
    // too many fields, a request line that is not read, no room for its
    // body, a body above the cap, framing that is not read here), then ends
    // the connection; false for the other failures.
    bool answerReadFailure();
    static QByteArray handlerListPage();
};
