#pragma once

#include <QtCore/QDateTime>

// The DVR speaks local date and time as two integers: date = year * 10000 +
// month * 100 + day, time = hour * 10000 + minute * 100 + second. Both
// directions use the machine's time zone.

// Invalid when the integers name no date or time. A local time that the
// clock skips when it goes forward is read with the offset in force before
// the skip (02:30 on the night summer time begins is 03:30 summer time).
QDateTime dvrDateTimeToQDateTime(qint32 date, qint32 time, qint32 milliseconds = 0);

// Milliseconds are dropped unless milliseconds is given. Outside the years 0
// to 9999 all integers are 0.
void qDateTimeToDvrDateTime(const QDateTime &dateTime, qint32 *date, qint32 *time, qint32 *milliseconds = nullptr);
