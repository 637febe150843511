#pragma once

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include "connection/ovconnectinfo.h"
#include "devices/ovsoftwareversion.h"

// Whether two components at two versions work together, by major and minor
// number only: equal short forms always do; otherwise a row
// (version of the one, the one, version of the other) must exist for either
// side. A plain value; const use from any thread.
class OvCompatibilityChecker
{
public:
    explicit OvCompatibilityChecker(const QList<OvCompatibilityItem> &items);

    // Distinct rows.
    int size() const { return m_items.size(); }

    bool isCompatible(const QString &component1, const OvSoftwareVersion &version1, const QString &component2,
                      const OvSoftwareVersion &version2) const;

private:
    QSet<OvCompatibilityItem> m_items;
};
