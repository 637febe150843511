/*
 * Checks how the cells of a 44 by 32 grid are shared out among sensitivity levels, level 0 being
 * the mask that is left out of motion detection. Tests put rectangles into a region, then compare
 * the cells, rectangles, painter paths and limit codes it reports. A cell belongs to one level at
 * a time, so adding a rectangle to a level takes its cells from the others and later rectangles
 * win. The last tests send regions through their text form and back, where parts are split by
 * semicolons and whole regions by colons.
 */
#include <gtest/gtest.h>

#include "api/serializer/ovmotionregiontext.h"
#include "devices/ovmotionregion.h"

namespace {

const QRect kGrid(0, 0, OvMotionRegion::kGridWidth, OvMotionRegion::kGridHeight);

// A region holding only the given rectangles at one level.
OvMotionRegion regionOf(int sens, std::initializer_list<QRect> rects)
{
    OvMotionRegion region;
    // A new region already holds the whole grid at level 6. Without clear() those cells would turn
    // up in the rectangle counts and the level counts of the tests below.
    region.clear();
    for (const QRect &r: rects)
        region.addRect(sens, r);
    return region;
}

} // namespace

TEST(MotionRegion, NewRegionIsTheWholeGridAtSix)
{
    const OvMotionRegion region;
    EXPECT_FALSE(region.isEmpty());
    EXPECT_TRUE(region.getMotionMask().isEmpty());
    EXPECT_EQ(region.getRegionBySens(6), QRegion(kGrid));
    for (int sens: {0, 1, 5, 7, 9})
        EXPECT_TRUE(region.getRegionBySens(sens).isEmpty()) << sens;
    EXPECT_EQ(region.getRectsBySens(6), QVector<QRect>{kGrid});
    EXPECT_EQ(region.getUsedSensCount(), 1);
    // The text form gives the level first, then x, y, width and height.
    EXPECT_EQ(serializeMotionRegion(region), QStringLiteral("6,0,0,44,32"));
}

TEST(MotionRegion, AddRectMovesCellsBetweenLevelsAndKeepsPathsInStep)
{
    OvMotionRegion region;
    region.addRect(0, QRect(0, 0, 10, 10));
    EXPECT_EQ(region.getMotionMask(), QRegion(0, 0, 10, 10));
    EXPECT_EQ(region.getRegionBySens(6), QRegion(kGrid).subtracted(QRegion(0, 0, 10, 10)));
    // The paths are asked separately from the QRegions, so a path left stale by addRect would show
    // here. (5, 5) lies inside the new mask and (20, 20) outside it.
    EXPECT_FALSE(region.getRegionBySensPath(6).contains(QPointF(5, 5)));
    EXPECT_TRUE(region.getRegionBySensPath(6).contains(QPointF(20, 20)));
    EXPECT_TRUE(region.getMotionMaskPath().contains(QPointF(5, 5)));

    const OvMotionRegion before = region;
    region.addRect(0, QRect(0, 0, 10, 10));
    EXPECT_EQ(region, before) << "same rectangle, same level";
    // Level 3 takes four cells out of the middle of the mask, so (2, 2) must leave level 0 without
    // a separate call to remove it.
    region.addRect(3, QRect(2, 2, 2, 2));
    EXPECT_NE(region, before);
    EXPECT_FALSE(region.getMotionMask().contains(QPoint(2, 2))) << "levels never overlap";
}

TEST(MotionRegion, EqualWidthBandsMergeDownward)
{
    // Both rectangles span columns 0 to 3 and meet at row 2, so heights 2 and 3 join into one
    // rectangle of height 5. The second pair below differs in width, 4 against 5, and cannot join.
    const OvMotionRegion merged = regionOf(2, {QRect(0, 0, 4, 2), QRect(0, 2, 4, 3)});
    EXPECT_EQ(merged.getRectsBySens(2), QVector<QRect>{QRect(0, 0, 4, 5)});

    const OvMotionRegion apart = regionOf(2, {QRect(0, 0, 4, 2), QRect(0, 2, 5, 3)});
    EXPECT_EQ(apart.getRectsBySens(2).size(), 2) << "different widths stay separate";
}

