/*
 * Does the arithmetic on time periods and on sorted lists of them, and packs such lists into a
 * compact byte form. A duration of -1 stands for an open period, whose end is reported as the
 * largest qint64. List queries find their place by binary search in findNearestPeriod, which
 * relies on ascending, non-overlapping entries. encode and decode mirror each other: a 48-bit
 * first start, then durations and gaps in turn as packed numbers, so a change to one needs the
 * same change in the other.
 */
#include "ovtimeperiod.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QtEndian>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 kOpenEnd = std::numeric_limits<qint64>::max();
constexpr int kBaseBytes = 6;
constexpr qint64 kMax48 = (qint64(1) << 48) - 1;
// The largest number that fits 5 bytes after the two length bits (40 - 2 = 38 bits). It is given
// up as a plain value so that it can mark the longer form.
constexpr qint64 kEscape = (qint64(1) << 38) - 1;

// The packed number: 2, 3, 4 or 5 bytes chosen by the first byte's two top
// bits, or the 5-byte escape followed by a 48-bit value.
bool writePacked(QByteArray &stream, qint64 value)
{
    // A refused value leaves the stream untouched.
    if (value < 0 || value > kMax48)
        return false;
    char buffer[11];
    int length;
    // A form of n bytes holds 8 * n - 2 bits, hence the limits 14, 22 and 30; the shortest one
    // that fits is used.
    if (value < (qint64(1) << 14)) {
        length = 2;
    } else if (value < (qint64(1) << 22)) {
        length = 3;
    } else if (value < (qint64(1) << 30)) {
        length = 4;
    } else if (value < kEscape) {
        length = 5;
    } else {
        // Five 0xFF bytes read back as length 5 with all 38 value bits set, which is kEscape; the
        // real value follows, high byte first.
        std::fill(buffer, buffer + 5, char(0xFF));
        for (int i = 0; i < 6; ++i)
            buffer[5 + i] = char(value >> (8 * (5 - i)));
        stream.append(buffer, 11);
        return true;
    }
    for (int i = 0; i < length; ++i)
        buffer[i] = char(value >> (8 * (length - 1 - i)));
    // The limits above leave the two top bits free for length - 2: 20000 is 00 4E 20 in three
    // bytes and goes out as 40 4E 20.
    buffer[0] = char((uchar(buffer[0]) & 0x3F) | ((length - 2) << 6));
    stream.append(buffer, length);
    return true;
}

// A cursor over bytes it does not own. read48At and skip do no bounds checks, so the remaining
// length must be tested before they are called, as decode and readNumber do.
class PackedReader
{
public:
    PackedReader(const uchar *data, int size): m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos >= m_size; }
    int pos() const { return m_pos; }
    void skip(int n) { m_pos += n; }

    qint64 read48At(int pos) const
    {
        qint64 value = 0;
        for (int i = 0; i < 6; ++i)
            value = (value << 8) | m_data[pos + i];
        return value;
    }

    // False when the data ends before the number does; nothing is consumed.
    bool readNumber(qint64 &value)
    {
        if (atEnd())
            return false;
        const int length = (m_data[m_pos] >> 6) + 2;
        if (m_size - m_pos < length)
            return false;
        qint64 result = m_data[m_pos] & 0x3F;
        for (int i = 1; i < length; ++i)
            result = (result << 8) | m_data[m_pos + i];
        if (length == 5 && result == kEscape) {
            if (m_size - m_pos - 5 < 6)
                return false;
            result = read48At(m_pos + 5);
            m_pos += 11;
        } else {
            m_pos += length;
        }
        value = result;
        return true;
    }

private:
    const uchar *m_data;
    int m_size;
    int m_pos = 0;
};

} // namespace

// Null is tested first because a null period also has zero duration and would otherwise be
// reported as empty. An open period counts as normal.
Ov::TimePeriodType OvTimePeriod::type() const
{
    if (isNull())
        return Ov::NullTimePeriod;
    return durationMs != 0 ? Ov::NormalTimePeriod : Ov::EmptyTimePeriod;
}

qint64 OvTimePeriod::endTimeMs() const
{
    return durationMs == -1 ? kOpenEnd : startTimeMs + durationMs;
}

// The end is exclusive: start 1000 with duration 500 holds 1499 but not 1500.
bool OvTimePeriod::containTime(qint64 timeMs) const
{
    return startTimeMs <= timeMs && timeMs < endTimeMs();
}

