/*
 * Checks layouts and the items they hold, above all which changes are stored and which are
 * announced. Items are keyed by uuid, and item equality decides whether an update emits a signal,
 * so the comparison rules are tested first and the signal tests build on them. Signal spies count
 * the announcements, and a message capture checks the warnings for a duplicate or unknown uuid.
 * Further tests cover receivers that change the layout while it is being changed, the rewriting of
 * item paths when the URL changes, and copying from another layout.
 */
#include <cmath>
#include <limits>

#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include "devices/ovlayoutresource.h"
#include "support/messagecapture.h"
#include "support/devices_printers.h"

namespace {

OvLayoutItemData makeItem(int n, const QString &path = QString())
{
    OvLayoutItemData item;
    // The number is padded to twelve digits to form the last group, so 1 becomes 000000000001. The
    // same number gives the same uuid each time, which lets tests rebuild an item to look it up.
    item.uuid = QUuid(QStringLiteral("{00000000-0000-0000-0000-%1}").arg(n, 12, 10, QLatin1Char('0')));
    item.resourceId = n;
    item.resourcePath = path;
    item.geometry = QRectF(n, 0, 1, 1);
    return item;
}

OvLayoutResourcePtr makeLayout()
{
    OvLayoutResourcePtr layout(new OvLayoutResource());
    // Every layout made here has the same guid, so two of them can stand for two states of one
    // layout.
    layout->setGuid(QStringLiteral("{layout-1}"));
    return layout;
}

} // namespace

TEST(LayoutItemData, Equality)
{
    const OvLayoutItemData base = makeItem(1, QStringLiteral("cam1"));
    struct Case
    {
        const char *name;
        std::function<void(OvLayoutItemData &)> change;
        bool equal;
    };
    // Role data does not take part in equality. The resource matches by id or path: an id of 0 or
    // an empty path on one side leaves the decision to the other field, but if both are given,
    // both have to agree.
    const Case cases[] = {
        {"identical", [](OvLayoutItemData &) {}, true},
        {"role data only", [](OvLayoutItemData &i) { i.roleData.insert(5, 1); }, true},
        {"rotation", [](OvLayoutItemData &i) { i.rotation = 90.0; }, false},
        {"flags", [](OvLayoutItemData &i) { i.flags = 1; }, false},
        {"zoom target", [](OvLayoutItemData &i) { i.zoomTargetUuid = QUuid::createUuid(); }, false},
        {"geometry", [](OvLayoutItemData &i) { i.geometry.setWidth(2); }, false},
        {"geometry zero vs tiny", [](OvLayoutItemData &i) { i.geometry.moveTop(1e-300); }, false},
        {"zoom rect", [](OvLayoutItemData &i) { i.zoomRect = QRectF(0, 0, 0.5, 0.5); }, false},
        {"contrast within 1e-5", [](OvLayoutItemData &i) { i.contrastParams.gamma = 1.000001f; }, true},
        {"contrast beyond 1e-5", [](OvLayoutItemData &i) { i.contrastParams.gamma = 1.001f; }, false},
        {"contrast flag", [](OvLayoutItemData &i) { i.contrastParams.enabled = true; }, false},
        {"dewarping", [](OvLayoutItemData &i) { i.dewarpingParams.viewMode = 2; }, false},
        {"id 0, same path", [](OvLayoutItemData &i) { i.resourceId = 0; }, true},
        {"same id, empty path", [](OvLayoutItemData &i) { i.resourcePath.clear(); }, true},
        {"other id, same path", [](OvLayoutItemData &i) { i.resourceId = 2; }, false},
        {"same id, other path", [](OvLayoutItemData &i) { i.resourcePath = QStringLiteral("cam2"); }, false},
    };
    for (const Case &c: cases) {
        OvLayoutItemData changed = base;
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal) << c.name;
        // Compared both ways, because a rule that lets an empty field match could easily hold in
        // one direction only.
        EXPECT_EQ(base == changed, c.equal) << c.name << " (swapped)";
    }

    // The base rotation is 0, where a relative tolerance allows nothing, so 90 is used. A relative
    // difference of 5e-13 still counts as equal and 5e-12 does not, in line with the 1e-12 of
    // qFuzzyCompare for doubles.
    OvLayoutItemData rotated = base;
    rotated.rotation = 90.0;
    OvLayoutItemData nudged = rotated;
    nudged.rotation = 90.0 * (1 + 5e-13);
    EXPECT_TRUE(rotated == nudged);
    nudged.rotation = 90.0 * (1 + 5e-12);
    EXPECT_FALSE(rotated == nudged);
}

