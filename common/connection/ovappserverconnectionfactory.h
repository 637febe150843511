#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>

#include "connection/ovappserverconnection.h"
#include "devices/ovsoftwareversion.h"

class OvResourceFactory;

// The process-wide defaults of every central-server connection: the URL
// (with user name and password), the auth key, the client guid, the default
// resource factory and the one serializer, and the values other parts read
// after the connect step (proxy port, public URL, system name, version).
//
// All members are static and reach the instance, created on first use and
// destroyed at process exit; afterwards getters return empty values and
// setters do nothing. Any thread: the text and URL fields are guarded by a
// mutex (a reconnect writes them while the rule engine reads).
//
// Creating the instance also installs, for the rest of the process, the
// cameras' save connection (devices/ovcameraconnections.h) and, when none is
// installed, the synchronised clock's server time source over the "time"
// request.
class OvAppServerConnectionFactory
{
public:
    OvAppServerConnectionFactory();
    ~OvAppServerConnectionFactory();
    OvAppServerConnectionFactory(const OvAppServerConnectionFactory &) = delete;
    OvAppServerConnectionFactory &operator=(const OvAppServerConnectionFactory &) = delete;

    static OvAppServerConnectionFactory *instance();

    static QString clientGuid();
    static void setClientGuid(const QString &guid);
    static QString authKey();
    static void setAuthKey(const QString &authKey);
    static QUrl defaultUrl();
    // Sets the public URL too.
    static void setDefaultUrl(const QUrl &url);
    static QUrl publicUrl();
    // Replaces only the host of the public URL.
    static void setPublicIp(const QString &ip);
    static QString systemName();
    // Stored trimmed.
    static void setSystemName(const QString &systemName);
    static int defaultProxyPort();
    static void setDefaultProxyPort(int port);
    static OvSoftwareVersion currentVersion();
    static void setCurrentVersion(int major, int minor, int bugfix, int build);
    // Not owned; it outlives every connection made with it.
    static OvResourceFactory *defaultFactory();
    static void setDefaultFactory(OvResourceFactory *factory);

    // A connection with the defaults as they are now (later changes reach
    // only later connections); null once the instance is gone. Logs the URL
    // without its password at DEBUG2.
    static OvAppServerConnectionPtr createConnection();
    static OvAppServerConnectionPtr createConnection(const QUrl &url);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
