#pragma once

#include <memory>

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include "devices/ovsoftwareversion.h"
#include "devices/ovabstractstorageresource.h"
#include "devices/ovprobehttpclient.h"
#include "resource/ovresource.h"
#include "resource/ovresourcefactory.h"

class OvMediaServerConnection;
class OvMediaServerResource;
class OvMediaServerResourceGuard;
typedef OvSharedResourcePointer<OvMediaServerResource> OvMediaServerResourcePtr;
typedef OvSharedResourcePointerList<OvMediaServerResource> OvMediaServerResourceList;

// One media server of the installation: its REST API URL, streaming URL,
// reachable addresses, storages, reserve flag, panic mode and version. Every
// field is guarded by the resource mutex.
//
// An update that brings a different address list probes the addresses: a
// "ping" to each address and a "gettime" to the unchanged API URL through the
// process-wide probe client. The first reply that proves to come from this
// server points the API URL and the resource URL at the address that answered
// ("proxy" when the gettime reply won, which leaves both URLs alone) and emits
// serverIfFound. Replies arrive as queued calls in the resource's thread,
// which must run an event loop; the proxy test and the guard that keeps the
// resource alive while requests are in flight live in the application's main
// thread. The probe client's end drops what still waits (ovDropProbes).
class OvMediaServerResource: public OvResource
{
    Q_OBJECT
    Q_PROPERTY(QString apiUrl READ getApiUrl WRITE setApiUrl)
    Q_PROPERTY(QString streamingUrl READ getStreamingUrl WRITE setStreamingUrl)

public:
    OvMediaServerResource();
    ~OvMediaServerResource() override;

    // "Server " followed by the id; a resource still without an id receives
    // the next local id first and keeps it.
    QString getUniqueId() const override;

    QString getApiUrl() const;
    // Storing a different text drops the cached API connection.
    void setApiUrl(const QString &apiUrl);
    QString getStreamingUrl() const;
    void setStreamingUrl(const QString &streamingUrl);

    QList<QHostAddress> getNetAddrList() const;
    // Stores the list; starts no probe.
    void setNetAddrList(const QList<QHostAddress> &netAddrList);

    OvAbstractStorageResourceList getStorages() const;
    void setStorages(const OvAbstractStorageResourceList &storages);

    bool getReserve() const;
    void setReserve(bool reserve);
    int getPanicMode() const;
    // Emits panicModeChanged when the value changed.
    void setPanicMode(int panicMode);

    OvSoftwareVersion getVersion() const;
    void setVersion(const OvSoftwareVersion &version);

    // The interface the last probe chose: an address text or "proxy".
    QString getPrimaryIf() const;

    // The REST client on the API URL, created on first use and cached until
    // the API URL changes; null while the API URL is empty. It is deleted in
    // its own thread.
    std::shared_ptr<OvMediaServerConnection> apiConnection();
    // The proxy of apiConnection(); empty and 0 when there is none. Defined
    // with the connection (connection/ovmediaserverresourceconnection.cpp).
    QString getProxyHost();
    int getProxyPort();

    // Starts an address probe over the held address list.
    void determineOptimalNetIF();
    // Chooses the interface of the current probe; the first choice wins.
    void setPrimaryIF(const QString &primaryIf);

signals:
    // previousApiUrl is the API URL as it was before the probe rewrote it.
    void serverIfFound(const OvMediaServerResourcePtr &resource, const QString &primaryIf,
                       const QString &previousApiUrl);
    void panicModeChanged(const OvMediaServerResourcePtr &resource);

public slots:
    // Defined with the response type (connection/ovmediaserverprobereply.cpp).
    void at_pingResponse(const OvHTTPRawResponse &response, int handle);
    void determineOptimalNetIF_testProxy();

protected:
    void updateInner(const OvResourcePtr &other) override;

private:
    // A new connection without parent, released with deleteLater. Defined
    // with the connection (connection/ovmediaserverresourceconnection.cpp).
    static std::shared_ptr<OvMediaServerConnection> newApiConnection(const QUrl &apiUrl);
    void processPingResponse(const QByteArray &body, int handle);
    bool isAnswerOfThisServer(const QByteArray &body) const;
    void releaseGuardIfIdle();
    // Waits for no answer any more and forgets its guard when it is one of
    // those dropped, which the caller deletes.
    void dropProbe(const QSet<OvMediaServerResourceGuard *> &dropped);
    friend void ovDropProbes();

    struct Private;
    std::unique_ptr<Private> d;
};

Q_DECLARE_METATYPE(OvMediaServerResourcePtr)

// Keeps a media server alive while its probe has requests in flight. Lives in
// the application's main thread and is released with deleteLater, or deleted
// by ovDropProbes().
class OvMediaServerResourceGuard: public QObject
{
    Q_OBJECT
public:
    explicit OvMediaServerResourceGuard(const OvMediaServerResourcePtr &resource);
    ~OvMediaServerResourceGuard() override;

private:
    friend void ovDropProbes();

    OvMediaServerResourcePtr m_resource;
};

// Creates media-server resources from parameter maps; ignores the type id.
class OvMediaServerResourceFactory: public OvResourceFactory
{
public:
    OvResourcePtr createResource(OvId resourceTypeId,
                                 const QMap<QString, QString> &parameters) override;
};
