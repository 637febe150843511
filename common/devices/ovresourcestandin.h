/*
 * Declares resources with identity, flags, status and change signals, the shared pointers that
 * carry them, and pools that find resources and resource types. A resource holds a weak reference
 * to itself, set when a raw pointer is first wrapped or when the pool adds it, and its signals
 * pass a strong pointer made from that. The pools own their entries through shared pointers and
 * guard their tables with a mutex. Small value types for ids, time periods and versions complete
 * the set.
 */
#pragma once

// Temporary stand-in for the resource model and the few foundation types that
// the device resources build on, so that this folder builds and tests before
// those areas land. It mirrors their published names and behaviour; once the
// real headers exist this file becomes a list of includes and
// ovresourcestandin.cpp goes away.

#include <QtCore/QAtomicInteger>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QWeakPointer>

// ---- identifiers --------------------------------------------------------

class OvId
{
public:
    // Implicit on purpose of use: plain ints, such as parsed parameters, convert to an id where
    // one is expected. 0 is the null id.
    OvId(int id = 0): m_id(id) {}

    int toInt() const { return m_id; }
    bool isNull() const { return m_id == 0; }
    QString toString() const { return QString::number(m_id); }
    // nextLocalId() issues 0x40000000 to 0x7FFFFFFF, all above this bound.
    bool isLocal() const { return m_id >= 0x3FFFFFFF; }
    static OvId nextLocalId();

    friend bool operator==(OvId a, OvId b) { return a.m_id == b.m_id; }
    friend bool operator!=(OvId a, OvId b) { return a.m_id != b.m_id; }
    // Compares as unsigned, so negative ids sort after the positive ones: -1 counts as 4294967295.
    // QMap keys use this order.
    friend bool operator<(OvId a, OvId b) { return quint32(a.m_id) < quint32(b.m_id); }

private:
    int m_id;
};

// Lets ids be QHash keys. Passing toInt() selects the overload for int; passing the id itself
// would recurse.
inline uint qHash(OvId id, uint seed = 0) { return ::qHash(id.toInt(), seed); }
Q_DECLARE_METATYPE(OvId)

// ---- shared pointers ----------------------------------------------------

template <class T>
class OvSharedResourcePointer;

// Lets an object hand out shared pointers to itself. The stored reference is weak, as a strong one
// would keep the object alive forever.
template <class T>
class OvFromThisToShared
{
public:
    // Null when the object was never bound, or when its last strong pointer is already gone, as in
    // its destructor.
    OvSharedResourcePointer<T> toSharedPointer() const
    {
        return OvSharedResourcePointer<T>(m_weak.toStrongRef());
    }

    void bindSharedPointer(const QSharedPointer<T> &pointer)
    {
        // Binding to the same pointer again writes nothing, which matters because the pool binds
        // each resource it adds, including those bound at creation.
        if (m_weak == pointer.toWeakRef())
            return;
        m_weak = pointer.toWeakRef();
    }

private:
    QWeakPointer<T> m_weak;
};

// A QSharedPointer that also sets the object's reference to itself when it takes over a raw
// pointer. T has to offer bindSharedPointer().
template <class T>
class OvSharedResourcePointer: public QSharedPointer<T>
{
public:
    OvSharedResourcePointer() = default;
    OvSharedResourcePointer(std::nullptr_t) {}

    // Takes ownership. Wrap a raw pointer just once: a second wrap starts a separate reference
    // count and the object would be deleted twice. Use toSharedPointer() to get further pointers.
    explicit OvSharedResourcePointer(T *object): QSharedPointer<T>(object)
    {
        if (object)
            object->bindSharedPointer(*this);
    }

    // Shares the existing count and binds nothing, so an object that began in a plain
    // QSharedPointer stays unbound until something binds it.
    OvSharedResourcePointer(const QSharedPointer<T> &other): QSharedPointer<T>(other) {}

    template <class U>
    OvSharedResourcePointer(const QSharedPointer<U> &other): QSharedPointer<T>(other) {}

    // Hides the base version so that the result has this pointer type. It shares the reference
    // count and is null when the object is not a U.
    template <class U>
    OvSharedResourcePointer<U> dynamicCast() const
    {
        return OvSharedResourcePointer<U>(QSharedPointer<T>::template dynamicCast<U>());
    }
};

template <class T>
class OvSharedResourcePointerList: public QList<OvSharedResourcePointer<T>>
{
public:
    OvSharedResourcePointerList() = default;
    OvSharedResourcePointerList(std::initializer_list<OvSharedResourcePointer<T>> items):
        QList<OvSharedResourcePointer<T>>(items) {}
    // Lets results of plain QList operations, such as mid(), convert back to this type.
    OvSharedResourcePointerList(const QList<OvSharedResourcePointer<T>> &other):
        QList<OvSharedResourcePointer<T>>(other) {}
};

