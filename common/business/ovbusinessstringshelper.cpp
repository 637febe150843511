/*
 * Turns the parameters of business events into texts for people: event names, sources, reasons,
 * timestamps, camera links and e-mail bodies. Two paths run side by side. eventDescription joins
 * plain strings from aggregatedEventDetails and eventDetails, while eventDescriptionContext fills
 * nested hashes with the same facts for a template, which renderTemplateFromFile reads and
 * renders. Both paths share the small builders for names, sources, reasons and timestamps, so a
 * new event type has to be added to several switches. No state is kept between calls, but the
 * results depend on the process-wide resource pool, the camera history and the central server's
 * URLs.
 */
#include "business/ovbusinessstringshelper.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include "business/ovbusinessresources.h"
#include "business/ovemailkeys.h"
#include "business/ovmustache_p.h"
#include "connection/ovappserverconnectionfactory.h"
#include "devices/ovcamerahistory.h"
#include "discovery/ovnetworktools.h"
#include "foundation/ovlog.h"
#include "foundation/ovtimeperiod.h"
#include "resource/ovnetworkresource.h"
#include "resource/ovresourcepool.h"

namespace {

// Goes into the template context untranslated, unlike the texts built with tr.
const QLatin1String kProductDisplayName("Orlenta");
// Passed to tr as the disambiguation, which is part of the key of a translation: entries
// translated with this text are no longer matched once it changes.
const char *const kTimeDateComment = "%1 means time, %2 means date";

// Time and date stay apart because each sentence, and each translation of it, puts them in its own
// order.
struct TimeTexts
{
    QString time;
    QString date;
};

TimeTexts timeTexts(const OvBusinessEventParameters &params)
{
    // Event timestamps count microseconds and Qt wants milliseconds: 1700000000000000 becomes
    // 1700000000000. The result is in the time zone of the machine that runs this code, not that
    // of the reader.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(params.getEventTimestamp() / 1000);
    return {local.time().toString(Qt::TextDate), local.date().toString(Qt::TextDate)};
}

// A null action yields default parameters, so the description builders need no null checks of
// their own.
OvBusinessEventParameters paramsOf(const OvAbstractBusinessActionPtr &action)
{
    return action ? action->getRuntimeParams() : OvBusinessEventParameters();
}

// A null action counts as one occurrence, which selects the singular wording of the timestamps.
int countOf(const OvAbstractBusinessActionPtr &action)
{
    return action ? action->getAggregationCount() : 1;
}

// Whether hosts resolve to this machine's loopback address; each name is
// looked up once for all the links of one text, since a lookup may wait for
// a slow name server.
class LoopbackHosts
{
public:
    bool isLocalHost(const QString &host)
    {
        // Negative answers are kept too, so a host that is not local costs one lookup as well.
        // There is no locking: each object lives on the stack of the call that builds the text.
        const auto known = m_answers.constFind(host);
        if (known != m_answers.cend())
            return known.value();
        const bool local = resolveAddress(host) == QHostAddress(QHostAddress::LocalHost);
        m_answers.insert(host, local);
        return local;
    }

private:
    QHash<QString, bool> m_answers;
};

// The media server that held the camera at the time, when the camera's
// history knows one that is online.
OvResourcePtr historyServer(const OvNetworkResourcePtr &camera, qint64 timeMs)
{
    OvCameraHistoryPool *histories = OvCameraHistoryPool::instance();
    if (!histories)
        return OvResourcePtr();
    const OvCameraHistoryPtr history = histories->getCameraHistory(camera->getPhysicalId());
    if (!history)
        return OvResourcePtr();
    // The call needs a period argument; its value is not used afterwards.
    OvTimePeriod period;
    return history->getMediaServerOnTime(timeMs, true, period, false);
}

// Turns the entries into a list of hashes that a template can loop over, numbered from 1 as
// readers expect: entries A and B become {number 1, value A} and {number 2, value B}. The caller
// picks the key of the value; no entries give an empty list.
QVariantList numberedList(const QStringList &entries, QLatin1String valueKey)
{
    QVariantList list;
    for (int i = 0; i < entries.size(); ++i) {
        QVariantHash item;
        item.insert(OvEmailKeys::kNumber, i + 1);
        item.insert(valueKey, entries[i]);
        list << item;
    }
    return list;
}

// urlForCamera, with the host answers kept in hosts.
QString cameraLink(const OvBusinessEventParameters &params, bool useExternal, LoopbackHosts &hosts)
{
    OvResourcePool *pool = OvResourcePool::instance();
    if (params.getEventResourceId().isNull() || !pool)
        return QString();
    const OvNetworkResourcePtr camera =
        pool->getResourceById(params.getEventResourceId(), true).dynamicCast<OvNetworkResource>();
    if (!camera)
        return QString();
    // The parent is the fallback when the history names no server. A camera without a parent gets
    // no link at all, even if its history would know a server.
    OvResourcePtr server = camera->getParentResource();
    if (!server)
        return QString();

    const QUrl publicUrl = OvAppServerConnectionFactory::publicUrl();
    const QUrl defaultUrl = OvAppServerConnectionFactory::defaultUrl();
    // The same microsecond to millisecond step as in timeTexts; the value serves both the history
    // search and the pos argument of the link.
    const qint64 timeMs = params.getEventTimestamp() / 1000;
    if (const OvResourcePtr holder = historyServer(camera, timeMs))
        server = holder;

    // A loopback address would lead the reader of a mail to his own machine, so such a host is
    // passed over. The order is the public URL (only if asked for), then the default URL, then the
    // host of the media server. The && keeps the public host from being looked up when no external
    // link is wanted.
    QUrl chosen;
    if (useExternal && !hosts.isLocalHost(publicUrl.host())) {
        chosen = publicUrl;
    } else if (!hosts.isLocalHost(defaultUrl.host())) {
        chosen = defaultUrl;
    } else {
        chosen = publicUrl;
        chosen.setHost(QUrl(server->getUrl()).host());
    }
    // The four-argument arg fills all places in one pass, so a percent sign inside the physical id
    // is not taken for another place marker. Chained arg calls would lose that.
    return QStringLiteral("https://%1:%2/web/camera?physical_id=%3&pos=%4")
        .arg(chosen.host(), QString::number(chosen.port(80)), camera->getPhysicalId(), QString::number(timeMs));
}

} // namespace

