/*
 * Pins the pure lookup functions that classify events and actions: which group an event belongs
 * to, which resources and toggle states a type needs, and what text it displays. Numbers are cast
 * straight to the enums, so values without an enumerator are checked as well as named ones. No
 * state is shared, and the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "business/ovbusiness.h"
#include "business/ovbusinessstringshelper.h"

using namespace OvBusiness;

TEST(BusinessKinds, GroupsOfEvents)
{
    struct Case
    {
        int type;
        int parent;
    };
    // 602 answers 8 while 8 answers 602 again, so a loop climbing parentEvent must stop at one of
    // these itself; no type is its own parent here.
    const Case cases[] = {
        {1, 600}, {3, 600}, {4, 600}, {2, 601}, {6, 601}, {7, 601}, {602, 8},
        {0, 602}, {5, 602}, {8, 602}, {500, 602}, {600, 602}, {601, 602}, {1005, 602},
    };
    for (const Case &c: cases)
        EXPECT_EQ(parentEvent(EventType(c.type)), c.parent) << c.type;

    EXPECT_EQ(childEvents(ET_AnyCameraIssue), (QList<EventType>{ET_CameraDisconnect, ET_NetworkIssue, ET_CameraIpConflict}));
    EXPECT_EQ(childEvents(ET_AnyServerIssue),
              (QList<EventType>{ET_StorageFailure, ET_MediaServerFailure, ET_MediaServerConflict}));
    EXPECT_EQ(childEvents(ET_AnyEvent), (QList<EventType>{ET_CameraMotion, ET_CameraInput, ET_AnyCameraIssue, ET_AnyServerIssue}))
        << "the groups are listed, not their members";
    EXPECT_TRUE(childEvents(ET_CameraMotion).isEmpty());

    for (int type: {600, 601, 602})
        EXPECT_TRUE(isParentEvent(EventType(type))) << type;
    for (int type: {0, 8, 599, 603, 1000})
        EXPECT_FALSE(isParentEvent(EventType(type))) << type;
}

TEST(BusinessKinds, WhatEventsAndActionsNeed)
{
    // Every value from -1 to 1005 is tried, so the gaps between the named types must answer false
    // too. The group 602 has a toggle state, while 600 and 601 have none.
    for (int type = -1; type <= 1005; ++type) {
        const EventType event = EventType(type);
        EXPECT_EQ(hasToggleState(event), type == 0 || type == 5 || type == 602) << type;
        EXPECT_EQ(requiresCameraResource(event), type == 0 || type == 1 || type == 5) << type;
        EXPECT_FALSE(requiresServerResource(event)) << type;
    }
    for (int type = -1; type <= 11; ++type) {
        const ActionType action = ActionType(type);
        EXPECT_EQ(requiresCameraResource(action), type == 0 || type == 4 || type == 5 || type == 9) << type;
        EXPECT_EQ(requiresUserResource(action), type == 2) << type;
        EXPECT_EQ(hasToggleState(action), type == 0 || type == 1 || type == 4) << type;
    }
}

TEST(BusinessKinds, DisplayNames)
{
    // The index is the action type: 10 has an empty name, and only values outside 0 to 10 get the
    // "Unknown" text with their number.
    const char *const actions[] = {"Camera recording", "Panic recording", "Send mail", "Show notification",
                                   "Camera output", "Camera output for 30 sec", "Play sound", "Say",
                                   "Diagnostics", "Bookmark", ""};
    for (int type = 0; type <= 10; ++type)
        EXPECT_EQ(actionName(ActionType(type)), QLatin1String(actions[type])) << type;
    EXPECT_EQ(actionName(ActionType(11)), QStringLiteral("Unknown (11)"));
    EXPECT_EQ(actionName(ActionType(-2)), QStringLiteral("Unknown (-2)"));

    struct Case
    {
        int type;
        const char *name;
    };
    // From 1000 on, the name shows the distance from 1000, so 1005 gives 5. Unlike actionName,
    // eventName answers other unnamed values, such as 999 or -1, with an empty text.
    const Case events[] = {
        {0, "Motion on Camera"}, {1, "Camera Disconnected"}, {2, "Storage Failure"}, {3, "Network Issue"},
        {4, "Camera IP Conflict"}, {5, "Input Signal on Camera"}, {6, "Media Server Failure"},
        {7, "Media Server Conflict"}, {8, ""}, {9, ""}, {505, ""}, {599, ""}, {600, "Any camera issue"},
        {601, "Any server issue"}, {602, "Any event"}, {603, ""}, {999, ""}, {-1, ""},
        {1000, "User Defined (0)"}, {1005, "User Defined (5)"},
    };
    for (const Case &c: events)
        EXPECT_EQ(OvBusinessStringsHelper::eventName(EventType(c.type)), QLatin1String(c.name)) << c.type;
}