TEST(MotionRegion, IsValidReportsTheFirstLimitBroken)
{
    OvMotionRegion region = regionOf(1, {});
    // Steps of 6 with a width of 2 leave gaps between the rectangles, so none merge and the counts
    // stay predictable. The masks sit at row 10, clear of the motion rectangles, and take no cells
    // from them.
    for (int i = 0; i < 6; ++i)
        region.addRect(1 + i % 2, QRect(i * 6, 0, 2, 2)); // six motion rectangles on two levels
    for (int i = 0; i < 3; ++i)
        region.addRect(0, QRect(i * 6, 10, 2, 2)); // three masks
    ASSERT_EQ(region.getMotionRectCount(), 6);
    ASSERT_EQ(region.getMaskRectCount(), 3);
    ASSERT_EQ(region.getUsedSensCount(), 2);

    // The arguments are the limits for motion rectangles, masks and levels. Six rectangles break a
    // limit of 5 but not one of 6, and a mask or level limit of 0 means no limit. When both counts
    // are over, as with (5, 2, 0), the masks are reported rather than the rectangles.
    EXPECT_EQ(region.isValid(5, 0, 0), OvMotionRegion::ErrorCode_TooManyRects);
    EXPECT_EQ(region.isValid(6, 0, 0), OvMotionRegion::ErrorCode_Ok);
    EXPECT_EQ(region.isValid(5, 2, 0), OvMotionRegion::ErrorCode_TooManyMasks);
    EXPECT_EQ(region.isValid(100, 0, 1), OvMotionRegion::ErrorCode_TooManySens);
    EXPECT_EQ(region.isValid(0, 0, 2), OvMotionRegion::ErrorCode_Ok) << "with a level limit rectangles are not counted";

    OvMotionRegion many = regionOf(4, {});
    // Single cells two apart in ten rows of twenty, the last at (38, 18), so all 200 stay on the
    // grid and none merge.
    for (int i = 0; i < 200; ++i)
        many.addRect(4, QRect((i % 20) * 2, (i / 20) * 2, 1, 1));
    EXPECT_EQ(many.getMotionRectCount(), 200);
    // 200 rectangles pass a limit of 100 here because a level limit is given and one level is
    // within it.
    EXPECT_EQ(many.isValid(100, 0, 1), OvMotionRegion::ErrorCode_Ok);
    EXPECT_EQ(many.getAllMotionRects().count(4), 200);
}

TEST(MotionRegion, UpdateSensitivityMovesTheEdgeConnectedArea)
{
    OvMotionRegion region;
    // The whole grid is one connected area at level 6, so a single point moves all 1408 cells. The
    // result tells whether anything moved, hence false for a level already set and for a point off
    // the grid.
    EXPECT_TRUE(region.updateSensitivityAt(QPoint(3, 3), 3));
    EXPECT_EQ(region.getRegionBySens(3), QRegion(kGrid));
    EXPECT_TRUE(region.getRegionBySens(6).isEmpty());
    EXPECT_FALSE(region.updateSensitivityAt(QPoint(3, 3), 3)) << "already at 3";
    EXPECT_FALSE(region.updateSensitivityAt(QPoint(50, 50), 1)) << "outside the grid";

    // An L of two rectangles joined along an edge, and a square that touches
    // it only at a corner.
    OvMotionRegion shapes = regionOf(5, {QRect(0, 0, 4, 2), QRect(0, 2, 2, 2), QRect(4, 4, 2, 2)});
    // (0, 3) lies in the second rectangle. Its top edge at row 2 borders the first one over
    // columns 0 and 1, which carries the new level across.
    EXPECT_TRUE(shapes.updateSensitivityAt(QPoint(0, 3), 8));
    EXPECT_EQ(shapes.getRegionBySens(8), QRegion(0, 0, 4, 2).united(QRegion(0, 2, 2, 2)));
    EXPECT_EQ(shapes.getRegionBySens(5), QRegion(4, 4, 2, 2));

    // Cells (1, 1) and (2, 2) meet at a point and share no edge, so the mask stops at the first
    // square.
    OvMotionRegion corners = regionOf(5, {QRect(0, 0, 2, 2), QRect(2, 2, 2, 2)});
    EXPECT_TRUE(corners.updateSensitivityAt(QPoint(1, 1), 0));
    EXPECT_EQ(corners.getMotionMask(), QRegion(0, 0, 2, 2));
    EXPECT_EQ(corners.getRegionBySens(5), QRegion(2, 2, 2, 2));
}