// Gets a shared pointer of a derived type from a raw pointer. The member toSharedPointer() yields
// the base type, hence the cast; a null or unbound object gives a null result.
template <class Ptr, class T>
Ptr toSharedPointer(T *object)
{
    if (!object)
        return Ptr();
    return object->toSharedPointer().template dynamicCast<typename Ptr::Type>();
}

class OvResource;
class OvNetworkResource;
class OvResourcePool;
typedef OvSharedResourcePointer<OvResource> OvResourcePtr;
typedef OvSharedResourcePointerList<OvResource> OvResourceList;
typedef OvSharedResourcePointer<OvNetworkResource> OvNetworkResourcePtr;
typedef OvSharedResourcePointerList<OvNetworkResource> OvNetworkResourceList;

// ---- resources ----------------------------------------------------------

class OvResource: public QObject, public OvFromThisToShared<OvResource>
{
    Q_OBJECT
public:
    // Recording and Locked are the same value, so they compare equal and cannot both be labels in
    // one switch.
    enum Status { Offline = 0, Unauthorized = 1, Online = 2, Recording = 3, Locked = 3 };
    // Single bits, to be combined freely; remote_server is a combination of two, 0x800 | 0x400 =
    // 0xC00.
    enum Flag {
        network = 0x1, url = 0x2, streamprovider = 0x4, media = 0x8, playback = 0x10,
        video = 0x20, audio = 0x40, live = 0x80, still_image = 0x100, local = 0x200,
        server = 0x400, remote = 0x800, layout = 0x1000, user = 0x2000, utc = 0x4000,
        periods = 0x8000, motion = 0x10000, sync = 0x20000, foreigner = 0x40000,
        remote_server = remote | server,
    };
    Q_DECLARE_FLAGS(Flags, Flag)

    OvResource();
    ~OvResource() override;

    OvId getId() const;
    void setId(OvId id);
    QString getGuid() const;
    void setGuid(const QString &guid);
    OvId getTypeId() const;
    void setTypeId(OvId id);
    OvId getParentId() const;
    void setParentId(OvId id);

    // Reads the atomic without the mutex, so it may be called with or without the lock held.
    Flags flags() const { return Flags(int(m_flags.loadAcquire())); }
    // True only when all bits of f are set. With just server set, asking for remote_server gives
    // 0x400 against 0xC00, so false. An empty f is always true.
    bool hasFlags(Flags f) const { return (flags() & f) == f; }
    void setFlags(Flags f);
    void addFlags(Flags f);
    void removeFlags(Flags f);

    virtual QString getName() const;
    void setName(const QString &name);
    QString getUrl() const;
    virtual void setUrl(const QString &url);
    Status getStatus() const;
    virtual void setStatus(Status newStatus, bool silenceStatusChanged = false);
    bool isDisabled() const { return m_disabled.loadAcquire() != 0; }
    void setDisabled(bool disabled);

    virtual void deserialize(const QMap<QString, QString> &parameters);
    // Serves as the pool's key, read once when the resource is added. If it changes later, the
    // entry stays under the old key until the resource is added again.
    virtual QString getUniqueId() const = 0;
    virtual QString toString() const;
    virtual QString toSearchString() const;

    void update(const OvResourcePtr &other, bool silenceStatusChanged = false);

signals:
    // The argument is null if the object was never bound to a shared pointer. The setters emit
    // these after releasing m_mutex.
    void statusChanged(const OvResourcePtr &resource);
    void disabledChanged(const OvResourcePtr &resource);
    void nameChanged(const OvResourcePtr &resource);
    void parentIdChanged(const OvResourcePtr &resource);
    void flagsChanged(const OvResourcePtr &resource);
    void urlChanged(const OvResourcePtr &resource);
    void resourceChanged(const OvResourcePtr &resource);

protected:
    // Runs with the mutexes of both resources held, so an override should not emit from here. It
    // must call the base version, or the common fields keep their old values.
    virtual void updateInner(const OvResourcePtr &other);

    // Mutable so that const getters can lock it, and protected so that subclasses guard their own
    // fields with it, as OvNetworkResource does.
    mutable QMutex m_mutex;

private:
    OvId m_id;
    QString m_guid;
    OvId m_parentId;
    OvId m_typeId;
    // Atomic because flags() reads it without the mutex; m_disabled is atomic for the same reason
    // in isDisabled().
    QAtomicInt m_flags;
    QString m_name;
    QAtomicInt m_disabled;
    Status m_status;
    QString m_url;
};

// Makes an expression like network | video a Flags value instead of an int, which the flag setters
// would not accept.
Q_DECLARE_OPERATORS_FOR_FLAGS(OvResource::Flags)
Q_DECLARE_METATYPE(OvResourcePtr)

class OvNetworkResource: public OvResource
{
    Q_OBJECT
public:
    OvNetworkResource();

    QString getPhysicalId() const;
    void setPhysicalId(const QString &physicalId);
    QString getUniqueId() const override;
    QString toSearchString() const override;

private:
    // Guarded by the inherited m_mutex.
    QString m_physicalId;
};