TEST(LayoutResource, NewLayoutDefaults)
{
    OvLayoutResource layout;
    EXPECT_EQ(layout.cellAspectRatio(), -1.0);
    EXPECT_EQ(layout.cellSpacing(), QSizeF(-1, -1));
    EXPECT_EQ(layout.backgroundSize(), QSize(1, 1));
    // 0.7 has no exact binary form, so this check allows a few units in the last place. The other
    // defaults are compared exactly.
    EXPECT_DOUBLE_EQ(layout.backgroundOpacity(), 0.7);
    EXPECT_EQ(layout.getStatus(), OvResource::Online);
    EXPECT_TRUE(layout.hasFlags(OvResource::layout));
    EXPECT_FALSE(layout.locked());
    EXPECT_FALSE(layout.userCanEdit());
}

TEST(LayoutResource, AddUpdateRemoveItems)
{
    OvLayoutResourcePtr layout = makeLayout();
    QSignalSpy added(layout.data(), &OvLayoutResource::itemAdded);
    QSignalSpy changed(layout.data(), &OvLayoutResource::itemChanged);
    QSignalSpy removed(layout.data(), &OvLayoutResource::itemRemoved);
    // Collects warnings for the whole test, so the indexes below run on: 0 is the duplicate and 1
    // the unknown uuid.
    TestMessageCapture capture(TestMessageCapture::WarningsOnly);

    OvLayoutItemData item = makeItem(1);
    layout->addItem(item);
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added[0][0].value<OvLayoutResourcePtr>(), layout);
    EXPECT_EQ(added[0][1].value<OvLayoutItemData>().uuid, item.uuid);

    OvLayoutItemData duplicate = item;
    duplicate.rotation = 45;
    layout->addItem(duplicate);
    EXPECT_EQ(added.count(), 1);
    // The refused item had a rotation of 45, so 0 shows that the stored one was not overwritten.
    EXPECT_EQ(layout->getItem(item.uuid).rotation, 0.0);
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages()[0].endsWith(
        QStringLiteral(": Item with UUID %1 is already in this layout resource.").arg(item.uuid.toString())))
        << capture.messages()[0].toStdString();

    // Differs from the stored item in role data alone. The new data must be stored although the
    // items compare equal and no signal is sent.
    OvLayoutItemData withRoles = item;
    withRoles.roleData.insert(7, QStringLiteral("seven"));
    layout->updateItem(item.uuid, withRoles);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(layout->getItem(item.uuid).roleData.value(7).toString(), QStringLiteral("seven"));

    layout->updateItem(item.uuid, duplicate);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(layout->getItem(item.uuid).rotation, 45.0);

    const QUuid unknown = QUuid::createUuid();
    layout->updateItem(unknown, makeItem(9));
    ASSERT_EQ(capture.messages().size(), 2);
    EXPECT_TRUE(capture.messages()[1].endsWith(
        QStringLiteral(": There is no item with UUID %1 in this layout.").arg(unknown.toString())));

    layout->removeItem(unknown);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(capture.messages().size(), 2) << "removing an unknown item is silent";
    layout->removeItem(item);
    ASSERT_EQ(removed.count(), 1);
    // The caller passed its old copy with rotation 0. The signal carries the stored item with 45,
    // so removal goes by uuid and ignores the other fields passed in.
    EXPECT_EQ(removed[0][1].value<OvLayoutItemData>().rotation, 45.0);
    EXPECT_TRUE(layout->getItems().isEmpty());
}

