/*
 * Decides whether a resource passes a filter. check() tests one property, a nested list or a
 * custom function against the criterion's target value and turns the outcome into the match,
 * mismatch or next operation. A group asks its members from the front and stops at the first
 * answer other than Next. setPattern() translates a search text into such a group, using Null
 * criteria as fixed answers. The type and the three operations share one packed integer, and
 * setType() keeps the target value fitting for groups and regular expressions.
 */
#include "ovresourcecriterion.h"

#include <QtCore/QMetaType>

#include <cstring>

#include "foundation/ovlog.h"
#include "resource/ovresource.h"

namespace {

constexpr int kMatchShift = 0;
constexpr int kMismatchShift = 4;
constexpr int kNextShift = 8;
constexpr int kTypeShift = 12;

int criterionListTypeId()
{
    static const int id = qRegisterMetaType<OvResourceCriterionList>("OvResourceCriterionList");
    return id;
}

bool holdsCriterionList(const QVariant &value)
{
    return value.userType() == criterionListTypeId();
}

OvResourceCriterion::Operation answerNext(const OvResourcePtr &, const QVariant &)
{
    return OvResourceCriterion::Next;
}

bool isEnumeration(const QVariant &value)
{
    const int type = value.userType();
    return type >= QMetaType::User && (QMetaType::typeFlags(type) & QMetaType::IsEnumeration);
}

bool isBitSet(const QVariant &value)
{
    const int type = value.userType();
    // The resource flags arrive as their QFlags type.
    return type == QMetaType::Int || type == QMetaType::UInt || isEnumeration(value);
}

// Keeps the low 32 bits, so a signed -1 and an unsigned 0xFFFFFFFF give the same bit set.
quint32 bitsOf(const QVariant &value)
{
    return quint32(value.toLongLong() & 0xFFFFFFFFll);
}

// Text of a property value: flags read as their number, identifiers as
// theirs (neither has a built-in text conversion that gives the number).
QString variantText(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<OvId>())
        return value.value<OvId>().toString();
    if (isEnumeration(value))
        return QString::number(value.toLongLong());
    return value.toString();
}

bool equalityHolds(const QVariant &p, const QVariant &t)
{
    // The text comparison lets values of different types meet, such as the string "12" from a
    // search and an OvId property. It is case-sensitive, and a property the resource does not have
    // reads as empty text.
    return p == t || variantText(p) == variantText(t);
}

bool containmentHolds(const QVariant &p, const QVariant &t)
{
    // A list must hold the whole target as one element: "gate" finds the tag "Gate" but not
    // "gatehouse". Plain text further down is searched for a substring instead.
    if (p.userType() == QMetaType::QStringList)
        return p.toStringList().contains(variantText(t), Qt::CaseInsensitive);
    if (isBitSet(p)) {
        const quint32 target = bitsOf(t);
        // Every target bit must be present. For local | video (0x220), local_media | video is
        // 0x228 and passes, while server_live_cam is 0x248AC, leaves only 0x20 and fails. A target
        // without bits always holds.
        return (bitsOf(p) & target) == target;
    }
    return variantText(p).contains(variantText(t), Qt::CaseInsensitive);
}

bool regExpHolds(const QVariant &p, const QVariant &t)
{
    QRegExp regExp = t.toRegExp();
    // The expression must cover the whole text, not just occur in it; a search for a part needs
    // ".*" on both sides.
    return regExp.exactMatch(variantText(p));
}

// Compares contents, since equal property names may be separate literals at different addresses; a
// null name equals only another null.
bool sameText(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

} // namespace

OvResourceCriterion::OvResourceCriterion()
{
    setField(kTypeShift, Null);
    setField(kMatchShift, Accept);
    setField(kMismatchShift, Next);
    setField(kNextShift, Next);
}

OvResourceCriterion::OvResourceCriterion(const QVariant &targetValue, Type type, const char *propertyName,
                                         Operation matchOperation, Operation mismatchOperation):
    m_propertyName(propertyName),
    m_targetValue(targetValue)
{
    // setType() reads the current type and leaves it alone when the new one is invalid, so a
    // defined Null has to be in place first.
    setField(kTypeShift, Null);
    setField(kMatchShift, matchOperation);
    setField(kMismatchShift, mismatchOperation);
    setField(kNextShift, Next);
    setType(type);
}

OvResourceCriterion::OvResourceCriterion(const QRegExp &regExp, const char *propertyName,
                                         Operation matchOperation, Operation mismatchOperation):
    m_propertyName(propertyName),
    m_targetValue(regExp)
{
    setField(kTypeShift, RegExp);
    setField(kMatchShift, matchOperation);
    setField(kMismatchShift, mismatchOperation);
    setField(kNextShift, Next);
}

