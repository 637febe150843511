#include "connection/ovappserverconnection.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QThread>

#include "devices/ovenumnamemapper.h"
#include "foundation/ovlog.h"

namespace {

using namespace OvAppServerObject;

const char kMultipartBoundary[] = "------------------------------0d5e4fc23bba";
const char kAuthKeyHeader[] = "X-Halvern-AuthKey";

enum Operation
{
    Get = 2,
    Post = 4,
    Delete = 5
};

OvRequestParamList withParam(OvRequestParamList params, const QString &name, const QString &value)
{
    params.append(qMakePair(name, value));
    return params;
}

// A file or folder name as one path segment: it cannot start another
// segment, climb, or break the request line.
bool isSendableName(const QString &name)
{
    if (name.contains(QLatin1Char('\r')) || name.contains(QLatin1Char('\n')) || name.contains(QChar(0)))
        return false;
    return name != QLatin1String(".") && name != QLatin1String("..");
}

QString pathSegment(const QString &name)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(name));
}

} // namespace

struct OvAppServerConnection::Private
{
    OvRequestParamList params;
    OvRequestHeaderList headers;
    OvResourceFactory *resourceFactory = nullptr;
    OvMediaServerResourceFactory mediaServerFactory;
    OvApiSerializer *serializer = nullptr;
};

OvAppServerConnection::OvAppServerConnection(const QUrl &url, OvResourceFactory *resourceFactory,
                                             OvApiSerializer *serializer, const QString &guid,
                                             const QString &authKey):
    d(new Private())
{
    setUrl(url);
    auto *names = new OvEnumNameMapper();
    for (int object = 0; object < Count; ++object)
        names->addValue(object, appServerObjectName(object));
    setNameMapper(names);

    d->resourceFactory = resourceFactory;
    d->serializer = serializer;
    d->params.append(qMakePair(QStringLiteral("format"), QString::fromLatin1(serializer->format())));
    d->params.append(qMakePair(QStringLiteral("guid"), guid));
    d->headers.append(qMakePair(QString::fromLatin1(kAuthKeyHeader), authKey));
}

OvAppServerConnection::~OvAppServerConnection() = default;

OvAbstractReplyProcessor *OvAppServerConnection::createReplyProcessor(int object)
{
    return new OvAppServerReplyProcessor(d->resourceFactory, d->serializer, object);
}

const OvRequestParamList &OvAppServerConnection::defaultParams() const
{
    return d->params;
}

const OvRequestHeaderList &OvAppServerConnection::defaultHeaders() const
{
    return d->headers;
}

QByteArray OvAppServerConnection::lastErrorText() const
{
    const QByteArray text = lastFailureText();
    return text.isEmpty() ? QByteArrayLiteral("Unknown error") : text;
}

int OvAppServerConnection::sendRawAsync(int operation, int object, const OvRequestHeaderList &headers,
                                        const OvRequestParamList &params, const QByteArray &data, QObject *target,
                                        const char *slot)
{
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager) {
        ovWarning(QStringLiteral("No session manager exists; the request is not sent."));
        return -1;
    }
    return sessionManager->sendAsyncRequest(operation, url(), requestObjectName(object), headers, params, data,
                                            target, slot);
}

int OvAppServerConnection::connectSync(OvConnectInfoPtr &connectInfo)
{
    const int status = sendSyncRequest(Get, Connect, d->headers, d->params, QByteArray(), &connectInfo);
    if (!connectInfo)
        connectInfo = OvConnectInfoPtr(new OvConnectInfo());
    return status;
}

int OvAppServerConnection::connectAsync(QObject *target, const char *slot)
{
    return connectAsync(d->headers, d->params, target, slot);
}

int OvAppServerConnection::connectAsync(const OvRequestHeaderList &headers, const OvRequestParamList &params,
                                        QObject *target, const char *slot)
{
    return sendAsyncGetRequest(Connect, headers, params, "OvConnectInfoPtr", target, slot);
}

