#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtCore/QtGlobal>

#include "business/ovbusiness.h"
#include "resource/ovid.h"

// One occurrence of an event: what happened, when, on which resource and why.
// It is the condition of a rule and the runtime parameters that an action
// carries from the event that caused it. A plain value; no lock.
//
// Three outer forms: the packed text (the fields in order, each followed by
// '$', trailing separators removed) inside action messages and the media
// servers' events log; the variant map of the fields that differ from their
// defaults; and that map's JSON text inside rule messages.
class OvBusinessEventParameters
{
public:
    // The map keys, in field order.
    static const char *const kKeys[9];

    OvBusinessEventParameters();

    OvBusiness::EventType getEventType() const { return m_eventType; }
    void setEventType(OvBusiness::EventType value) { m_eventType = value; }
    // Microseconds since 1970-01-01 UTC.
    qint64 getEventTimestamp() const { return m_eventTimestamp; }
    void setEventTimestamp(qint64 value) { m_eventTimestamp = value; }
    OvId getEventResourceId() const { return m_eventResourceId; }
    void setEventResourceId(OvId value) { m_eventResourceId = value; }
    OvId getActionResourceId() const { return m_actionResourceId; }
    void setActionResourceId(OvId value) { m_actionResourceId = value; }
    QString getInputPortId() const { return m_inputPortId; }
    void setInputPortId(const QString &value) { m_inputPortId = value; }
    OvBusiness::EventReason getReasonCode() const { return m_reasonCode; }
    void setReasonCode(OvBusiness::EventReason value) { m_reasonCode = value; }
    QString getReasonText() const { return m_reasonText; }
    void setReasonText(const QString &value) { m_reasonText = value; }
    QString getSource() const { return m_source; }
    void setSource(const QString &value) { m_source = value; }
    QStringList getConflicts() const { return m_conflicts; }
    void setConflicts(const QStringList &value) { m_conflicts = value; }

    // Resource ids are written as unsigned numbers, conflicts joined by line
    // feeds. A '$' in a text, or a '$' or line feed in a conflicts entry,
    // would cut the text apart: it is packed as a blank, with a warning.
    QByteArray pack() const;
    // Never fails: an empty field, a missing field and an empty text give
    // defaults, numbers are the digits at the start of their field (capped at
    // the field's largest value), fields past the ninth are ignored.
    static OvBusinessEventParameters unpack(const QByteArray &packed);

    // eventType, the resource ids and reasonCode as int, eventTimestamp as
    // qint64, the texts as QString, conflicts as QStringList.
    QVariantMap toBusinessParams() const;
    // Keys are matched exactly; unknown keys are ignored.
    static OvBusinessEventParameters fromBusinessParams(const QVariantMap &params);

    // The key under which repeats of this event are counted together: the
    // event type, for storage failures, network issues and server failures
    // "_" and the reason (storage reasons also "_" and the reason text), for
    // camera input "_" and the port.
    QString getAggregationKey() const;

    bool operator==(const OvBusinessEventParameters &other) const;
    bool operator!=(const OvBusinessEventParameters &other) const { return !(*this == other); }

private:
    OvBusiness::EventType m_eventType;
    qint64 m_eventTimestamp;
    OvId m_eventResourceId;
    OvId m_actionResourceId;
    QString m_inputPortId;
    OvBusiness::EventReason m_reasonCode;
    QString m_reasonText;
    QString m_source;
    QStringList m_conflicts;
};

// The JSON object of a map of business parameters (keys as member names).
QByteArray serializeBusinessParams(const QVariantMap &params);
// The map of a JSON object; an empty map for text that does not parse or
// whose top level is no object.
QVariantMap deserializeBusinessParams(const QByteArray &json);
