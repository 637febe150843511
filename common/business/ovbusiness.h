#pragma once

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>

// The kinds of event and action of the business rules, the toggle states and
// the event reasons. The numbers are part of the data format: they are stored
// in rules and in packed parameters and travel between servers (the wire
// messages of rules and actions number event and action kinds differently;
// the serializer translates). Every enumeration is int-sized and may hold any
// int, so numbers outside the named values (system health 500 + n,
// user-defined 1000 + n) are kept as they are.
namespace OvBusiness {

enum EventType: int
{
    ET_CameraMotion = 0,
    ET_CameraDisconnect = 1,
    ET_StorageFailure = 2,
    ET_NetworkIssue = 3,
    ET_CameraIpConflict = 4,
    ET_CameraInput = 5,
    ET_MediaServerFailure = 6,
    ET_MediaServerConflict = 7,
    // No event: the default of every record.
    ET_NotDefined = 8,

    // System health message n is 500 + n.
    ET_SystemHealth = 500,

    // Groups of events a rule may name.
    ET_AnyCameraIssue = 600,
    ET_AnyServerIssue = 601,
    ET_AnyEvent = 602,

    // User-defined event n is 1000 + n.
    ET_UserDefined = 1000
};

enum ActionType: int
{
    AT_CameraRecording = 0,
    AT_PanicRecording = 1,
    AT_SendMail = 2,
    AT_ShowPopup = 3,
    AT_CameraOutput = 4,
    AT_CameraOutputInstant = 5,
    AT_PlaySound = 6,
    AT_SayText = 7,
    AT_Diagnostics = 8,
    AT_Bookmark = 9,
    // No action: the default of every rule.
    AT_NotDefined = 10
};

enum ToggleState: int
{
    // A prolonged event ended, or an action is to be switched off.
    TS_Off = 0,
    // A prolonged event started, or an action is to be switched on.
    TS_On = 1,
    // No state: an instant event, an action without state, or in a rule any
    // state.
    TS_NotDefined = 2
};

enum EventReason: int
{
    ER_None = 0,
    // Reasons of ET_NetworkIssue.
    ER_NetworkNoFrame = 1,
    ER_NetworkConnectionClosed = 2,
    ER_NetworkRtpPacketLoss = 3,
    // Reasons of ET_MediaServerFailure.
    ER_ServerTerminated = 4,
    ER_ServerStarted = 5,
    // Reasons of ET_StorageFailure.
    ER_StorageIoError = 6,
    ER_StorageTooSlow = 7
};

// Predicates of the kinds; pure, any thread. The event and action forms are
// overloads told apart by the enumeration of their argument.

// 600, 601 and 602.
bool isParentEvent(EventType eventType);
// The group an event belongs to: camera issues (1, 3, 4) to 600, server
// issues (2, 6, 7) to 601, 602 to ET_NotDefined, everything else to 602.
EventType parentEvent(EventType eventType);
// The direct members of a group: 600 gives 1, 3, 4; 601 gives 2, 6, 7; 602
// gives 0, 5, 600, 601 (the groups, not their members); others none.
QList<EventType> childEvents(EventType eventType);
// Motion, camera input and the group of every event.
bool hasToggleState(EventType eventType);
// A rule on motion, disconnect or camera input names cameras.
bool requiresCameraResource(EventType eventType);
bool requiresServerResource(EventType eventType);

// Recording, camera output and bookmark.
bool requiresCameraResource(ActionType actionType);
// Only e-mail: the recipients are users.
bool requiresUserResource(ActionType actionType);
// Recording, panic recording and camera output follow a prolonged event.
bool hasToggleState(ActionType actionType);
// The translated display name; empty for AT_NotDefined, "Unknown (n)" for
// numbers outside the enumeration.
QString actionName(ActionType actionType);

} // namespace OvBusiness

Q_DECLARE_METATYPE(OvBusiness::EventReason)