int OvAppServerConnection::testConnectionAsync(QObject *target, const char *slot)
{
    return sendAsyncGetRequest(Connect, d->headers, withParam(d->params, QStringLiteral("ping"), QStringLiteral("1")),
                               "OvConnectInfoPtr", target, slot);
}

void OvAppServerConnection::disconnectSync()
{
    if (OvSessionManager *sessionManager = OvSessionManager::instance()) {
        OvHTTPRawResponse response;
        sessionManager->sendSyncPostRequest(url(), requestObjectName(Disconnect), d->headers, d->params,
                                            QByteArray(), response);
    }
}

bool OvAppServerConnection::requestCurrentTime(qint64 *serverTimeMs, QString *failure)
{
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager)
        return false;
    OvHTTPRawResponse response;
    const int status = sessionManager->sendSyncGetRequest(url(), requestObjectName(Time), response);
    if (status != 0) {
        // -1: the request never went out (the client not ready, or stopped
        // under it), no failure of the server's.
        if (failure && status != -1)
            *failure = QString::fromLatin1(response.errorString);
        return false;
    }
    bool ok = false;
    const qint64 value = response.msgBody.trimmed().toLongLong(&ok);
    if (!ok || value <= 0) {
        if (failure)
            *failure = QStringLiteral("the answer is no time: ") + ovQuotedReplyBody(response.msgBody);
        return false;
    }
    *serverTimeMs = value;
    return true;
}

qint64 OvAppServerConnection::getCurrentTime()
{
    OvHTTPRawResponse response;
    OvSessionManager *sessionManager = OvSessionManager::instance();
    const int status = sessionManager ? sessionManager->sendSyncGetRequest(url(), requestObjectName(Time), response)
                                      : -1;
    if (status != 0) {
        qWarning().noquote() << "Can't read time from Vantrel" << QString::fromLatin1(response.errorString);
        return QDateTime::currentMSecsSinceEpoch();
    }
    bool ok = false;
    const qint64 value = response.msgBody.trimmed().toLongLong(&ok);
    if (!ok) {
        qWarning().noquote() << "Vantrel answered the time request with no number; the local clock is used.";
        return QDateTime::currentMSecsSinceEpoch();
    }
    return value;
}

int OvAppServerConnection::getResourceList(int object, const OvRequestParamList &extraParams,
                                           OvResourceList &resources)
{
    return sendSyncRequest(Get, object, d->headers, d->params + extraParams, QByteArray(), &resources);
}

int OvAppServerConnection::getResources(OvResourceList &resources)
{
    return getResourceList(Resource, OvRequestParamList(), resources);
}

int OvAppServerConnection::sendGetResources(QObject *target, const char *slot)
{
    return sendRawAsync(Get, Resource, d->headers, d->params, QByteArray(), target, slot);
}

int OvAppServerConnection::readResources(const OvHTTPRawResponse &response, OvResourceList &resources)
{
    return readTypedReply(Resource, response, &resources);
}

int OvAppServerConnection::getResource(const OvId &id, OvResourcePtr &resource)
{
    OvResourceList resources;
    const int status =
        getResourceList(Resource, withParam(OvRequestParamList(), QStringLiteral("id"), id.toString()), resources);
    if (status == 0 && !resources.isEmpty())
        resource = resources.first();
    return status;
}

int OvAppServerConnection::getServers(OvMediaServerResourceList &servers)
{
    OvResourceList resources;
    const int status = getResourceList(Server, OvRequestParamList(), resources);
    if (status == 0)
        servers = resources.filtered<OvMediaServerResource>();
    return status;
}

int OvAppServerConnection::getCameras(OvVirtualCameraResourceList &cameras, const OvId &mediaServerId)
{
    OvResourceList resources;
    const int status = getResourceList(
        Camera, withParam(OvRequestParamList(), QStringLiteral("parent_id"), mediaServerId.toString()), resources);
    if (status == 0)
        cameras = resources.filtered<OvVirtualCameraResource>();
    return status;
}

