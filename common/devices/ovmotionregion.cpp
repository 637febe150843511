/*
 * Holds the cells of each sensitivity level as a region, with an outline path cached beside it.
 * Rectangles enter through placeRect(), which takes their cells out of every level before adding
 * them to one; updateSensitivityAt() moves a connected area between two levels. Whatever changes
 * the regions must end in updatePathCache(), because the path getters return the cache as it
 * stands. Counting and validation work on the merged rectangles of getRectsBySens(), not on cells.
 */
#include "devices/ovmotionregion.h"

#include <QtCore/QList>

OvMotionRegion::OvMotionRegion()
{
    // Building the outlines is costly and every camera makes several default
    // regions; they all share the data of one, built once and never freed.
    static const OvMotionRegion *const prototype = [] {
        // The tag constructor must be used here: the default one would enter this static's
        // initialisation again.
        auto *region = new OvMotionRegion(EmptyTag());
        region->addRect(kDefaultSensitivity, QRect(0, 0, kGridWidth, kGridHeight));
        return region;
    }();
    *this = *prototype;
}

bool OvMotionRegion::operator==(const OvMotionRegion &other) const
{
    for (int i = 0; i < kLevelCount; ++i) {
        if (m_regions[i] != other.m_regions[i])
            return false;
    }
    return true;
}

// Mask cells count too: a region that holds nothing but a mask is not empty.
bool OvMotionRegion::isEmpty() const
{
    for (const QRegion &region: m_regions) {
        if (!region.isEmpty())
            return false;
    }
    return true;
}

// Leaves no cell on any level, unlike a new object, which starts at the default sensitivity.
void OvMotionRegion::clear()
{
    for (QRegion &region: m_regions)
        region = QRegion();
    updatePathCache();
}

bool OvMotionRegion::isAcceptableRect(const QRect &rect)
{
    // Width and height as QRect stores them (right - left + 1) can overflow
    // for hostile edges; compare the edges themselves.
    const qint64 left = rect.left();
    const qint64 top = rect.top();
    const qint64 right = rect.right();
    const qint64 bottom = rect.bottom();
    // QRect edges are inclusive, so right is left - 1 at zero width; that passes here and
    // placeRect() drops it. QRect(0, 0, 4096, 1) has right 4095 and passes, one cell wider fails.
    return left >= 0 && top >= 0 && right + 1 >= left && bottom + 1 >= top
        && right < kMaxExtent && bottom < kMaxExtent;
}

bool OvMotionRegion::placeRect(int sens, const QRect &rect)
{
    if (!isValidSensitivity(sens) || !isAcceptableRect(rect))
        return false;
    // Cells off the grid mean nothing, and they are what lets a long text of
    // rectangles make the regions, and every operation on them, grow without
    // bound: clipped, a level holds at most a band per row.
    const QRect cells = rect & QRect(0, 0, kGridWidth, kGridHeight);
    if (cells.isEmpty())
        return false;
    // Clearing the cells from every level first, the target included, keeps the levels disjoint.
    for (QRegion &region: m_regions)
        region -= cells;
    m_regions[sens] += cells;
    return true;
}

void OvMotionRegion::addRect(int sens, const QRect &rect)
{
    if (placeRect(sens, rect))
        updatePathCache();
}

void OvMotionRegion::addRects(const QVector<QPair<int, QRect>> &rects)
{
    // A later entry wins the cells it shares with an earlier one; a refused entry does not stop
    // the rest.
    for (const QPair<int, QRect> &entry: rects)
        placeRect(entry.first, entry.second);
    updatePathCache();
}

QRegion OvMotionRegion::getMotionMask() const
{
    return m_regions[0];
}

QRegion OvMotionRegion::getRegionBySens(int sens) const
{
    return isValidSensitivity(sens) ? m_regions[sens] : QRegion();
}

QPainterPath OvMotionRegion::getMotionMaskPath() const
{
    return m_paths[0];
}

QPainterPath OvMotionRegion::getRegionBySensPath(int sens) const
{
    return isValidSensitivity(sens) ? m_paths[sens] : QPainterPath();
}