OvResourceCriterion::OvResourceCriterion(CustomFunction function, const QVariant &targetValue,
                                         Operation matchOperation, Operation mismatchOperation):
    m_targetValue(targetValue)
{
    setField(kTypeShift, Null);
    setField(kMatchShift, matchOperation);
    setField(kMismatchShift, mismatchOperation);
    setField(kNextShift, Next);
    setCustomType(function);
}

int OvResourceCriterion::field(int shift) const
{
    // The fields are signed four-bit values.
    const int v = int((m_fields >> shift) & 0xFu);
    // A stored -1 is the bits 0xF, read as 15 and returned as 15 - 16 = -1. The usable range is -8
    // to 7.
    return v >= 8 ? v - 16 : v;
}

void OvResourceCriterion::setField(int shift, int value)
{
    // Clears only the four bits at the shift before writing, so the other fields survive: putting
    // 2 at shift 4 turns 0x0311 into 0x0321.
    m_fields = (m_fields & ~(0xFu << shift)) | ((quint32(value) & 0xFu) << shift);
}

OvResourceCriterion::Type OvResourceCriterion::type() const
{
    return Type(field(kTypeShift));
}

void OvResourceCriterion::setType(Type type)
{
    if (type == this->type())
        return;
    // The unsigned comparison catches negative values as well, because they wrap to large numbers.
    if (quint32(type) > quint32(Custom)) {
        ovWarning(QStringLiteral("Invalid resource criterion type '%1'.").arg(int(type)));
        return;
    }
    setField(kTypeShift, type);
    // A custom criterion answers Next until setCustomType() installs a real function. Any other
    // type drops the old function.
    m_customFunction = type == Custom ? &answerNext : nullptr;
    // A target that does not fit the new type is replaced by an empty one, so set the type before
    // the target value. A fitting value is kept.
    if (type == Group && !holdsCriterionList(m_targetValue))
        m_targetValue = QVariant::fromValue(OvResourceCriterionList());
    if (type == RegExp && m_targetValue.userType() != QMetaType::QRegExp)
        m_targetValue = QVariant(QRegExp());
}

OvResourceCriterion::Operation OvResourceCriterion::matchOperation() const
{
    return Operation(field(kMatchShift));
}

void OvResourceCriterion::setMatchOperation(Operation operation)
{
    setField(kMatchShift, operation);
}

OvResourceCriterion::Operation OvResourceCriterion::mismatchOperation() const
{
    return Operation(field(kMismatchShift));
}

void OvResourceCriterion::setMismatchOperation(Operation operation)
{
    setField(kMismatchShift, operation);
}

OvResourceCriterion::Operation OvResourceCriterion::nextOperation() const
{
    return Operation(field(kNextShift));
}

void OvResourceCriterion::setNextOperation(Operation operation)
{
    setField(kNextShift, operation);
}

void OvResourceCriterion::setTargetValue(const QVariant &value)
{
    // These two types accept only their own kind of target; a wrong one is logged and the previous
    // value stays.
    switch (type()) {
    case RegExp:
        if (value.userType() != QMetaType::QRegExp) {
            ovWarning(QStringLiteral("Criterion of type RegExp expects a QRegExp as its target value."));
            return;
        }
        break;
    case Group:
        if (!holdsCriterionList(value)) {
            ovWarning(QStringLiteral("Criterion group expects its target value to be an instance of OvResourceCriterionList."));
            return;
        }
        break;
    default:
        break;
    }
    m_targetValue = value;
}

void OvResourceCriterion::setCustomType(CustomFunction function)
{
    if (!function) {
        ovWarning(QStringLiteral("Unexpected %1 parameter '%2'.").arg(QLatin1String("NULL"), QLatin1String("function")));
        function = &answerNext;
    }
    // Writes the field directly, since setType(Custom) would install answerNext or, for a
    // criterion already custom, return early.
    setField(kTypeShift, Custom);
    m_customFunction = function;
}

QList<OvResourceCriterion> *OvResourceCriterion::groupList()
{
    if (!holdsCriterionList(m_targetValue))
        m_targetValue = QVariant::fromValue(OvResourceCriterionList());
    // The non-const data() detaches the variant, so edits through this pointer do not reach copies
    // of the criterion. The pointer goes stale once the target value is replaced.
    return static_cast<OvResourceCriterionList *>(m_targetValue.data());
}

