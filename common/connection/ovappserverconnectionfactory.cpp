/*
 * Holds one mutex-guarded record of connection defaults and builds connections from it. The static
 * getters and setters fetch the process instance, take its lock and copy a single field in or out,
 * while createConnection copies several fields under one lock and hands them to a new connection.
 * Building the instance also registers two hooks, one for saving cameras and one for reading the
 * server's time. Both come back through createConnection when they are used, so they work with the
 * defaults of that moment.
 */
#include "connection/ovappserverconnectionfactory.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include "api/serializer/ovapipbserializer.h"
#include "devices/ovcameraconnections.h"
#include "foundation/ovlog.h"
#include "foundation/ovprocessinstance.h"
#include "foundation/ovservertimesource.h"

namespace {

// The synchronised clock's source: one "time" request on a new connection.
class OvAppServerTimeSource: public OvServerTimeSource
{
public:
    // The order of the tests matters: isReady is reached only with a session manager present. An
    // empty default URL counts as unavailable because requestTime would have no server to ask.
    bool isAvailable() const override
    {
        OvSessionManager *sessionManager = OvSessionManager::instance();
        return sessionManager && sessionManager->isReady() && !OvAppServerConnectionFactory::defaultUrl().isEmpty();
    }

    // Returns false without touching serverTimeMs or failure when no connection could be made, so
    // a caller can't count on a failure text.
    bool requestTime(qint64 *serverTimeMs, QString *failure = nullptr) override
    {
        const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
        return connection && connection->requestCurrentTime(serverTimeMs, failure);
    }
};

// Cameras save themselves through a connection to the default server.
class OvAppServerCameraSaveConnection: public OvCameraSaveConnection
{
public:
    // The connection must not be null, since the methods below use it unchecked;
    // makeCameraSaveConnection makes that test first.
    explicit OvAppServerCameraSaveConnection(OvAppServerConnectionPtr connection):
        m_connection(std::move(connection))
    {
    }

    int saveAsync(const OvResourcePtr &camera, QObject *receiver, const char *slot) override
    {
        return m_connection->saveAsync(camera, receiver, slot);
    }

    int saveSync(const OvResourcePtr &camera) override
    {
        // The interface passes any resource, but the synchronous save takes only a virtual camera.
        // Another kind of resource gives a null cast and returns -1 with no request made.
        const OvVirtualCameraResourcePtr virtualCamera = camera.dynamicCast<OvVirtualCameraResource>();
        return virtualCamera ? m_connection->saveSync(virtualCamera) : -1;
    }

    QByteArray lastErrorText() const override { return m_connection->lastErrorText(); }

private:
    OvAppServerConnectionPtr m_connection;
};

// Runs each time a save connection is asked for, so a changed URL or key applies from the next one
// on. Null tells the caller that the factory is gone.
std::shared_ptr<OvCameraSaveConnection> makeCameraSaveConnection()
{
    OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    if (!connection)
        return std::shared_ptr<OvCameraSaveConnection>();
    return std::make_shared<OvAppServerCameraSaveConnection>(connection);
}

OvAppServerConnectionFactory *makeFactory()
{
    auto *factory = new OvAppServerConnectionFactory();
    // Registers the function rather than a connection, because the defaults are normally not set
    // yet when the instance is created.
    ovSetCameraSaveConnectionFactory(&makeCameraSaveConnection);
    if (!OvServerTimeSource::instance())
        OvServerTimeSource::setInstance(std::make_shared<OvAppServerTimeSource>());
    return factory;
}

OvProcessInstance<OvAppServerConnectionFactory> s_instance(&makeFactory);

} // namespace

// The mutex covers the fields that setters change. The serializer is different: connections
// receive its address and use it without this lock, so it must stay in place for as long as the
// factory lives.
struct OvAppServerConnectionFactory::Private
{
    mutable QMutex mutex;
    QString clientGuid;
    QString authKey;
    QUrl defaultUrl;
    QUrl publicUrl;
    QString systemName;
    int defaultProxyPort = 0;
    OvSoftwareVersion currentVersion;
    OvResourceFactory *defaultFactory = nullptr;
    OvApiPbSerializer serializer;
};

OvAppServerConnectionFactory::OvAppServerConnectionFactory():
    d(new Private())
{
}

// Defaulted here and not in the header, because unique_ptr can delete Private only where its full
// definition is visible.
OvAppServerConnectionFactory::~OvAppServerConnectionFactory() = default;

OvAppServerConnectionFactory *OvAppServerConnectionFactory::instance()
{
    return s_instance.get();
}