QVector<QRect> OvMotionRegion::getRectsBySens(int sens) const
{
    if (!isValidSensitivity(sens))
        return QVector<QRect>();
    const QRegion &region = m_regions[sens];
    QVector<QRect> rects(region.begin(), region.end());
    QVector<bool> removed(rects.size(), false);
    // QRegion cuts its area into bands by row, so one tall block may arrive in pieces. QRect(0, 0,
    // 2, 10) with QRect(5, 5, 2, 10) gives four pieces; each lower piece takes over the top of the
    // one above it, which is marked removed, and two remain.
    for (int i = 1; i < rects.size(); ++i) {
        for (int j = 0; j < i; ++j) {
            if (rects[j].x() == rects[i].x() && rects[j].width() == rects[i].width()
                && rects[i].y() == rects[j].bottom() + 1) {
                rects[i].setTop(rects[j].top());
                removed[j] = true;
            }
        }
    }
    QVector<QRect> result;
    for (int i = 0; i < rects.size(); ++i) {
        if (!removed[i])
            result << rects[i];
    }
    return result;
}

QMultiMap<int, QRect> OvMotionRegion::getAllMotionRects() const
{
    QMultiMap<int, QRect> result;
    // QMultiMap yields equal keys latest first, so each level's rectangles come out in reverse
    // order.
    for (int sens = 1; sens <= kMaxSensitivity; ++sens) {
        for (const QRect &rect: getRectsBySens(sens))
            result.insert(sens, rect);
    }
    return result;
}

int OvMotionRegion::getMotionRectCount() const
{
    int count = 0;
    for (int sens = 1; sens <= kMaxSensitivity; ++sens)
        count += getRectsBySens(sens).size();
    return count;
}

int OvMotionRegion::getMaskRectCount() const
{
    return getRectsBySens(0).size();
}

int OvMotionRegion::getUsedSensCount() const
{
    int count = 0;
    for (int sens = 1; sens <= kMaxSensitivity; ++sens) {
        if (!getRectsBySens(sens).isEmpty())
            ++count;
    }
    return count;
}

OvMotionRegion::ValidationResult OvMotionRegion::isValid(int maxMotionRects, int maxMaskRects, int maxMotionSens) const
{
    const int count = getMotionRectCount();
    const int used = getUsedSensCount();
    // The mask limit is checked first and decides when several are exceeded. A maxMotionRects of 0
    // is a real limit: without a level limit it refuses even the default region, which has one
    // rectangle.
    if (maxMaskRects >= 1 && getMaskRectCount() > maxMaskRects)
        return ErrorCode_TooManyMasks;
    if (maxMotionSens >= 1)
        return used > maxMotionSens ? ErrorCode_TooManySens : ErrorCode_Ok;
    return count > maxMotionRects ? ErrorCode_TooManyRects : ErrorCode_Ok;
}

bool OvMotionRegion::updateSensitivityAt(const QPoint &pos, int newSens)
{
    if (!isValidSensitivity(newSens))
        return false;
    int level = -1;
    for (int i = 0; i < kLevelCount; ++i) {
        if (m_regions[i].contains(pos)) {
            level = i;
            break;
        }
    }
    if (level < 0 || level == newSens)
        return false;

    QList<QRect> rects(m_regions[level].begin(), m_regions[level].end());
    QRegion area;
    for (int i = 0; i < rects.size(); ++i) {
        if (rects[i].contains(pos)) {
            area += rects.takeAt(i);
            break;
        }
    }

    // Shifting a rectangle by one cell in four directions finds contact along an edge, not at a
    // corner. The search restarts after each hit, since an earlier rectangle may touch the grown
    // area.
    bool grown = true;
    while (grown) {
        grown = false;
        for (int i = 0; i < rects.size(); ++i) {
            const QRect &r = rects[i];
            if (area.intersects(r.translated(1, 0)) || area.intersects(r.translated(0, 1))
                || area.intersects(r.translated(-1, 0)) || area.intersects(r.translated(0, -1))) {
                area += rects.takeAt(i);
                grown = true;
                break;
            }
        }
    }

    QRegion rest;
    for (const QRect &r: rects)
        rest += r;
    m_regions[level] = rest;
    m_regions[newSens] += area;
    updatePathCache();
    return true;
}

void OvMotionRegion::updatePathCache()
{
    // Most levels are empty; their outline is one shared empty path.
    static const QPainterPath emptyOutline = QPainterPath().simplified();
    for (int i = 0; i < kLevelCount; ++i) {
        QRegion region = m_regions[i];
        if (i > 0 && !region.isEmpty())
            region -= m_regions[0];
        if (region.isEmpty()) {
            m_paths[i] = emptyOutline;
            continue;
        }
        // addRegion() adds separate rectangles; simplified() joins them so that inner edges
        // vanish.
        QPainterPath path;
        path.addRegion(region);
        m_paths[i] = path.simplified();
    }
}