TEST(MotionRegion, OutOfRangeLevelsAndHostileRectanglesAreIgnored)
{
    OvMotionRegion region;
    const OvMotionRegion before = region;
    region.addRect(10, QRect(0, 0, 2, 2));
    region.addRect(-1, QRect(0, 0, 2, 2));
    // A negative origin drops the whole rectangle, even though part of it covers the grid.
    // Clipping is for rectangles that start at zero or above and run past the far edges.
    region.addRect(1, QRect(-5, 0, 10, 10));
    region.addRect(1, QRect(0, 0, OvMotionRegion::kMaxExtent + 1, 2));
    // The right and bottom cells are the largest int, so computing the edge just beyond them would
    // overflow.
    region.addRect(1, QRect(QPoint(10, 10), QPoint(2147483647, 2147483647)));
    EXPECT_EQ(region, before);
    EXPECT_FALSE(region.updateSensitivityAt(QPoint(1, 1), 10));
    EXPECT_TRUE(region.getRegionBySens(12).isEmpty());
    EXPECT_TRUE(region.getRectsBySens(-3).isEmpty());
}

// Only the grid's cells are kept: what lies beyond it would let a long text
// of rectangles grow the regions, and the work of every later item, without
// bound.
TEST(MotionRegion, RectanglesAreClippedToTheGrid)
{
    OvMotionRegion region;
    region.addRect(1, QRect(40, 30, 10, 10));
    region.addRect(2, QRect(100, 0, 5, 5));
    region.addRects({{3, QRect(0, 31, 200, 1000)}, {0, QRect(43, 0, 4000, 1)}});
    // Clipping leaves columns 40 to 43 and rows 30 and 31. Level 3 then takes row 31, so a single
    // row remains.
    EXPECT_EQ(region.getRegionBySens(1), QRegion(40, 30, 4, 1));
    EXPECT_TRUE(region.getRegionBySens(2).isEmpty()) << "wholly off the grid";
    EXPECT_EQ(region.getRegionBySens(3), QRegion(0, 31, 44, 1));
    EXPECT_EQ(region.getMotionMask(), QRegion(43, 0, 1, 1));

    // A staircase of 2048 squares read from the text, mostly off the grid:
    // the levels keep the cells of the squares on it, the last square over a
    // cell deciding its level.
    QStringList items;
    QRegion onGrid;
    for (int i = 0; i < 2048; ++i) {
        // Square i has its corner at (i, i) and uses level 1 + i % 9. From i = 44 on, the squares
        // start to the right of the grid and add nothing to the expected cells.
        items << QStringLiteral("%1,%2,%2,3,3").arg(1 + i % 9).arg(i);
        if (i < OvMotionRegion::kGridWidth)
            onGrid += QRect(i, i, 3, 3) & kGrid;
    }
    OvMotionRegion stairs;
    parseMotionRegion(stairs, items.join(QLatin1Char(';')));
    QRegion all;
    for (int sens = 0; sens < OvMotionRegion::kLevelCount; ++sens) {
        const QRect bounds = stairs.getRegionBySens(sens).boundingRect();
        EXPECT_TRUE(bounds.isEmpty() || kGrid.contains(bounds)) << sens;
        all += stairs.getRegionBySens(sens);
    }
    EXPECT_EQ(all, onGrid);
    // Squares 29, 30 and 31 cover (31, 31), and the last gives level 1 + 4 = 5. Cell (30, 31) is
    // reached last by square 30, which gives level 4.
    EXPECT_TRUE(stairs.getRegionBySens(1 + 31 % 9).contains(QPoint(31, 31)));
    EXPECT_TRUE(stairs.getRegionBySens(1 + 30 % 9).contains(QPoint(30, 31)));
}

