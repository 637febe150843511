/*
 * Carries the central server's answer from the connect request to the version check and the
 * connection factory, and offers sleeps that pause the calling thread.
 */
#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QThread>

#include "devices/ovsoftwareversion.h"

// One row of the central server's compatibility table.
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

// The central server's reply to a connect.
struct OvConnectInfo
{
    OvSoftwareVersion version;
    // Decides the version check only when its checker is larger than the one built from korvel's
    // own table; at equal size the local table counts.
    QList<OvCompatibilityItem> compatibilityItems;
    // Becomes the connection factory's default even when the version is then refused.
    int proxyPort = 0;
    QString vtsGuid;
    QString publicIp;
    QString brand;
};
typedef QSharedPointer<OvConnectInfo> OvConnectInfoPtr;

// QThread's sleeps, callable from anywhere.
class OvSleep: public QThread
{
public:
    static void msleep(unsigned long ms) { QThread::msleep(ms); }
    static void sleep(unsigned long s) { QThread::sleep(s); }
    static void usleep(unsigned long us) { QThread::usleep(us); }
};
