/*
 * Resolves what a catalogue type inherits from its parents and keeps the catalogue itself. A type
 * knows its parents only by id, so paramTypeList() and isCamera() look each one up in the pool's
 * instance and recurse into it, then cache the answer in atomics that later calls read without a
 * lock. Both recursions share a thread-local set that stops them at a cycle. The pool guards its
 * map with one mutex and releases it before a found type is followed.
 */
#include "ovresourcetype.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include "foundation/ovprocessinstance.h"

namespace {

// The types whose parents this thread is following right now; a type met again
// closes a cycle in the catalogue and is not followed a second time.
thread_local QSet<const OvResourceType *> t_visiting;

// Marks a type as being followed while one call runs. Only the guard that inserted the type takes
// it out again, so a nested guard on the same type leaves the outer mark in place.
class VisitGuard
{
public:
    explicit VisitGuard(const OvResourceType *type): m_type(type), m_entered(!t_visiting.contains(type))
    {
        if (m_entered)
            t_visiting.insert(type);
    }
    ~VisitGuard()
    {
        if (m_entered)
            t_visiting.remove(m_type);
    }
    bool entered() const { return m_entered; }

private:
    const OvResourceType *m_type;
    bool m_entered;
};

OvProcessInstance<OvResourceTypePool> s_typePool;

// paramTypeList() returns a reference, so the empty answer for a cycle needs a list that outlives
// the call.
const QList<OvParamTypePtr> &emptyParamTypeList()
{
    static const QList<OvParamTypePtr> empty;
    return empty;
}

} // namespace

OvResourceType::OvResourceType() = default;

OvResourceType::~OvResourceType()
{
    // References handed out by paramTypeList() point into this list and end with the type.
    delete m_combined.load();
}

void OvResourceType::addAdditionalParent(OvId parent)
{
    // Compares with the primary parent set at this moment, so setParentId() has to come first for
    // the duplicate to be dropped.
    if (parent != m_parentId)
        m_additionalParents.append(parent);
}

QList<OvId> OvResourceType::allParentList() const
{
    QList<OvId> result;
    result.reserve(m_additionalParents.size() + 1);
    result.append(m_parentId);
    result.append(m_additionalParents);
    return result;
}

void OvResourceType::addParamType(OvParamTypePtr paramType)
{
    QMutexLocker lock(&m_mutex);
    m_paramTypes.append(paramType);
}

const QList<OvParamTypePtr> &OvResourceType::paramTypeList()
{
    // The acquire load pairs with the publishing exchange below. A published list is not modified
    // again, which is why a plain reference to it can be returned without the lock.
    if (QList<OvParamTypePtr> *combined = m_combined.load(std::memory_order_acquire))
        return *combined;

    VisitGuard guard(this);
    if (!guard.entered())
        return emptyParamTypeList();

    // No lock is held while the parents are followed: with a cycle in the
    // catalogue, nested type locks taken by two threads would deadlock. Two
    // threads may build at once; the first to publish wins and both results
    // are equal.
    QList<OvParamTypePtr> working;
    {
        QMutexLocker lock(&m_mutex);
        working = m_paramTypes;
    }
    OvResourceTypePool *pool = OvResourceTypePool::instance();
    for (OvId parentId: allParentList()) {
        // An id the pool does not know adds nothing. As the result is built once, a parent that
        // joins the pool later does not show up in it.
        OvResourceTypePtr parent = pool ? pool->getResourceType(parentId) : OvResourceTypePtr();
        if (parent)
            working.append(parent->paramTypeList());
    }

    auto result = new QList<OvParamTypePtr>();
    QSet<QString> names;
    // The first entry of a name wins, so the order of appending above is the precedence. Own a, b
    // with primary b, c and additional c, d gives a, b, c, d, where b is the type's own and c the
    // primary parent's.
    for (const OvParamTypePtr &paramType: working) {
        if (!paramType || names.contains(paramType->name))
            continue;
        names.insert(paramType->name);
        result->append(paramType);
    }

    QMutexLocker lock(&m_mutex);
    QList<OvParamTypePtr> *expected = nullptr;
    // On failure the exchange puts the other thread's pointer into expected; this copy is dropped
    // and every caller gets the same list.
    if (!m_combined.compare_exchange_strong(expected, result, std::memory_order_acq_rel)) {
        delete result;
        return *expected;
    }
    return *result;
}

