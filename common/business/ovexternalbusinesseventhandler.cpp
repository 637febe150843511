/*
 * Checks an outside request for a business event and, when it passes, emits the event as a signal
 * towards the event connector. One error text carries the outcome: a failed check fills it, the
 * event is raised only while it is empty, and at the end it picks both the body and the status.
 * GET and POST share this path, and the request's values stay in local variables.
 */
#include "business/ovexternalbusinesseventhandler.h"

#include "business/ovbusinesseventconnector.h"
#include "foundation/ovsynctime.h"
#include "resource/ovresourcepool.h"

namespace {

const int kStatusOk = 200;
const int kStatusInvalidParameter = 451;

// Values echoed into the reply are the peer's text: escaped for XML.
QString xmlEscaped(const QString &text)
{
    // One pass over the source, so the ampersand of an entity just added is not escaped again;
    // "a<b" grows from three characters to six.
    QString result;
    result.reserve(text.size());
    for (const QChar c: text) {
        switch (c.unicode()) {
        case '&': result += QLatin1String("&amp;"); break;
        case '<': result += QLatin1String("&lt;"); break;
        case '>': result += QLatin1String("&gt;"); break;
        case '"': result += QLatin1String("&quot;"); break;
        case '\'': result += QLatin1String("&apos;"); break;
        default: result += c; break;
        }
    }
    return result;
}

} // namespace

OvExternalBusinessEventHandler::OvExternalBusinessEventHandler()
{
    // The connector is looked up only here, so it must exist before the handler is built for its
    // slot to receive events.
    if (OvBusinessEventConnector *connector = OvBusinessEventConnector::instance()) {
        // Default connection type: an event emitted outside the connector's thread is queued to
        // that thread.
        connect(this, &OvExternalBusinessEventHandler::mserverFailure, connector,
                &OvBusinessEventConnector::at_mserverFailure);
    }
}

OvExternalBusinessEventHandler::~OvExternalBusinessEventHandler() = default;

int OvExternalBusinessEventHandler::executeGet(const QString &, const OvRequestParamList &params, QByteArray &result,
                                               QByteArray &)
{
    QString resourceId;
    QString eventType;
    // The last id wins even when it is empty: res_id=a followed by guid= ends in the "absent or
    // empty" error.
    for (const auto &param: params) {
        if (param.first == QLatin1String("res_id") || param.first == QLatin1String("guid"))
            resourceId = param.second;
        else if (param.first == QLatin1String("event_type"))
            eventType = param.second;
    }

    QString error;
    OvResourcePtr resource;
    if (resourceId.isEmpty()) {
        error = tr("Parameter 'res_id' is absent or empty. \n");
    } else if (eventType.isEmpty()) {
        error = tr("Parameter 'event_type' is absent or empty. \n");
    } else {
        // Without a pool the resource stays null and the request ends as not found. The unique id
        // is tried before the guid.
        if (OvResourcePool *pool = OvResourcePool::instance()) {
            resource = pool->getResourceByUniqId(resourceId);
            if (!resource)
                resource = pool->getResourceByGuid(resourceId);
        }
        if (!resource)
            error = tr("Resource with id '%1' not found \n").arg(xmlEscaped(resourceId));
    }

    if (error.isEmpty()) {
        if (eventType == QLatin1String("MServerFailure")) {
            OvSyncTime *clock = OvSyncTime::instance();
            // In microseconds: the fallback scales up the millisecond clock, 1500 becoming
            // 1500000.
            const qint64 now = clock ? clock->currentUSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch() * 1000;
            emit mserverFailure(resource, now, OvBusiness::ER_ServerTerminated);
        } else {
            error = QStringLiteral("Unknown business event type '%1' \n").arg(xmlEscaped(eventType));
        }
    }

    result.append("<root>\n");
    result.append(error.isEmpty() ? QByteArray("OK\n") : error.toUtf8());
    result.append("</root>\n");
    return error.isEmpty() ? kStatusOk : kStatusInvalidParameter;
}

int OvExternalBusinessEventHandler::executePost(const QString &path, const OvRequestParamList &params,
                                                const QByteArray &, QByteArray &result, QByteArray &contentType)
{
    return executeGet(path, params, result, contentType);
}

QString OvExternalBusinessEventHandler::description() const
{
    return QStringLiteral(
        "Process external business event\n"
        "<BR>Param <b>event_type</b> - eventType. supported values: 'MServerFailure', 'UserEvent'\n"
        "<BR>Param <b>res_id</b> - resource (media server or camera) uniq id\n"
        "<BR><b>Return</b> XML with error string or 'OK' message.\n");
}