TEST(LayoutResource, SetItemsAnnouncesEachRealChange)
{
    OvLayoutResourcePtr layout = makeLayout();
    layout->setItems(OvLayoutItemDataList{makeItem(1), makeItem(2), makeItem(3)});

    QSignalSpy added(layout.data(), &OvLayoutResource::itemAdded);
    QSignalSpy changed(layout.data(), &OvLayoutResource::itemChanged);
    QSignalSpy removed(layout.data(), &OvLayoutResource::itemRemoved);

    layout->setItems(layout->getItems());
    EXPECT_EQ(added.count() + changed.count() + removed.count(), 0);

    OvLayoutItemData moved = makeItem(2);
    moved.geometry.moveLeft(10);
    // Against the stored items 1, 2 and 3, item 1 is unchanged, 2 has moved, 3 is missing and 4 is
    // new, which makes one signal of each kind.
    layout->setItems(OvLayoutItemDataList{makeItem(1), moved, makeItem(4)});
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(layout->getItems().size(), 3);
}

TEST(LayoutResource, ReceiversMayChangeTheLayoutDuringSetItems)
{
    OvLayoutResourcePtr layout = makeLayout();
    layout->setItems(OvLayoutItemDataList{makeItem(1), makeItem(2), makeItem(3), makeItem(4)});
    // Every removal announcement removes one more stored item.
    QObject::connect(layout.data(), &OvLayoutResource::itemRemoved, layout.data(),
                     [&layout](const OvLayoutResourcePtr &, const OvLayoutItemData &) {
                         // The items are fetched again on each call, since the removal below emits
                         // the same signal and runs this receiver again, until the layout is
                         // empty.
                         const OvLayoutItemDataMap items = layout->getItems();
                         if (!items.isEmpty())
                             layout->removeItem(items.begin().key());
                     });
    // The receiver takes out stored items that setItems() still had to remove itself. Item 5
    // survives only if it is stored after the removals are announced, as the receiver empties
    // whatever it finds.
    layout->setItems(OvLayoutItemDataList{makeItem(5)});
    const OvLayoutItemDataMap items = layout->getItems();
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(items.contains(makeItem(5).uuid));
}

TEST(LayoutResource, OwnSettersAnnounceChangesOnly)
{
    OvLayoutResourcePtr layout = makeLayout();
    QSignalSpy ratio(layout.data(), &OvLayoutResource::cellAspectRatioChanged);
    QSignalSpy opacity(layout.data(), &OvLayoutResource::backgroundOpacityChanged);
    QSignalSpy lockedSpy(layout.data(), &OvLayoutResource::lockedChanged);
    QSignalSpy status(layout.data(), &OvResource::statusChanged);

    // -1 is already the default, so nothing is announced. The third value differs from the second
    // by a factor of 1e-13 and counts as the same, which leaves one signal.
    layout->setCellAspectRatio(-1.0);
    layout->setCellAspectRatio(16.0 / 9.0);
    layout->setCellAspectRatio(16.0 / 9.0 * (1 + 1e-13));
    EXPECT_EQ(ratio.count(), 1);

    const struct
    {
        double given;
        // Values are clamped to the range from 0 to 1. NaN compares false with both bounds and has
        // to end up as 0. It follows a stored 0 here, so it also sends no signal.
        double stored;
    } opacities[] = {{1.5, 1.0}, {-0.2, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0},
                     {0.25, 0.25}, {0.0, 0.0}};
    for (const auto &c: opacities) {
        layout->setBackgroundOpacity(c.given);
        EXPECT_EQ(layout->backgroundOpacity(), c.stored) << c.given;
    }
    EXPECT_EQ(opacity.count(), 4) << "1, 0, (0 again), 0.25, 0";

    layout->setLocked(true);
    EXPECT_EQ(layout->getStatus(), OvResource::Locked);
    EXPECT_EQ(lockedSpy.count(), 1);
    layout->setLocked(false);
    EXPECT_EQ(layout->getStatus(), OvResource::Online);
    EXPECT_EQ(lockedSpy.count(), 2);
    // getStatus() follows the lock, but statusChanged is not sent for it. Receivers interested in
    // the lock must listen to lockedChanged.
    EXPECT_EQ(status.count(), 0);
}

