#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include "devices/ovsoftwareversion.h"

// One row of the central server's compatibility table: the component
// (comp1) at a version (ver1, "major.minor") works with a peer at ver2.
// Equal when all three texts are equal (case-sensitive).
struct OvCompatibilityItem
{
    OvCompatibilityItem() = default;
    OvCompatibilityItem(const QString &ver1, const QString &comp1, const QString &ver2):
        ver1(ver1), comp1(comp1), ver2(ver2)
    {
    }

    friend bool operator==(const OvCompatibilityItem &a, const OvCompatibilityItem &b)
    {
        return a.ver1 == b.ver1 && a.comp1 == b.comp1 && a.ver2 == b.ver2;
    }
    friend bool operator!=(const OvCompatibilityItem &a, const OvCompatibilityItem &b) { return !(a == b); }

    QString ver1;
    QString comp1;
    QString ver2;
};

// qHash(ver2) * 11 + qHash(comp1) * 7 + qHash(ver1), wrapping in 32 bits.
uint qHash(const OvCompatibilityItem &item, uint seed = 0);

// The central server's reply to a connect. A plain record.
struct OvConnectInfo
{
    OvSoftwareVersion version;
    QList<OvCompatibilityItem> compatibilityItems;
    int proxyPort = 0;
    QString vtsGuid;
    QString publicIp;
    QString brand;
};
typedef QSharedPointer<OvConnectInfo> OvConnectInfoPtr;

Q_DECLARE_METATYPE(OvConnectInfoPtr)
