#pragma once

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

} // namespace OvBusiness
