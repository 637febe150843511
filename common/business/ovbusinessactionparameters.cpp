/*
 * Packs, unpacks, maps and compares the record by looping over one table of member pointers. The
 * table, kKeys and the packed text share one field order, so a field's position is part of the
 * stored format. A freshly constructed object supplies the defaults, both to decide what is left
 * out when writing and to fill the gaps when reading. Changing a default in the constructor
 * therefore changes what already stored data means.
 */
#include "business/ovbusinessactionparameters.h"

#include <limits>

#include "business/ovbusinesspacking_p.h"

namespace {

using namespace OvBusinessPacking;

// Has to match the rows of the table and the length of kKeys: a larger count would leave rows with
// two null pointers and read past the keys.
constexpr int kFieldCount = 13;
// The upper limit given to readNumber, so that a value within it fits the cast to qint32.
constexpr quint64 kMaxNumber = quint64(std::numeric_limits<qint32>::max());

} // namespace

// One table drives every form: each field is a text or an int member. The
// members are private; the table is built where they can be named.
class OvBusinessActionParametersFields
{
public:
    // Exactly one pointer is set in each row; the loops test text and take a null there to mean a
    // number.
    struct FieldRef
    {
        QString OvBusinessActionParameters::*text;
        int OvBusinessActionParameters::*number;
    };

    static const FieldRef *fields()
    {
        using P = OvBusinessActionParameters;
        // Built once, on the first call. Row i belongs to kKeys[i], and swapping two rows would
        // make old packed text load into the wrong members.
        static const FieldRef table[kFieldCount] = {
            {&P::m_soundUrl, nullptr},
            {&P::m_emailAddress, nullptr},
            {nullptr, &P::m_userGroup},
            {nullptr, &P::m_fps},
            {nullptr, &P::m_quality},
            {nullptr, &P::m_duration},
            {nullptr, &P::m_before},
            {nullptr, &P::m_after},
            {&P::m_relayOutputId, nullptr},
            {nullptr, &P::m_relayAutoResetTimeout},
            {&P::m_inputPortId, nullptr},
            {&P::m_paramsKey, nullptr},
            {&P::m_sayText, nullptr},
        };
        return table;
    }
};

using Fields = OvBusinessActionParametersFields;

// Lookups are case-sensitive, so the spelling counts: relayOutputID ends in a capital D,
// inputPortId does not.
const char *const OvBusinessActionParameters::kKeys[13] = {
    "soundUrl", "emailAddress", "userGroup", "fps", "quality", "duration", "before", "after",
    "relayOutputID", "relayAutoResetTimeout", "inputPortId", "paramsKey", "sayText"};

// Frame rate and quality do not start at 0, so for them a 0 differs from the default and is
// written out.
OvBusinessActionParameters::OvBusinessActionParameters():
    m_userGroup(0),
    m_fps(10),
    m_quality(4),
    m_duration(0),
    m_before(0),
    m_after(0),
    m_relayAutoResetTimeout(0)
{
}

bool OvBusinessActionParameters::isDefault() const
{
    return *this == OvBusinessActionParameters();
}

QByteArray OvBusinessActionParameters::pack() const
{
    const OvBusinessActionParameters defaults;
    const Fields::FieldRef *fields = Fields::fields();
    QByteArray result;
    // With nothing but the frame rate set, to 15, the result is three separators, 15 and ten more
    // separators.
    for (int i = 0; i < kFieldCount; ++i) {
        if (fields[i].text) {
            result += packText(this->*fields[i].text, kKeys[i]);
        } else if (this->*fields[i].number != defaults.*fields[i].number) {
            result += QByteArray::number(this->*fields[i].number);
        }
        // Added for omitted fields too, because unpack finds a field by its position alone.
        result += kSeparator;
    }
    return result;
}

OvBusinessActionParameters OvBusinessActionParameters::unpack(const QByteArray &packed)
{
    OvBusinessActionParameters result;
    const Fields::FieldRef *fields = Fields::fields();
    // The index runs over both the values and the table, so the split must not yield more than
    // kFieldCount parts. With fewer, the remaining fields keep their defaults.
    const QList<QByteArray> values = splitFields(packed, kFieldCount);
    for (int i = 0; i < values.size(); ++i) {
        // Empty stands for the default, not for zero: an empty frame rate field gives 10.
        if (values[i].isEmpty())
            continue;
        if (fields[i].text)
            result.*fields[i].text = QString::fromUtf8(values[i]);
        else
            result.*fields[i].number = qint32(readNumber(values[i], kMaxNumber));
    }
    return result;
}

// A default record gives an empty map, which fromBusinessParams turns back into a default record.
QVariantMap OvBusinessActionParameters::toBusinessParams() const
{
    const OvBusinessActionParameters defaults;
    const Fields::FieldRef *fields = Fields::fields();
    QVariantMap result;
    for (int i = 0; i < kFieldCount; ++i) {
        if (fields[i].text) {
            if (this->*fields[i].text != defaults.*fields[i].text)
                result.insert(QLatin1String(kKeys[i]), this->*fields[i].text);
        } else if (this->*fields[i].number != defaults.*fields[i].number) {
            result.insert(QLatin1String(kKeys[i]), this->*fields[i].number);
        }
    }
    return result;
}

OvBusinessActionParameters OvBusinessActionParameters::fromBusinessParams(const QVariantMap &params)
{
    OvBusinessActionParameters result;
    const Fields::FieldRef *fields = Fields::fields();
    for (int i = 0; i < kFieldCount; ++i) {
        // Looks up the known keys, so a missing key keeps the default and foreign keys in the map
        // are ignored.
        const auto it = params.constFind(QLatin1String(kKeys[i]));
        if (it == params.constEnd())
            continue;
        // A key that is present replaces the default even if its value does not convert: toInt
        // then gives 0, so such a frame rate becomes 0 and not 10.
        if (fields[i].text)
            result.*fields[i].text = it.value().toString();
        else
            result.*fields[i].number = it.value().toInt();
    }
    return result;
}

bool OvBusinessActionParameters::operator==(const OvBusinessActionParameters &other) const
{
    const Fields::FieldRef *fields = Fields::fields();
    for (int i = 0; i < kFieldCount; ++i) {
        // Compares whichever member the row names, so a field added to the table is covered here
        // and in isDefault as well.
        if (fields[i].text ? this->*fields[i].text != other.*fields[i].text
                           : this->*fields[i].number != other.*fields[i].number)
            return false;
    }
    return true;
}
