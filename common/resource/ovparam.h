#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include "resource/ovid.h"

// Where a parameter value lives.
enum OvDomain
{
    OvDomainInMemory = 1, // as the resource holds it
    OvDomainStored = 2,   // saved with the resource on the central server
    OvDomainDevice = 4    // read from and written to the physical device
};

// Description of one typed parameter of a resource type. Shared by every
// OvParam made from it and treated as unchanging once its resource type has
// been loaded.
struct OvParamType
{
    // Numbers and names of the wire enum ParamType.
    enum DataType
    {
        Nope = 0,
        Value = 1,
        OnOff = 2,
        Boolean = 3,
        MinMaxStep = 4,
        Enumeration = 5,
        Button = 6
    };

    DataType type = Nope;
    OvId id;
    QString name;
    QVariant defaultValue;
    double minValue = 0;
    double maxValue = 0;
    double step = 0; // carried, never checked
    QList<QVariant> possibleValues;
    QList<QVariant> uiPossibleValues;
    QString netHelper;
    QString group;
    QString subGroup;
    QString description;
    bool ui = false;
    bool readOnly = false;
    bool physical = true;

    // Checks the value against this type and stores it as defaultValue.
    // Refuses every value for type Nope.
    bool setDefaultValue(const QVariant &value);

    // The check that setValue and setDefaultValue apply: MinMaxStep bounds
    // are inclusive, an Enumeration without possible values refuses all.
    bool admits(const QVariant &value) const;
};

typedef QSharedPointer<OvParamType> OvParamTypePtr;

// One parameter of one resource: a shared type, a value and a domain. No lock;
// the owning resource guards it.
class OvParam
{
public:
    // Own default type (so not valid), invalid value, OvDomainInMemory.
    OvParam();
    // Shares the type and offers the value to setValue; a refused value leaves
    // the parameter's value invalid. A null type is replaced by a default one.
    OvParam(OvParamTypePtr type, const QVariant &value, OvDomain domain);

    const QVariant &value() const { return m_value; }
    // False without storing when the type refuses the value; for type Nope
    // true without storing.
    bool setValue(const QVariant &value);

    OvDomain domain() const { return m_domain; }
    void setDomain(OvDomain domain) { m_domain = domain; }

    const OvParamTypePtr &paramType() const { return m_type; }

    const QString &name() const { return m_type->name; }
    const QVariant &defaultValue() const { return m_type->defaultValue; }
    const QString &group() const { return m_type->group; }
    const QString &subGroup() const { return m_type->subGroup; }
    const QString &description() const { return m_type->description; }
    const QString &netHelper() const { return m_type->netHelper; }
    double minValue() const { return m_type->minValue; }
    double maxValue() const { return m_type->maxValue; }
    OvParamType::DataType type() const { return m_type->type; }
    const QList<QVariant> &possibleValues() const { return m_type->possibleValues; }
    const QList<QVariant> &uiPossibleValues() const { return m_type->uiPossibleValues; }
    bool isUiParam() const { return m_type->ui; }
    bool isReadOnly() const { return m_type->readOnly; }
    bool isPhysical() const { return m_type->physical; }
    const OvId &paramTypeId() const { return m_type->id; }
    bool isValid() const { return !m_type->name.isEmpty(); }

private:
    OvParamTypePtr m_type;
    QVariant m_value;
    OvDomain m_domain;
};

// The parameters of one resource by name. Copies share one table until either
// side changes it. Iteration order is the hash table's.
class OvParamList
{
public:
    bool isEmpty() const { return m_params.isEmpty(); }
    bool contains(const QString &name) const { return m_params.contains(name); }

    // Inserts a default (invalid) parameter under the name when absent.
    OvParam &get(const QString &name);
    OvParam value(const QString &name) const { return m_params.value(name); }
    void append(const OvParam &param) { m_params.insert(param.name(), param); }
    void unite(const OvParamList &other);

    QList<QString> keys() const { return m_params.keys(); }
    // Calls visit(name, param) for each parameter, in the order of keys().
    template <class Visit>
    void forEach(Visit visit) const
    {
        for (auto it = m_params.cbegin(); it != m_params.cend(); ++it)
            visit(it.key(), it.value());
    }
    QList<OvParam> list() const { return m_params.values(); }

    // One empty string first, then each distinct non-empty group.
    QStringList groupList() const;
    QStringList subGroupList(const QString &group) const;
    OvParamList paramList(const QString &group, const QString &subGroup) const;

private:
    QHash<QString, OvParam> m_params;
};

Q_DECLARE_METATYPE(OvParam)
