/*
 * Users and layouts are read from prebuilt messages and written back out, with most checks on what
 * may or may not travel between client and server. Passwords are not taken on reading and are sent
 * only when set; layouts go out by guid, and items with a local resource id go out by path alone.
 * The layout writer test ends by feeding its output to the reader, which shows what such an item
 * looks like after a round trip. Neither part touches the type pool, so no types are installed.
 */
#include <gtest/gtest.h>

#include "serializer_testsupport.h"

namespace {

// Items are looked up by these uuids, since a layout keeps them in a map and their position says
// nothing.
const QUuid kItem1(QStringLiteral("{11111111-1111-4111-8111-111111111111}"));
const QUuid kItem2(QStringLiteral("{33333333-3333-4333-8333-333333333333}"));

} // namespace

TEST(SerializerUsers, ReadingNeverTakesThePassword)
{
    OvApiPbSerializer serializer;
    OvUserResourceList users;
    serializer.deserializeUsers(users, serializerFixture("users"));
    ASSERT_EQ(users.size(), 2);
    const OvUserResourcePtr admin = users[0];
    EXPECT_EQ(admin->getId(), OvId(5));
    EXPECT_EQ(admin->getName(), QStringLiteral("admin"));
    EXPECT_TRUE(admin->isAdmin());
    // This is 2^40 - 1, so the rights must be carried in 64 bits.
    EXPECT_EQ(admin->getPermissions(), Q_UINT64_C(1099511627775));
    EXPECT_EQ(admin->getGuid(), QStringLiteral("{user-guid}"));
    EXPECT_EQ(admin->getEmail(), QStringLiteral("admin@example.org"));
    // The password stays empty after a read, which is why the writer has to treat an empty one as
    // unknown and leave it out.
    EXPECT_TRUE(admin->getPassword().isEmpty());
    EXPECT_TRUE(admin->getUrl().isEmpty());
    // Id 0 marks a user without an id of its own; the writer omits the id for such a user.
    EXPECT_EQ(users[1]->getId(), OvId(0));
    EXPECT_TRUE(users[1]->getEmail().isEmpty());
}

TEST(SerializerUsers, WriterSendsIdOnlyWhenSetAndNeverAnEmptyPassword)
{
    OvApiPbSerializer serializer;
    OvUserResourcePtr user(new OvUserResource);
    user->setName(QStringLiteral("viewer"));
    user->setGuid(QStringLiteral("{g}"));
    user->setPermissions(7);

    QByteArray data;
    serializer.serializeUser(user, data);
    pb::Resource r = parsedOutput<pb::Resources>(data).resource(0);
    EXPECT_EQ(r.type(), pb::Resource_Type_User);
    EXPECT_FALSE(r.has_id());
    EXPECT_TRUE(r.has_name() && r.has_guid());
    pb::User u = r.GetExtension(pb::User::resource);
    EXPECT_FALSE(u.has_password()) << "a user read without password cannot wipe it";
    // The admin flag and e-mail were never set here, yet they are sent; among the user's own
    // fields only the password depends on having a value.
    EXPECT_TRUE(u.has_rights() && u.has_isadmin() && u.has_email());
    EXPECT_EQ(u.rights(), 7u);

    // With an id and a password set, the same user now sends both, the password as UTF-8 text.
    user->setId(12);
    user->setPassword(QStringLiteral("n\u00e9w"));
    serializer.serializeUser(user, data);
    r = parsedOutput<pb::Resources>(data).resource(0);
    EXPECT_EQ(r.id(), 12);
    EXPECT_EQ(r.GetExtension(pb::User::resource).password(), "n\xc3\xa9w");
}

TEST(SerializerLayouts, ReadingAppliesLayoutAndItemFields)
{
    OvApiPbSerializer serializer;
    OvLayoutResourceList layouts;
    serializer.deserializeLayouts(layouts, serializerFixture("layouts"));
    ASSERT_EQ(layouts.size(), 3);
    const OvLayoutResourcePtr layout = layouts[0];
    EXPECT_EQ(layout->getId(), OvId(40));
    EXPECT_EQ(layout->getParentId(), OvId(5));
    EXPECT_EQ(layout->getGuid(), QStringLiteral("{layout-guid}"));
    EXPECT_EQ(layout->cellAspectRatio(), 1.5);
    EXPECT_EQ(layout->cellSpacing(), QSizeF(0.1, 0.2));
    EXPECT_TRUE(layout->userCanEdit());
    EXPECT_TRUE(layout->locked());
    EXPECT_EQ(layout->backgroundImageFilename(), QStringLiteral("bg.png"));
    EXPECT_EQ(layout->backgroundSize(), QSize(4, 3));
    EXPECT_EQ(layout->backgroundOpacity(), 0.75);

    const OvLayoutItemDataMap items = layout->getItems();
    // The count matters because value() returns a default item for an unknown uuid instead of
    // failing.
    ASSERT_EQ(items.size(), 2);
    const OvLayoutItemData first = items.value(kItem1);
    EXPECT_EQ(first.resourceId, OvId(9));
    EXPECT_EQ(first.resourcePath, QStringLiteral("cam-9"));
    EXPECT_EQ(first.flags, 1);
    EXPECT_EQ(first.geometry, QRectF(0, 0, 1, 1));
    EXPECT_EQ(first.rotation, 90.0);
    EXPECT_EQ(first.zoomTargetUuid, QUuid(QStringLiteral("{22222222-2222-4222-8222-222222222222}")));
    // A zoom rectangle needs all four edges; a partial set is dropped and not filled up with
    // zeros.
    EXPECT_TRUE(first.zoomRect.isNull()) << "three zoom edges are not a zoom rectangle";
    EXPECT_FALSE(first.contrastParams.enabled) << "three contrast parts give the defaults";
    EXPECT_FLOAT_EQ(first.contrastParams.blackFraction, 0.001f);

    const OvLayoutItemData second = items.value(kItem2);
    EXPECT_EQ(second.resourceId, OvId(0));
    EXPECT_TRUE(second.zoomTargetUuid.isNull());
    // The wire holds edges, not a size: left 0.1, top 0.2, right 0.3 and bottom 0.4 give a
    // rectangle 0.2 wide and 0.2 high.
    EXPECT_EQ(second.zoomRect, QRectF(QPointF(0.1, 0.2), QPointF(0.3, 0.4)));
    EXPECT_TRUE(second.contrastParams.enabled);
    EXPECT_FLOAT_EQ(second.contrastParams.blackFraction, 0.5f);
    EXPECT_FLOAT_EQ(second.contrastParams.whiteFraction, 0.25f);
    EXPECT_FLOAT_EQ(second.contrastParams.gamma, 2.0f);
    EXPECT_TRUE(second.dewarpingParams.enabled);

    EXPECT_EQ(layouts[1]->getId(), OvId(0));
    EXPECT_TRUE(layouts[1]->getItems().isEmpty());

    // The single-layout reader accepts a null pointer, creates the layout and takes the first from
    // a list message.
    OvLayoutResourcePtr single;
    serializer.deserializeLayout(single, serializerFixture("layouts"));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->getId(), OvId(40)) << "the first of three";
}