bool OvResourceType::isCamera()
{
    if (m_isCameraComputed.load(std::memory_order_acquire))
        return m_isCamera.load();

    VisitGuard guard(this);
    if (!guard.entered())
        return false;

    bool answer = m_name == QLatin1String("Camera");
    OvResourceTypePool *pool = OvResourceTypePool::instance();
    for (OvId parentId: allParentList()) {
        if (answer)
            break;
        if (parentId.isNull() || !pool)
            continue;
        OvResourceTypePtr parent = pool->getResourceType(parentId);
        // The recursion caches the answer in each ancestor it finishes too: for X below Y below
        // Camera, one call on X settles all three.
        answer = parent && parent->isCamera();
    }
    m_isCamera.store(answer);
    // Stored after the answer and with release order, so a thread that sees the flag set also
    // reads the final answer.
    m_isCameraComputed.store(true, std::memory_order_release);
    return answer;
}

OvResourceTypePool::OvResourceTypePool() = default;
OvResourceTypePool::~OvResourceTypePool() = default;

OvResourceTypePool *OvResourceTypePool::instance()
{
    return s_typePool.get();
}

OvResourceTypePtr OvResourceTypePool::getResourceType(OvId id) const
{
    QMutexLocker lock(&m_mutex);
    return m_types.value(id);
}

OvResourceTypePtr OvResourceTypePool::getResourceTypeByName(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    // The map runs in ascending id order, so of several types with one name the lowest id is
    // returned.
    for (const OvResourceTypePtr &type: m_types) {
        if (type->getName() == name)
            return type;
    }
    return OvResourceTypePtr();
}

OvId OvResourceTypePool::getResourceTypeId(const QString &manufacturer, const QString &name, bool showWarning) const
{
    QMutexLocker lock(&m_mutex);
    for (const OvResourceTypePtr &type: m_types) {
        if (type->getName() == name && type->getManufacture() == manufacturer)
            return type->getId();
    }
    if (showWarning)
        qWarning() << "Cannot find such resource type!!!!: " << manufacturer << name;
    return OvId();
}

OvId OvResourceTypePool::getLikeResourceTypeId(const QString &manufacturer, const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    // Starting below zero lets a type with an empty name match as the weakest candidate.
    int bestLength = -1;
    OvId result;
    for (const OvResourceTypePtr &type: m_types) {
        if (type->getManufacture() != manufacturer)
            continue;
        const QString typeName = type->getName();
        const int length = typeName.length();
        // For the name ABCD, a type ABC beats a type AB whichever comes first. The strict
        // comparison keeps the lower id when two types share a name, and a type name longer than
        // the request cannot match.
        if (length > bestLength && name.leftRef(length) == typeName) {
            result = type->getId();
            bestLength = length;
            if (length == name.length())
                break;
        }
    }
    return result;
}

void OvResourceTypePool::addResourceType(OvResourceTypePtr type)
{
    if (!type)
        return;
    QMutexLocker lock(&m_mutex);
    m_types.insert(type->getId(), type);
}

void OvResourceTypePool::addResourceTypeList(const OvResourceTypeList &types)
{
    QMutexLocker lock(&m_mutex);
    for (const OvResourceTypePtr &type: types) {
        if (type)
            m_types.insert(type->getId(), type);
    }
}

void OvResourceTypePool::replaceResourceTypeList(const OvResourceTypeList &types)
{
    QMutexLocker lock(&m_mutex);
    // Clearing and refilling under one lock keeps readers from seeing a half-filled catalogue.
    // Types still held elsewhere live on through their shared pointers.
    m_types.clear();
    for (const OvResourceTypePtr &type: types) {
        if (type)
            m_types.insert(type->getId(), type);
    }
}

QMap<OvId, OvResourceTypePtr> OvResourceTypePool::getResourceTypeMap() const
{
    QMutexLocker lock(&m_mutex);
    return m_types;
}
