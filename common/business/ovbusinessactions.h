#pragma once

#include "business/ovabstractbusinessaction.h"
#include "business/ovbusinessaggregationinfo.h"
#include "devices/ovvirtualcameraresource.h"

// The kinds of business action. Each fixes its type but the common one.

// An action of any type that needs nothing beyond the common fields.
class OvCommonBusinessAction: public OvAbstractBusinessAction
{
public:
    OvCommonBusinessAction(OvBusiness::ActionType actionType, const OvBusinessEventParameters &runtimeParams);
};

// A notification to the clients' users about the system itself: a popup for
// user group 1 with event type 500 + messageNumber, stamped with the clock
// that agrees with the central server.
class OvSystemHealthBusinessAction: public OvCommonBusinessAction
{
public:
    OvSystemHealthBusinessAction(int messageNumber, OvId eventResourceId);
};

// Carries the events collected during the rule's aggregation period (empty
// for a single event), from which the mail lists every kind of event.
class OvSendMailBusinessAction: public OvAbstractBusinessAction
{
public:
    explicit OvSendMailBusinessAction(const OvBusinessEventParameters &runtimeParams);

    OvBusinessAggregationInfo getAggregationInfo() const { return m_aggregationInfo; }
    void setAggregationInfo(const OvBusinessAggregationInfo &value) { m_aggregationInfo = value; }

private:
    OvBusinessAggregationInfo m_aggregationInfo;
};

class OvPanicBusinessAction: public OvAbstractBusinessAction
{
public:
    explicit OvPanicBusinessAction(const OvBusinessEventParameters &runtimeParams);
};

// The recording fields read from the action parameters.
class OvRecordingBusinessAction: public OvAbstractBusinessAction
{
public:
    explicit OvRecordingBusinessAction(const OvBusinessEventParameters &runtimeParams);

    int getFps() const { return getParams().getFps(); }
    int getQuality() const { return getParams().getQuality(); }
    int getDuration() const { return getParams().getDuration(); }
    int getBefore() const { return getParams().getBefore(); }
    int getAfter() const { return getParams().getAfter(); }

    // The camera records on schedule.
    static bool isResourceValid(const OvVirtualCameraResourcePtr &camera);
    // Only the cameras of the list count: false without any, else true when
    // all are valid.
    static bool isResourcesListValid(const OvResourceList &resources);
    static int invalidResourcesCount(const OvResourceList &resources);
};

// Drives a relay output: while the event lasts (AT_CameraOutput) or for a
// fixed time (instant, AT_CameraOutputInstant).
class OvCameraOutputBusinessAction: public OvAbstractBusinessAction
{
public:
    OvCameraOutputBusinessAction(bool instant, const OvBusinessEventParameters &runtimeParams);

    QString getRelayOutputId() const { return getParams().getRelayOutputId(); }
    int getRelayAutoResetTimeout() const { return getParams().getRelayAutoResetTimeout(); }

    // The base key, "_" and the relay output id: two relays of one camera
    // count apart.
    QString getStateKey() const override;

    // The camera has a relay output.
    static bool isResourceValid(const OvVirtualCameraResourcePtr &camera);
    // Only the cameras of the list count: false without any, else true when
    // all have a relay output.
    static bool isResourcesListValid(const OvResourceList &resources);
    static int invalidResourcesCount(const OvResourceList &resources);
};