// Gives the general name of an event type, without its resource; an undefined or unlisted type
// gives an empty string.
QString OvBusinessStringsHelper::eventName(OvBusiness::EventType eventType)
{
    // User-defined types are an open range from ET_UserDefined upwards, which a switch cannot
    // list, so they are caught first and numbered from 0: ET_UserDefined + 3 reads "User Defined
    // (3)".
    if (eventType >= OvBusiness::ET_UserDefined)
        return tr("User Defined (%1)").arg(int(eventType) - int(OvBusiness::ET_UserDefined));
    switch (eventType) {
    case OvBusiness::ET_CameraMotion: return tr("Motion on Camera");
    case OvBusiness::ET_CameraDisconnect: return tr("Camera Disconnected");
    case OvBusiness::ET_StorageFailure: return tr("Storage Failure");
    case OvBusiness::ET_NetworkIssue: return tr("Network Issue");
    case OvBusiness::ET_CameraIpConflict: return tr("Camera IP Conflict");
    case OvBusiness::ET_CameraInput: return tr("Input Signal on Camera");
    case OvBusiness::ET_MediaServerFailure: return tr("Media Server Failure");
    case OvBusiness::ET_MediaServerConflict: return tr("Media Server Conflict");
    case OvBusiness::ET_AnyCameraIssue: return tr("Any camera issue");
    case OvBusiness::ET_AnyServerIssue: return tr("Any server issue");
    case OvBusiness::ET_AnyEvent: return tr("Any event");
    default: return QString();
    }
}

