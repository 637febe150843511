#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QMultiMap>
#include <QtCore/QPair>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QVector>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>

// One channel's motion settings on the 44 x 32 grid: every cell belongs to
// one of ten sensitivity levels, 0 being the mask (no detection) and 1..9
// increasing sensitivities. A plain value; the ten levels never overlap and
// the cached outlines always match them.
//
// Levels outside 0..9 and rectangles with a negative position or size, or
// reaching beyond kMaxExtent, are ignored by the mutating operations, and the
// getters answer them with empty values: the text form arrives from the wire.
// The rectangles that are taken are clipped to the grid first.
class OvMotionRegion
{
public:
    static constexpr int kMaxSensitivity = 9;
    static constexpr int kLevelCount = kMaxSensitivity + 1;
    static constexpr int kDefaultSensitivity = 6;
    static constexpr int kGridWidth = 44;
    static constexpr int kGridHeight = 32;
    // Largest right or bottom edge accepted (exclusive); far beyond the grid,
    // small enough that no edge arithmetic can overflow.
    static constexpr int kMaxExtent = 4096;

    enum ValidationResult
    {
        ErrorCode_Ok = 0,
        ErrorCode_TooManyRects = 1,
        ErrorCode_TooManyMasks = 2,
        ErrorCode_TooManySens = 3
    };

    // The whole grid at the default sensitivity, no mask.
    OvMotionRegion();

    bool operator==(const OvMotionRegion &other) const;
    bool operator!=(const OvMotionRegion &other) const { return !(*this == other); }

    bool isEmpty() const;
    void clear();
    // Moves the rectangle to the level, taking it out of all others.
    void addRect(int sens, const QRect &rect);
    // addRect for each (level, rectangle) in order, with one rebuild of the
    // outlines at the end: readers of long texts use it.
    void addRects(const QVector<QPair<int, QRect>> &rects);

    QRegion getMotionMask() const;
    QRegion getRegionBySens(int sens) const;
    QPainterPath getMotionMaskPath() const;
    // The level's outline, without the mask.
    QPainterPath getRegionBySensPath(int sens) const;

    // The level's cells as few, tall rectangles: bands of equal left edge and
    // width on consecutive rows are merged.
    QVector<QRect> getRectsBySens(int sens) const;
    // Levels 1..9 in increasing order.
    QMultiMap<int, QRect> getAllMotionRects() const;
    int getMotionRectCount() const;
    int getMaskRectCount() const;
    int getUsedSensCount() const;

    // A limit below 1 for masks or levels means no limit; with a level
    // limit the rectangle limit is not checked.
    ValidationResult isValid(int maxMotionRects, int maxMaskRects, int maxMotionSens) const;

    // Moves the edge-connected area of the cell's level around the cell to
    // the new level. False when no level holds the cell or it already has
    // that level.
    bool updateSensitivityAt(const QPoint &pos, int newSens);

    // True when a level index is one of 0..9.
    static bool isValidSensitivity(int sens) { return sens >= 0 && sens <= kMaxSensitivity; }
    // True for a rectangle the region accepts.
    static bool isAcceptableRect(const QRect &rect);

private:
    struct EmptyTag
    {
    };
    explicit OvMotionRegion(EmptyTag) {}

    // Moves the rectangle's cells on the grid to the level; false when there
    // are none or the level or rectangle is refused. The outlines are left
    // to the caller.
    bool placeRect(int sens, const QRect &rect);
    void updatePathCache();

    QRegion m_regions[kLevelCount];
    QPainterPath m_paths[kLevelCount];
};

typedef QList<OvMotionRegion> OvMotionRegionList;

Q_DECLARE_METATYPE(OvMotionRegion)
