/*
 * Turns calls on a media server into lists of named text parameters and hands them, with an object
 * number and the name of the reply's type, to the send methods inherited from
 * OvAbstractConnection. The second half decides which HTTP proxy a request takes: setProxyAddr
 * files a proxy under a server's URL in a process-wide table, and queryProxy finds it again from
 * the URL of each request. One mutex guards which factory is installed, another guards each
 * factory's table; where both are needed, the first is taken before the second.
 */
#include "connection/ovmediaserverconnection.h"

#include <QtCore/QMutexLocker>
#include <QtNetwork/QNetworkProxy>

#include <limits>

#include "api/serializer/ovmotionregiontext.h"
#include "devices/ovenumnamemapper.h"
#include "resource/ovnetworkresource.h"

namespace {

typedef QPair<QString, QString> Param;

// The senders below pass only an object's number, so a new request object needs its text here as
// well as its enum value.
OvEnumNameMapper *newRequestObjectNameMapper()
{
    OvEnumNameMapper *mapper = new OvEnumNameMapper();
    mapper->addValue(OvMediaServerConnection::StorageStatusObject, "storageStatus");
    mapper->addValue(OvMediaServerConnection::StorageSpaceObject, "storageSpace");
    mapper->addValue(OvMediaServerConnection::TimePeriodsObject, "RecordedTimePeriods");
    mapper->addValue(OvMediaServerConnection::StatisticsObject, "statistics");
    mapper->addValue(OvMediaServerConnection::PtzSpaceMapperObject, "ptz/getSpaceMapper");
    mapper->addValue(OvMediaServerConnection::PtzGetPosObject, "ptz/getPosition");
    mapper->addValue(OvMediaServerConnection::PtzMoveToObject, "ptz/moveTo");
    mapper->addValue(OvMediaServerConnection::PtzStopObject, "ptz/stop");
    mapper->addValue(OvMediaServerConnection::PtzContinuousMoveObject, "ptz/move");
    mapper->addValue(OvMediaServerConnection::GetParamsObject, "getCameraParam");
    mapper->addValue(OvMediaServerConnection::SetParamsObject, "setCameraParam");
    mapper->addValue(OvMediaServerConnection::TimeObject, "gettime");
    mapper->addValue(OvMediaServerConnection::CameraSearchObject, "manualCamera/search");
    mapper->addValue(OvMediaServerConnection::CameraAddObject, "manualCamera/add");
    mapper->addValue(OvMediaServerConnection::EventLogObject, "events");
    mapper->addValue(OvMediaServerConnection::ImageObject, "image");
    mapper->addValue(OvMediaServerConnection::CameraDiagnosticsObject, "doCameraDiagnosticsStep");
    return mapper;
}

Param param(const char *name, const QString &value)
{
    return qMakePair(QString::fromLatin1(name), value);
}

Param param(const char *name, qint64 value)
{
    return param(name, QString::number(value));
}

// Six significant digits hide the noise of widening a float to double: 0.1f is written "0.1", not
// "0.100000001". Large values turn to exponent form, 1234567 becoming "1.23457e+06". The text does
// not depend on the locale.
QString vectorComponent(float value)
{
    return QString::number(value, 'g', 6);
}

// A null camera still yields the parameter, with an empty value, so the request is sent all the
// same and the caller gets no error from here.
Param resourceId(const OvNetworkResourcePtr &camera)
{
    return param("res_id", camera ? camera->getPhysicalId() : QString());
}

void appendVector(OvRequestParamList &params, const char *x, const char *y, const char *z, const QVector3D &vector)
{
    params << param(x, vectorComponent(vector.x())) << param(y, vectorComponent(vector.y()))
           << param(z, vectorComponent(vector.z()));
}

// Lets a series of PTZ commands be told apart and ordered: the id is the same text for the whole
// series, in the braced form of QUuid::toString, and the number is the caller's to advance.
void appendSequence(OvRequestParamList &params, const QUuid &sequenceId, int sequenceNumber)
{
    params << param("seqId", sequenceId.toString()) << param("seqNum", sequenceNumber);
}

QString thumbnailMethodName(int method)
{
    switch (method) {
    case PreciseMethod:
        return QStringLiteral("precise");
    case IFrameAfterTime:
        return QStringLiteral("after");
    // Any value other than the two above is sent as "before", so an unknown method gives a valid
    // request instead of an error.
    default:
        return QStringLiteral("before");
    }
}

// The wanted names travel as parameter keys with empty values: asking for "a" and "b" sends
// res_id, a and b. Shared by the async and the sync getter, so both send the same request.
OvRequestParamList getParamsRequest(const OvNetworkResourcePtr &camera, const QStringList &names)
{
    OvRequestParamList params{resourceId(camera)};
    for (const QString &name: names)
        params << qMakePair(name, QString());
    return params;
}

// Values go out as QVariant::toString gives them: true becomes "true", and a type with no text
// form becomes an empty value. The list's order is kept, and a name given twice is sent twice.
OvRequestParamList setParamsRequest(const OvNetworkResourcePtr &camera, const OvStringVariantPairList &values)
{
    OvRequestParamList params{resourceId(camera)};
    for (const QPair<QString, QVariant> &value: values)
        params << qMakePair(value.first, value.second.toString());
    return params;
}

// The installed factory (not owned: the application's proxy factory owns it;
// cleared by its destructor) and the reserve, both made under the mutex. Never
// destroyed: Qt destroys the installed factory at exit, in an order of its own.
struct ProxyFactoryInstances
{
    QMutex mutex;
    bool installed = false;
    OvNetworkProxyFactory *application = nullptr;
    OvNetworkProxyFactory *reserve = nullptr;
};

ProxyFactoryInstances &proxyFactoryInstances()
{
    static ProxyFactoryInstances *instances = new ProxyFactoryInstances();
    return *instances;
}

// Holds no pointer to the installed factory but looks it up at each query, so an object of this
// class may outlive that factory or be made before it.
class ClientProxyFactory: public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        {
            // Held while asking, so the installed factory cannot be destroyed meanwhile.
            ProxyFactoryInstances &instances = proxyFactoryInstances();
            QMutexLocker lock(&instances.mutex);
            if (instances.application)
                return instances.application->queryProxy(query);
        }
        // Reached when none of our factories is installed. The inner scope has released the mutex
        // by now, which matters because Qt may call into an application factory from here while
        // holding a lock of its own.
        return QNetworkProxyFactory::proxyForQuery(query);
    }
};

} // namespace

