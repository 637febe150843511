/*
 * Writes motion regions and plain masks as separated numbers and reads them back. The list
 * functions run the single-region ones once per part, so a region keeps its position in the list.
 * Readers first gather the rectangles that pass the range check and then merge them into the
 * caller's region in one step. They return no status, so malformed input goes unreported.
 */
#include "api/serializer/ovmotionregiontext.h"

#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace {

// Reads four numbers from `first` on. A rectangle the region would not
// accept is refused here already: building a QRect from hostile numbers
// overflows its edge arithmetic.
bool readRect(const QStringList &numbers, int first, QRect *rect)
{
    // 64 bits keep the sums below from wrapping when two numbers are near the int maximum. Text
    // that is no number reads as 0.
    qint64 v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = numbers[first + i].toInt();
    if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0)
        return false;
    // A rectangle that ends exactly at kMaxExtent still passes. On refusal *rect stays untouched.
    if (v[0] + v[2] > OvMotionRegion::kMaxExtent || v[1] + v[3] > OvMotionRegion::kMaxExtent)
        return false;
    *rect = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
    return true;
}

// Appends the numbers joined by ",".
void appendNumbers(QString &text, std::initializer_list<int> numbers)
{
    bool first = true;
    for (const int number: numbers) {
        if (!first)
            text += QLatin1Char(',');
        text += QString::number(number);
        first = false;
    }
}

} // namespace

QString serializeMotionRegion(const OvMotionRegion &region)
{
    QString text;
    for (int sens = 0; sens < OvMotionRegion::kLevelCount; ++sens) {
        if (region.getRegionBySens(sens).isEmpty())
            continue;
        for (const QRect &rect: region.getRectsBySens(sens)) {
            if (!text.isEmpty())
                text += QLatin1Char(';');
            // Width and height are written, not right and bottom, since the reader builds its
            // QRect from them: QRect(1, 2, 10, 5) at level 3 gives "3,1,2,10,5".
            appendNumbers(text, {sens, rect.left(), rect.top(), rect.width(), rect.height()});
        }
    }
    return text;
}

QString serializeMotionRegionList(const QList<OvMotionRegion> &regions)
{
    QStringList parts;
    parts.reserve(regions.size());
    // An empty region still adds an empty part, which keeps later channels in place: an empty
    // first region gives ":3,1,2,10,5".
    for (const OvMotionRegion &region: regions)
        parts << serializeMotionRegion(region);
    return parts.join(QLatin1Char(':'));
}

void parseMotionRegion(OvMotionRegion &region, const QString &text)
{
    QVector<QRect> maskRects;
    QVector<QPair<int, QRect>> levelRects;
    bool cleared = false;
    const QStringList parts = text.split(QLatin1Char(';'));
    // Refused parts count towards the limit too.
    for (int p = 0; p < parts.size() && p < kMaxRegionParts; ++p) {
        const QStringList numbers = parts[p].split(QLatin1Char(','));
        if (numbers.size() == 4) {
            QRect rect;
            if (readRect(numbers, 0, &rect))
                maskRects << rect;
        } else if (numbers.size() == 5) {
            const int sens = numbers[0].toInt();
            if (sens > OvMotionRegion::kMaxSensitivity)
                continue;
            // The first part with an accepted level drops the old content, even if its rectangle
            // is then refused. Text made only of four-number parts, or of levels above the
            // maximum, clears nothing.
            if (!cleared) {
                region.clear();
                cleared = true;
            }
            QRect rect;
            if (!readRect(numbers, 1, &rect))
                continue;
            if (sens < 1)
                maskRects << rect;
            else
                levelRects.append(qMakePair(sens, rect));
        } else {
            // Empty text also lands here: it splits into one empty part, which queues a null
            // rectangle for level 0.
            maskRects << QRect();
        }
    }
    // Level 0 goes to the end of the batch wherever it stood in the text, so
    // "0,1,1,2,2;5,0,0,10,10" hands over level 5 first.
    for (const QRect &rect: maskRects)
        levelRects.append(qMakePair(0, rect));
    region.addRects(levelRects);
}

QList<OvMotionRegion> parseMotionRegionList(const QString &text)
{
    QList<OvMotionRegion> result;
    const QStringList parts = text.split(QLatin1Char(':'));
    for (int i = 0; i < parts.size() && i < kMaxMotionRegions; ++i) {
        result.append(OvMotionRegion());
        parseMotionRegion(result.last(), parts[i]);
    }
    return result;
}

QString serializeRegion(const QRegion &region)
{
    QString text;
    // QRegion yields non-overlapping rectangles, so the text may list other rectangles than were
    // once added, though they cover the same area.
    for (const QRect &rect: region) {
        if (!text.isEmpty())
            text += QLatin1Char(';');
        appendNumbers(text, {rect.left(), rect.top(), rect.width(), rect.height()});
    }
    return text;
}

QString serializeRegionList(const QList<QRegion> &regions)
{
    QStringList parts;
    parts.reserve(regions.size());
    for (const QRegion &region: regions)
        parts << serializeRegion(region);
    return parts.join(QLatin1Char(':'));
}

void parseRegion(QRegion &region, const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(';'));
    QVector<QRegion> pieces;
    for (int p = 0; p < parts.size() && p < kMaxRegionParts; ++p) {
        const QStringList numbers = parts[p].split(QLatin1Char(','));
        QRect rect;
        if (numbers.size() == 4 && readRect(numbers, 0, &rect) && !rect.isEmpty())
            pieces << QRegion(rect);
    }
    // Pairwise unions keep the work near n log n where one rectangle after the
    // other would grow quadratically with a hostile staircase of rectangles.
    while (pieces.size() > 1) {
        QVector<QRegion> next;
        next.reserve((pieces.size() + 1) / 2);
        for (int i = 0; i + 1 < pieces.size(); i += 2)
            next << pieces[i].united(pieces[i + 1]);
        // An odd last piece moves on unpaired, so five pieces shrink to three, two and then one.
        if (pieces.size() % 2)
            next << pieces.last();
        pieces.swap(next);
    }
    // With no usable rectangle the region keeps what it had.
    if (!pieces.isEmpty())
        region = region.united(pieces.first());
}

QList<QRegion> parseRegionList(const QString &text)
{
    QList<QRegion> result;
    const QStringList parts = text.split(QLatin1Char(':'));
    // Empty text still yields one empty region, because the split returns a single empty part.
    for (int i = 0; i < parts.size() && i < kMaxMotionRegions; ++i) {
        result.append(QRegion());
        parseRegion(result.last(), parts[i]);
    }
    return result;
}
