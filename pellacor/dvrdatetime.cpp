#include "dvrdatetime.h"

namespace {

constexpr qint64 kDayMs = 24 * 3600 * 1000LL;

} // namespace

QDateTime dvrDateTimeToQDateTime(qint32 date, qint32 time, qint32 milliseconds)
{
    const QDate day(date / 10000, (date / 100) % 100, date % 100);
    const QTime clock(time / 10000, (time / 100) % 100, time % 100, milliseconds);
    if (!day.isValid() || !clock.isValid())
        return QDateTime();
    const QDateTime local(day, clock, Qt::LocalTime);
    if (local.isValid())
        return local;
    // A reading the clock skips when it goes forward (02:30 on the night
    // summer time begins) is taken, as the C library takes it, with the
    // offset in force before the skip: a day earlier, as no zone changes
    // twice in a day.
    const qint64 wallMs = QDateTime(day, clock, Qt::UTC).toMSecsSinceEpoch();
    const int offsetSeconds = QDateTime::fromMSecsSinceEpoch(wallMs - kDayMs, Qt::LocalTime).offsetFromUtc();
    return QDateTime::fromMSecsSinceEpoch(wallMs - offsetSeconds * 1000LL, Qt::LocalTime);
}

void qDateTimeToDvrDateTime(const QDateTime &dateTime, qint32 *date, qint32 *time, qint32 *milliseconds)
{
    const QDateTime local = dateTime.toLocalTime();
    const QDate day = local.date();
    const QTime clock = local.time();
    // The DVR's integers hold four-digit years only.
    if (!local.isValid() || day.year() < 0 || day.year() > 9999) {
        *date = 0;
        *time = 0;
        if (milliseconds)
            *milliseconds = 0;
        return;
    }
    *date = day.year() * 10000 + day.month() * 100 + day.day();
    *time = clock.hour() * 10000 + clock.minute() * 100 + clock.second();
    if (milliseconds)
        *milliseconds = clock.msec();
}
