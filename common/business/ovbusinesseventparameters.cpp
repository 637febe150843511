/*
 * Converts the parameters of one event between the object, the packed text and the variant map,
 * and derives the key under which repeats are counted. The Field values tie the forms together:
 * they are the positions in the packed text and the indexes into kKeys. Both writers compare with
 * a default-constructed object and leave out what is equal, and both readers start from such an
 * object, so an omitted value comes back as its default. The two functions at the end carry a map
 * on to JSON text and back.
 */
#include "business/ovbusinesseventparameters.h"

#include <limits>

#include "business/ovbusinesspacking_p.h"
#include "foundation/ovjson.h"

namespace {

// The order is that of the packed text: pack writes in it and unpack switches on it. A value
// inserted in the middle would shift the later fields of texts already packed. FieldCount must
// equal the length of kKeys, because fromBusinessParams searches that many keys.
enum Field
{
    EventTypeField,
    EventTimestampField,
    EventResourceIdField,
    ActionResourceIdField,
    InputPortIdField,
    ReasonCodeField,
    ReasonTextField,
    SourceField,
    ConflictsField,
    FieldCount
};

using namespace OvBusinessPacking;

// Limits for readNumber that keep the casts in unpack within range: 3000000000 in the event type
// field is read as 2147483647 and not as a negative number.
constexpr quint64 kMaxInt32 = quint64(std::numeric_limits<qint32>::max());
constexpr quint64 kMaxInt64 = quint64(std::numeric_limits<qint64>::max());
// Resource ids travel as unsigned 32-bit numbers.
constexpr quint64 kMaxId = quint64(std::numeric_limits<quint32>::max());

// Undoes the unsigned form that pack gives to ids: -1 is written as 4294967295, and the two casts
// make it -1 again. With the signed limit such ids would be cut to 2147483647.
OvId readId(const QByteArray &field)
{
    return OvId(qint32(quint32(readNumber(field, kMaxId))));
}

} // namespace

const char *const OvBusinessEventParameters::kKeys[9] = {
    "eventType", "eventTimestamp", "eventResourceId", "actionResourceId", "inputPortId",
    "reasonCode", "reasonText", "source", "conflicts"};

OvBusinessEventParameters::OvBusinessEventParameters():
    m_eventType(OvBusiness::ET_NotDefined),
    m_eventTimestamp(0),
    m_eventResourceId(0),
    m_actionResourceId(0),
    m_reasonCode(OvBusiness::ER_None)
{
}

// Writes nine fields with eight separators between them, then trims the end. With only the
// timestamp set, to 5, the text is first "$5$$$$$$$" and finally "$5"; an object with nothing but
// defaults gives an empty text.
QByteArray OvBusinessEventParameters::pack() const
{
    const OvBusinessEventParameters defaults;
    QByteArray result;
    if (m_eventType != defaults.m_eventType)
        result += QByteArray::number(int(m_eventType));
    result += kSeparator;
    if (m_eventTimestamp != defaults.m_eventTimestamp)
        result += QByteArray::number(m_eventTimestamp);
    result += kSeparator;
    if (m_eventResourceId != defaults.m_eventResourceId)
        result += QByteArray::number(quint32(m_eventResourceId.toInt()));
    result += kSeparator;
    if (m_actionResourceId != defaults.m_actionResourceId)
        result += QByteArray::number(quint32(m_actionResourceId.toInt()));
    result += kSeparator;
    result += packText(m_inputPortId, kKeys[InputPortIdField]);
    result += kSeparator;
    if (m_reasonCode != defaults.m_reasonCode)
        result += QByteArray::number(int(m_reasonCode));
    result += kSeparator;
    result += packText(m_reasonText, kKeys[ReasonTextField]);
    result += kSeparator;
    result += packText(m_source, kKeys[SourceField]);
    result += kSeparator;
    for (int i = 0; i < m_conflicts.size(); ++i) {
        if (i > 0)
            result += '\n';
        result += packText(m_conflicts[i], kKeys[ConflictsField], true);
    }

    // Only separators at the end may go. Those before a filled field have to stay even when the
    // fields between are empty, because unpack knows a field by its position alone.
    int end = result.size();
    while (end > 0 && result[end - 1] == kSeparator)
        --end;
    result.truncate(end);
    return result;
}

OvBusinessEventParameters OvBusinessEventParameters::unpack(const QByteArray &packed)
{
    OvBusinessEventParameters result;
    const QList<QByteArray> fields = splitFields(packed, FieldCount);
    for (int i = 0; i < fields.size(); ++i) {
        const QByteArray &field = fields[i];
        // Skipping keeps the default set by the constructor. This matters for the conflicts too:
        // splitting an empty string would give a list with one empty entry instead of an empty
        // list.
        if (field.isEmpty())
            continue;
        switch (i) {
        case EventTypeField:
            result.m_eventType = OvBusiness::EventType(qint32(readNumber(field, kMaxInt32)));
            break;
        case EventTimestampField:
            result.m_eventTimestamp = qint64(readNumber(field, kMaxInt64));
            break;
        case EventResourceIdField:
            result.m_eventResourceId = readId(field);
            break;
        case ActionResourceIdField:
            result.m_actionResourceId = readId(field);
            break;
        case InputPortIdField:
            result.m_inputPortId = QString::fromUtf8(field);
            break;
        case ReasonCodeField:
            result.m_reasonCode = OvBusiness::EventReason(qint32(readNumber(field, kMaxInt32)));
            break;
        case ReasonTextField:
            result.m_reasonText = QString::fromUtf8(field);
            break;
        case SourceField:
            result.m_source = QString::fromUtf8(field);
            break;
        case ConflictsField:
            result.m_conflicts = QString::fromUtf8(field).split(QLatin1Char('\n'));
            break;
        }
    }
    return result;
}

