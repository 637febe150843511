/*
 * Fills two hash tables from a Qt meta enum and answers name and value lookups from them. The
 * tables are not mirror images, since several names may share one value. A shared mapper for one
 * enum is created on demand by a process-wide holder.
 */
#include "devices/ovenumnamemapper.h"

#include <QtCore/QMetaEnum>

#include "devices/ovcameraenums.h"
#include "foundation/ovlog.h"
#include "foundation/ovprocessinstance.h"

OvEnumNameMapper::OvEnumNameMapper(const QMetaObject *metaObject, const char *enumName)
{
    // A null meta object takes the same path as an unlisted enum: a warning, and both tables stay
    // empty.
    const int index = metaObject ? metaObject->indexOfEnumerator(enumName) : -1;
    if (index < 0) {
        ovWarning(QStringLiteral("Class '%1' has no enum '%2'.")
                      .arg(QLatin1String(metaObject ? metaObject->className() : "")).arg(QLatin1String(enumName)));
        return;
    }
    const QMetaEnum metaEnum = metaObject->enumerator(index);
    // Keys are added in declaration order, which decides the name of a value that has several
    // keys.
    for (int i = 0; i < metaEnum.keyCount(); ++i)
        addValue(metaEnum.value(i), QLatin1String(metaEnum.key(i)));
}

void OvEnumNameMapper::addValue(int value, const QString &name)
{
    // Adding 1 as "A" and then as "B" makes both names map to 1, while 1 still maps to "A".
    nameToValue.insert(name, value);
    if (!valueToName.contains(value))
        valueToName.insert(value, name);
}

void OvEnumNameMapper::addValue(int value, const char *name)
{
    addValue(value, QString::fromLatin1(name));
}

QString OvEnumNameMapper::name(int value, const QString &defaultName) const
{
    return valueToName.value(value, defaultName);
}

int OvEnumNameMapper::value(const QString &name, int defaultValue) const
{
    return nameToValue.value(name, defaultValue);
}

namespace {

OvEnumNameMapper *makeExtrapolationModeMapper()
{
    // The lookup is by text, so this string must follow any renaming of the enum, which must also
    // stay declared with Q_ENUM_NS.
    return new OvEnumNameMapper(&Ov::staticMetaObject, "ExtrapolationMode");
}

OvProcessInstance<OvEnumNameMapper> s_extrapolationModeMapper(&makeExtrapolationModeMapper);

} // namespace

const OvEnumNameMapper *OvEnumNameMapper::extrapolationModeMapper()
{
    return s_extrapolationModeMapper.get();
}
