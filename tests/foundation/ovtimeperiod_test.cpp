/*
 * Pins down the arithmetic of OvTimePeriod and OvTimePeriodList and the exact bytes of their
 * stored forms. A period is a start and a duration in milliseconds, its end is exclusive, and a
 * duration of -1 means that it never ends. Most list tests build their input with list() and
 * compare whole lists, so order and count matter too. The packed form is tested in both
 * directions: encode() against fixed bytes, then decode() back to the same list, and decode()
 * alone on damaged or overflowing input.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/ovtimeperiod.h"

namespace {

// An endless period reports this as its end, and a forward search that finds no period returns it
// as well.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int v: values)
        result.append(char(v));
    return result;
}

OvTimePeriodList list(std::initializer_list<OvTimePeriod> periods)
{
    return OvTimePeriodList(QVector<OvTimePeriod>(periods));
}

// A refused encode() marks the test as failed but doesn't stop it, so the caller still gets the
// bytes written so far.
QByteArray encoded(const OvTimePeriodList &periods)
{
    QByteArray stream;
    EXPECT_TRUE(periods.encode(stream));
    return stream;
}

} // namespace

TEST(OvTimePeriodTest, KindsEndsAndContainment)
{
    // A zero duration is null only together with a zero start; at another start the period is
    // empty.
    EXPECT_EQ(OvTimePeriod(0, 0).type(), Ov::NullTimePeriod);
    EXPECT_EQ(OvTimePeriod(5, 0).type(), Ov::EmptyTimePeriod);
    EXPECT_EQ(OvTimePeriod(5, 10).type(), Ov::NormalTimePeriod);
    EXPECT_EQ(OvTimePeriod(0, -1).type(), Ov::NormalTimePeriod);

    const OvTimePeriod open(100, -1);
    EXPECT_EQ(open.endTimeMs(), kMax);
    EXPECT_TRUE(open.containTime(100));
    EXPECT_TRUE(open.containTime(kMax - 1));
    EXPECT_FALSE(open.containTime(99));
    EXPECT_TRUE(open.contains(OvTimePeriod(100, -1)));
    EXPECT_TRUE(open.contains(OvTimePeriod(500, 10)));
    // A bounded period can't contain an endless one, even one that starts inside it.
    EXPECT_FALSE(OvTimePeriod(0, 1000).contains(OvTimePeriod(10, -1)));
    EXPECT_FALSE(OvTimePeriod(0, 10).containTime(10));
}

TEST(OvTimePeriodTest, IntersectionAndWidening)
{
    struct Case { OvTimePeriod a, b, expected; bool intersects; };
    // Periods that merely touch, such as 0-10 and 10-20, give an empty period at the touching
    // point and don't count as intersecting. Periods with a gap between them give the null period.
    // Both operand orders must give the same intersection.
    const Case cases[] = {
        {{0, 10}, {10, 10}, {10, 0}, false},
        {{0, 10}, {20, 5}, {0, 0}, false},
        {{0, -1}, {5, -1}, {5, -1}, true},
        {{0, 10}, {5, 10}, {5, 5}, true},
        {{5, -1}, {0, 10}, {5, 5}, true},
        {{0, -1}, {3, 4}, {3, 4}, true},
        {{20, -1}, {0, 10}, {0, 0}, false},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(c.a.intersected(c.b), c.expected) << c.a.startTimeMs << "," << c.a.durationMs << " x " << c.b.startTimeMs;
        EXPECT_EQ(c.b.intersected(c.a), c.expected);
        EXPECT_EQ(c.a.intersects(c.b), c.intersects);
    }

    OvTimePeriod widened(0, 10);
    widened.addPeriod(OvTimePeriod(20, 5));
    // Widening covers the gap as well: 0-10 and 20-25 become 0-25.
    EXPECT_EQ(widened, OvTimePeriod(0, 25));
    widened = OvTimePeriod(0, 10);
    widened.addPeriod(OvTimePeriod(5, -1));
    EXPECT_EQ(widened, OvTimePeriod(0, -1));
}

TEST(OvTimePeriodTest, SixteenByteForm)
{
    const QByteArray data = OvTimePeriod(1, -1).serialize();
    // Start and then duration, eight bytes each with the highest byte first; -1 is all ones.
    EXPECT_EQ(data, bytes({0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    OvTimePeriod read(7, 7);
    EXPECT_EQ(read.deserialize(data), OvTimePeriod(1, -1));
    read = OvTimePeriod(7, 7);
    // One byte short, and the period keeps its old value instead of being half read.
    EXPECT_EQ(read.deserialize(data.left(15)), OvTimePeriod(7, 7));
}

TEST(OvTimePeriodListTest, PackedFormOfTwoPeriods)
{
    const OvTimePeriodList periods = list({{1000, 500}, {2000, -1}});
    const QByteArray data = encoded(periods);
    // Six bytes hold the first start, 0x03E8 = 1000. Durations are stored plus one, so 500 becomes
    // 0x01F5 and the endless -1 becomes 0. Between them stands the gap from one end to the next
    // start: 2000 - 1500 = 500 = 0x01F4.
    EXPECT_EQ(data, bytes({0x00, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x01, 0xF5, 0x01, 0xF4, 0x00, 0x00}));
    OvTimePeriodList decoded;
    EXPECT_TRUE(decoded.decode(data));
    EXPECT_EQ(decoded, periods);
}

TEST(OvTimePeriodListTest, PackedNumberForms)
{
    // A one-period list of duration d - 1 writes the base and then d.
    struct Case { qint64 value; QByteArray packed; };
    // The top two bits of the first byte give the length, two to five bytes, which leaves 14, 22,
    // 30 or 38 bits for the number. 16383 still fits in 14 bits; 16384 needs three bytes, so 0x40
    // marks the length and 0x4000 follows. Five bytes of 0xFF are an escape with a plain six-byte
    // number after them. So 274877906943, whose 38 bits are all ones, must use the escape too.
    const Case cases[] = {
        {0, bytes({0x00, 0x00})},
        {16383, bytes({0x3F, 0xFF})},
        {16384, bytes({0x40, 0x40, 0x00})},
        {4194303, bytes({0x7F, 0xFF, 0xFF})},
        {4194304, bytes({0x80, 0x40, 0x00, 0x00})},
        {1073741824, bytes({0xC0, 0x40, 0x00, 0x00, 0x00})},
        {274877906942, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {274877906943, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF})},
        {(qint64(1) << 48) - 1, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case &c: cases) {
        const OvTimePeriodList periods = list({{5, c.value - 1}});
        const QByteArray data = encoded(periods);
        EXPECT_EQ(data.mid(6), c.packed) << c.value;
        OvTimePeriodList decoded;
        EXPECT_TRUE(decoded.decode(data)) << c.value;
        EXPECT_EQ(decoded, periods) << c.value;
    }
}

TEST(OvTimePeriodListTest, EncodeRefusesWhatTheFormCannotHold)
{
    QByteArray stream;
    EXPECT_TRUE(OvTimePeriodList().encode(stream));
    EXPECT_TRUE(stream.isEmpty());

    stream.clear();
    EXPECT_FALSE(list({{100, 50}, {120, 10}}).encode(stream)) << "overlap";
    // The base takes six bytes and the duration 51 takes two. Then the gap comes out as 120 - 150
    // = -30, which can't be written.
    EXPECT_EQ(stream.size(), 8) << "what was written before stays";
    stream.clear();
    EXPECT_FALSE(list({{0, qint64(1) << 48}}).encode(stream)) << "duration beyond 48 bits";
}

TEST(OvTimePeriodListTest, DecodeOfDamagedInputStopsAtTheEnd)
{
    const QByteArray base = bytes({0, 0, 0, 0, 0x03, 0xE8});
    struct Case { const char *what; QByteArray data; bool result; int periods; };
    // A list may end after a duration, or with a gap too short to read. A gap read in full
    // promises another period, so a missing duration after it is an error, though the period
    // already read stays. 0x000B is duration 10; 0x80 announces four bytes where only two are
    // left.
    const Case cases[] = {
        {"empty", QByteArray(), false, 0},
        {"short base", base.left(5), false, 0},
        {"base only", base, false, 0},
        {"truncated duration", base + bytes({0x41, 0x00}), false, 0},
        {"duration and complete gap", base + bytes({0x00, 0x0B, 0x00, 0x05}), false, 1},
        {"duration and truncated gap", base + bytes({0x00, 0x0B, 0x80, 0x01}), true, 1},
        {"truncated escape", base + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}), false, 0},
        {"escape length byte only", base + bytes({0xC0}), false, 0},
    };
    for (const Case &c: cases) {
        // A copy with nothing after it, so that reading past the end shows up
        // under a sanitizer.
        QByteArray exact(c.data.constData(), c.data.size());
        // Starts out filled, so that the expected counts also show that decode() drops the old
        // contents.
        OvTimePeriodList decoded = list({{1, 1}});
        EXPECT_EQ(decoded.decode(exact.constData(), exact.size()), c.result) << c.what;
        EXPECT_EQ(decoded.size(), c.periods) << c.what;
    }
    OvTimePeriodList decoded;
    EXPECT_FALSE(decoded.decode(nullptr, 20));
}

TEST(OvTimePeriodListTest, DecodeRefusesTimesThatOverflow)
{
    QByteArray data = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const QByteArray huge = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Each number is 2^48 - 1, so roughly 32768 of them take the running time past the range of
    // qint64. 70000 are enough to get there, and decoding must stop before a start wraps round to
    // a smaller value.
    for (int i = 0; i < 70000; ++i)
        data += huge;
    OvTimePeriodList decoded;
    EXPECT_FALSE(decoded.decode(data));
    for (int i = 1; i < decoded.size(); ++i)
        EXPECT_GT(decoded.at(i).startTimeMs, decoded.at(i - 1).startTimeMs);
}

TEST(OvTimePeriodListTest, Aggregation)
{
    const OvTimePeriodList periods = list({{0, 10}, {15, 10}, {40, 10}});
    // The gaps are 5 and 15 ms. Periods are joined only when the gap is smaller than the given
    // interval, so 10 joins the first two and 5 joins none. With 0 even touching periods stay
    // apart.
    EXPECT_EQ(OvTimePeriodList::aggregateTimePeriods(periods, 10), list({{0, 25}, {40, 10}}));
    EXPECT_EQ(OvTimePeriodList::aggregateTimePeriods(periods, 5), periods);
    EXPECT_EQ(OvTimePeriodList::aggregateTimePeriods(list({{0, 10}, {10, 5}}), 0), list({{0, 10}, {10, 5}}));
    // Once the endless period is joined, the result has no end and the later period disappears in
    // it.
    EXPECT_EQ(OvTimePeriodList::aggregateTimePeriods(list({{0, 10}, {12, -1}, {50, 1}}), 5), list({{0, -1}}));
    EXPECT_TRUE(OvTimePeriodList::aggregateTimePeriods(OvTimePeriodList(), 5).isEmpty());
}

TEST(OvTimePeriodListTest, Merge)
{
    // Unlike aggregation with 0, merging joins touching periods: 0-10 and 10-15 become 0-15.
    EXPECT_EQ(OvTimePeriodList::mergeTimePeriods({list({{0, 10}, {30, 10}}), list({{10, 5}, {35, -1}})}),
        list({{0, 15}, {30, -1}}));
    const OvTimePeriodList unsorted = list({{50, 1}, {0, 1}});
    // A single list is returned as it is, not even sorted.
    EXPECT_EQ(OvTimePeriodList::mergeTimePeriods({unsorted}), unsorted);
    EXPECT_EQ(OvTimePeriodList::mergeTimePeriods({list({{0, 10}}), list({{2, 3}}), list({{20, 1}})}),
        list({{0, 10}, {20, 1}}));
    EXPECT_EQ(OvTimePeriodList::mergeTimePeriods({list({{0, 10}}), list({{20, -1}}), list({{30, 1}})}),
        list({{0, 10}, {20, -1}}));
    EXPECT_TRUE(OvTimePeriodList::mergeTimePeriods({}).isEmpty());
}

TEST(OvTimePeriodListTest, SearchAndRounding)
{
    const OvTimePeriodList periods = list({{100, 50}, {200, 50}});
    struct Case { qint64 time; bool forward; int index; };
    // Inside a gap the direction decides between the neighbours. Before the first period both
    // directions give the first, and after the last one a forward search gives index 2, the end
    // iterator.
    const Case cases[] = {
        {120, true, 0}, {120, false, 0},
        {160, false, 0}, {160, true, 1},
        {50, true, 0}, {50, false, 0},
        {300, false, 1}, {300, true, 2},
    };
    for (const Case &c: cases)
        EXPECT_EQ(periods.findNearestPeriod(c.time, c.forward) - periods.cbegin(), c.index) << c.time << c.forward;
    EXPECT_EQ(OvTimePeriodList().findNearestPeriod(5, true), OvTimePeriodList().cend());

    // Times here are in microseconds while the periods are in milliseconds. 160000 lies in the gap
    // between 150 and 200 ms, so it moves forward to the next start or back to the previous end.
    EXPECT_EQ(periods.roundTimeToPeriodUSec(160000, true), 200000);
    EXPECT_EQ(periods.roundTimeToPeriodUSec(160000, false), 150000);
    EXPECT_EQ(periods.roundTimeToPeriodUSec(300000, true), kMax);
    EXPECT_EQ(periods.roundTimeToPeriodUSec(120000, true), 120000);
    EXPECT_EQ(OvTimePeriodList().roundTimeToPeriodUSec(5, false), 0);

    EXPECT_TRUE(periods.containTime(149));
    EXPECT_FALSE(periods.containTime(150));
}

TEST(OvTimePeriodListTest, ListIntersectionAndDuration)
{
    const OvTimePeriodList periods = list({{100, 50}, {200, 50}, {300, -1}});
    EXPECT_EQ(periods.intersected(OvTimePeriod(120, 100)), list({{120, 30}, {200, 20}}));
    EXPECT_EQ(periods.intersected(OvTimePeriod(240, -1)), list({{240, 10}, {300, -1}}));
    EXPECT_TRUE(periods.intersects(OvTimePeriod(140, 5)));
    // 150-200 is exactly the gap, and touching on both sides is no intersection.
    EXPECT_FALSE(periods.intersects(OvTimePeriod(150, 50)));
    EXPECT_TRUE(periods.intersected(OvTimePeriod(0, 100)).isEmpty());

    EXPECT_EQ(list({{0, 10}, {20, 5}}).duration(), 15);
    // The total leaves gaps out, and one endless period makes it -1.
    EXPECT_EQ(list({{0, 10}, {20, -1}}).duration(), -1);
    EXPECT_EQ(OvTimePeriodList().duration(), 0);
}
