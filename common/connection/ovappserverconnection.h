#pragma once

#include <QtCore/QSharedPointer>
#include <QtCore/QStringList>

#include "api/proto/ovkvpair.h"
#include "api/serializer/ovapiserializer.h"
#include "connection/ovabstractconnection.h"
#include "connection/ovappserverreplyprocessor.h"
#include "connection/ovconnectinfo.h"
#include "devices/ovcamerahistory.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovresource.h"
#include "resource/ovresourcetype.h"

// The client of the central server's REST interface. Every request goes to
// "/api/<object>/" with the query items format (the serializer's, "pb") and
// guid and the header "X-Halvern-AuthKey", unless noted otherwise.
//
// Forms: typed asynchronous requests return the handle and deliver
// (status, value, handle) queued to the caller's slot, decoded in the thread
// that sent them (it needs an event loop); typed synchronous ones block and
// return the status (0 success, a QNetworkReply error, -1 undecodable or not
// sent); raw asynchronous ones deliver (OvHTTPRawResponse, handle); raw
// synchronous ones block and return the raw status.
//
// Made by OvAppServerConnectionFactory::createConnection; the fields are fixed
// at construction, so any thread may send. Neither the resource factory nor
// the serializer is owned; both outlive the connection.
class OvAppServerConnection: public OvAbstractConnection
{
    Q_OBJECT

public:
    OvAppServerConnection(const QUrl &url, OvResourceFactory *resourceFactory, OvApiSerializer *serializer,
                          const QString &guid, const QString &authKey);
    ~OvAppServerConnection() override;

    // Why the last failed synchronous request failed (lastFailureText), for
    // the log; "Unknown error" before any failed.
    QByteArray lastErrorText() const;

    // The record is never null afterwards; empty unless status 0.
    int connectSync(OvConnectInfoPtr &connectInfo);
    int connectAsync(QObject *target, const char *slot);
    // With the caller's headers and query items instead of the connection's.
    int connectAsync(const OvRequestHeaderList &headers, const OvRequestParamList &params, QObject *target,
                     const char *slot);
    int testConnectionAsync(QObject *target, const char *slot);
    void disconnectSync();

    // The central server's clock in ms since the epoch; the local clock, with
    // a warning, when the request fails or the body is no number.
    qint64 getCurrentTime();
    // The same without fallback: false on failure or a body that is no
    // positive number, with the reason in *failure when given (left empty
    // when the request never went out: the client not ready or stopped).
    bool requestCurrentTime(qint64 *serverTimeMs, QString *failure = nullptr);

    int getResources(OvResourceList &resources);
    // On status 0 the first resource of the reply; left alone when it holds none.
    int getResource(const OvId &id, OvResourcePtr &resource);
    int getServers(OvMediaServerResourceList &servers);
    int getCameras(OvVirtualCameraResourceList &cameras, const OvId &mediaServerId);
    int getLayouts(OvLayoutResourceList &layouts);
    int getUsers(OvUserResourceList &users);
    int getResourceTypes(OvResourceTypeList &resourceTypes);
    // Defined with the business rules (business/ovappserverbusinessrules.cpp).
    int getBusinessRules(OvBusinessEventRuleList &businessRules);
    int getCameraHistoryList(OvCameraHistoryList &cameraHistoryList);

    // The requests of getResources and getBusinessRules without blocking:
    // the raw reply reaches the target's slot (OvHTTPRawResponse, int
    // handle), queued (an OvRawReplyReceiver's at_reply); returns the handle,
    // -1 when nothing was sent. readResources and readBusinessRules then
    // decode it in the calling thread with the status, value and
    // lastErrorText that the blocking forms give.
    int sendGetResources(QObject *target, const char *slot);
    int readResources(const OvHTTPRawResponse &response, OvResourceList &resources);
    // Defined with the business rules.
    int sendGetBusinessRules(QObject *target, const char *slot);
    int readBusinessRules(const OvHTTPRawResponse &response, OvBusinessEventRuleList &businessRules);

    // Without the "X-Halvern-AuthKey" header.
    int getBusinessRulesAsync(QObject *target, const char *slot);
    int getKvPairsAsync(QObject *target, const char *slot);
    int getSettingsAsync(QObject *target, const char *slot);

    // args "name=value" adds that query item; any other text adds none.
    int getObjects(const QString &objectName, const QString &args, OvHTTPRawResponse &response);

    // Replies are OvResourceList (business rules: OvBusinessEventRuleList).
    int saveAsync(const OvMediaServerResourcePtr &server, QObject *target, const char *slot);
    int saveAsync(const OvVirtualCameraResourcePtr &camera, QObject *target, const char *slot);
    int saveAsync(const OvUserResourcePtr &user, QObject *target, const char *slot);
    int saveAsync(const OvLayoutResourcePtr &layout, QObject *target, const char *slot);
    // By the resource's kind; 0 and nothing sent for any other kind.
    int saveAsync(const OvResourcePtr &resource, QObject *target, const char *slot);
    int saveAsync(const OvVirtualCameraResourceList &cameras, QObject *target, const char *slot);
    int saveAsync(const OvLayoutResourceList &layouts, QObject *target, const char *slot);
    int saveAsync(const OvBusinessEventRulePtr &rule, QObject *target, const char *slot);

