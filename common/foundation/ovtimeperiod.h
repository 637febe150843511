#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVector>

class QDebug;

namespace Ov {

enum TimePeriodType
{
    NullTimePeriod = 1,
    EmptyTimePeriod = 2,
    NormalTimePeriod = 4
};

} // namespace Ov

// A span of time in milliseconds since the epoch: [start, start + duration).
// A duration of -1 marks an open period (still being recorded).
class OvTimePeriod
{
public:
    OvTimePeriod() = default;
    OvTimePeriod(qint64 startTimeMs, qint64 durationMs): startTimeMs(startTimeMs), durationMs(durationMs) {}

    bool isEmpty() const { return durationMs == 0; }
    bool isNull() const { return startTimeMs == 0 && durationMs == 0; }
    Ov::TimePeriodType type() const;
    void clear() { startTimeMs = 0; durationMs = 0; }

    // INT64_MAX for an open period.
    qint64 endTimeMs() const;
    bool containTime(qint64 timeMs) const;
    bool contains(const OvTimePeriod &other) const;
    // Widens this period to the span of both, gap included.
    void addPeriod(const OvTimePeriod &other);
    OvTimePeriod intersected(const OvTimePeriod &other) const;
    bool intersects(const OvTimePeriod &other) const;

    // 16 bytes: start and duration, signed 64-bit big-endian each.
    QByteArray serialize() const;
    // Data of any other length than 16 bytes leaves the period unchanged.
    OvTimePeriod &deserialize(const QByteArray &data);

    qint64 startTimeMs = 0;
    qint64 durationMs = 0;
};

bool operator==(const OvTimePeriod &a, const OvTimePeriod &b);
inline bool operator!=(const OvTimePeriod &a, const OvTimePeriod &b) { return !(a == b); }
// Compare starts only.
bool operator<(const OvTimePeriod &a, const OvTimePeriod &b);
bool operator<(qint64 timeMs, const OvTimePeriod &period);
bool operator<(const OvTimePeriod &period, qint64 timeMs);
QDebug operator<<(QDebug dbg, const OvTimePeriod &period);

// A period held by one media server.
class OvCameraTimePeriod: public OvTimePeriod
{
public:
    OvCameraTimePeriod() = default;
    OvCameraTimePeriod(qint64 startTimeMs, qint64 durationMs, const QString &mediaServerGuid):
        OvTimePeriod(startTimeMs, durationMs), mediaServerGuid(mediaServerGuid) {}

    QString mediaServerGuid;
};

// Periods in ascending order of start, not overlapping, only the last open.
class OvTimePeriodList: public QVector<OvTimePeriod>
{
public:
    using QVector<OvTimePeriod>::QVector;
    OvTimePeriodList() = default;
    OvTimePeriodList(const QVector<OvTimePeriod> &other): QVector<OvTimePeriod>(other) {}

    // Joins neighbours whose gap is smaller than the detail level.
    static OvTimePeriodList aggregateTimePeriods(const OvTimePeriodList &periods, int detailLevelMs);
    // One list of disjoint periods covering all given (sorted) lists; touching
    // periods are joined.
    static OvTimePeriodList mergeTimePeriods(const QVector<OvTimePeriodList> &lists);

    // The period that holds the time, else the last one starting before it
    // (searching forward past its end: the next one, possibly end()).
    const_iterator findNearestPeriod(qint64 timeMs, bool searchForward) const;
    qint64 roundTimeToPeriodUSec(qint64 timeUsec, bool searchForward) const;
    bool containTime(qint64 timeMs) const;
    bool intersects(const OvTimePeriod &period) const;
    OvTimePeriodList intersected(const OvTimePeriod &period) const;
    // 0 when empty, -1 when the last period is open, else the sum.
    qint64 duration() const;

    // Appends the packed form; false (keeping what was written) for periods
    // out of order or overlapping.
    bool encode(QByteArray &stream) const;
    // Replaces the contents by the packed form's periods; false for damaged or
    // truncated data, keeping what was decoded. Never reads past the end.
    bool decode(const QByteArray &data);
    bool decode(const char *data, int size);
};

Q_DECLARE_METATYPE(OvTimePeriod)
Q_DECLARE_METATYPE(OvTimePeriodList)