TEST(LayoutResource, UrlChangeRebasesItemPaths)
{
    OvLayoutResourcePtr layout = makeLayout();
    // One path already carries the layout's URL in front of the question mark, the other is just
    // the part after it.
    layout->setItems(OvLayoutItemDataList{makeItem(1, QStringLiteral("layout://a?7")), makeItem(2, QStringLiteral("7"))});
    layout->setUrl(QStringLiteral("layout://a"));
    EXPECT_EQ(layout->getItem(makeItem(1).uuid).resourcePath, QStringLiteral("layout://a?7"))
        << "an empty old URL rewrites nothing";

    QSignalSpy changed(layout.data(), &OvLayoutResource::itemChanged);
    layout->setUrl(QStringLiteral("layout://b"));
    EXPECT_EQ(layout->getItem(makeItem(1).uuid).resourcePath, QStringLiteral("layout://b?7"));
    EXPECT_EQ(layout->getItem(makeItem(2).uuid).resourcePath, QStringLiteral("layout://b?7"));
    EXPECT_EQ(changed.count(), 0);

    layout->setUrl(QStringLiteral("c"));
    EXPECT_EQ(layout->getItem(makeItem(1).uuid).resourcePath, QStringLiteral("layout://c?7"));
    layout->setUrl(QStringLiteral("file://c"));
    EXPECT_EQ(layout->getItem(makeItem(1).uuid).resourcePath, QStringLiteral("layout://c?7"))
        << "the same tail under another scheme rewrites nothing";
}

TEST(LayoutResource, UpdateAppliesOtherLayout)
{
    OvLayoutResourcePtr layout = makeLayout();
    // Set to different values on the two layouts, to show at the end that update() leaves the
    // receiver's role data alone.
    layout->setRoleData(1, QStringLiteral("mine"));
    layout->addItem(makeItem(1));

    OvLayoutResourcePtr newer = makeLayout();
    newer->addItem(makeItem(2));
    newer->setCellSpacing(0.1, 0.2);
    newer->setUserCanEdit(true);
    newer->setBackgroundImageFilename(QStringLiteral("bg.png"));
    newer->setBackgroundSize(QSize(4, 3));
    newer->setBackgroundOpacity(0.5);
    newer->setLocked(true);
    newer->setRoleData(1, QStringLiteral("theirs"));

    QSignalSpy added(layout.data(), &OvLayoutResource::itemAdded);
    QSignalSpy removed(layout.data(), &OvLayoutResource::itemRemoved);
    QSignalSpy image(layout.data(), &OvLayoutResource::backgroundImageChanged);
    // The item list is replaced and not merged: item 2 comes in and item 1 goes out, with one
    // signal each.
    layout->update(newer);
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(image.count(), 1);
    EXPECT_EQ(layout->cellSpacing(), QSizeF(0.1, 0.2));
    EXPECT_TRUE(layout->userCanEdit());
    EXPECT_EQ(layout->backgroundSize(), QSize(4, 3));
    EXPECT_EQ(layout->backgroundOpacity(), 0.5);
    EXPECT_TRUE(layout->locked());
    EXPECT_EQ(layout->getRoleData().value(1).toString(), QStringLiteral("mine"));
}