// Forms the whole body of a getter, final semicolon included. The returned copy is made before the
// lock is released, so no caller ever holds a reference to a guarded field.
#define OV_FACTORY_GET(field, empty)                    \
    OvAppServerConnectionFactory *factory = instance(); \
    if (!factory)                                       \
        return empty;                                   \
    QMutexLocker lock(&factory->d->mutex);              \
    return factory->d->field;

// The statement may be several assignments separated by semicolons, all run under one lock. A
// comma is allowed only inside parentheses, as in the version's constructor call; elsewhere it
// would split the macro argument.
#define OV_FACTORY_SET(statement)                       \
    OvAppServerConnectionFactory *factory = instance(); \
    if (!factory)                                       \
        return;                                         \
    QMutexLocker lock(&factory->d->mutex);              \
    Private &p = *factory->d;                           \
    statement;

QString OvAppServerConnectionFactory::clientGuid()
{
    OV_FACTORY_GET(clientGuid, QString())
}

void OvAppServerConnectionFactory::setClientGuid(const QString &guid)
{
    OV_FACTORY_SET(p.clientGuid = guid)
}

QString OvAppServerConnectionFactory::authKey()
{
    OV_FACTORY_GET(authKey, QString())
}

void OvAppServerConnectionFactory::setAuthKey(const QString &authKey)
{
    OV_FACTORY_SET(p.authKey = authKey)
}

QUrl OvAppServerConnectionFactory::defaultUrl()
{
    OV_FACTORY_GET(defaultUrl, QUrl())
}

void OvAppServerConnectionFactory::setDefaultUrl(const QUrl &url)
{
    // Overwrites a host set earlier by setPublicIp, so that call has to come after this one. One
    // lock covers both assignments, so no other setter can slip in between them.
    OV_FACTORY_SET(p.defaultUrl = url; p.publicUrl = url)
}

QUrl OvAppServerConnectionFactory::publicUrl()
{
    OV_FACTORY_GET(publicUrl, QUrl())
}

void OvAppServerConnectionFactory::setPublicIp(const QString &ip)
{
    // Scheme, port and credentials stay as setDefaultUrl left them: a default on port 7001 still
    // has port 7001 under the new host.
    OV_FACTORY_SET(p.publicUrl.setHost(ip))
}

QString OvAppServerConnectionFactory::systemName()
{
    OV_FACTORY_GET(systemName, QString())
}

void OvAppServerConnectionFactory::setSystemName(const QString &systemName)
{
    OV_FACTORY_SET(p.systemName = systemName.trimmed())
}

int OvAppServerConnectionFactory::defaultProxyPort()
{
    OV_FACTORY_GET(defaultProxyPort, 0)
}

void OvAppServerConnectionFactory::setDefaultProxyPort(int port)
{
    OV_FACTORY_SET(p.defaultProxyPort = port)
}

OvSoftwareVersion OvAppServerConnectionFactory::currentVersion()
{
    OV_FACTORY_GET(currentVersion, OvSoftwareVersion())
}

void OvAppServerConnectionFactory::setCurrentVersion(int major, int minor, int bugfix, int build)
{
    OV_FACTORY_SET(p.currentVersion = OvSoftwareVersion(major, minor, bugfix, build))
}

OvResourceFactory *OvAppServerConnectionFactory::defaultFactory()
{
    OV_FACTORY_GET(defaultFactory, nullptr)
}

void OvAppServerConnectionFactory::setDefaultFactory(OvResourceFactory *resourceFactory)
{
    OV_FACTORY_SET(p.defaultFactory = resourceFactory)
}

#undef OV_FACTORY_GET
#undef OV_FACTORY_SET

OvAppServerConnectionPtr OvAppServerConnectionFactory::createConnection()
{
    // defaultUrl releases the mutex before the overload locks it again. The mutex is not
    // recursive, so calling a getter with it held would deadlock.
    return createConnection(defaultUrl());
}

OvAppServerConnectionPtr OvAppServerConnectionFactory::createConnection(const QUrl &url)
{
    OvAppServerConnectionFactory *factory = instance();
    if (!factory)
        return OvAppServerConnectionPtr();

    // Only this copy loses its password; the connection below is given the full url.
    QUrl shown(url);
    shown.setPassword(QString());
    OV_LOG(QStringLiteral("Creating connection to the Vantrel ") + shown.toString(), OV_LOG_DEBUG2);

    OvResourceFactory *resourceFactory;
    QString guid;
    QString key;
    {
        // Factory, guid and key are copied together, so they belong to the same moment. The lock
        // ends before the connection is constructed, which keeps foreign code from running under
        // it.
        QMutexLocker lock(&factory->d->mutex);
        resourceFactory = factory->d->defaultFactory;
        guid = factory->d->clientGuid;
        key = factory->d->authKey;
    }
    return OvAppServerConnectionPtr(
        new OvAppServerConnection(url, resourceFactory, &factory->d->serializer, guid, key));
}