int OvAppServerConnection::getLayouts(OvLayoutResourceList &layouts)
{
    OvResourceList resources;
    const int status = getResourceList(Layout, OvRequestParamList(), resources);
    if (status == 0)
        layouts = resources.filtered<OvLayoutResource>();
    return status;
}

int OvAppServerConnection::getUsers(OvUserResourceList &users)
{
    OvResourceList resources;
    const int status = getResourceList(User, OvRequestParamList(), resources);
    if (status == 0)
        users = resources.filtered<OvUserResource>();
    return status;
}

int OvAppServerConnection::getResourceTypes(OvResourceTypeList &resourceTypes)
{
    return sendSyncRequest(Get, ResourceType, d->headers, d->params, QByteArray(), &resourceTypes);
}

int OvAppServerConnection::getCameraHistoryList(OvCameraHistoryList &cameraHistoryList)
{
    return sendSyncRequest(Get, CameraServerItem, d->headers, d->params, QByteArray(), &cameraHistoryList);
}

int OvAppServerConnection::getBusinessRulesAsync(QObject *target, const char *slot)
{
    return sendAsyncGetRequest(BusinessRule, d->params, "OvBusinessEventRuleList", target, slot);
}

int OvAppServerConnection::getKvPairsAsync(QObject *target, const char *slot)
{
    return sendAsyncGetRequest(KvPair, d->params, "OvKvPairs", target, slot);
}

int OvAppServerConnection::getSettingsAsync(QObject *target, const char *slot)
{
    return sendAsyncGetRequest(Setting, d->params, "OvKvPairList", target, slot);
}

int OvAppServerConnection::getObjects(const QString &objectName, const QString &args, OvHTTPRawResponse &response)
{
    OvRequestParamList params = d->params;
    if (!args.isEmpty()) {
        const QStringList parts = args.split(QLatin1Char('='));
        if (parts.size() == 2)
            params.append(qMakePair(parts[0], parts[1]));
    }
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager) {
        response.status = -1;
        return -1;
    }
    return sessionManager->sendSyncGetRequest(url(), objectName, d->headers, params, response);
}

int OvAppServerConnection::saveResourceAsync(int object, const OvResourcePtr &resource, QObject *target,
                                             const char *slot)
{
    QByteArray data;
    d->serializer->serialize(resource, data);
    return sendAsyncRequest(Post, object, d->headers, d->params, data, "OvResourceList", target, slot);
}

int OvAppServerConnection::saveAsync(const OvMediaServerResourcePtr &server, QObject *target, const char *slot)
{
    return saveResourceAsync(Server, server, target, slot);
}

int OvAppServerConnection::saveAsync(const OvVirtualCameraResourcePtr &camera, QObject *target, const char *slot)
{
    return saveResourceAsync(Camera, camera, target, slot);
}

int OvAppServerConnection::saveAsync(const OvUserResourcePtr &user, QObject *target, const char *slot)
{
    return saveResourceAsync(User, user, target, slot);
}

int OvAppServerConnection::saveAsync(const OvLayoutResourcePtr &layout, QObject *target, const char *slot)
{
    return saveResourceAsync(Layout, layout, target, slot);
}

int OvAppServerConnection::saveAsync(const OvResourcePtr &resource, QObject *target, const char *slot)
{
    if (OvMediaServerResourcePtr server = resource.dynamicCast<OvMediaServerResource>())
        return saveAsync(server, target, slot);
    if (OvVirtualCameraResourcePtr camera = resource.dynamicCast<OvVirtualCameraResource>())
        return saveAsync(camera, target, slot);
    if (OvUserResourcePtr user = resource.dynamicCast<OvUserResource>())
        return saveAsync(user, target, slot);
    if (OvLayoutResourcePtr layout = resource.dynamicCast<OvLayoutResource>())
        return saveAsync(layout, target, slot);
    return 0;
}