// The compact form for templates. The source text puts the date before the time, since %2 is the
// date. Counts of 0 and 1 both give the plain form.
QString OvBusinessStringsHelper::eventTimestampShort(const OvBusinessEventParameters &params, int count)
{
    const TimeTexts texts = timeTexts(params);
    if (count <= 1)
        return tr("%2 %1", kTimeDateComment).arg(texts.time, texts.date);
    // The count is the third argument of tr, which replaces %n and lets a translation choose its
    // plural form. The time shown is the one in params, worded as that of the first occurrence.
    return tr("%n times, first: %2 %1", kTimeDateComment, count).arg(texts.time, texts.date);
}

// The sentence form used in the plain descriptions; the count is treated as in
// eventTimestampShort.
QString OvBusinessStringsHelper::eventTimestamp(const OvBusinessEventParameters &params, int count)
{
    const TimeTexts texts = timeTexts(params);
    if (count <= 1)
        return tr("Time: %1 on %2", kTimeDateComment).arg(texts.time, texts.date);
    return tr("First occurence: %1 on %2 (%n times total)", kTimeDateComment, count).arg(texts.time, texts.date);
}

// Looks the resource up at the moment of the call, so the name is the current one, not the one at
// the time of the event. Without a resource id, a pool or a matching resource the result is empty.
QString OvBusinessStringsHelper::eventSource(const OvBusinessEventParameters &params, bool useAddress)
{
    const OvId id = params.getEventResourceId();
    OvResourcePool *pool = OvResourcePool::instance();
    if (id.isNull() || !pool)
        return QString();
    return resourceName(pool->getResourceById(id, true), useAddress);
}

QString OvBusinessStringsHelper::resourceName(const OvResourcePtr &resource, bool useAddress)
{
    if (!resource)
        return QString();
    const QString name = resource->getName();
    if (!useAddress)
        return name;
    // Network resources have an address worth showing, servers only when they are also flagged
    // remote; others keep the bare name.
    const OvResource::Flags flags = resource->flags();
    const bool addressed = flags.testFlag(OvResource::network)
        || (flags.testFlag(OvResource::server) && flags.testFlag(OvResource::remote));
    if (!addressed)
        return name;
    const QString host = urlHost(resource->getUrl());
    // An empty host would leave empty brackets behind the name, so the name stands alone then.
    return host.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, host);
}

QString OvBusinessStringsHelper::urlHost(const QString &url)
{
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return url;
    const int start = scheme + 3;
    const int colon = url.indexOf(QLatin1Char(':'), start);
    return colon < 0 ? url.mid(start) : url.mid(start, colon - start);
}

// Starts with no remembered hosts on each call and may therefore wait for the name server. Avoid
// calling it under a lock that others need.
QString OvBusinessStringsHelper::urlForCamera(const OvBusinessEventParameters &params, bool useExternal)
{
    LoopbackHosts hosts;
    return cameraLink(params, useExternal, hosts);
}

// One sentence naming event and place. Types outside the list, user-defined ones among them, get
// the general sentence, which leaves the source out.
QString OvBusinessStringsHelper::eventAtResource(const OvBusinessEventParameters &params, bool useAddress)
{
    const QString source = eventSource(params, useAddress);
    switch (params.getEventType()) {
    case OvBusiness::ET_CameraMotion: return tr("Motion on %1").arg(source);
    case OvBusiness::ET_CameraDisconnect: return tr("Camera %1 was disconnected").arg(source);
    case OvBusiness::ET_StorageFailure: return tr("Storage Failure at %1").arg(source);
    case OvBusiness::ET_NetworkIssue: return tr("Network Issue at %1").arg(source);
    case OvBusiness::ET_CameraIpConflict: return tr("Camera IP Conflict at %1").arg(source);
    case OvBusiness::ET_CameraInput: return tr("Input on %1").arg(source);
    case OvBusiness::ET_MediaServerFailure: return tr("Media Server \"%1\" Failure").arg(source);
    case OvBusiness::ET_MediaServerConflict: return tr("Media Server \"%1\" Conflict").arg(source);
    case OvBusiness::ET_NotDefined: return tr("Undefined event has occured on %1").arg(source);
    default: return tr("Unknown Event has occured");
    }
}

