/*
 * Turns the arguments of each slot into an event object and passes it through process() to the
 * rule processor that is published at that moment. Motion and camera input carry an on or off
 * state, the other events only a time and their details. at_NoStorages takes another path: it
 * builds an action itself and has the processor broadcast it. The only state shared here is the
 * pointer to the published connector, which the slots do not need.
 */
#include "business/ovbusinesseventconnector.h"

#include "business/ovbusinessactions.h"
#include "business/ovbusinessevents.h"
#include "business/ovbusinessruleprocessor.h"
#include "foundation/ovlog.h"

using namespace OvBusiness;

namespace {

// Set by initStaticInstance and cleared when the connector it points to is destroyed, so
// instance() can be null again late in a program's life.
OvBusinessEventConnector *g_connector = nullptr;

// Events arriving before the program published its rule processor have no
// rules to meet; they are dropped with a warning.
void process(const OvAbstractBusinessEventPtr &event)
{
    // Looked up for each event instead of being kept, so a processor published later serves the
    // next event without any call here.
    OvBusinessRuleProcessor *processor = OvBusinessRuleProcessor::instance();
    if (!processor) {
        OV_LOG(QLatin1String("Business event dropped: no rule processor yet"), OV_LOG_WARNING);
        return;
    }
    processor->processBusinessEvent(event);
}

// Gives a definite state in both cases and never TS_NotDefined, so rules for on or off can be told
// apart by the event's checkCondition.
ToggleState stateOf(bool value)
{
    return value ? TS_On : TS_Off;
}

} // namespace

OvBusinessEventConnector::OvBusinessEventConnector() = default;

OvBusinessEventConnector::~OvBusinessEventConnector()
{
    // Only the published connector withdraws itself; destroying another one, or one already
    // replaced, leaves the current pointer alone.
    if (g_connector == this)
        g_connector = nullptr;
}

void OvBusinessEventConnector::initStaticInstance(OvBusinessEventConnector *connector)
{
    g_connector = connector;
}

OvBusinessEventConnector *OvBusinessEventConnector::instance()
{
    return g_connector;
}

void OvBusinessEventConnector::at_motionDetected(const OvResourcePtr &resource, bool value, qint64 timeStamp,
                                                 const OvAbstractDataPacketPtr &metadata)
{
    process(OvAbstractBusinessEventPtr(new OvMotionBusinessEvent(resource, stateOf(value), timeStamp, metadata)));
}

void OvBusinessEventConnector::at_cameraDisconnected(const OvResourcePtr &resource, qint64 timeStamp)
{
    process(OvAbstractBusinessEventPtr(new OvCameraDisconnectedBusinessEvent(resource, timeStamp)));
}

void OvBusinessEventConnector::at_storageFailure(const OvResourcePtr &mServerRes, qint64 timeStamp,
                                                 EventReason reasonCode, const OvResourcePtr &storageRes)
{
    process(OvAbstractBusinessEventPtr(
        new OvStorageFailureBusinessEvent(mServerRes, timeStamp, reasonCode, storageRes)));
}

void OvBusinessEventConnector::at_networkIssue(const OvResourcePtr &resource, qint64 timeStamp,
                                               EventReason reasonCode, const QString &reasonText)
{
    process(OvAbstractBusinessEventPtr(new OvNetworkIssueBusinessEvent(resource, timeStamp, reasonCode, reasonText)));
}

void OvBusinessEventConnector::at_cameraInput(const OvResourcePtr &resource, const QString &inputPortID,
                                              bool value, qint64 timeStamp)
{
    // The resource is dereferenced below, unlike in the other slots that build events, so null has
    // to end here.
    if (!resource)
        return;
    // Events carry microseconds while this signal brings milliseconds: 1500 becomes 1500000.
    // Leaving out the factor would put the event near the start of 1970.
    process(OvAbstractBusinessEventPtr(
        new OvCameraInputEvent(resource->toSharedPointer(), stateOf(value), timeStamp * 1000, inputPortID)));
}

void OvBusinessEventConnector::at_mserverFailure(const OvResourcePtr &resource, qint64 timeStamp,
                                                 EventReason reasonCode)
{
    process(OvAbstractBusinessEventPtr(new OvMServerFailureBusinessEvent(resource, timeStamp, reasonCode)));
}

void OvBusinessEventConnector::at_cameraIPConflict(const OvResourcePtr &resource, const QHostAddress &hostAddress,
                                                   const QStringList &macAddrList, qint64 timeStamp)
{
    process(OvAbstractBusinessEventPtr(new OvIPConflictBusinessEvent(resource, hostAddress, macAddrList, timeStamp)));
}

void OvBusinessEventConnector::at_mediaServerConflict(const OvResourcePtr &resource, qint64 timeStamp,
                                                      const QList<QByteArray> &otherServers)
{
    process(OvAbstractBusinessEventPtr(new OvMServerConflictBusinessEvent(resource, timeStamp, otherServers)));
}

void OvBusinessEventConnector::at_NoStorages(const OvResourcePtr &resource)
{
    OvBusinessRuleProcessor *processor = OvBusinessRuleProcessor::instance();
    if (!processor) {
        OV_LOG(QLatin1String("Business event dropped: no rule processor yet"), OV_LOG_WARNING);
        return;
    }
    // A null resource is allowed and gives a default-constructed id, so the message still goes
    // out.
    const OvId id = resource ? resource->getId() : OvId();
    processor->broadcastAction(OvAbstractBusinessActionPtr(new OvSystemHealthBusinessAction(6, id)));
}
