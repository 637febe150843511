#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QUuid>
#include <QtGui/QRegion>
#include <QtGui/QVector3D>
#include <QtNetwork/QNetworkProxyFactory>

#include "connection/ovabstractconnection.h"
#include "connection/ovmediaserverreplyprocessor.h"
#include "resource/cameradiagnostics.h"
#include "resource/ovid.h"
#include "resource/resource_fwd.h"

// How getThumbnailAsync picks the frame for the time: 1 the exact frame,
// 2 the first after it, anything else the last before it.
enum ThumbnailMethod
{
    PreciseMethod = 1,
    IFrameAfterTime = 2,
    IFrameBeforeTime = 3
};

// The REST client of one media server: HTTP GET at the API URL, path
// "/api/<object name>/", through the session manager (authorisation from the
// URL's user information). Results are read by OvMediaServerReplyProcessor
// in the sending thread, which needs an event loop, and delivered queued to
// the caller's slot with the request handle last; the slot of a request
// without a reply type takes (int status, int handle). A slot naming QVariant
// receives (int, QVariant, int) instead. Synchronous forms block (any thread
// but the session manager's) and return the status.
//
// The URL is fixed at construction, so any thread may send. The proxy host
// and port are plain fields, written by setProxyAddr and read without a lock.
class OvMediaServerConnection: public OvAbstractConnection
{
    Q_OBJECT

public:
    enum RequestObject
    {
        StorageStatusObject,
        StorageSpaceObject,
        TimePeriodsObject,
        StatisticsObject,
        PtzSpaceMapperObject,
        PtzGetPosObject,
        PtzMoveToObject,
        PtzStopObject,
        PtzContinuousMoveObject,
        GetParamsObject,
        SetParamsObject,
        TimeObject,
        CameraSearchObject,
        CameraAddObject,
        EventLogObject,
        ImageObject,
        CameraDiagnosticsObject
    };

    explicit OvMediaServerConnection(const QUrl &url, QObject *parent = nullptr);
    ~OvMediaServerConnection() override;

    // Stores host and port. A non-zero port registers them for apiUrl in the
    // process-wide proxy factory (installing it on first use); port 0
    // removes apiUrl's entry. The entry outlives the connection.
    void setProxyAddr(const QUrl &apiUrl, const QString &host, int port);
    QString getProxyHost() const { return m_proxyHost; }
    int getProxyPort() const { return m_proxyPort; }

    // Reply types in the slot's signature: OvTimeReply, OvStorageSpaceReply,
    // OvStatisticsReply, OvStorageStatusReply, OvTimePeriodList,
    // OvPtzSpaceMapper, QVector3D, (none for the moves), the pair lists,
    // OvCamerasFoundInfoList, (none for addCamera), OvBusinessActionDataListPtr,
    // QImage, OvCameraDiagnosticsReply.
    int getTimeAsync(QObject *target, const char *slot);
    int getStorageSpaceAsync(QObject *target, const char *slot);
    int getStatisticsAsync(QObject *target, const char *slot);
    int getStorageStatusAsync(const QString &storageUrl, QObject *target, const char *slot);
    // motionRegions goes in its text form, left out when that is empty.
    int getTimePeriodsAsync(const OvNetworkResourceList &cameras, qint64 startTime, qint64 endTime, qint64 detail,
                            const QList<QRegion> &motionRegions, QObject *target, const char *slot);
    int ptzGetSpaceMapperAsync(const OvNetworkResourcePtr &camera, QObject *target, const char *slot);
    int ptzGetPosAsync(const OvNetworkResourcePtr &camera, QObject *target, const char *slot);
    int ptzMoveToAsync(const OvNetworkResourcePtr &camera, const QVector3D &position, const QUuid &sequenceId,
                       int sequenceNumber, QObject *target, const char *slot);
    int ptzStopAsync(const OvNetworkResourcePtr &camera, const QUuid &sequenceId, int sequenceNumber,
                     QObject *target, const char *slot);
    int ptzContinuousMoveAsync(const OvNetworkResourcePtr &camera, const QVector3D &speed,
                               const QUuid &sequenceId, int sequenceNumber, QObject *target, const char *slot);
    int getParamsAsync(const OvNetworkResourcePtr &camera, const QStringList &names, QObject *target,
                       const char *slot);
    int setParamsAsync(const OvNetworkResourcePtr &camera, const OvStringVariantPairList &params,
                       QObject *target, const char *slot);
    // endAddr is left out when empty.
    int searchCameraAsync(const QString &startAddr, const QString &endAddr, const QString &username,
                          const QString &password, int port, QObject *target, const char *slot);
    // Pairs as far as both lists reach.
    int addCameraAsync(const QStringList &urls, const QStringList &manufacturers, const QString &username,
                       const QString &password, QObject *target, const char *slot);
    // dateTo INT64_MAX, eventType 8, actionType 10 and businessRuleId 0 are
    // left out; resources that are no network resources too.
    int getEventLogAsync(qint64 dateFrom, qint64 dateTo, const OvResourceList &resources, int eventType,
                         int actionType, int businessRuleId, QObject *target, const char *slot);
    // A width or height that is not above 0 is left out; method is a
    // ThumbnailMethod.
    int getThumbnailAsync(const OvNetworkResourcePtr &camera, qint64 time, const QSize &size,
                          const QString &imageFormat, int method, QObject *target, const char *slot);
    int doCameraDiagnosticsStepAsync(const OvId &cameraId, CameraDiagnostics::Step::Value step, QObject *target,
                                     const char *slot);

    // Block and return the status; result receives the reply.
    int getParamsSync(const OvNetworkResourcePtr &camera, const QStringList &names, OvStringVariantPairList *result);
    int setParamsSync(const OvNetworkResourcePtr &camera, const OvStringVariantPairList &params,
                      OvStringBoolPairList *result);

protected:
    OvAbstractReplyProcessor *createReplyProcessor(int object) override;

private:
    QString m_proxyHost;
    int m_proxyPort = 0;
};

// Proxy host and port of one media server.
struct ProxyInfo
{
    ProxyInfo() = default;
    ProxyInfo(const QString &host, int port): host(host), port(port) {}

    QString host;
    int port = 0;
};

// The process-wide proxy table: a request to a registered API URL (scheme,
// host and port) goes through that URL's HTTP proxy, except "api/ping/";
// everything else goes direct. Any thread; the table is under a mutex.
class OvNetworkProxyFactory: public QObject, public QNetworkProxyFactory
{
public:
    OvNetworkProxyFactory();
    ~OvNetworkProxyFactory() override;

    // The first call installs a factory as the application's proxy factory
    // (which then owns it). Once that factory has been replaced and
    // destroyed, a reserve that is never installed, and so steers no
    // traffic, lives until the process ends.
    static OvNetworkProxyFactory *instance();

    // The next instance() installs a fresh factory, as the first call did,
    // over whatever the application's factory is then.
    static void resetForTest();

    // Registered URLs match only where they equal the request URL reduced to
    // scheme, host and port.
    void addToProxyList(const QUrl &url, const QString &host, int port);
    void removeFromProxyList(const QUrl &url);

    // Always one proxy: HttpProxy for a registered server, else NoProxy.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query = QNetworkProxyQuery()) override;

    // A factory for one network access manager, which takes it: it asks the
    // installed factory directly, so that servers on loopback addresses are
    // proxied too (Qt's application-wide lookup never proxies loopback
    // hosts), and Qt's application-wide lookup while none is installed.
    static QNetworkProxyFactory *newClientFactory();

private:
    QMutex m_mutex;
    QMap<QUrl, ProxyInfo> m_proxyInfo;
};