// A reason counts only together with the event type it belongs to. Each mismatch, and each
// unlisted code, breaks out of the switch and ends in the empty string at the bottom. The reason
// text means something different per code: seconds, sequence numbers or a storage.
QString OvBusinessStringsHelper::eventReason(const OvBusinessEventParameters &params)
{
    const OvBusiness::EventType type = params.getEventType();
    const QString text = params.getReasonText();
    switch (params.getReasonCode()) {
    case OvBusiness::ER_NetworkNoFrame:
        if (type == OvBusiness::ET_NetworkIssue)
            return tr("No video frame received during last %1 seconds").arg(text);
        break;
    case OvBusiness::ER_NetworkConnectionClosed:
        if (type == OvBusiness::ET_NetworkIssue)
            return tr("Connection to camera was unexpectedly closed");
        break;
    case OvBusiness::ER_NetworkRtpPacketLoss:
        if (type == OvBusiness::ET_NetworkIssue) {
            // The text holds the two sequence numbers with a semicolon between them: "100;105"
            // gives previous 100 and next 105. With any other number of parts there is no reason
            // text.
            const QStringList seq = text.split(QLatin1Char(';'));
            if (seq.size() == 2)
                return tr("RTP packet loss detected, prev seq.=%1 next seq.=%2").arg(seq[0], seq[1]);
        }
        break;
    case OvBusiness::ER_ServerTerminated:
        if (type == OvBusiness::ET_MediaServerFailure)
            return tr("Server terminated");
        break;
    case OvBusiness::ER_ServerStarted:
        if (type == OvBusiness::ET_MediaServerFailure)
            return tr("Server started after crash");
        break;
    case OvBusiness::ER_StorageIoError:
        if (type == OvBusiness::ET_StorageFailure)
            return tr("I/O Error occured at %1").arg(text);
        break;
    case OvBusiness::ER_StorageTooSlow:
        if (type == OvBusiness::ET_StorageFailure)
            return tr("Not enough HDD/SSD speed for recording to %1").arg(text);
        break;
    default:
        break;
    }
    return QString();
}

// Gives only what is special to the event type; types with nothing to add, such as motion or a
// disconnected camera, yield an empty string. The delimiter comes from the caller, so one routine
// serves both HTML and plain text.
QString OvBusinessStringsHelper::eventDetails(const OvBusinessEventParameters &params, const QString &delimiter)
{
    QString result;
    switch (params.getEventType()) {
    case OvBusiness::ET_StorageFailure:
    case OvBusiness::ET_NetworkIssue:
    case OvBusiness::ET_MediaServerFailure:
        result = tr("Reason: %1").arg(eventReason(params));
        break;
    case OvBusiness::ET_CameraIpConflict: {
        result = tr("Conflict address: %1").arg(params.getSource());
        const QStringList conflicts = params.getConflicts();
        // The delimiter goes before each camera because the address line already stands in front;
        // the numbering starts at 1.
        for (int i = 0; i < conflicts.size(); ++i)
            result += delimiter + tr("Camera #%1 MAC: %2").arg(QString::number(i + 1), conflicts[i]);
        break;
    }
    case OvBusiness::ET_CameraInput:
        result = tr("Input port: %1").arg(params.getInputPortId());
        break;
    case OvBusiness::ET_MediaServerConflict: {
        const QStringList conflicts = params.getConflicts();
        for (int i = 0; i < conflicts.size(); ++i)
            result += delimiter + tr("Conflicting VT #%1: %2").arg(QString::number(i + 1), conflicts[i]);
        break;
    }
    default:
        break;
    }
    return result;
}