bool OvTimePeriod::contains(const OvTimePeriod &other) const
{
    return startTimeMs <= other.startTimeMs && other.endTimeMs() <= endTimeMs();
}

void OvTimePeriod::addPeriod(const OvTimePeriod &other)
{
    const qint64 start = qMin(startTimeMs, other.startTimeMs);
    if (durationMs == -1 || other.durationMs == -1) {
        durationMs = -1;
    } else {
        // Both ends are taken while startTimeMs still has its old value; assigning the start
        // earlier would shift this period's end. [100, 200) with [300, 350) gives start 100,
        // duration 250.
        durationMs = qMax(endTimeMs(), other.endTimeMs()) - start;
    }
    startTimeMs = start;
}

// Gives a null period when the two are apart, but a zero-length one when they merely touch: [100,
// 200) and [200, 300) give start 200, duration 0. Callers therefore test durationMs rather than
// isNull.
OvTimePeriod OvTimePeriod::intersected(const OvTimePeriod &other) const
{
    const bool thisOpen = durationMs == -1;
    const bool otherOpen = other.durationMs == -1;
    if (thisOpen && otherOpen)
        return OvTimePeriod(qMax(startTimeMs, other.startTimeMs), -1);

    if (!thisOpen && !otherOpen) {
        if (startTimeMs > other.endTimeMs() || other.startTimeMs > endTimeMs())
            return OvTimePeriod();
        const qint64 start = qMax(startTimeMs, other.startTimeMs);
        return OvTimePeriod(start, qMin(endTimeMs(), other.endTimeMs()) - start);
    }

    // Only the closed side limits the end here: open from 150 against [100, 200) gives start 150,
    // duration 50.
    const OvTimePeriod &open = thisOpen ? *this : other;
    const OvTimePeriod &closed = thisOpen ? other : *this;
    if (open.startTimeMs > closed.endTimeMs())
        return OvTimePeriod();
    if (open.startTimeMs < closed.startTimeMs)
        return closed;
    return OvTimePeriod(open.startTimeMs, closed.endTimeMs() - open.startTimeMs);
}

bool OvTimePeriod::intersects(const OvTimePeriod &other) const
{
    // Compared with 0 rather than tested for being positive, because an open overlap has duration
    // -1.
    return intersected(other).durationMs != 0;
}

QByteArray OvTimePeriod::serialize() const
{
    QByteArray result(16, Qt::Uninitialized);
    qToBigEndian<qint64>(startTimeMs, result.data());
    qToBigEndian<qint64>(durationMs, result.data() + 8);
    return result;
}

OvTimePeriod &OvTimePeriod::deserialize(const QByteArray &data)
{
    if (data.size() != 16)
        return *this;
    startTimeMs = qFromBigEndian<qint64>(data.constData());
    durationMs = qFromBigEndian<qint64>(data.constData() + 8);
    return *this;
}

bool operator==(const OvTimePeriod &a, const OvTimePeriod &b)
{
    return a.startTimeMs == b.startTimeMs && a.durationMs == b.durationMs;
}

// Two periods with the same start are not less than each other, yet may still be unequal, since ==
// compares the duration too.
bool operator<(const OvTimePeriod &a, const OvTimePeriod &b)
{
    return a.startTimeMs < b.startTimeMs;
}

bool operator<(qint64 timeMs, const OvTimePeriod &period)
{
    return timeMs < period.startTimeMs;
}

bool operator<(const OvTimePeriod &period, qint64 timeMs)
{
    return period.startTimeMs < timeMs;
}

QDebug operator<<(QDebug dbg, const OvTimePeriod &period)
{
    // Restores the caller's spacing and quoting settings on return.
    QDebugStateSaver saver(dbg);
    const QString format = QStringLiteral("dd hh:mm");
    const QString start = QDateTime::fromMSecsSinceEpoch(period.startTimeMs).toString(format);
    dbg.nospace().noquote();
    if (period.durationMs < 0)
        dbg << "OvTimePeriod(" << start << " - Now)";
    else
        dbg << "OvTimePeriod(" << start << " - " << QDateTime::fromMSecsSinceEpoch(period.endTimeMs()).toString(format) << ")";
    return dbg;
}

