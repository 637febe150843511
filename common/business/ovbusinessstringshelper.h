#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantHash>
#include <QtCore/QVariantList>

#include "business/ovabstractbusinessaction.h"
#include "business/ovbusiness.h"
#include "business/ovbusinessaggregationinfo.h"
#include "business/ovbusinesseventparameters.h"
#include "business/ovemailattachment.h"
#include "resource/ovresource.h"

// What the e-mail of an event type shows: the template section that renders
// (empty for types without one), extra attachments (none for every type) and
// the file name of the event's picture.
struct OvEmailTypeInfo
{
    QString sectionKey;
    OvEmailAttachmentList attachments;
    QString pictureFileName;
};

// Turns events and actions into readable texts and into the values of the
// e-mail templates. All functions are static, keep no state and may run on any
// thread that may read the resource pool; the class is only the translation
// context of its texts. Times are shown in local time.
class OvBusinessStringsHelper: public QObject
{
    Q_OBJECT

public:
    // The display name of the event type; empty for types without one.
    static QString eventName(OvBusiness::EventType eventType);

    // "date time", or with count above 1 "n times, first: date time".
    static QString eventTimestampShort(const OvBusinessEventParameters &params, int count);
    // "Time: time on date", or with count above 1 "First occurence: ... (n
    // times total)".
    static QString eventTimestamp(const OvBusinessEventParameters &params, int count);

    // The name of the event's resource (searched among the foreign resources
    // too); empty without one.
    static QString eventSource(const OvBusinessEventParameters &params, bool useAddress);
    // The name, with useAddress "name (host)" for a network resource or a
    // remote server whose URL has a host.
    static QString resourceName(const OvResourcePtr &resource, bool useAddress);
    // The text after "://" up to the next ':'; the whole text without "://".
    static QString urlHost(const QString &url);
    // The web link to the event's camera at the event's time; empty when the
    // camera or its media server is unknown. With useExternal the central
    // server's public address is used when it is a real one.
    static QString urlForCamera(const OvBusinessEventParameters &params, bool useExternal);

    // The title of the event, naming its resource.
    static QString eventAtResource(const OvBusinessEventParameters &params, bool useAddress);
    // The reason text of a failure whose reason fits its type; else empty.
    static QString eventReason(const OvBusinessEventParameters &params);
    // The type's details (reason, conflicts, input port) with the delimiter
    // between lines.
    static QString eventDetails(const OvBusinessEventParameters &params, const QString &delimiter);
    static QString eventDetailsWithTimestamp(const OvBusinessEventParameters &params, int count,
                                             const QString &delimiter);
    // The action's own event when the info is empty, then every collected
    // kind of event in key order.
    static QString aggregatedEventDetails(const OvAbstractBusinessActionPtr &action,
                                          const OvBusinessAggregationInfo &aggregationInfo,
                                          const QString &delimiter);
    // Event, source, for an HTML motion mail the camera link, and the
    // details; lines end in "<br>" with useHtml, else in line feeds.
    static QString eventDescription(const OvAbstractBusinessActionPtr &action,
                                    const OvBusinessAggregationInfo &aggregationInfo, bool useAddress,
                                    bool useHtml);

    // The template values of one kind of event: "timestamp" and what the type
    // adds ("reason", "cameraConflictAddress" and "cameraConflicts",
    // "inputPort", "msConflicts").
    static QVariantHash eventDetailsContext(const OvBusinessEventParameters &params, int count);
    static QVariantList aggregatedEventDetailsContext(const OvAbstractBusinessActionPtr &action,
                                                      const OvBusinessAggregationInfo &aggregationInfo);
    // "productName", "event", "source", "aggregated", and for motion the two
    // camera links "urlint" and "urlext".
    static QVariantHash eventDescriptionContext(const OvAbstractBusinessActionPtr &action,
                                                const OvBusinessAggregationInfo &aggregationInfo,
                                                bool useAddress);

    // Renders basePath/fileName (UTF-8) as a Mustache template over the
    // context; every "<name>.mustache" of basePath is the partial "name".
    // Values are HTML-escaped; an empty text, false and a missing value count
    // as unset in sections. An unreadable file renders to ""; so does a
    // template error, with a warning.
    static QString renderTemplateFromFile(const QString &basePath, const QString &fileName,
                                          const QVariantHash &context);
    static OvEmailTypeInfo emailTypeInfo(OvBusiness::EventType eventType);
};