int OvAppServerConnection::saveAsync(const OvVirtualCameraResourceList &cameras, QObject *target, const char *slot)
{
    QByteArray data;
    d->serializer->serializeCameras(cameras, data);
    return sendAsyncRequest(Post, Camera, d->headers, d->params, data, "OvResourceList", target, slot);
}

int OvAppServerConnection::saveAsync(const OvLayoutResourceList &layouts, QObject *target, const char *slot)
{
    QByteArray data;
    d->serializer->serializeLayouts(layouts, data);
    return sendAsyncRequest(Post, Layout, d->headers, d->params, data, "OvResourceList", target, slot);
}

int OvAppServerConnection::saveAsync(const OvBusinessEventRulePtr &rule, QObject *target, const char *slot)
{
    QByteArray data;
    d->serializer->serializeBusinessRule(rule, data);
    return sendAsyncRequest(Post, BusinessRule, d->headers, d->params, data, "OvBusinessEventRuleList", target,
                            slot);
}

int OvAppServerConnection::saveSync(const OvMediaServerResourcePtr &server, OvMediaServerResourceList &servers,
                                    QByteArray &authKey)
{
    QByteArray data;
    d->serializer->serialize(server, data);
    OvResourceList resources;
    const int status = sendSyncRequest(Post, Server, d->headers, d->params, data, &resources);
    if (status == 0) {
        servers = resources.filtered<OvMediaServerResource>();
        authKey = servers.isEmpty() ? QByteArray() : servers.first()->property("authKey").toByteArray();
    }
    return status;
}

int OvAppServerConnection::saveSync(const OvMediaServerResourcePtr &server)
{
    OvMediaServerResourceList servers;
    QByteArray authKey;
    return saveSync(server, servers, authKey);
}

int OvAppServerConnection::saveSync(const OvVirtualCameraResourcePtr &camera, OvVirtualCameraResourceList &cameras)
{
    QByteArray data;
    d->serializer->serialize(camera, data);
    OvResourceList resources;
    const int status = sendSyncRequest(Post, Camera, d->headers, d->params, data, &resources);
    if (status == 0)
        cameras = resources.filtered<OvVirtualCameraResource>();
    return status;
}

int OvAppServerConnection::saveSync(const OvVirtualCameraResourcePtr &camera)
{
    OvVirtualCameraResourceList cameras;
    return saveSync(camera, cameras);
}

int OvAppServerConnection::saveSync(const OvBusinessEventRulePtr &rule)
{
    QByteArray data;
    d->serializer->serializeBusinessRule(rule, data);
    return sendSyncRequest(Post, BusinessRule, d->headers, d->params, data, static_cast<QVariant *>(nullptr));
}

int OvAppServerConnection::addCameraHistoryItem(const OvCameraHistoryItem &cameraHistoryItem)
{
    QByteArray data;
    d->serializer->serializeCameraServerItem(cameraHistoryItem, data);
    return sendSyncRequest(Post, CameraServerItem, d->headers, d->params, data, static_cast<QVariant *>(nullptr));
}

int OvAppServerConnection::saveKvPairsAsync(const OvResourcePtr &resource, const OvKvPairList &kvPairs,
                                            QObject *target, const char *slot)
{
    QByteArray data;
    d->serializer->serializeKvPairs(resource, kvPairs, data);
    return sendAsyncRequest(Post, KvPair, d->headers, d->params, data, "OvKvPairs", target, slot);
}

int OvAppServerConnection::saveSettingsAsync(const OvKvPairList &settings, QObject *target, const char *slot)
{
    QByteArray data;
    d->serializer->serializeSettings(settings, data);
    return sendAsyncRequest(Post, Setting, d->headers, d->params, data, "OvKvPairList", target, slot);
}

int OvAppServerConnection::testEmailSettingsAsync(const OvKvPairList &settings, QObject *target, const char *slot)
{
    QByteArray data;
    d->serializer->serializeSettings(settings, data);
    return sendAsyncRequest(Post, TestEmailSettings, d->headers, d->params, data, "bool", target, slot);
}

