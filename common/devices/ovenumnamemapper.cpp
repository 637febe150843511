#include "devices/ovenumnamemapper.h"

#include <QtCore/QMetaEnum>

#include <atomic>

#include "devices/ovcameraenums.h"
#include "foundation/ovlog.h"

OvEnumNameMapper::OvEnumNameMapper(const QMetaObject *metaObject, const char *enumName)
{
    const int index = metaObject ? metaObject->indexOfEnumerator(enumName) : -1;
    if (index < 0) {
        ovWarning(QStringLiteral("Class '%1' has no enum '%2'.")
                      .arg(QLatin1String(metaObject ? metaObject->className() : "")).arg(QLatin1String(enumName)));
        return;
    }
    const QMetaEnum metaEnum = metaObject->enumerator(index);
    for (int i = 0; i < metaEnum.keyCount(); ++i)
        addValue(metaEnum.value(i), QLatin1String(metaEnum.key(i)));
}

void OvEnumNameMapper::addValue(int value, const QString &name)
{
    nameToValue.insert(name, value);
    if (!valueToName.contains(value))
        valueToName.insert(value, name);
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

std::atomic<OvEnumNameMapper *> g_extrapolationModeMapper{nullptr};

// Destroys the installed mapper at exit; later calls see null.
struct MapperReleaser
{
    ~MapperReleaser() { delete g_extrapolationModeMapper.exchange(nullptr); }
};
MapperReleaser g_releaser;
std::atomic<bool> g_exiting{false};
struct ExitMarker
{
    ~ExitMarker() { g_exiting.store(true); }
};
ExitMarker g_exitMarker;

} // namespace

const OvEnumNameMapper *OvEnumNameMapper::extrapolationModeMapper()
{
    if (g_exiting.load())
        return nullptr;
    if (OvEnumNameMapper *mapper = g_extrapolationModeMapper.load())
        return mapper;
    auto *created = new OvEnumNameMapper(&Ov::staticMetaObject, "ExtrapolationMode");
    OvEnumNameMapper *expected = nullptr;
    if (!g_extrapolationModeMapper.compare_exchange_strong(expected, created)) {
        delete created;
        return expected;
    }
    return created;
}
