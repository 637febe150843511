#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVector>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>

#include "devices/ovabstractresourcesearcher.h"
#include "foundation/ovlongrunnable.h"
#include "resource/ovresource.h"
#include "resource/ovresourcefactory.h"
#include "resource/ovresourcetype.h"

class OvDiscoveryRuleList;
class OvResourceProcessor;
class OvResourceDiscoveryManager;

// One camera registered by address.
struct OvManualCameraInfo
{
    OvManualCameraInfo() = default;
    // resourceType is the type pool's type of that name, null when unknown.
    OvManualCameraInfo(const QUrl &url, const QAuthenticator &auth, const QString &resourceTypeName);

    QUrl url;
    OvResourceTypePtr resourceType;
    QAuthenticator auth;
    // The searcher that checks the camera; not owned.
    OvAbstractResourceSearcher *searcher = nullptr;
};

// One host of a manual search.
struct ManualSearcherHelper
{
    QUrl url;
    const QList<OvAbstractResourceSearcher *> *searchers = nullptr;
    OvResourceList resources;
    QAuthenticator auth;

    // Asks the network searchers in order; the first non-empty answer is kept.
    void probe();
};

// A camera's opaque value that an external source hands to the discovery.
struct OvExternalCameraHandle
{
    QString uniqueId;
    quint64 handle = 0;
};

class OvExternalCameraSource
{
public:
    virtual ~OvExternalCameraSource() = default;
    virtual QList<OvExternalCameraHandle> cameraHandles() = 0;
};

// Receives the manager's single-shot timer in the discovery thread.
class OvResourceDiscoveryManagerTimeoutDelegate: public QObject
{
    Q_OBJECT

public:
    explicit OvResourceDiscoveryManagerTimeoutDelegate(OvResourceDiscoveryManager *manager);

public slots:
    void onTimeout();

private:
    OvResourceDiscoveryManager *m_manager;
};

// The worker thread that finds resources through registered searchers and
// hands the new ones to a resource processor. Its first pass after each start
// runs the searchers of local files once; every later pass (1000 ms after the
// end of the previous one) searches with all searchers in use while network
// discovery is enabled, filters the results (rule list, duplicate physical
// ids, resources removed from the pool since the last pass (kept only while
// it runs with network discovery enabled), resources the pool
// already holds, whose URL is updated instead) and is followed by a 1000 ms
// pause. Also a resource factory, and the registry of cameras added by
// address with the one-shot manual search of a range.
//
// Threads: the owner constructs it (after the resource pool exists),
// registers searchers, sources and the processor, and starts and stops it;
// passes, searches and the processor's calls run in the discovery thread;
// at_resourceDeleted runs in the thread that removes a resource from the pool.
// Searchers, sources and the processor are not owned.
class OvResourceDiscoveryManager: public OvLongRunnable, public OvResourceFactory
{
    Q_OBJECT

public:
    enum OvDiscoveryState
    {
        InitialSearch = 0,
        PeriodicSearch = 1
    };

    // rules may be null; not owned.
    explicit OvResourceDiscoveryManager(const OvDiscoveryRuleList *rules = nullptr);
    ~OvResourceDiscoveryManager() override;

    static void init(OvResourceDiscoveryManager *manager);
    static OvResourceDiscoveryManager *instance();

    void setResourceProcessor(OvResourceProcessor *processor);
    // The searcher's use flag is cleared when its manufacture() is a disabled
    // vendor, set otherwise; decided once, here.
    void addSearcher(OvAbstractResourceSearcher *searcher);
    void setDisabledVendors(const QStringList &vendors);
    void addExternalSource(OvExternalCameraSource *source);
    void setNetworkDiscoveryEnabled(bool enabled);
    bool isNetworkDiscoveryEnabled() const;

    OvResourcePtr createResource(OvId resourceTypeId, const QMap<QString, QString> &parameters) override;

    // The manual camera registry. Each entry is stored under its key with the
    // last searcher that supports its type; an entry no searcher supports is
    // not stored. Always true.
    bool registerManualCameras(const QMap<QString, OvManualCameraInfo> &cameras);
    bool hasManualCamera(const QString &url) const;
    // The cameras the registered entries yield, flagged manually added.
    void appendManualCameras(OvResourceList &resources);

    // Checks the hosts of a range (or only start, unprobed, when end is a null
    // text) with every network searcher, 4 hosts at a time on Qt's global
    // thread pool, and returns what they found. Port 0 checks the range on
    // port 80 and leaves the URLs' ports alone. Blocks the caller.
    OvResourceList manualSearch(const QString &startAddress, const QString &endAddress, const QAuthenticator &auth,
        int port);

    // Removes resources the pool already holds (a pool network resource takes
    // the found one's URL); false when a stop was requested or nothing is
    // left.
    virtual bool dropKnownResources(OvResourceList &resources);

    // Replaces the 0 ms first delay, the 1000 ms timer period and the 1000 ms
    // pause after a network pass; call before start.
    void setTimingsForTest(int firstDelayMs, int periodMs, int pauseMs);
    // Replaces localIPv4Addresses as the source of the local addresses; call
    // before start.
    void setLocalAddressesSourceForTest(std::function<QList<QHostAddress>()> source);

    // The passes run since construction.
    int passCountForTest() const;
    // The removed resources kept for the next network pass.
    int recentlyDeletedCountForTest() const;

    // Runs one pass; the delegate calls it in the discovery thread.
    void runDiscoveryPass();

public slots:
    void start(QThread::Priority priority) override;
    void start() { start(QThread::InheritPriority); }
    void pleaseStop() override;

    void onInitAsyncFinished(const OvResourcePtr &resource, bool initialized);
    void at_resourceDeleted(const OvResourcePtr &resource);

signals:
    void localInterfacesChanged();
    // For listeners; the manager itself detects no conflicts.
    void CameraIPConflict(QHostAddress address, QStringList macAddresses);

protected:
    void run() override;

private:
    void forgetRecentlyDeleted();
    void updateLocalInterfaces();
    OvResourceList collectNewResources();
    void updateExternalHandles();
    OvResourceProcessor *processor() const;
    void deliver(const OvResourceList &resources);

    struct Private;
    std::unique_ptr<Private> d;
};