OvMediaServerConnection::OvMediaServerConnection(const QUrl &url, QObject *parent):
    OvAbstractConnection(parent)
{
    setUrl(url);
    setNameMapper(newRequestObjectNameMapper());
}

OvMediaServerConnection::~OvMediaServerConnection() = default;

// A new processor for each call, told the object number so that it knows which reply it has to
// read; this class keeps no pointer to it.
OvAbstractReplyProcessor *OvMediaServerConnection::createReplyProcessor(int object)
{
    return new OvMediaServerReplyProcessor(object);
}

// Port 0 means a direct connection and takes the server out of the table. The table belongs to the
// process, so the setting reaches every connection to that server, not just this one. apiUrl must
// be bare, without path, user info or query, because queryProxy strips these from the request's
// URL before comparing.
void OvMediaServerConnection::setProxyAddr(const QUrl &apiUrl, const QString &host, int port)
{
    m_proxyHost = host;
    m_proxyPort = port;
    if (port != 0)
        OvNetworkProxyFactory::instance()->addToProxyList(apiUrl, host, port);
    else
        OvNetworkProxyFactory::instance()->removeFromProxyList(apiUrl);
}

int OvMediaServerConnection::getTimeAsync(QObject *target, const char *slot)
{
    // The text names the type the reply is delivered as and has to match the target slot's
    // argument. Commands such as ptzMoveToAsync, which expect no data back, pass nullptr in its
    // place.
    return sendAsyncGetRequest(TimeObject, OvRequestParamList(), "OvTimeReply", target, slot);
}

int OvMediaServerConnection::getStorageSpaceAsync(QObject *target, const char *slot)
{
    return sendAsyncGetRequest(StorageSpaceObject, OvRequestParamList(), "OvStorageSpaceReply", target, slot);
}

