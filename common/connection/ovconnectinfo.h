#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include "devices/ovsoftwareversion.h"

// One row of the central server's compatibility table: the component's
// version (ver1), the component (comp1) and the peer version it works with
// (ver2).
struct OvCompatibilityItem
{
    OvCompatibilityItem() = default;
    OvCompatibilityItem(const QString &componentVersion, const QString &component, const QString &peerVersion):
        componentVersion(componentVersion), component(component), peerVersion(peerVersion)
    {
    }

    QString componentVersion;
    QString component;
    QString peerVersion;
};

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
