#include "connection/ovabstractconnection.h"

#include <QtCore/QMutexLocker>

#include "devices/ovenumnamemapper.h"
#include "foundation/ovlog.h"
#include "foundation/ovprocessinstance.h"

namespace {

// The mapper of connections that set none.
struct OvEmptyNameMapper
{
    OvEnumNameMapper mapper;
};

OvProcessInstance<OvEmptyNameMapper> s_emptyNameMapper;

bool namesQVariant(const char *slot)
{
    return slot && QByteArray(slot).contains("QVariant");
}

} // namespace

OvAbstractReplyProcessor::OvAbstractReplyProcessor(int object):
    m_object(object)
{
}

OvAbstractReplyProcessor::~OvAbstractReplyProcessor() = default;

void OvAbstractReplyProcessor::processReply(const OvHTTPRawResponse &response, int handle)
{
    Q_UNUSED(response);
    Q_UNUSED(handle);
}

QString OvAbstractReplyProcessor::errorText() const
{
    return QString();
}

void OvAbstractReplyProcessor::store(int status, const QVariant &reply, int handle)
{
    m_finished = true;
    m_status = status;
    m_handle = handle;
    m_reply = reply;
}

void OvAbstractReplyProcessor::warnFailedTransfer(const OvHTTPRawResponse &response)
{
    ovWarning(QStringLiteral("Error processing request: %1.").arg(QString::fromLatin1(response.errorString)));
}

void OvAbstractReplyProcessor::warnUnreadableJson(const OvHTTPRawResponse &response)
{
    ovWarning(QStringLiteral("Error parsing JSON reply:\n%1\n\n").arg(ovQuotedReplyBody(response.msgBody)));
}

OvConnectionRequestResult::OvConnectionRequestResult(QObject *parent):
    QObject(parent)
{
}

void OvConnectionRequestResult::processReply(int status, const QVariant &reply, int handle)
{
    m_status = status;
    m_reply = reply;
    m_handle = handle;
    m_finished = true;
    emit replyProcessed();
}

OvRawReplyReceiver::OvRawReplyReceiver(Handler handler, QObject *parent):
    QObject(parent),
    m_handler(std::move(handler))
{
}

OvRawReplyReceiver::~OvRawReplyReceiver() = default;

void OvRawReplyReceiver::at_reply(const OvHTTPRawResponse &response, int handle)
{
    if (m_handler)
        m_handler(response, handle);
}

OvAbstractConnection::OvAbstractConnection(QObject *parent):
    QObject(parent)
{
}

OvAbstractConnection::~OvAbstractConnection() = default;

const OvEnumNameMapper *OvAbstractConnection::nameMapper() const
{
    if (m_nameMapper)
        return m_nameMapper.get();
    OvEmptyNameMapper *shared = s_emptyNameMapper.get();
    return shared ? &shared->mapper : nullptr;
}

void OvAbstractConnection::setNameMapper(OvEnumNameMapper *mapper)
{
    if (mapper != m_nameMapper.get())
        m_nameMapper.reset(mapper);
}

QString OvAbstractConnection::requestObjectName(int object) const
{
    const OvEnumNameMapper *mapper = nameMapper();
    return mapper ? mapper->name(object, QString()) : QString();
}

int OvAbstractConnection::sendAsyncRequest(int operation, int object, const OvRequestHeaderList &headers,
                                           const OvRequestParamList &params, const QByteArray &data,
                                           const char *replyTypeName, QObject *target, const char *slot)
{
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager) {
        ovWarning(QStringLiteral("No session manager exists; the request is not sent."));
        return -1;
    }
    OvAbstractReplyProcessor *processor = createReplyProcessor(object);

    // Qt's normalised forms, which connect finds without normalising.
    QByteArray signal = replyTypeName
        ? QByteArray("2finished(int,") + replyTypeName + ",int)"
        : QByteArray("2finished(int,int)");
    if (namesQVariant(slot))
        signal = QByteArray("2finished(int,QVariant,int)");
    if (target && slot)
        connect(processor, signal.constData(), target, slot, Qt::QueuedConnection);

    return sessionManager->sendAsyncRequest(operation, url(), requestObjectName(object), headers, params, data,
                                            processor, SLOT(processReply(OvHTTPRawResponse,int)));
}

int OvAbstractConnection::sendAsyncGetRequest(int object, const OvRequestHeaderList &headers,
                                              const OvRequestParamList &params, const char *replyTypeName,
                                              QObject *target, const char *slot)
{
    return sendAsyncRequest(2, object, headers, params, QByteArray(), replyTypeName, target, slot);
}

int OvAbstractConnection::sendAsyncGetRequest(int object, const OvRequestParamList &params,
                                              const char *replyTypeName, QObject *target, const char *slot)
{
    return sendAsyncGetRequest(object, OvRequestHeaderList(), params, replyTypeName, target, slot);
}

int OvAbstractConnection::sendSyncRequest(int operation, int object, const OvRequestHeaderList &headers,
                                          const OvRequestParamList &params, const QByteArray &data,
                                          QVariant *reply)
{
    OvHTTPRawResponse response;
    if (OvSessionManager *sessionManager = OvSessionManager::instance()) {
        sessionManager->sendSyncRequest(operation, url(), requestObjectName(object), headers, params, data,
                                        response);
    } else {
        response.status = -1;
        response.errorString = "No session manager exists.";
    }
    return readReply(object, response, reply);
}

int OvAbstractConnection::readReply(int object, const OvHTTPRawResponse &response, QVariant *reply)
{
    std::unique_ptr<OvAbstractReplyProcessor> processor(createReplyProcessor(object));
    processor->processReply(response, -1);
    if (reply)
        *reply = processor->reply();
    const int status = processor->isFinished() ? processor->status() : (response.status != 0 ? response.status : -1);
    if (status != 0)
        noteFailure(response, *processor);
    return status;
}

void OvAbstractConnection::noteFailure(const OvHTTPRawResponse &response, const OvAbstractReplyProcessor &processor)
{
    QByteArray text;
    if (response.status != 0) {
        text = response.errorString.trimmed();
        const QString name = response.httpStatus == 0 ? OvSessionManager::errorName(response.status) : QString();
        if (!name.isEmpty())
            text += (text.isEmpty() ? "" : " (") + name.toLatin1() + (text.isEmpty() ? "" : ")");
    } else {
        text = processor.errorText().trimmed().replace(QLatin1Char('\n'), QLatin1String("; ")).toUtf8();
    }
    if (text.isEmpty())
        text = "The reply could not be read.";
    QMutexLocker lock(&m_failureMutex);
    m_lastFailure = text;
}

QByteArray OvAbstractConnection::lastFailureText() const
{
    QMutexLocker lock(&m_failureMutex);
    return m_lastFailure;
}

int OvAbstractConnection::sendSyncGetRequest(int object, const OvRequestHeaderList &headers,
                                             const OvRequestParamList &params, QVariant *reply)
{
    return sendSyncRequest(2, object, headers, params, QByteArray(), reply);
}

int OvAbstractConnection::sendSyncGetRequest(int object, const OvRequestParamList &params, QVariant *reply)
{
    return sendSyncGetRequest(object, OvRequestHeaderList(), params, reply);
}

void OvAbstractConnection::warnInvalidReturnType(int object, const char *expected, const QVariant &value) const
{
    ovWarning(QStringLiteral("Invalid return type of request '%1': expected '%2', got '%3'.")
                  .arg(requestObjectName(object), QLatin1String(expected),
                       QLatin1String(value.isValid() ? value.typeName() : "")));
}
