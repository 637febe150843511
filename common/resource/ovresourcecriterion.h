#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QRegExp>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <type_traits>

#include "resource/resource_fwd.h"

// One test on one Qt property of a resource: it answers its match operation
// when the test succeeds, its mismatch operation when it fails, and its next
// operation when it leaves the decision open (groups and custom functions).
// A plain value; the property name is not copied and must outlive the
// criterion (static texts).
class OvResourceCriterion
{
public:
    enum Operation
    {
        Accept = 0,
        Reject = 1,
        Next = 2
    };

    enum Type
    {
        Null = 0,
        Equality = 1,
        Containment = 2,
        RegExp = 3,
        Group = 4,
        Custom = 5
    };

    typedef Operation (*CustomFunction)(const OvResourcePtr &resource, const QVariant &targetValue);

    OvResourceCriterion();
    OvResourceCriterion(const QVariant &targetValue, Type type, const char *propertyName,
                        Operation matchOperation = Accept, Operation mismatchOperation = Next);
    OvResourceCriterion(const QRegExp &regExp, const char *propertyName,
                        Operation matchOperation = Accept, Operation mismatchOperation = Next);
    // A bit set such as the resource flags: Containment of all its bits.
    template <class T, class = typename std::enable_if<sizeof(T) == 4 && !std::is_pointer<T>::value
                                                       && std::is_convertible<T, int>::value>::type>
    OvResourceCriterion(T bits, const char *propertyName,
                        Operation matchOperation = Accept, Operation mismatchOperation = Next):
        OvResourceCriterion(QVariant(int(bits)), Containment, propertyName, matchOperation, mismatchOperation)
    {
    }
    OvResourceCriterion(CustomFunction function, const QVariant &targetValue,
                        Operation matchOperation = Accept, Operation mismatchOperation = Next);

    bool isNull() const { return type() == Null; }

    Type type() const;
    // Types outside 0..5 are reported and change nothing.
    void setType(Type type);

    Operation matchOperation() const;
    void setMatchOperation(Operation operation);
    Operation mismatchOperation() const;
    void setMismatchOperation(Operation operation);
    Operation nextOperation() const;
    void setNextOperation(Operation operation);

    const char *propertyName() const { return m_propertyName; }
    void setPropertyName(const char *propertyName) { m_propertyName = propertyName; }

    const QVariant &targetValue() const { return m_targetValue; }
    // A RegExp criterion takes only a QRegExp, a group only a criterion list.
    void setTargetValue(const QVariant &value);

    CustomFunction customType() const { return m_customFunction; }
    // Makes the criterion Custom; a null function is reported and replaced by
    // one that answers Next.
    void setCustomType(CustomFunction function);

    // A null resource is reported and answered with the mismatch operation.
    Operation check(const OvResourcePtr &resource) const;

    friend bool operator==(const OvResourceCriterion &a, const OvResourceCriterion &b);
    friend bool operator!=(const OvResourceCriterion &a, const OvResourceCriterion &b) { return !(a == b); }

protected:
    // Writable access to the list held by a group's target value.
    QList<OvResourceCriterion> *groupList();

private:
    int field(int shift) const;
    void setField(int shift, int value);

    // Match, mismatch, next and type in bits 0-3, 4-7, 8-11 and 12-15.
    quint32 m_fields = 0;
    const char *m_propertyName = nullptr;
    QVariant m_targetValue;
    CustomFunction m_customFunction = nullptr;
};

typedef QList<OvResourceCriterion> OvResourceCriterionList;
Q_DECLARE_METATYPE(OvResourceCriterionList)

// A criterion of type Group: the criteria of its list are asked front to
// back and the first that does not answer Next decides; an empty list
// answers the mismatch operation, a list of only Next answers the next
// operation.
class OvResourceCriterionGroup: public OvResourceCriterion
{
public:
    explicit OvResourceCriterionGroup(Operation matchOperation = Accept, Operation mismatchOperation = Next);
    // A group built from a search text (setPattern).
    explicit OvResourceCriterionGroup(const QString &pattern, Operation matchOperation = Accept,
                                      Operation mismatchOperation = Next);

    const OvResourceCriterionList &criteria() const;
    OvResourceCriterionList &criteria();
    void setCriteria(const OvResourceCriterionList &criteria);
    // The criterion added last is asked first.
    void addCriterion(const OvResourceCriterion &criterion);
    bool removeCriterion(const OvResourceCriterion &criterion);
    void clear();
    bool isEmpty() const { return criteria().isEmpty(); }
    int size() const { return criteria().size(); }

    // Search text: segments separated by '+' include, a segment after '\'
    // excludes; the words of a segment ("key:value" or plain) must all
    // match; the last segment that matches decides. An empty text accepts
    // everything, a text of only '"' nothing.
    void setPattern(const QString &pattern);
};

// ".*(" + the escaped words joined by "|" + ").*", case-insensitive.
QRegExp ovAnyWordRegExp(const QStringList &words);