TEST(SerializerLayouts, WriterSendsGuidNotIdAndLocalIdsAsPathsOnly)
{
    OvApiPbSerializer serializer;
    OvLayoutResourcePtr layout(new OvLayoutResource);
    layout->setId(40);
    layout->setGuid(QStringLiteral("{layout-guid}"));
    layout->setName(QStringLiteral("L"));
    OvLayoutItemData local;
    local.uuid = kItem1;
    // An id the writer treats as local, in contrast to the 9 of the other item, which is sent.
    local.resourceId = OvId(0x40000001);
    local.resourcePath = QStringLiteral("local.avi");
    OvLayoutItemData pooled;
    pooled.uuid = kItem2;
    pooled.resourceId = OvId(9);
    pooled.resourcePath = QStringLiteral("cam-9");
    // Here the last two numbers are width and height, unlike the edges on the wire.
    pooled.zoomRect = QRectF(0.1, 0.2, 0.3, 0.4);
    layout->setItems(OvLayoutItemDataList{local, pooled});

    QByteArray data;
    serializer.serializeLayouts({layout}, data);
    const pb::Resource r = parsedOutput<pb::Resources>(data).resource(0);
    EXPECT_EQ(r.type(), pb::Resource_Type_Layout);
    // The layout has id 40, but the guid alone identifies it in the output; the parent is sent
    // although it was never set.
    EXPECT_FALSE(r.has_id());
    EXPECT_TRUE(r.has_guid() && r.has_parentid() && r.has_name());
    EXPECT_FALSE(r.has_typeid_() || r.has_url() || r.has_status() || r.has_disabled());
    const pb::Layout l = r.GetExtension(pb::Layout::resource);
    EXPECT_TRUE(l.has_usercanedit() && l.has_backgroundimagefilename() && l.has_backgroundwidth()
                && l.has_backgroundheight() && l.has_backgroundopacity() && l.has_locked());
    ASSERT_EQ(l.item_size(), 2);
    // The branch goes by uuid because the order of items in the message is not fixed by the order
    // they were set in.
    for (const pb::Layout_Item &item: l.item()) {
        // All four edges are sent even for the item without a zoom rectangle, so the reader never
        // gets a partial set from this writer.
        EXPECT_TRUE(item.has_zoomleft() && item.has_zoomtop() && item.has_zoomright() && item.has_zoombottom());
        EXPECT_TRUE(item.has_zoomtargetuuid() && item.has_contrastparams() && item.has_dewarpingparams());
        EXPECT_TRUE(item.resource().has_path());
        if (item.uuid() == kItem1.toString().toStdString()) {
            EXPECT_FALSE(item.resource().has_id()) << "a local id means nothing to the server";
            // A missing zoom target is sent as the text of a null uuid, not left out.
            EXPECT_EQ(item.zoomtargetuuid(), QUuid().toString().toStdString());
            // Default contrast is written in full as four parts; the first is the black fraction
            // of 0.001 that the reading test expects as a default.
            EXPECT_EQ(item.contrastparams(), "0.001;0.0005;1;0");
        } else {
            EXPECT_EQ(item.resource().id(), 9);
            // The bottom edge is top plus height, 0.2 + 0.4 = 0.6, compared with a tolerance
            // because the sum is not exact in binary.
            EXPECT_DOUBLE_EQ(item.zoombottom(), 0.6);
        }
    }

    OvLayoutResourcePtr back;
    serializer.deserializeLayout(back, data);
    ASSERT_TRUE(back);
    // The omitted id reads back as 0, so the path is all that still ties the item to its local
    // file.
    EXPECT_EQ(back->getItem(kItem1).resourceId, OvId(0));
    EXPECT_EQ(back->getItem(kItem1).resourcePath, QStringLiteral("local.avi"));
    // Width and height are regained by subtracting edges, which can change the last digits; QRectF
    // equality allows for that.
    EXPECT_EQ(back->getItem(kItem2).zoomRect, pooled.zoomRect);
}