int OvMediaServerConnection::getStatisticsAsync(QObject *target, const char *slot)
{
    return sendAsyncGetRequest(StatisticsObject, OvRequestParamList(), "OvStatisticsReply", target, slot);
}

int OvMediaServerConnection::getStorageStatusAsync(const QString &storageUrl, QObject *target, const char *slot)
{
    return sendAsyncGetRequest(StorageStatusObject, {param("path", storageUrl)}, "OvStorageStatusReply", target,
                               slot);
}

int OvMediaServerConnection::getTimePeriodsAsync(const OvNetworkResourceList &cameras, qint64 startTime,
                                                 qint64 endTime, qint64 detail, const QList<QRegion> &motionRegions,
                                                 QObject *target, const char *slot)
{
    OvRequestParamList params;
    // One physicalId per camera, the key being repeated; a null camera adds an empty one, so the
    // count of keys equals the size of the list.
    for (const OvNetworkResourcePtr &camera: cameras)
        params << param("physicalId", camera ? camera->getPhysicalId() : QString());
    params << param("startTime", startTime) << param("endTime", endTime) << param("detail", detail)
           << param("format", QStringLiteral("bin"));
    // The parameter is left out when the regions serialize to empty text, so a request without a
    // motion filter carries no trace of it.
    const QString regions = serializeRegionList(motionRegions);
    if (!regions.isEmpty())
        params << param("motionRegions", regions);
    return sendAsyncGetRequest(TimePeriodsObject, params, "OvTimePeriodList", target, slot);
}

int OvMediaServerConnection::ptzGetSpaceMapperAsync(const OvNetworkResourcePtr &camera, QObject *target,
                                                    const char *slot)
{
    return sendAsyncGetRequest(PtzSpaceMapperObject, {resourceId(camera)}, "OvPtzSpaceMapper", target, slot);
}

int OvMediaServerConnection::ptzGetPosAsync(const OvNetworkResourcePtr &camera, QObject *target, const char *slot)
{
    return sendAsyncGetRequest(PtzGetPosObject, {resourceId(camera)}, "QVector3D", target, slot);
}

// The position goes out as absolute coordinates in xPos, yPos and zoomPos; ptzContinuousMoveAsync
// sends the same kind of vector under the Speed names. The two sets of keys are what tells a
// target from a velocity, so they must not be mixed.
int OvMediaServerConnection::ptzMoveToAsync(const OvNetworkResourcePtr &camera, const QVector3D &position,
                                            const QUuid &sequenceId, int sequenceNumber, QObject *target,
                                            const char *slot)
{
    OvRequestParamList params{resourceId(camera)};
    appendVector(params, "xPos", "yPos", "zoomPos", position);
    appendSequence(params, sequenceId, sequenceNumber);
    return sendAsyncGetRequest(PtzMoveToObject, params, nullptr, target, slot);
}

int OvMediaServerConnection::ptzStopAsync(const OvNetworkResourcePtr &camera, const QUuid &sequenceId,
                                          int sequenceNumber, QObject *target, const char *slot)
{
    OvRequestParamList params{resourceId(camera)};
    appendSequence(params, sequenceId, sequenceNumber);
    return sendAsyncGetRequest(PtzStopObject, params, nullptr, target, slot);
}

int OvMediaServerConnection::ptzContinuousMoveAsync(const OvNetworkResourcePtr &camera, const QVector3D &speed,
                                                    const QUuid &sequenceId, int sequenceNumber, QObject *target,
                                                    const char *slot)
{
    OvRequestParamList params{resourceId(camera)};
    appendVector(params, "xSpeed", "ySpeed", "zoomSpeed", speed);
    appendSequence(params, sequenceId, sequenceNumber);
    return sendAsyncGetRequest(PtzContinuousMoveObject, params, nullptr, target, slot);
}

int OvMediaServerConnection::getParamsAsync(const OvNetworkResourcePtr &camera, const QStringList &names,
                                            QObject *target, const char *slot)
{
    return sendAsyncGetRequest(GetParamsObject, getParamsRequest(camera, names), "OvStringVariantPairList", target,
                               slot);
}