int OvAppServerConnection::sendEmailAsync(const QStringList &to, const QString &subject, const QString &message,
                                          const OvEmailAttachmentList &attachments, int timeout, QObject *target,
                                          const char *slot)
{
    if (message.isEmpty())
        return -1;
    QByteArray data;
    d->serializer->serializeEmail(to, subject, message, attachments, timeout, data);
    return sendAsyncRequest(Post, Email, d->headers, d->params, data, "bool", target, slot);
}

int OvAppServerConnection::sendEmailAsync(const QStringList &to, const QString &subject, const QString &message,
                                          int timeout, QObject *target, const char *slot)
{
    return sendEmailAsync(to, subject, message, OvEmailAttachmentList(), timeout, target, slot);
}

int OvAppServerConnection::sendEmailAsync(const QString &addr, const QString &subject, const QString &message,
                                          int timeout, QObject *target, const char *slot)
{
    return sendEmailAsync(QStringList() << addr, subject, message, timeout, target, slot);
}

int OvAppServerConnection::broadcastBusinessAction(const OvAbstractBusinessActionPtr &action, QObject *target,
                                                   const char *slot)
{
    QByteArray data;
    d->serializer->serializeBusinessAction(action, data);
    return sendRawAsync(Post, BusinessAction, d->headers, d->params, data, target, slot);
}

int OvAppServerConnection::setResourceStatusAsync(const OvId &resourceId, OvResource::Status status,
                                                  QObject *target, const char *slot)
{
    OvRequestParamList params = withParam(d->params, QStringLiteral("id"), resourceId.toString());
    params = withParam(params, QStringLiteral("status"), QString::number(int(status)));
    return sendRawAsync(Post, Status, d->headers, params, QByteArray(), target, slot);
}

int OvAppServerConnection::setResourceDisabledAsync(const OvId &resourceId, bool disabled, QObject *target,
                                                    const char *slot)
{
    OvRequestParamList params = withParam(d->params, QStringLiteral("id"), resourceId.toString());
    params = withParam(params, QStringLiteral("disabled"), QLatin1String(disabled ? "1" : "0"));
    return sendRawAsync(Post, Disabled, d->headers, params, QByteArray(), target, slot);
}

int OvAppServerConnection::setResourcesStatusAsync(const OvResourceList &resources, QObject *target,
                                                   const char *slot)
{
    OvRequestParamList params = d->params;
    int n = 1;
    for (const OvResourcePtr &resource: resources) {
        params.append(qMakePair(QStringLiteral("id%1").arg(n), resource->getId().toString()));
        params.append(qMakePair(QStringLiteral("status%1").arg(n), QString::number(int(resource->getStatus()))));
        ++n;
    }
    return sendRawAsync(Post, Status, d->headers, params, QByteArray(), target, slot);
}

int OvAppServerConnection::setResourcesDisabledAsync(const OvResourceList &resources, QObject *target,
                                                     const char *slot)
{
    OvRequestParamList params = d->params;
    int n = 1;
    for (const OvResourcePtr &resource: resources) {
        params.append(qMakePair(QStringLiteral("id%1").arg(n), resource->getId().toString()));
        params.append(qMakePair(QStringLiteral("disabled%1").arg(n), QLatin1String(resource->isDisabled() ? "1" : "0")));
        ++n;
    }
    return sendRawAsync(Post, Disabled, d->headers, params, QByteArray(), target, slot);
}

int OvAppServerConnection::setResourceStatus(const OvId &resourceId, OvResource::Status status)
{
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager)
        return -1;
    OvRequestParamList params = withParam(d->params, QStringLiteral("id"), resourceId.toString());
    params = withParam(params, QStringLiteral("status"), QString::number(int(status)));
    OvHTTPRawResponse response;
    return sessionManager->sendSyncPostRequest(url(), requestObjectName(Status), d->headers, params, QByteArray(),
                                               response);
}

