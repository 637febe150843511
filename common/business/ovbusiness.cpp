/*
 * Answers questions about event and action kinds with fixed comparisons and switches, without any
 * state. The event groups are written down twice, upwards in parentEvent and downwards in
 * childEvents, so moving a kind to another group means changing both.
 */
#include "business/ovbusiness.h"

#include <QtCore/QObject>

namespace OvBusiness {

bool isParentEvent(EventType eventType)
{
    return eventType == ET_AnyCameraIssue || eventType == ET_AnyServerIssue || eventType == ET_AnyEvent;
}

EventType parentEvent(EventType eventType)
{
    // Climbing from ET_CameraDisconnect gives 600, then 602 through the default, then
    // ET_NotDefined. Without its own case 602 would be its own parent and a climbing loop would
    // not end.
    switch (eventType) {
    case ET_CameraDisconnect:
    case ET_NetworkIssue:
    case ET_CameraIpConflict:
        return ET_AnyCameraIssue;
    case ET_StorageFailure:
    case ET_MediaServerFailure:
    case ET_MediaServerConflict:
        return ET_AnyServerIssue;
    case ET_AnyEvent:
        return ET_NotDefined;
    default:
        // ET_NotDefined lands here too and gives 602, so a loop has to stop on reaching it and not
        // ask again.
        return ET_AnyEvent;
    }
}

QList<EventType> childEvents(EventType eventType)
{
    switch (eventType) {
    case ET_AnyCameraIssue:
        return {ET_CameraDisconnect, ET_NetworkIssue, ET_CameraIpConflict};
    case ET_AnyServerIssue:
        return {ET_StorageFailure, ET_MediaServerFailure, ET_MediaServerConflict};
    case ET_AnyEvent:
        // System health and user-defined numbers are not listed, although parentEvent puts them
        // under 602: the two functions are not exact inverses.
        return {ET_CameraMotion, ET_CameraInput, ET_AnyCameraIssue, ET_AnyServerIssue};
    default:
        return {};
    }
}

bool hasToggleState(EventType eventType)
{
    // The group counts because some of its members have a state; the two issue groups hold instant
    // events and do not.
    return eventType == ET_CameraMotion || eventType == ET_CameraInput || eventType == ET_AnyEvent;
}

bool requiresCameraResource(EventType eventType)
{
    return eventType == ET_CameraMotion || eventType == ET_CameraDisconnect || eventType == ET_CameraInput;
}

bool requiresServerResource(EventType eventType)
{
    Q_UNUSED(eventType);
    return false;
}

bool requiresCameraResource(ActionType actionType)
{
    return actionType == AT_CameraRecording || actionType == AT_CameraOutput
        || actionType == AT_CameraOutputInstant || actionType == AT_Bookmark;
}

bool requiresUserResource(ActionType actionType)
{
    return actionType == AT_SendMail;
}

bool hasToggleState(ActionType actionType)
{
    // Differs from the camera list above: panic recording has a state but needs no camera, instant
    // output the reverse.
    return actionType == AT_CameraRecording || actionType == AT_PanicRecording || actionType == AT_CameraOutput;
}

QString actionName(ActionType actionType)
{
    switch (actionType) {
    case AT_CameraRecording: return QObject::tr("Camera recording");
    case AT_PanicRecording: return QObject::tr("Panic recording");
    case AT_SendMail: return QObject::tr("Send mail");
    case AT_ShowPopup: return QObject::tr("Show notification");
    case AT_CameraOutput: return QObject::tr("Camera output");
    case AT_CameraOutputInstant: return QObject::tr("Camera output for 30 sec");
    case AT_PlaySound: return QObject::tr("Play sound");
    case AT_SayText: return QObject::tr("Say");
    case AT_Diagnostics: return QObject::tr("Diagnostics");
    case AT_Bookmark: return QObject::tr("Bookmark");
    case AT_NotDefined: return QString();
    }
    // Reached by numbers without a name, since the switch has no default; that also lets a
    // compiler warn when a new type lacks a case.
    return QObject::tr("Unknown (%1)").arg(int(actionType));
}

} // namespace OvBusiness