OvResourceCriterion::Operation OvResourceCriterion::check(const OvResourcePtr &resource) const
{
    if (!resource) {
        ovWarning(QStringLiteral("Unexpected %1 parameter '%2'.").arg(QLatin1String("null"), QLatin1String("resource")));
        return mismatchOperation();
    }

    // Starting at 1 means that a Null criterion and an empty group both answer with their mismatch
    // operation.
    int verdict = 1;
    switch (type()) {
    case Equality:
        verdict = equalityHolds(resource->property(m_propertyName), m_targetValue) ? 0 : 1;
        break;
    case Containment:
        verdict = containmentHolds(resource->property(m_propertyName), m_targetValue) ? 0 : 1;
        break;
    case RegExp:
        verdict = regExpHolds(resource->property(m_propertyName), m_targetValue) ? 0 : 1;
        break;
    case Group: {
        const OvResourceCriterionList criteria = m_targetValue.value<OvResourceCriterionList>();
        // The first member that answers something other than Next decides. When all answer Next,
        // the verdict is neither 0 nor 1 and the group gives its own next operation.
        for (const OvResourceCriterion &criterion: criteria) {
            verdict = criterion.check(resource);
            if (verdict != Next)
                break;
        }
        break;
    }
    case Custom:
        verdict = m_customFunction ? m_customFunction(resource, m_targetValue) : Next;
        break;
    default:
        break;
    }

    if (verdict == 0)
        return matchOperation();
    if (verdict == 1)
        return mismatchOperation();
    return nextOperation();
}

bool operator==(const OvResourceCriterion &a, const OvResourceCriterion &b)
{
    if (a.type() != b.type() || a.matchOperation() != b.matchOperation()
        || a.mismatchOperation() != b.mismatchOperation() || a.nextOperation() != b.nextOperation()) {
        return false;
    }

    switch (a.type()) {
    case OvResourceCriterion::Null:
        return true;
    case OvResourceCriterion::Equality:
    case OvResourceCriterion::Containment:
    case OvResourceCriterion::RegExp:
        // The target value counts only together with the property it is compared with; Null
        // criteria, by contrast, are equal whatever property or target they carry.
        return sameText(a.m_propertyName, b.m_propertyName) && a.m_targetValue == b.m_targetValue;
    case OvResourceCriterion::Group:
        // The lists are taken out of their variants so that their members are compared by this
        // operator, recursively and in order, without relying on how QVariant compares custom
        // types.
        return a.m_targetValue.value<OvResourceCriterionList>() == b.m_targetValue.value<OvResourceCriterionList>();
    case OvResourceCriterion::Custom:
        return a.m_customFunction == b.m_customFunction && a.m_targetValue == b.m_targetValue;
    default:
        ovWarning(QStringLiteral("Unreachable code executed."));
        return false;
    }
}

OvResourceCriterionGroup::OvResourceCriterionGroup(Operation matchOperation, Operation mismatchOperation)
{
    // Changing the type from Null installs an empty list as the target, which the criteria
    // operations then edit. The next operation keeps the default Next.
    setType(Group);
    setMatchOperation(matchOperation);
    setMismatchOperation(mismatchOperation);
}

OvResourceCriterionGroup::OvResourceCriterionGroup(const QString &pattern, Operation matchOperation,
                                                   Operation mismatchOperation):
    OvResourceCriterionGroup(matchOperation, mismatchOperation)
{
    setPattern(pattern);
}

const OvResourceCriterionList &OvResourceCriterionGroup::criteria() const
{
    static const OvResourceCriterionList empty;
    // Reading must not alter the group, so a target that is no list reads as empty here, whereas
    // the mutable overload replaces it with an empty list.
    if (!holdsCriterionList(targetValue()))
        return empty;
    return *static_cast<const OvResourceCriterionList *>(targetValue().constData());
}

OvResourceCriterionList &OvResourceCriterionGroup::criteria()
{
    return *groupList();
}

void OvResourceCriterionGroup::setCriteria(const OvResourceCriterionList &criteria)
{
    setTargetValue(QVariant::fromValue(criteria));
}

void OvResourceCriterionGroup::addCriterion(const OvResourceCriterion &criterion)
{
    // Prepending makes the criterion added last the first one checked, so it can overrule earlier
    // ones. A catch-all must therefore be added first.
    groupList()->prepend(criterion);
}

bool OvResourceCriterionGroup::removeCriterion(const OvResourceCriterion &criterion)
{
    OvResourceCriterionList *list = groupList();
    // Finds the first equal criterion in checking order, which among duplicates is the one added
    // last; the others stay.
    const int index = list->indexOf(criterion);
    if (index < 0)
        return false;
    list->removeAt(index);
    return true;
}

void OvResourceCriterionGroup::clear()
{
    setCriteria(OvResourceCriterionList());
}