bool OvAppServerConnection::setPanicMode(int mode)
{
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager)
        return true;
    OvHTTPRawResponse response;
    return sessionManager->sendSyncPostRequest(url(), requestObjectName(Panic), d->headers,
                                               withParam(d->params, QStringLiteral("mode"), QString::number(mode)),
                                               QByteArray(), response)
        != 0;
}

int OvAppServerConnection::deleteObjectAsync(int object, int id, QObject *target, const char *slot)
{
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager) {
        ovWarning(QStringLiteral("No session manager exists; the request is not sent."));
        return -1;
    }
    return sessionManager->sendAsyncDeleteRequest(url(), requestObjectName(object), id, target, slot);
}

int OvAppServerConnection::deleteAsync(const OvMediaServerResourcePtr &server, QObject *target, const char *slot)
{
    return server ? deleteObjectAsync(Server, server->getId().toInt(), target, slot) : 0;
}

int OvAppServerConnection::deleteAsync(const OvVirtualCameraResourcePtr &camera, QObject *target, const char *slot)
{
    return camera ? deleteObjectAsync(Camera, camera->getId().toInt(), target, slot) : 0;
}

int OvAppServerConnection::deleteAsync(const OvUserResourcePtr &user, QObject *target, const char *slot)
{
    return user ? deleteObjectAsync(User, user->getId().toInt(), target, slot) : 0;
}

int OvAppServerConnection::deleteAsync(const OvLayoutResourcePtr &layout, QObject *target, const char *slot)
{
    return layout ? deleteObjectAsync(Layout, layout->getId().toInt(), target, slot) : 0;
}

int OvAppServerConnection::deleteAsync(int businessRuleId, QObject *target, const char *slot)
{
    return deleteObjectAsync(BusinessRule, businessRuleId, target, slot);
}

int OvAppServerConnection::deleteAsync(const OvResourcePtr &resource, QObject *target, const char *slot)
{
    if (OvMediaServerResourcePtr server = resource.dynamicCast<OvMediaServerResource>())
        return deleteAsync(server, target, slot);
    if (OvVirtualCameraResourcePtr camera = resource.dynamicCast<OvVirtualCameraResource>())
        return deleteAsync(camera, target, slot);
    if (OvUserResourcePtr user = resource.dynamicCast<OvUserResource>())
        return deleteAsync(user, target, slot);
    if (OvLayoutResourcePtr layout = resource.dynamicCast<OvLayoutResource>())
        return deleteAsync(layout, target, slot);
    qWarning().noquote() << "Cannot delete resources of type"
                         << QLatin1String(resource ? resource->metaObject()->className() : "null");
    return 0;
}

int OvAppServerConnection::dumpDatabaseAsync(QObject *target, const char *slot)
{
    return sendRawAsync(Get, DumpDb, d->headers, d->params, QByteArray(), target, slot);
}

int OvAppServerConnection::restoreDatabaseAsync(const QByteArray &data, QObject *target, const char *slot)
{
    return sendRawAsync(Post, RestoreDb, d->headers, d->params, data, target, slot);
}

int OvAppServerConnection::resetBusinessRulesAsync(QObject *target, const char *slot)
{
    return sendRawAsync(Post, ResetBusinessRules, d->headers, d->params, QByteArray(), target, slot);
}

int OvAppServerConnection::sendFileRequest(int operation, int object, const QString &path,
                                           const OvRequestHeaderList &headers, const QByteArray &data,
                                           const char *signal, QObject *target, const char *slot)
{
    OvSessionManager *sessionManager = OvSessionManager::instance();
    if (!sessionManager) {
        ovWarning(QStringLiteral("No session manager exists; the request is not sent."));
        return -1;
    }
    OvAbstractReplyProcessor *processor = createReplyProcessor(object);
    // As for every typed request, a slot taking a QVariant gets the generic form.
    if (slot && QByteArray(slot).contains("QVariant"))
        signal = SIGNAL(finished(int, QVariant, int));
    if (target && slot)
        connect(processor, signal, target, slot, Qt::AutoConnection);
    return sessionManager->sendAsyncRequest(operation, url(), path, headers, d->params, data, processor,
                                            SLOT(processReply(OvHTTPRawResponse, int)));
}

