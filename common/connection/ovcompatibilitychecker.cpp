/*
 * Cuts both versions to major and minor number and, unless these are equal, looks for a matching
 * row in a hash set filled at construction, where duplicate rows merge.
 */
#include "connection/ovcompatibilitychecker.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

namespace {

QString shortVersion(const OvSoftwareVersion &version)
{
    // A missing part reads as empty text: "2.3.1" gives "2.3", "2" gives "2.".
    const QStringList parts = version.toString().split(QLatin1Char('.'));
    return QStringLiteral("%1.%2").arg(parts.value(0), parts.value(1));
}

} // namespace

uint qHash(const OvCompatibilityItem &item, uint seed)
{
    return qHash(item.ver2, seed) * 11u + qHash(item.comp1, seed) * 7u + qHash(item.ver1, seed);
}

OvCompatibilityChecker::OvCompatibilityChecker(const QList<OvCompatibilityItem> &items)
{
    m_items.reserve(items.size());
    for (const OvCompatibilityItem &item: items)
        m_items.insert(item);
}

bool OvCompatibilityChecker::isCompatible(const QString &component1, const OvSoftwareVersion &version1,
                                          const QString &component2, const OvSoftwareVersion &version2) const
{
    const QString v1 = shortVersion(version1);
    const QString v2 = shortVersion(version2);
    if (v1 == v2)
        return true;
    // Either side's row is enough: A 2.3 with B 2.2 passes on (2.3, A, 2.2) or (2.2, B, 2.3).
    return m_items.contains(OvCompatibilityItem(v1, component1, v2))
        || m_items.contains(OvCompatibilityItem(v2, component2, v1));
}
