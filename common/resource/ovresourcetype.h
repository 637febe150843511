#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QMutex>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <atomic>
#include <memory>

#include "resource/ovid.h"
#include "resource/ovparam.h"

class OvResourceType;
typedef QSharedPointer<OvResourceType> OvResourceTypePtr;
typedef QList<OvResourceTypePtr> OvResourceTypeList;

// One entry of the resource type catalogue. The serializer fills a type
// completely before it reaches the pool; afterwards only the combined
// parameter list and the camera answer are computed (once) on first use.
class OvResourceType
{
public:
    OvResourceType();
    virtual ~OvResourceType();

    void setId(OvId id) { m_id = id; }
    OvId getId() const { return m_id; }
    void setParentId(OvId id) { m_parentId = id; }
    OvId getParentId() const { return m_parentId; }
    void setName(const QString &name) { m_name = name; }
    QString getName() const { return m_name; }
    void setManufacture(const QString &value) { m_manufacture = value; }
    QString getManufacture() const { return m_manufacture; }

    // Ignores the primary parent's id; the same id may be added twice.
    void addAdditionalParent(OvId parent);
    // The primary parent first (also when 0), then the additional ones.
    QList<OvId> allParentList() const;

    // Does not change an already built combined list.
    void addParamType(OvParamTypePtr paramType);

    // Own parameter types, then the parents' in parent order, one per name:
    // own > primary parent > additional parents. Built once, never rebuilt.
    // A cycle of parents in the catalogue contributes nothing past the
    // repeated type.
    const QList<OvParamTypePtr> &paramTypeList();

    // True for the type named "Camera" and every type that has it among its
    // ancestors. Computed once.
    bool isCamera();

private:
    OvId m_id;
    OvId m_parentId;
    QString m_name;
    QString m_manufacture;
    QList<OvId> m_additionalParents;
    QList<OvParamTypePtr> m_paramTypes;
    QMutex m_mutex;
    std::atomic<QList<OvParamTypePtr> *> m_combined{nullptr};
    std::atomic<bool> m_isCamera{false};
    std::atomic<bool> m_isCameraComputed{false};
};

// The process-wide catalogue of resource types, in ascending id order. Every
// operation holds the pool's mutex for its whole run.
class OvResourceTypePool
{
public:
    OvResourceTypePool();
    ~OvResourceTypePool();

    // Created on first use; null after process exit.
    static OvResourceTypePool *instance();

    OvResourceTypePtr getResourceType(OvId id) const;
    OvResourceTypePtr getResourceTypeByName(const QString &name) const;
    OvId getResourceTypeId(const QString &manufacturer, const QString &name, bool showWarning = true) const;
    // The type of that manufacturer whose name is the longest prefix of name.
    OvId getLikeResourceTypeId(const QString &manufacturer, const QString &name) const;

    void addResourceType(OvResourceTypePtr type);
    void addResourceTypeList(const OvResourceTypeList &types);
    void replaceResourceTypeList(const OvResourceTypeList &types);
    QMap<OvId, OvResourceTypePtr> getResourceTypeMap() const;

private:
    mutable QMutex m_mutex;
    QMap<OvId, OvResourceTypePtr> m_types;
};

Q_DECLARE_METATYPE(OvResourceTypeList)
