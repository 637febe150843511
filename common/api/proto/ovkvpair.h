#pragma once

#include <QtCore/QDebug>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QString>

// A named text value: a setting, or one free-form value of a resource.
// Typed values are held as text: integers in decimal, booleans as exactly
// "True" or "False"; readers take only "True" as true.
class OvKvPair
{
public:
    OvKvPair() = default;
    OvKvPair(const QString &name, const QString &value);
    OvKvPair(const QString &name, int value);
    OvKvPair(const QString &name, bool value);

    // UTF-8 text; without it a string literal would pick the bool form.
    OvKvPair(const QString &name, const char *value);

    const QString &name() const { return m_name; }
    const QString &value() const { return m_value; }

    void setName(const QString &name) { m_name = name; }
    void setValue(const QString &value) { m_value = value; }

private:
    QString m_name;
    QString m_value;
};

// Pairs in order; a name may occur more than once.
typedef QList<OvKvPair> OvKvPairList;

// Pairs of several resources, keyed by resource id; iterates in ascending id.
typedef QMap<int, OvKvPairList> OvKvPairs;

// Writes OvKvPair("name", "value"); the value of a pair whose name ends in
// "PASSWORD" (any case) shows as "***". Lists print through Qt's container
// form, so a list of settings never shows a password either.
QDebug operator<<(QDebug debug, const OvKvPair &pair);

Q_DECLARE_METATYPE(OvKvPair)
Q_DECLARE_METATYPE(OvKvPairList)
Q_DECLARE_METATYPE(OvKvPairs)

// Registers the three types under the names "OvKvPair", "OvKvPairList" and
// "OvKvPairs" for queued signals. Runs during static initialisation too;
// calling it again is harmless.
void ovRegisterKvPairMetaTypes();