int OvMediaServerConnection::setParamsAsync(const OvNetworkResourcePtr &camera, const OvStringVariantPairList &params,
                                            QObject *target, const char *slot)
{
    return sendAsyncGetRequest(SetParamsObject, setParamsRequest(camera, params), "OvStringBoolPairList", target,
                               slot);
}

int OvMediaServerConnection::searchCameraAsync(const QString &startAddr, const QString &endAddr,
                                               const QString &username, const QString &password, int port,
                                               QObject *target, const char *slot)
{
    OvRequestParamList params{param("start_ip", startAddr)};
    // Without an end address only start_ip is sent, and the key is absent rather than empty.
    if (!endAddr.isEmpty())
        params << param("end_ip", endAddr);
    params << param("user", username) << param("password", password) << param("port", port);
    return sendAsyncGetRequest(CameraSearchObject, params, "OvCamerasFoundInfoList", target, slot);
}

int OvMediaServerConnection::addCameraAsync(const QStringList &urls, const QStringList &manufacturers,
                                            const QString &username, const QString &password, QObject *target,
                                            const char *slot)
{
    OvRequestParamList params;
    // The lists are matched by index and the loop stops at the shorter one: three urls with two
    // manufacturers send two pairs, and the third url is dropped. Each url is directly followed by
    // its manufacturer, an order to keep because the keys repeat.
    for (int i = 0; i < urls.size() && i < manufacturers.size(); ++i)
        params << param("url", urls[i]) << param("manufacturer", manufacturers[i]);
    params << param("user", username) << param("password", password);
    return sendAsyncGetRequest(CameraAddObject, params, nullptr, target, slot);
}

int OvMediaServerConnection::getEventLogAsync(qint64 dateFrom, qint64 dateTo, const OvResourceList &resources,
                                              int eventType, int actionType, int businessRuleId, QObject *target,
                                              const char *slot)
{
    // The values that stand for "any": no upper bound, undefined event and action, no rule.
    const int kAnyEvent = 8;
    const int kAnyAction = 10;

    OvRequestParamList params{param("from", dateFrom)};
    if (dateTo != std::numeric_limits<qint64>::max())
        params << param("to", dateTo);
    for (const OvResourcePtr &resource: resources) {
        // Resources that are not network resources are skipped. A list with nothing else in it
        // therefore sends no res_id, exactly the request an empty list makes.
        if (const OvNetworkResourcePtr camera = resource.dynamicCast<OvNetworkResource>())
            params << resourceId(camera);
    }
    if (businessRuleId != 0)
        params << param("brule_id", businessRuleId);
    if (eventType != kAnyEvent)
        params << param("event", eventType);
    if (actionType != kAnyAction)
        params << param("action", actionType);
    return sendAsyncGetRequest(EventLogObject, params, "OvBusinessActionDataListPtr", target, slot);
}

int OvMediaServerConnection::getThumbnailAsync(const OvNetworkResourcePtr &camera, qint64 time, const QSize &size,
                                               const QString &imageFormat, int method, QObject *target,
                                               const char *slot)
{
    OvRequestParamList params{resourceId(camera), param("time", time)};
    // Each side is sent only when positive, independently of the other: a default QSize (-1, -1)
    // sends neither, and 320 by 0 sends width=320 alone.
    if (size.width() > 0)
        params << param("width", size.width());
    if (size.height() > 0)
        params << param("height", size.height());
    params << param("format", imageFormat) << param("method", thumbnailMethodName(method));
    return sendAsyncGetRequest(ImageObject, params, "QImage", target, slot);
}

int OvMediaServerConnection::doCameraDiagnosticsStepAsync(const OvId &cameraId, CameraDiagnostics::Step::Value step,
                                                          QObject *target, const char *slot)
{
    // Here res_id is the camera's numeric id, not the physical id the other requests put under
    // that key. The cast writes a negative id as its unsigned 32-bit value, so -1 goes out as
    // 4294967295.
    const OvRequestParamList params{param("res_id", QString::number(uint(cameraId.toInt()))),
                                    param("type", CameraDiagnostics::Step::toString(step))};
    return sendAsyncGetRequest(CameraDiagnosticsObject, params, "OvCameraDiagnosticsReply", target, slot);
}