QString OvBusinessStringsHelper::eventDetailsWithTimestamp(const OvBusinessEventParameters &params, int count,
                                                           const QString &delimiter)
{
    return eventTimestamp(params, count) + delimiter + eventDetails(params, delimiter);
}

// Without aggregation the action's own parameters and count describe the one event. Otherwise only
// the aggregated details are used, each with its own parameters and count, and the action's own
// are left out.
QString OvBusinessStringsHelper::aggregatedEventDetails(const OvAbstractBusinessActionPtr &action,
                                                        const OvBusinessAggregationInfo &aggregationInfo,
                                                        const QString &delimiter)
{
    QString result;
    if (aggregationInfo.isEmpty())
        result = eventDetailsWithTimestamp(paramsOf(action), countOf(action), delimiter);
    for (const OvBusinessAggregationDetail &detail: aggregationInfo.toList()) {
        // Separates entries without putting a delimiter before the first one.
        if (!result.isEmpty())
            result += delimiter;
        result += eventDetailsWithTimestamp(detail.runtimeParams, detail.count, delimiter);
    }
    return result;
}

// The heading lines come from the action's own parameters, while the part below them may cover
// several aggregated events.
QString OvBusinessStringsHelper::eventDescription(const OvAbstractBusinessActionPtr &action,
                                                  const OvBusinessAggregationInfo &aggregationInfo, bool useAddress,
                                                  bool useHtml)
{
    const QString delimiter = useHtml ? QString(OvEmailKeys::kHtmlDelimiter) : QString(OvEmailKeys::kPlainDelimiter);
    const OvBusinessEventParameters params = paramsOf(action);
    QString result = tr("Event: %1").arg(eventName(params.getEventType())) + delimiter
        + tr("Source: %1").arg(eventSource(params, useAddress));
    // The link is added only to HTML text about motion, as the external variant. Building it may
    // wait for a name lookup; plain text and other events avoid that cost.
    if (useHtml && params.getEventType() == OvBusiness::ET_CameraMotion)
        result += delimiter + tr("Url: %1").arg(urlForCamera(params, true));
    result += delimiter + aggregatedEventDetails(action, aggregationInfo, delimiter);
    return result;
}

// The template counterpart of eventDetails: it stores bare values and leaves the wording to the
// template. Apart from the timestamp, keys are present only for the event types they belong to.
QVariantHash OvBusinessStringsHelper::eventDetailsContext(const OvBusinessEventParameters &params, int count)
{
    QVariantHash context;
    context.insert(OvEmailKeys::kTimestamp, eventTimestampShort(params, count));
    switch (params.getEventType()) {
    case OvBusiness::ET_StorageFailure:
    case OvBusiness::ET_NetworkIssue:
    case OvBusiness::ET_MediaServerFailure:
        context.insert(OvEmailKeys::kReason, eventReason(params));
        break;
    case OvBusiness::ET_CameraIpConflict:
        context.insert(OvEmailKeys::kCameraConflictAddress, params.getSource());
        context.insert(OvEmailKeys::kCameraConflicts, numberedList(params.getConflicts(), OvEmailKeys::kMac));
        break;
    case OvBusiness::ET_CameraInput:
        context.insert(OvEmailKeys::kInputPort, params.getInputPortId());
        break;
    case OvBusiness::ET_MediaServerConflict:
        context.insert(OvEmailKeys::kMsConflicts, numberedList(params.getConflicts(), OvEmailKeys::kIp));
        break;
    default:
        break;
    }
    return context;
}

