#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>

#include "resource/cameradiagnostics.h"
#include "resource/ovptzcapabilities.h"
#include "resource/ovid.h"
#include "resource/ovparam.h"
#include "resource/resource_fwd.h"

class OvAbstractStreamDataProvider;
class OvResourceCommand;
class OvResourceCommandProcessor;
class OvResourcePrivate;

// Base of everything the installation configures. Held only through
// OvResourcePtr; any thread may call the accessors. Setters store under the
// resource's recursive mutex and emit their signal after releasing it, only
// when the value changed (setParentId always emits). Every signal carries the
// resource's own pointer, null while the object is not yet bound.
class OvResource: public QObject, public OvFromThisToShared<OvResource>
{
    Q_OBJECT
    Q_PROPERTY(OvId id READ getId WRITE setId)
    Q_PROPERTY(OvId typeId READ getTypeId WRITE setTypeId)
    Q_PROPERTY(QString uniqueId READ getUniqueId)
    Q_PROPERTY(QString name READ getName WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString searchString READ toSearchString)
    Q_PROPERTY(OvId parentId READ getParentId WRITE setParentId)
    Q_PROPERTY(Status status READ getStatus WRITE setStatusProperty)
    Q_PROPERTY(bool disabled READ isDisabled WRITE setDisabled)
    Q_PROPERTY(Flags flags READ flags WRITE setFlags)
    Q_PROPERTY(QString url READ getUrl WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QDateTime lastDiscoveredTime READ getLastDiscoveredTime WRITE setLastDiscoveredTime)
    Q_PROPERTY(QStringList tags READ getTags WRITE setTags)
    Q_PROPERTY(Ov::PtzCapabilities ptzCapabilities READ getPtzCapabilities WRITE setPtzCapabilities)

public:
    enum Status
    {
        Offline = 0,
        Unauthorized = 1,
        Online = 2,
        Recording = 3,
        Locked = 3
    };
    Q_ENUM(Status)

    enum ConnectionRole
    {
        Role_Default = 0,
        Role_LiveVideo = 1,
        Role_SecondaryLiveVideo = 2,
        Role_Archive = 3
    };
    Q_ENUM(ConnectionRole)

    enum Flag
    {
        network = 0x1,
        url = 0x2,
        streamprovider = 0x4,
        media = 0x8,
        playback = 0x10,
        video = 0x20,
        audio = 0x40,
        live = 0x80,
        still_image = 0x100,
        local = 0x200,
        server = 0x400,
        remote = 0x800,
        layout = 0x1000,
        user = 0x2000,
        utc = 0x4000,
        periods = 0x8000,
        motion = 0x10000,
        sync = 0x20000,
        foreigner = 0x40000,

        local_media = local | media,
        local_layout = local | layout,
        local_server = local | server,
        remote_server = remote | server,
        live_cam = utc | sync | live | media | video | streamprovider,
        local_live_cam = live_cam | local | network,
        server_live_cam = live_cam | remote,
        // The values these two combinations have always had; they do not
        // include playback.
        server_archive = remote | media | video | audio | streamprovider,
        ARCHIVE = url | local | media | video | audio | streamprovider,
        SINGLE_SHOT = url | local | media | still_image | streamprovider
    };
    Q_DECLARE_FLAGS(Flags, Flag)
    Q_FLAG(Flags)

    OvResource();
    ~OvResource() override;

    // Reads "id", "typeId", "parentId", "name", "url", "status" and "disabled"
    // (numbers base 10, no number reads 0) without emitting any signal. An
    // unknown status value reads as Offline.
    virtual void deserialize(const QMap<QString, QString> &parameters);

    // The key under which the pool files the resource.
    virtual QString getUniqueId() const = 0;
    // Empty here; the pool calls it when it re-keys a resource.
    virtual void setUniqId(const QString &value);

    // Offline->Online of an enabled resource initialises it (in the calling
    // thread) before statusChanged. A silenced call only stores.
    virtual void setStatus(Status newStatus, bool silenceStatusChanged = false);
    virtual QString getName() const;
    // The name, two blanks and the unique id.
    virtual QString toString() const;
    virtual QString toSearchString() const;
    virtual bool setParam(const QString &name, const QVariant &value, OvDomain domain);
    virtual bool isNameEmpty() const;
    virtual OvResourcePtr updateResource();
    virtual void setUrl(const QString &url);

    OvId getId() const;
    void setId(OvId id);
    QString getGuid() const;
    void setGuid(const QString &guid);
    OvId getTypeId() const;
    void setTypeId(OvId id);
    OvId getParentId() const;
    void setParentId(OvId parent);
    OvResourcePool *getResourcePool() const;
    void setResourcePool(OvResourcePool *pool);
    // The pool's resource of the parent id (own resources only), or null.
    OvResourcePtr getParentResource() const;

    Flags flags() const;
    bool hasFlags(Flags flags) const { return (this->flags() & flags) == flags; }
    void setFlags(Flags flags);
    void addFlags(Flags flags);
    void removeFlags(Flags flags);

    void setName(const QString &name);
    QString getUrl() const;
    Status getStatus() const;
    bool isDisabled() const;
    void setDisabled(bool disabled);