QVariantMap OvBusinessEventParameters::toBusinessParams() const
{
    const OvBusinessEventParameters defaults;
    QVariantMap result;
    if (m_eventType != defaults.m_eventType)
        result.insert(QLatin1String(kKeys[EventTypeField]), int(m_eventType));
    if (m_eventTimestamp != defaults.m_eventTimestamp)
        result.insert(QLatin1String(kKeys[EventTimestampField]), m_eventTimestamp);
    // Ids enter the map as signed numbers, unlike in pack, so an id of -1 stays -1 here.
    if (m_eventResourceId != defaults.m_eventResourceId)
        result.insert(QLatin1String(kKeys[EventResourceIdField]), m_eventResourceId.toInt());
    if (m_actionResourceId != defaults.m_actionResourceId)
        result.insert(QLatin1String(kKeys[ActionResourceIdField]), m_actionResourceId.toInt());
    if (m_inputPortId != defaults.m_inputPortId)
        result.insert(QLatin1String(kKeys[InputPortIdField]), m_inputPortId);
    if (m_reasonCode != defaults.m_reasonCode)
        result.insert(QLatin1String(kKeys[ReasonCodeField]), int(m_reasonCode));
    if (m_reasonText != defaults.m_reasonText)
        result.insert(QLatin1String(kKeys[ReasonTextField]), m_reasonText);
    if (m_source != defaults.m_source)
        result.insert(QLatin1String(kKeys[SourceField]), m_source);
    if (m_conflicts != defaults.m_conflicts)
        result.insert(QLatin1String(kKeys[ConflictsField]), m_conflicts);
    return result;
}

OvBusinessEventParameters OvBusinessEventParameters::fromBusinessParams(const QVariantMap &params)
{
    OvBusinessEventParameters result;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        const QVariant &value = it.value();
        int field = 0;
        // Stops at FieldCount when no key matches, which leads to the default branch and so
        // ignores the entry.
        while (field < FieldCount && it.key() != QLatin1String(kKeys[field]))
            ++field;
        switch (field) {
        case EventTypeField:
            result.m_eventType = OvBusiness::EventType(value.toInt());
            break;
        case EventTimestampField:
            result.m_eventTimestamp = value.toLongLong();
            break;
        case EventResourceIdField:
            result.m_eventResourceId = OvId(value.toInt());
            break;
        case ActionResourceIdField:
            result.m_actionResourceId = OvId(value.toInt());
            break;
        case InputPortIdField:
            result.m_inputPortId = value.toString();
            break;
        case ReasonCodeField:
            result.m_reasonCode = OvBusiness::EventReason(value.toInt());
            break;
        case ReasonTextField:
            result.m_reasonText = value.toString();
            break;
        case SourceField:
            result.m_source = value.toString();
            break;
        case ConflictsField:
            result.m_conflicts = value.toStringList();
            break;
        default:
            break;
        }
    }
    return result;
}

QString OvBusinessEventParameters::getAggregationKey() const
{
    QString key = QString::number(int(m_eventType));
    switch (m_eventType) {
    case OvBusiness::ET_StorageFailure:
    case OvBusiness::ET_NetworkIssue:
    case OvBusiness::ET_MediaServerFailure:
        key += QLatin1Char('_') + QString::number(int(m_reasonCode));
        // With these two reasons the text joins the key, so failures of different storages are
        // counted apart: OvStorageFailureBusinessEvent puts the storage's URL there. With other
        // reasons a differing text does not split the group.
        if (m_reasonCode == OvBusiness::ER_StorageIoError || m_reasonCode == OvBusiness::ER_StorageTooSlow)
            key += QLatin1Char('_') + m_reasonText;
        break;
    case OvBusiness::ET_CameraInput:
        // Inputs on ports 1 and 2 get keys ending in "_1" and "_2" and are therefore counted
        // separately.
        key += QLatin1Char('_') + m_inputPortId;
        break;
    // The type alone is the key here. As in the cases above, neither the resource ids nor the
    // timestamp take part, so events of several cameras fall into one group.
    default:
        break;
    }
    return key;
}

bool OvBusinessEventParameters::operator==(const OvBusinessEventParameters &other) const
{
    // The timestamp is compared too, so the same problem at two moments gives unequal objects; use
    // getAggregationKey to ask whether two events are of one kind.
    return m_eventType == other.m_eventType && m_eventTimestamp == other.m_eventTimestamp
        && m_eventResourceId == other.m_eventResourceId && m_actionResourceId == other.m_actionResourceId
        && m_inputPortId == other.m_inputPortId && m_reasonCode == other.m_reasonCode
        && m_reasonText == other.m_reasonText && m_source == other.m_source && m_conflicts == other.m_conflicts;
}

QByteArray serializeBusinessParams(const QVariantMap &params)
{
    QByteArray result;
    OvJson::serialize(params, &result);
    return result;
}

QVariantMap deserializeBusinessParams(const QByteArray &json)
{
    QVariantMap result;
    // Returns a fresh map, so that nothing a failed parse may have left in result reaches the
    // caller.
    if (!OvJson::deserialize(json, &result))
        return QVariantMap();
    return result;
}