TEST(MotionRegionText, RoundTripsAndReadsThePartForms)
{
    OvMotionRegion region;
    region.addRect(0, QRect(0, 0, 10, 10));
    region.addRect(9, QRect(20, 20, 4, 4));
    const QString text = serializeMotionRegion(region);
    // The second region starts with the default grid at level 6. Equality below therefore also
    // needs the parser to drop that default when it meets five-number parts.
    OvMotionRegion reread;
    parseMotionRegion(reread, text);
    EXPECT_EQ(reread, region) << qPrintable(text);
    EXPECT_TRUE(text.startsWith(QStringLiteral("0,0,0,10,10;"))) << "lower levels first";

    struct Case
    {
        const char *text;
        QRegion mask;
        QRegion level2;
    };
    const Case cases[] = {
        // Four numbers: a mask rectangle; the grid stays at the default level.
        {"1,1,2,2", QRegion(1, 1, 2, 2), QRegion()},
        // A level below 1 is a mask; a five-number part clears the default.
        {"2,0,0,4,4;-3,5,5,1,1", QRegion(5, 5, 1, 1), QRegion(0, 0, 4, 4)},
        // Masks set aside are added last and win over the level.
        {"0,0,0,2,2;2,0,0,4,4", QRegion(0, 0, 2, 2), QRegion(0, 0, 4, 4).subtracted(QRegion(0, 0, 2, 2))},
        // A level above 9 and hostile rectangles are ignored.
        {"12,0,0,4,4;2,-1,0,4,4;2,0,0,99999,4;2,1,1,1,1", QRegion(), QRegion(1, 1, 1, 1)},
        {"2,x,0,2,2", QRegion(), QRegion(0, 0, 2, 2)},
    };
    // Each row is parsed into a new region so no cells carry over. In the last row the unreadable
    // x counts as 0 and the rest of the part is still used.
    for (const Case &c: cases) {
        OvMotionRegion parsed;
        parseMotionRegion(parsed, QLatin1String(c.text));
        EXPECT_EQ(parsed.getMotionMask(), c.mask) << c.text;
        EXPECT_EQ(parsed.getRegionBySens(2), c.level2) << c.text;
    }
}

TEST(MotionRegionText, ListsJoinRegionsWithColons)
{
    EXPECT_TRUE(serializeMotionRegionList({}).isEmpty());
    OvMotionRegion masked;
    masked.addRect(0, QRect(0, 0, 1, 1));
    const QList<OvMotionRegion> regions{OvMotionRegion(), masked};
    const QString text = serializeMotionRegionList(regions);
    EXPECT_EQ(text.count(QLatin1Char(':')), 1);
    EXPECT_EQ(parseMotionRegionList(text), regions);

    const QList<OvMotionRegion> withEmpty = parseMotionRegionList(QStringLiteral("::"));
    ASSERT_EQ(withEmpty.size(), 3);
    EXPECT_EQ(withEmpty[0].getMotionMask(), QRegion()) << "an empty part is one empty-rectangle part";

    // 1000 colons separate 1001 empty parts, and the list is cut at the fixed maximum.
    EXPECT_EQ(parseMotionRegionList(QString(1000, QLatin1Char(':'))).size(), kMaxMotionRegions);
}