// Returns only when the request is over, with the reply in result, so it must not be called from a
// thread that has to stay responsive. The request is the one getParamsAsync sends.
int OvMediaServerConnection::getParamsSync(const OvNetworkResourcePtr &camera, const QStringList &names,
                                           OvStringVariantPairList *result)
{
    return sendSyncRequest(2, GetParamsObject, OvRequestHeaderList(), getParamsRequest(camera, names), QByteArray(),
                           result);
}

int OvMediaServerConnection::setParamsSync(const OvNetworkResourcePtr &camera, const OvStringVariantPairList &params,
                                           OvStringBoolPairList *result)
{
    return sendSyncRequest(2, SetParamsObject, OvRequestHeaderList(), setParamsRequest(camera, params), QByteArray(),
                           result);
}

OvNetworkProxyFactory::OvNetworkProxyFactory() = default;

// Waits for a ClientProxyFactory query in progress, which holds the same mutex. The comparison
// keeps the pointer intact when the factory being destroyed is an older one that a newer one has
// already replaced.
OvNetworkProxyFactory::~OvNetworkProxyFactory()
{
    ProxyFactoryInstances &instances = proxyFactoryInstances();
    QMutexLocker lock(&instances.mutex);
    if (instances.application == this)
        instances.application = nullptr;
}

OvNetworkProxyFactory *OvNetworkProxyFactory::instance()
{
    ProxyFactoryInstances &instances = proxyFactoryInstances();
    QMutexLocker lock(&instances.mutex);
    if (!instances.installed) {
        OvNetworkProxyFactory *factory = new OvNetworkProxyFactory();
        instances.application = factory;
        // Set before the lock is released, so a second thread arriving now gets this factory
        // instead of making and installing another.
        instances.installed = true;
        // Installed outside the lock: replacing Qt's factory may destroy
        // another of ours, whose destructor takes the lock.
        lock.unlock();
        QNetworkProxyFactory::setApplicationProxyFactory(factory);
        return factory;
    }
    // A null pointer here means that Qt has destroyed the installed factory, as happens at exit.
    // Late callers then get the reserve, which accepts changes to its table but is not asked by Qt
    // or by ClientProxyFactory.
    if (instances.application)
        return instances.application;
    if (!instances.reserve)
        instances.reserve = new OvNetworkProxyFactory();
    return instances.reserve;
}

// Only lets the next instance() make and install a new factory. The current one stays in use until
// then, and Qt destroys it when the new one takes its place.
void OvNetworkProxyFactory::resetForTest()
{
    ProxyFactoryInstances &instances = proxyFactoryInstances();
    QMutexLocker lock(&instances.mutex);
    instances.installed = false;
}

// A second call for the same URL replaces the proxy stored before. The lock is needed because
// queryProxy reads the table from whichever thread is making a request.
void OvNetworkProxyFactory::addToProxyList(const QUrl &url, const QString &host, int port)
{
    QMutexLocker lock(&m_mutex);
    m_proxyInfo.insert(url, ProxyInfo(host, port));
}

void OvNetworkProxyFactory::removeFromProxyList(const QUrl &url)
{
    QMutexLocker lock(&m_mutex);
    m_proxyInfo.remove(url);
}

QList<QNetworkProxy> OvNetworkProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    QUrl url = query.url();
    const QString path = url.path();
    // The request URL's path is absolute ("/api/ping/"), a bare one may come without the slash.
    if (path.isEmpty() || path == QLatin1String("api/ping/") || path == QLatin1String("/api/ping/"))
        return {QNetworkProxy(QNetworkProxy::NoProxy)};

    url.setPath(QString());
    url.setUserInfo(QString());
    url.setQuery(QString());

    QMutexLocker lock(&m_mutex);
    const auto pos = m_proxyInfo.constFind(url);
    if (pos == m_proxyInfo.constEnd())
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {QNetworkProxy(QNetworkProxy::HttpProxy, pos->host, quint16(pos->port))};
}

// The caller owns the result, unless it hands it on to an object that takes ownership, as
// QNetworkAccessManager::setProxyFactory does.
QNetworkProxyFactory *OvNetworkProxyFactory::newClientFactory()
{
    return new ClientProxyFactory();
}
