#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>

#include "business/ovbusiness.h"
#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"
#include "resource/ovid.h"
#include "resource/ovresource.h"

// What a rule produces when an event matches it: what to do (the type and
// parameters), on which resources, in which toggle state, for which rule, and
// the parameters of the event that caused it. Not a QObject; held by
// OvAbstractBusinessActionPtr and not changed once handed on, so it needs no
// lock.
class OvAbstractBusinessAction
{
public:
    virtual ~OvAbstractBusinessAction();

    OvBusiness::ActionType getActionType() const { return m_actionType; }

    // TS_NotDefined until set.
    OvBusiness::ToggleState getToggleState() const { return m_toggleState; }
    void setToggleState(OvBusiness::ToggleState value) { m_toggleState = value; }
    // Set for an action another server delivered: it is never forwarded again.
    bool isReceivedFromRemoteHost() const { return m_receivedFromRemoteHost; }
    void setReceivedFromRemoteHost(bool value) { m_receivedFromRemoteHost = value; }
    // May hold null entries (ids of a received action that the pool did not
    // know); writers skip them.
    OvResourceList getResources() const { return m_resources; }
    void setResources(const OvResourceList &value) { m_resources = value; }
    OvBusinessActionParameters getParams() const { return m_params; }
    void setParams(const OvBusinessActionParameters &value) { m_params = value; }
    OvBusinessEventParameters getRuntimeParams() const { return m_runtimeParams; }
    void setRuntimeParams(const OvBusinessEventParameters &value) { m_runtimeParams = value; }
    OvId getBusinessRuleId() const { return m_businessRuleId; }
    void setBusinessRuleId(OvId value) { m_businessRuleId = value; }
    // How many events the action stands for; 1 for a new action.
    int getAggregationCount() const { return m_aggregationCount; }
    void setAggregationCount(int value) { m_aggregationCount = value; }

    // The key under which the rule processor counts how often the action was
    // switched on (per resource it appends "_" and the resource's unique id):
    // the translated display name of the type.
    virtual QString getStateKey() const;

protected:
    OvAbstractBusinessAction(OvBusiness::ActionType actionType, const OvBusinessEventParameters &runtimeParams);

private:
    OvBusiness::ActionType m_actionType;
    OvBusiness::ToggleState m_toggleState;
    bool m_receivedFromRemoteHost;
    OvResourceList m_resources;
    OvBusinessActionParameters m_params;
    OvBusinessEventParameters m_runtimeParams;
    OvId m_businessRuleId;
    int m_aggregationCount;
};

typedef QSharedPointer<OvAbstractBusinessAction> OvAbstractBusinessActionPtr;
typedef QList<OvAbstractBusinessActionPtr> OvAbstractBusinessActionList;

Q_DECLARE_METATYPE(OvAbstractBusinessActionPtr)
Q_DECLARE_METATYPE(OvAbstractBusinessActionList)