    // On status 0: the media servers of the reply and the auth key the first
    // of them carries (empty without one); otherwise both are left alone.
    int saveSync(const OvMediaServerResourcePtr &server, OvMediaServerResourceList &servers, QByteArray &authKey);
    int saveSync(const OvMediaServerResourcePtr &server);
    int saveSync(const OvVirtualCameraResourcePtr &camera, OvVirtualCameraResourceList &cameras);
    int saveSync(const OvVirtualCameraResourcePtr &camera);
    int saveSync(const OvBusinessEventRulePtr &rule);
    int addCameraHistoryItem(const OvCameraHistoryItem &cameraHistoryItem);

    int saveKvPairsAsync(const OvResourcePtr &resource, const OvKvPairList &kvPairs, QObject *target,
                         const char *slot);
    int saveSettingsAsync(const OvKvPairList &settings, QObject *target, const char *slot);
    // The value is true when the central server answered exactly "OK".
    int testEmailSettingsAsync(const OvKvPairList &settings, QObject *target, const char *slot);
    // -1 and nothing sent for an empty message. timeout in seconds.
    int sendEmailAsync(const QStringList &to, const QString &subject, const QString &message,
                       const OvEmailAttachmentList &attachments, int timeout, QObject *target, const char *slot);
    int sendEmailAsync(const QStringList &to, const QString &subject, const QString &message, int timeout,
                       QObject *target, const char *slot);
    int sendEmailAsync(const QString &addr, const QString &subject, const QString &message, int timeout,
                       QObject *target, const char *slot);

    // Raw replies.
    int broadcastBusinessAction(const OvAbstractBusinessActionPtr &action, QObject *target, const char *slot);
    int setResourceStatusAsync(const OvId &resourceId, OvResource::Status status, QObject *target,
                               const char *slot);
    int setResourceDisabledAsync(const OvId &resourceId, bool disabled, QObject *target, const char *slot);
    // id1, status1, id2, status2, ... in list order.
    int setResourcesStatusAsync(const OvResourceList &resources, QObject *target, const char *slot);
    int setResourcesDisabledAsync(const OvResourceList &resources, QObject *target, const char *slot);
    int setResourceStatus(const OvId &resourceId, OvResource::Status status);
    // True when the request failed.
    bool setPanicMode(int mode);

    // DELETE with only the query item "id" and no header.
    int deleteAsync(const OvMediaServerResourcePtr &server, QObject *target, const char *slot);
    int deleteAsync(const OvVirtualCameraResourcePtr &camera, QObject *target, const char *slot);
    int deleteAsync(const OvUserResourcePtr &user, QObject *target, const char *slot);
    int deleteAsync(const OvLayoutResourcePtr &layout, QObject *target, const char *slot);
    int deleteAsync(int businessRuleId, QObject *target, const char *slot);
    // By the resource's kind; 0, a warning and nothing sent for any other.
    int deleteAsync(const OvResourcePtr &resource, QObject *target, const char *slot);

    int dumpDatabaseAsync(QObject *target, const char *slot);
    int restoreDatabaseAsync(const QByteArray &data, QObject *target, const char *slot);
    int resetBusinessRulesAsync(QObject *target, const char *slot);

    // File operations. A name goes into the path as one percent-encoded
    // segment; a name with CR, LF or NUL, or "." or "..", is refused: -1 and
    // nothing sent. The slot is connected directly when the target lives in
    // the calling thread. getfile delivers the body (QByteArray), listdir a
    // QStringList, rmfile and putfile (int, int).
    int getFileAsync(const QString &fileName, QObject *target, const char *slot);
    int deleteFileAsync(const QString &fileName, QObject *target, const char *slot);
    int listDirectoryAsync(const QString &folderName, QObject *target, const char *slot);
    // A multipart/form-data upload; the name stands only in its
    // Content-Disposition line (with '"' percent-encoded).
    int addFileAsync(const QString &fileName, const QByteArray &data, QObject *target, const char *slot);

    int sendSyncPostRequest(int object, const QByteArray &data, QVariant *reply);
    int sendAsyncPostRequest(int object, const QByteArray &data, const char *replyTypeName, QObject *target,
                             const char *slot);

protected:
    OvAbstractReplyProcessor *createReplyProcessor(int object) override;

private:
    // readReply with the value converted to T (T's default for another).
    template <class T>
    int readTypedReply(int object, const OvHTTPRawResponse &response, T *value)
    {
        QVariant reply;
        const int status = readReply(object, response, &reply);
        *value = reply.value<T>();
        return status;
    }

    // The query items and headers every request carries unless noted.
    const OvRequestParamList &defaultParams() const;
    const OvRequestHeaderList &defaultHeaders() const;
    int sendRawAsync(int operation, int object, const OvRequestHeaderList &headers,
                     const OvRequestParamList &params, const QByteArray &data, QObject *target, const char *slot);
    int sendFileRequest(int operation, int object, const QString &path, const OvRequestHeaderList &headers,
                        const QByteArray &data, const char *signal, QObject *target, const char *slot);
    int saveResourceAsync(int object, const OvResourcePtr &resource, QObject *target, const char *slot);
    int deleteObjectAsync(int object, int id, QObject *target, const char *slot);
    int getResourceList(int object, const OvRequestParamList &extraParams, OvResourceList &resources);

    struct Private;
    std::unique_ptr<Private> d;
};

typedef QSharedPointer<OvAppServerConnection> OvAppServerConnectionPtr;

// Loads the resource types into the pool, replacing its content; false on
// failure, with a warning, or with the reason in *failure when given (a
// caller with a retry loop tells its failures itself).
bool initResourceTypes(OvAppServerConnectionPtr connection, QString *failure = nullptr);
// Merges the camera histories into the process-wide pool; false, with a
// debug line, on failure.
bool initCameraHistory(OvAppServerConnectionPtr connection);