// Expects ascending input, since a period is compared only with the last one kept.
OvTimePeriodList OvTimePeriodList::aggregateTimePeriods(const OvTimePeriodList &periods, int detailLevelMs)
{
    OvTimePeriodList result;
    if (periods.isEmpty())
        return result;
    result.append(periods.first());
    for (int i = 1; i < periods.size(); ++i) {
        const OvTimePeriod &p = periods.at(i);
        OvTimePeriod &last = result.last();
        if (last.durationMs == -1)
            break;
        // Strictly greater, so a gap equal to the detail level stays: with level 1000 after [0,
        // 5000), a start of 5999 joins and 6000 does not. Level 0 leaves touching periods apart.
        if (last.startTimeMs + detailLevelMs + last.durationMs > p.startTimeMs) {
            if (p.durationMs == -1)
                last.durationMs = -1;
            else
                last.durationMs = qMax(last.durationMs, p.endTimeMs() - last.startTimeMs);
        } else {
            result.append(p);
        }
    }
    return result;
}

// Repeatedly takes the earliest unread period among the lists and either extends the last result
// or appends to it. Every list is looked at in each step, so the cost grows with periods times
// lists.
OvTimePeriodList OvTimePeriodList::mergeTimePeriods(const QVector<OvTimePeriodList> &lists)
{
    // A single list comes back as it is, without joining its touching periods.
    if (lists.size() == 1)
        return lists.first();

    OvTimePeriodList result;
    int total = 0;
    for (const OvTimePeriodList &list: lists)
        total += list.size();
    result.reserve(total);

    QVector<int> positions(lists.size(), 0);
    for (;;) {
        int chosen = -1;
        qint64 chosenStart = 0;
        for (int i = 0; i < lists.size(); ++i) {
            if (positions[i] >= lists[i].size())
                continue;
            const qint64 start = lists[i].at(positions[i]).startTimeMs;
            if (chosen < 0 || start < chosenStart) {
                chosen = i;
                chosenStart = start;
            }
        }
        if (chosen < 0)
            break;
        const OvTimePeriod p = lists[chosen].at(positions[chosen]++);

        if (result.isEmpty()) {
            result.append(p);
            continue;
        }
        OvTimePeriod &last = result.last();
        if (last.durationMs == -1)
            break;
        // What is still unread starts no earlier than p, so an open p covers it and ends the
        // merge. It becomes an entry of its own only if it starts after the last end.
        if (p.durationMs == -1) {
            if (p.startTimeMs > last.endTimeMs())
                result.append(p);
            else
                last.durationMs = -1;
            break;
        }
        // Touching periods join because the end must lie strictly before the next start to keep
        // them apart: [0, 100) and [100, 150) become one of 150 ms. The maximum stops a period
        // lying inside the last one from shortening it.
        if (last.startTimeMs > p.startTimeMs || last.endTimeMs() < p.startTimeMs)
            result.append(p);
        else
            last.durationMs = qMax(last.durationMs, p.endTimeMs() - last.startTimeMs);
    }
    return result;
}

OvTimePeriodList::const_iterator OvTimePeriodList::findNearestPeriod(qint64 timeMs, bool searchForward) const
{
    if (isEmpty())
        return cend();
    // upper_bound finds the first period starting after the time; one step back is the last
    // starting at or before it. A time before the whole list yields the first period, in either
    // direction.
    const_iterator it = std::upper_bound(cbegin(), cend(), timeMs,
        [](qint64 time, const OvTimePeriod &period) { return time < period; });
    if (it != cbegin())
        --it;
    // With [100, 200) and [300, 400), time 250 gives the second period forward and the first
    // otherwise; 450 forward gives cend().
    if (searchForward && timeMs >= it->endTimeMs())
        ++it;
    return it;
}

// Takes microseconds, while the periods are in milliseconds. A time inside a period comes back
// unchanged, its sub-millisecond part included. With [100, 200) and [300, 400), 250000 gives
// 300000 forward and 200000 backward; forward past the last period gives INT64_MAX.
qint64 OvTimePeriodList::roundTimeToPeriodUSec(qint64 timeUsec, bool searchForward) const
{
    const qint64 timeMs = timeUsec / 1000;
    const const_iterator it = findNearestPeriod(timeMs, searchForward);
    if (it == cend())
        return searchForward ? kOpenEnd : 0;
    if (it->containTime(timeMs))
        return timeUsec;
    return searchForward ? it->startTimeMs * 1000 : it->endTimeMs() * 1000;
}