// Follows the same rule as aggregatedEventDetails, so both kinds of text cover the same events;
// here each event is one list item and needs no delimiter.
QVariantList OvBusinessStringsHelper::aggregatedEventDetailsContext(const OvAbstractBusinessActionPtr &action,
                                                                    const OvBusinessAggregationInfo &aggregationInfo)
{
    QVariantList result;
    if (aggregationInfo.isEmpty())
        result << eventDetailsContext(paramsOf(action), countOf(action));
    for (const OvBusinessAggregationDetail &detail: aggregationInfo.toList())
        result << eventDetailsContext(detail.runtimeParams, detail.count);
    return result;
}

// The top level of the context describes the action's event; the details of each aggregated event
// are nested under kAggregated.
QVariantHash OvBusinessStringsHelper::eventDescriptionContext(const OvAbstractBusinessActionPtr &action,
                                                              const OvBusinessAggregationInfo &aggregationInfo,
                                                              bool useAddress)
{
    const OvBusinessEventParameters params = paramsOf(action);
    QVariantHash context;
    context.insert(OvEmailKeys::kProductName, QString(kProductDisplayName));
    context.insert(OvEmailKeys::kEvent, eventName(params.getEventType()));
    context.insert(OvEmailKeys::kSource, eventSource(params, useAddress));
    if (params.getEventType() == OvBusiness::ET_CameraMotion) {
        // Shared by both links, so a host that both of them check is looked up once. Calling
        // urlForCamera twice would lose that.
        LoopbackHosts hosts;
        context.insert(OvEmailKeys::kUrlInt, cameraLink(params, false, hosts));
        context.insert(OvEmailKeys::kUrlExt, cameraLink(params, true, hosts));
    }
    context.insert(OvEmailKeys::kAggregated, aggregatedEventDetailsContext(action, aggregationInfo));
    return context;
}

// An unreadable file gives an empty string, so a caller cannot tell it from a template that
// renders to nothing.
QString OvBusinessStringsHelper::renderTemplateFromFile(const QString &basePath, const QString &fileName,
                                                        const QVariantHash &context)
{
    ovInitBusinessResources();
    QFile file(basePath + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString error;
    const QString result = OvMustache::render(QString::fromUtf8(file.readAll()), context, basePath, &error);
    // A rendering error is only logged; whatever the renderer returned is still handed to the
    // caller.
    if (!error.isEmpty())
        ovWarning(QStringLiteral("E-mail template %1 could not be rendered: %2").arg(fileName, error));
    return result;
}

// Chooses the name and the picture that belong to an event type in a mail. The values are given by
// position, so they depend on the order of the fields in OvEmailTypeInfo; the middle one is left
// empty for each listed type. Unlisted types get a default-constructed result.
OvEmailTypeInfo OvBusinessStringsHelper::emailTypeInfo(OvBusiness::EventType eventType)
{
    const QString camera = QStringLiteral("camera.png");
    const QString storage = QStringLiteral("storage.png");
    const QString server = QStringLiteral("server.png");
    switch (eventType) {
    case OvBusiness::ET_CameraMotion: return {QStringLiteral("typeCameraMotion"), {}, camera};
    case OvBusiness::ET_CameraDisconnect: return {QStringLiteral("typeCameraDisconnect"), {}, camera};
    case OvBusiness::ET_StorageFailure: return {QStringLiteral("typeStorageFailure"), {}, storage};
    case OvBusiness::ET_NetworkIssue: return {QStringLiteral("typeNetworkIssue"), {}, server};
    case OvBusiness::ET_CameraIpConflict: return {QStringLiteral("typeCameraIpConflict"), {}, camera};
    case OvBusiness::ET_CameraInput: return {QStringLiteral("typeCameraInput"), {}, camera};
    case OvBusiness::ET_MediaServerFailure: return {QStringLiteral("typeMediaServerFailure"), {}, server};
    case OvBusiness::ET_MediaServerConflict: return {QStringLiteral("typeMediaServerConflict"), {}, server};
    default: return OvEmailTypeInfo();
    }
}
