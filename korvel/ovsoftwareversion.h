#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QThread>

// A dotted version of four numbers, the most significant first. Parts beyond
// the fourth are ignored; missing or non-numeric parts read as 0.
class OvSoftwareVersion
{
public:
    OvSoftwareVersion() = default;
    explicit OvSoftwareVersion(const QString &text);
    explicit OvSoftwareVersion(const char *text);

    int major() const { return m_data[0]; }
    int minor() const { return m_data[1]; }
    int bugfix() const { return m_data[2]; }
    int build() const { return m_data[3]; }

    QString toString() const;

    bool operator==(const OvSoftwareVersion &other) const;
    bool operator!=(const OvSoftwareVersion &other) const { return !(*this == other); }

private:
    int m_data[4] = {0, 0, 0, 0};
};

Q_DECLARE_METATYPE(OvSoftwareVersion)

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
    QList<OvCompatibilityItem> compatibilityItems;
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