bool OvTimePeriodList::containTime(qint64 timeMs) const
{
    const const_iterator it = findNearestPeriod(timeMs, true);
    return it != cend() && it->containTime(timeMs);
}

bool OvTimePeriodList::intersects(const OvTimePeriod &period) const
{
    const_iterator it = findNearestPeriod(period.startTimeMs, true);
    const_iterator last = findNearestPeriod(period.endTimeMs(), false);
    // One past the last candidate; cend() must not be advanced. For a period inside a gap the
    // forward search lands beyond the backward one, so the loop does not run.
    const const_iterator stop = last == cend() ? cend() : last + 1;
    for (; it < stop; ++it) {
        if (it->intersected(period).durationMs != 0)
            return true;
    }
    return false;
}

OvTimePeriodList OvTimePeriodList::intersected(const OvTimePeriod &period) const
{
    OvTimePeriodList result;
    const_iterator it = findNearestPeriod(period.startTimeMs, true);
    const_iterator last = findNearestPeriod(period.endTimeMs(), false);
    const const_iterator stop = last == cend() ? cend() : last + 1;
    for (; it < stop; ++it) {
        const OvTimePeriod part = it->intersected(period);
        // Periods that only touch give zero-length parts, which are dropped; the order of the list
        // is kept.
        if (part.durationMs != 0)
            result.append(part);
    }
    return result;
}

qint64 OvTimePeriodList::duration() const
{
    if (isEmpty())
        return 0;
    // Tested before summing, as the -1 of an open period would otherwise be added like a duration.
    if (last().durationMs == -1)
        return -1;
    qint64 sum = 0;
    for (const OvTimePeriod &period: *this)
        sum += period.durationMs;
    return sum;
}

// Durations are stored plus 1 so that -1 fits: [1000, 1500) followed by an open period from 1800
// takes 12 bytes, 6 for 1000, then 501, 300 and 0 in two bytes each. An empty list appends
// nothing.
bool OvTimePeriodList::encode(QByteArray &stream) const
{
    if (isEmpty())
        return true;
    const qint64 base = first().startTimeMs & kMax48;
    char header[kBaseBytes];
    for (int i = 0; i < kBaseBytes; ++i)
        header[i] = char(base >> (8 * (kBaseBytes - 1 - i)));
    stream.append(header, kBaseBytes);

    qint64 previousEnd = 0;
    for (int i = 0; i < size(); ++i) {
        const OvTimePeriod &period = at(i);
        if (i > 0) {
            const qint64 gap = period.startTimeMs - previousEnd;
            if (gap < 0 || !writePacked(stream, gap))
                return false;
        }
        // An open period (-1) writes 0; a value the form cannot hold refuses
        // the list rather than writing a wrong one.
        if (period.durationMs < -1 || !writePacked(stream, period.durationMs + 1))
            return false;
        // For an open period this is its start - 1; decode derives the same value, so the gaps
        // match on both sides.
        previousEnd = period.startTimeMs + period.durationMs;
    }
    return true;
}

bool OvTimePeriodList::decode(const QByteArray &data)
{
    return decode(data.constData(), data.size());
}

bool OvTimePeriodList::decode(const char *data, int size)
{
    clear();
    if (!data || size < kBaseBytes)
        return false;
    PackedReader reader(reinterpret_cast<const uchar *>(data), size);
    qint64 previousEnd = reader.read48At(0);
    reader.skip(kBaseBytes);
    // The first period starts at the base itself, so its gap is 0 and is not stored.
    qint64 gap = 0;

    for (;;) {
        qint64 packedDuration;
        if (!reader.readNumber(packedDuration))
            return false;
        qint64 start;
        qint64 end;
        // Damaged data can hold numbers whose sum exceeds qint64; plain signed addition would then
        // be undefined behaviour.
        if (__builtin_add_overflow(previousEnd, gap, &start)
            || __builtin_add_overflow(start, packedDuration - 1, &end)) {
            return false;
        }
        append(OvTimePeriod(start, packedDuration - 1));
        previousEnd = end;
        // The list may end after a duration, whereas a gap with nothing behind it makes the next
        // readNumber fail.
        if (reader.atEnd())
            return true;
        if (!reader.readNumber(gap))
            return true;
    }
}