namespace {

// The criterion that one word of a search text stands for.
OvResourceCriterion wordCriterion(const QString &key, const QString &value)
{
    // A word that holds passes the decision on and one that fails ends its segment, so all words
    // of a segment must hold.
    const OvResourceCriterion::Operation match = OvResourceCriterion::Next;
    const OvResourceCriterion::Operation mismatch = OvResourceCriterion::Reject;
    const OvResourceCriterion::Type containment = OvResourceCriterion::Containment;

    if (key == QLatin1String("id"))
        return OvResourceCriterion(QVariant(value), OvResourceCriterion::Equality, "id", match, mismatch);
    if (key == QLatin1String("name"))
        return OvResourceCriterion(QVariant(value), containment, "name", match, mismatch);
    if (key == QLatin1String("tag"))
        return OvResourceCriterion(QVariant(value), containment, "tags", match, mismatch);
    if (key == QLatin1String("type")) {
        QVariant bits;
        if (value == QLatin1String("camera"))
            bits = int(OvResource::live);
        else if (value == QLatin1String("image"))
            bits = int(OvResource::still_image);
        else if (value == QLatin1String("video"))
            bits = int(OvResource::local | OvResource::video);
        else
            bits = uint(0xFFFFFFFFu); // no resource has every bit
        return OvResourceCriterion(bits, containment, "flags", match, mismatch);
    }
    // Reached without a key or with an unknown one, which is then ignored: "foo:gate" searches for
    // "gate". A plain "live" tests the flag instead of the text, while "name:live" has already
    // been handled as a name.
    if (value == QLatin1String("live"))
        return OvResourceCriterion(QVariant(int(OvResource::live)), containment, "flags", match, mismatch);
    return OvResourceCriterion(QVariant(value), containment, "searchString", match, mismatch);
}

} // namespace

void OvResourceCriterionGroup::setPattern(const QString &pattern)
{
    clear();

    if (pattern.isEmpty()) {
        // A Null criterion answers its mismatch operation, so this one accepts every resource; the
        // match operation plays no part.
        addCriterion(OvResourceCriterion(QVariant(), Null, nullptr, Accept, Accept));
        return;
    }

    QString text = pattern;
    // Quotes are dropped without joining words, so "front gate" in quotes is still two words. A
    // text of quotes alone leaves the group empty, and it then answers its mismatch operation.
    text.remove(QLatin1Char('"'));
    if (text.isEmpty())
        return;

    // Added first and therefore checked last: what no segment has decided is rejected. A pattern
    // of blanks alone ends up with just this criterion.
    addCriterion(OvResourceCriterion(QVariant(), Null, nullptr, Reject, Reject));

    const QRegExp whiteSpace(QStringLiteral("[\\s]+"), Qt::CaseSensitive, QRegExp::RegExp2);
    bool including = true;
    int segmentStart = 0;
    // Runs one step past the text, where a made-up '+' closes the last segment.
    for (int pos = 0; pos <= text.size(); ++pos) {
        const bool atEnd = pos == text.size();
        const QChar c = atEnd ? QLatin1Char('+') : text.at(pos);
        if (c != QLatin1Char('+') && c != QLatin1Char('\\'))
            continue;

        const QString segment = text.mid(segmentStart, pos - segmentStart);
        // A failed word leads to Next, handing the resource to the following segment; if all words
        // hold, the next operation set below decides. With "gate north+lobby", a resource named
        // "lobby" fails no word of the segment checked first and is accepted, while "gate" fails
        // both segments and falls through to the final Reject.
        OvResourceCriterionGroup segmentGroup(Next, Next);
        segmentGroup.setNextOperation(including ? Accept : Reject);
        const QStringList words = segment.split(whiteSpace, Qt::SkipEmptyParts);
        for (const QString &word: words) {
            // Only the first colon splits, so "name:a:b" looks for "a:b" in the name. A key with
            // nothing after it, as in "name:", is skipped.
            const int colon = word.indexOf(QLatin1Char(':'));
            const QString key = colon < 0 ? QString() : word.left(colon);
            const QString value = colon < 0 ? word : word.mid(colon + 1);
            if (value.isEmpty())
                continue;
            segmentGroup.addCriterion(wordCriterion(key, value));
        }
        if (!segmentGroup.isEmpty())
            addCriterion(segmentGroup);

        // The separator that ends one segment sets the sense of the next: '\\' excludes, '+'
        // includes. Later segments are checked first, so "a\\c+b" accepts a resource with both b
        // and c, whereas "a+b\\c" rejects it.
        including = c != QLatin1Char('\\');
        segmentStart = pos + 1;
    }
}

QRegExp ovAnyWordRegExp(const QStringList &words)
{
    QStringList escaped;
    // Escaping makes special characters in a word match literally.
    for (const QString &word: words)
        escaped << QRegExp::escape(word);
    // The outer ".*" let a word sit anywhere under whole-text matching: "north" and "gate" give
    // ".*(north|gate).*", which matches "Back Gate 2". An empty word list gives ".*().*", which
    // matches any text.
    return QRegExp(QLatin1String(".*(") + escaped.join(QLatin1Char('|')) + QLatin1String(").*"),
                   Qt::CaseInsensitive, QRegExp::RegExp2);
}
