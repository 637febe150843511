#pragma once

#include <QtCore/QHash>
#include <QtCore/QMetaObject>
#include <QtCore/QString>

// Names of a meta enum's values, both ways. The first key of a value names
// it; a name maps to the value of its key.
class OvEnumNameMapper
{
public:
    OvEnumNameMapper() = default;
    // An enum the meta object does not list gives a warning and an empty
    // mapper.
    OvEnumNameMapper(const QMetaObject *metaObject, const char *enumName);

    // A name keeps the value registered last for it; a value keeps the first
    // name registered for it.
    void addValue(int value, const QString &name);
    // name is Latin-1 text.
    void addValue(int value, const char *name);
    QString name(int value, const QString &defaultName = QString()) const;
    // -1 when the name is unknown; exact, case-sensitive.
    int value(const QString &name, int defaultValue = -1) const;

    QHash<int, QString> valueToName;
    QHash<QString, int> nameToValue;

    // The process-wide mapper of Ov::ExtrapolationMode, made on first use;
    // null once it was destroyed at exit.
    static const OvEnumNameMapper *extrapolationModeMapper();
};