    QDateTime getLastDiscoveredTime() const;
    void setLastDiscoveredTime(const QDateTime &time);
    QDateTime getLastStatusUpdateTime() const;

    QStringList getTags() const;
    void setTags(const QStringList &tags);
    void addTag(const QString &tag);
    void removeTag(const QString &tag);
    bool hasTag(const QString &tag) const;

    CameraDiagnostics::Result diagnosticsResult() const;
    void setDiagnosticsResult(const CameraDiagnostics::Result &result);

    // Consumers: the resource owns none of them.
    void addConsumer(OvResourceConsumer *consumer);
    void removeConsumer(OvResourceConsumer *consumer);
    bool hasConsumer(OvResourceConsumer *consumer) const;
    void lockConsumers();
    void unlockConsumers();
    // A copy taken without the consumer mutex; bracket with lockConsumers().
    QSet<OvResourceConsumer *> getAllConsumers() const;
    void disconnectAllConsumers();

    // Takes over the state of another resource of the same unique id. Locks
    // both resources in address order, so crossed calls cannot deadlock.
    void update(const OvResourcePtr &other, bool silenceStatusChanged = false);

    // Parameters.
    // Built from the resource type's parameter types on first use.
    OvParamList getResourceParamList();
    bool hasParam(const QString &name);
    bool getParam(const QString &name, QVariant &value, OvDomain domain);

    // The deprecated bits are answered as their current equivalents.
    Ov::PtzCapabilities getPtzCapabilities();
    bool hasPtzCapabilities(Ov::PtzCapabilities capabilities);
    void setPtzCapabilities(Ov::PtzCapabilities capabilities);
    void setPtzCapability(Ov::PtzCapabilities capability, bool on);

    // Parameter commands: run getParam/setParam on the process-wide command
    // processor; the results arrive as asyncParamGetDone/asyncParamSetDone.
    void getParamAsync(const QString &name, OvDomain domain);
    void setParamAsync(const QString &name, const QVariant &value, OvDomain domain);
    // True while a parameter command for this resource waits to run.
    bool hasUnprocessedCommands() const;
    static OvResourceCommandProcessor *commandProcessor();
    static void startCommandProc();
    static void stopCommandProc();
    static void addCommandToProc(const QSharedPointer<OvResourceCommand> &command);
    static int commandProcQueueSize();

    // The provider that createDataProviderInternal makes; owned by the caller.
    OvAbstractStreamDataProvider *createDataProvider(ConnectionRole role);

    // Initialisation. init() answers false when it did not get to try (stop
    // requested or another initialisation of this resource running).
    bool init();
    void blockingInit();
    // Runs init() on the initialisation pool, at most once per 30 s.
    void initAsync(bool optional);
    static void stopAsyncTasks();
    // Replaces the monotonic microsecond counter of the 30 s pacing; null
    // restores the real one.
    static void setInitClockForTest(qint64 (*usecClock)());
    // Lifts the stop of stopAsyncTasks so that later tests can initialise.
    static void resetStopFlagForTest();
    bool isInitialized() const;
    int initializationAttemptCount() const;
    CameraDiagnostics::Result getLastInitResult() const;

signals:
    void parameterValueChanged(const OvResourcePtr &resource, const OvParam &param);
    void statusChanged(const OvResourcePtr &resource);
    void disabledChanged(const OvResourcePtr &resource);
    void nameChanged(const OvResourcePtr &resource);
    void parentIdChanged(const OvResourcePtr &resource);
    void flagsChanged(const OvResourcePtr &resource);
    void urlChanged(const OvResourcePtr &resource);
    void resourceChanged(const OvResourcePtr &resource);
    void asyncParamGetDone(const OvResourcePtr &resource, const QString &paramName, const QVariant &paramValue, bool result);
    void asyncParamSetDone(const OvResourcePtr &resource, const QString &paramName, const QVariant &paramValue, bool result);
    void initAsyncFinished(const OvResourcePtr &resource, bool initialized);
    void ptzCapabilitiesChanged(const OvResourcePtr &resource);

protected:
    // Copies id, typeId, lastDiscoveredTime, tags, url, flags, name and
    // parentId. Called with both resources' mutexes held.
    virtual void updateInner(const OvResourcePtr &other);
    virtual bool getParamPhysical(const OvParam &param, QVariant &value);
    virtual bool setParamPhysical(const OvParam &param, const QVariant &value);
    virtual bool setSpecialParam(const QString &name, const QVariant &value, OvDomain domain);
    virtual OvAbstractStreamDataProvider *createDataProviderInternal(ConnectionRole role);
    virtual CameraDiagnostics::Result initInternal();
    virtual void afterInit();

    // The resource mutex, recursive; derived classes guard their fields by it.
    QRecursiveMutex *resourceMutex() const;
    // The mutex init() holds; work that must not overlap an initialisation
    // takes it.
    QRecursiveMutex *initMutex() const;

private:
    void setStatusProperty(Status status) { setStatus(status); }
    void ensureParamList();
    void notifyPoolOfIdChange(OvId oldId);

    friend class OvResourcePrivate;
    std::unique_ptr<OvResourcePrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(OvResource::Flags)
Q_DECLARE_METATYPE(OvResourcePtr)
Q_DECLARE_METATYPE(OvResourceList)
