#include "ovkorvelsettings.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace {

constexpr int kDefaultProxyPort = 7301;
constexpr int kDefaultCentralServerPort = 7001;

QMutex g_settingsMutex;

} // namespace

QSettings &ovSettings()
{
    static QSettings settings(QSettings::SystemScope, QStringLiteral("Marrowick"), QStringLiteral("Vantrel"));
    return settings;
}

int ovProxyPort()
{
    QMutexLocker lock(&g_settingsMutex);
    QSettings &settings = ovSettings();
    // The central server writes the store behind our back; the port must be
    // the one on disk now, not the one cached at start.
    settings.sync();
    bool ok = false;
    const int port = settings.value(QStringLiteral("proxyPort")).toInt(&ok);
    if (!ok || port <= 0 || port > 65535)
        return kDefaultProxyPort;
    return port;
}

QUrl ovCentralServerUrl(QSettings &settings)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("localhost"));
    url.setPort(settings.value(QStringLiteral("port"), kDefaultCentralServerPort).toInt());
    url.setUserName(settings.value(QStringLiteral("login"), QStringLiteral("admin")).toString());
    url.setPassword(settings.value(QStringLiteral("password")).toString());
    return url;
}