int OvAppServerConnection::getFileAsync(const QString &fileName, QObject *target, const char *slot)
{
    if (!isSendableName(fileName))
        return -1;
    return sendFileRequest(Get, GetFile, requestObjectName(GetFile) + QLatin1Char('/') + pathSegment(fileName),
                           d->headers, QByteArray(), SIGNAL(finished(int, QByteArray, int)), target, slot);
}

int OvAppServerConnection::deleteFileAsync(const QString &fileName, QObject *target, const char *slot)
{
    if (!isSendableName(fileName))
        return -1;
    return sendFileRequest(Delete, RmFile, requestObjectName(RmFile) + QLatin1Char('/') + pathSegment(fileName),
                           d->headers, QByteArray(), SIGNAL(finished(int, int)), target, slot);
}

int OvAppServerConnection::listDirectoryAsync(const QString &folderName, QObject *target, const char *slot)
{
    if (!isSendableName(folderName))
        return -1;
    return sendFileRequest(Get, ListDir, requestObjectName(ListDir) + QLatin1Char('/') + pathSegment(folderName),
                           d->headers, QByteArray(), SIGNAL(finished(int, QStringList, int)), target, slot);
}

int OvAppServerConnection::addFileAsync(const QString &fileName, const QByteArray &data, QObject *target,
                                        const char *slot)
{
    if (!isSendableName(fileName))
        return -1;
    QByteArray dispositionName = fileName.toLatin1();
    dispositionName.replace('"', "%22");

    QByteArray body;
    body += QByteArray("--") + kMultipartBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"filedata\"; filename=\"" + dispositionName + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += data;
    body += "\r\n";
    body += QByteArray("--") + kMultipartBoundary + "--";
    body += "\r\n";

    OvRequestHeaderList headers = d->headers;
    headers.append(qMakePair(QStringLiteral("Content-Type"),
                             QStringLiteral("multipart/form-data; boundary=") + QLatin1String(kMultipartBoundary)));
    headers.append(qMakePair(QStringLiteral("Content-Length"), QString::number(body.size())));
    return sendFileRequest(Post, PutFile, requestObjectName(PutFile), headers, body, SIGNAL(finished(int, int)),
                           target, slot);
}

int OvAppServerConnection::sendSyncPostRequest(int object, const QByteArray &data, QVariant *reply)
{
    return sendSyncRequest(Post, object, d->headers, d->params, data, reply);
}

int OvAppServerConnection::sendAsyncPostRequest(int object, const QByteArray &data, const char *replyTypeName,
                                                QObject *target, const char *slot)
{
    return sendAsyncRequest(Post, object, d->headers, d->params, data, replyTypeName, target, slot);
}

bool initResourceTypes(OvAppServerConnectionPtr connection, QString *failure)
{
    OvResourceTypeList resourceTypes;
    if (connection->getResourceTypes(resourceTypes) != 0) {
        const QString reason = QString::fromUtf8(connection->lastErrorText());
        if (failure)
            *failure = reason;
        else
            qWarning().noquote().nospace() << "Can't get resource types: " << reason;
        return false;
    }
    if (OvResourceTypePool *pool = OvResourceTypePool::instance())
        pool->replaceResourceTypeList(resourceTypes);
    return true;
}

bool initCameraHistory(OvAppServerConnectionPtr connection)
{
    OvCameraHistoryList cameraHistoryList;
    if (connection->getCameraHistoryList(cameraHistoryList) != 0) {
        qDebug().noquote().nospace() << "OvMain::run(): Can't get cameras history. Reason: "
                                     << connection->lastErrorText();
        return false;
    }
    if (OvCameraHistoryPool *pool = OvCameraHistoryPool::instance()) {
        for (const OvCameraHistoryPtr &history: cameraHistoryList)
            pool->addCameraHistory(history);
    }
    return true;
}