Q_DECLARE_METATYPE(OvNetworkResourcePtr)

class OvResourceFactory
{
public:
    virtual ~OvResourceFactory() = default;
    virtual OvResourcePtr createResource(OvId resourceTypeId,
                                         const QMap<QString, QString> &parameters) = 0;
};

// Own table only, keyed by unique id; enough for the lookups of this folder.
class OvResourcePool: public QObject
{
    Q_OBJECT
public:
    OvResourcePool();
    ~OvResourcePool() override;

    static void setInstance(OvResourcePool *pool);
    static OvResourcePool *instance();

    void addResource(const OvResourcePtr &resource);
    void removeResource(const OvResourcePtr &resource);

    OvResourcePtr getResourceById(OvId id, bool includeForeign = false) const;
    OvResourcePtr getResourceByUniqId(const QString &uniqueId) const;
    OvResourcePtr getResourceByGuid(const QString &guid) const;

private:
    mutable QMutex m_mutex;
    // Strong pointers: a resource lives at least until it is removed or replaced here.
    QHash<QString, OvResourcePtr> m_resources;
};

// ---- resource types -----------------------------------------------------

class OvResourceType
{
public:
    virtual ~OvResourceType() = default;
    // The setters take no lock, so fill a type in before giving it to the type pool. The pool
    // files it under the id it has at that moment, and a later setId() would not move it.
    void setId(OvId id) { m_id = id; }
    OvId getId() const { return m_id; }
    void setName(const QString &name) { m_name = name; }
    QString getName() const { return m_name; }
    void setManufacture(const QString &manufacture) { m_manufacture = manufacture; }
    QString getManufacture() const { return m_manufacture; }

private:
    OvId m_id;
    QString m_name;
    QString m_manufacture;
};

typedef QSharedPointer<OvResourceType> OvResourceTypePtr;
typedef QList<OvResourceTypePtr> OvResourceTypeList;

class OvResourceTypePool
{
public:
    static OvResourceTypePool *instance();

    // The shared pointer stays valid for its holder even after replaceResourceTypeList() drops the
    // type from the table.
    OvResourceTypePtr getResourceType(OvId id) const;
    OvId getResourceTypeId(const QString &manufacturer, const QString &name,
                           bool showWarning = true) const;
    void replaceResourceTypeList(const OvResourceTypeList &types);

private:
    mutable QMutex m_mutex;
    QMap<OvId, OvResourceTypePtr> m_types;
};

// ---- stream providers ---------------------------------------------------

class OvAbstractMediaStreamDataProvider
{
public:
    virtual ~OvAbstractMediaStreamDataProvider() = default;
    virtual float getBitrate() const = 0;
};

// ---- foundation value types ----------------------------------------------

struct OvTimePeriod
{
    OvTimePeriod() = default;
    OvTimePeriod(qint64 start, qint64 duration): startTimeMs(start), durationMs(duration) {}

    qint64 endTimeMs() const
    {
        // A duration of -1 marks a period without an end, reported as the largest qint64 so that
        // it compares later than real times. Otherwise start 1000 and duration 500 give 1500.
        return durationMs == -1 ? Q_INT64_C(0x7FFFFFFFFFFFFFFF) : startTimeMs + durationMs;
    }

    qint64 startTimeMs = 0;
    qint64 durationMs = 0;
};

// The two mixed comparisons let sorted periods be searched by a bare time: std::upper_bound uses
// this one and std::lower_bound the next. Both look at the start only.
inline bool operator<(qint64 time, const OvTimePeriod &period) { return time < period.startTimeMs; }
inline bool operator<(const OvTimePeriod &period, qint64 time) { return period.startTimeMs < time; }

class OvSoftwareVersion
{
public:
    OvSoftwareVersion() = default;
    OvSoftwareVersion(int major, int minor, int bugfix = 0, int build = 0):
        m_data{major, minor, bugfix, build} {}
    explicit OvSoftwareVersion(const QString &text);

    int major() const { return m_data[0]; }
    int minor() const { return m_data[1]; }
    int bugfix() const { return m_data[2]; }
    int build() const { return m_data[3]; }
    QString toString() const;

    // Compares all four numbers, so a version parsed from "2.5" equals OvSoftwareVersion(2, 5).
    friend bool operator==(const OvSoftwareVersion &a, const OvSoftwareVersion &b)
    {
        return a.m_data[0] == b.m_data[0] && a.m_data[1] == b.m_data[1]
            && a.m_data[2] == b.m_data[2] && a.m_data[3] == b.m_data[3];
    }

private:
    // The text constructor relies on these zeros for the parts its text does not supply.
    int m_data[4] = {0, 0, 0, 0};
};

Q_DECLARE_METATYPE(OvSoftwareVersion)

// Image-correction parameters of a layout item.
struct OvContrastParams
{
    float blackFraction = 0.001f;
    float whiteFraction = 0.0005f;
    float gamma = 1.0f;
    bool enabled = false;
};
