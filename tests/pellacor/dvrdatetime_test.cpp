#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>

#include <ctime>

#include "dvrdatetime.h"

namespace {

// Sets the process's zone for one scope.
class ZoneScope
{
public:
    explicit ZoneScope(const char *zone):
        m_had(qEnvironmentVariableIsSet("TZ")),
        m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        ::tzset();
    }

    ~ZoneScope()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    const bool m_had;
    const QByteArray m_old;
};

constexpr const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";

TEST(DvrDateTime, LocalReadingsMapToTheirInstant)
{
    struct Case
    {
        const char *zone;
        qint32 date;
        qint32 time;
        // Seconds since the epoch; -1 for an invalid result.
        qint64 seconds;
    };
    const Case cases[] = {
        {"UTC", 20240131, 123456, 1706704496},
        {kBerlin, 20240131, 123456, 1706700896},
        // The night summer time begins: 02:00 to 02:59 are skipped and read
        // with the offset before, +01:00.
        {kBerlin, 20240331, 15959, 1711846799},
        {kBerlin, 20240331, 20000, 1711846800},
        {kBerlin, 20240331, 23000, 1711848600},
        {kBerlin, 20240331, 25959, 1711850399},
        {kBerlin, 20240331, 30000, 1711846800},
        {kNewYork, 20240310, 23000, 1710055800},
        // Past the 32-bit seconds.
        {kBerlin, 20400101, 0, 2208985200},
        {"UTC", 20240230, 0, -1},
        {"UTC", 20240131, 240000, -1},
        {"UTC", 20240131, 126000, -1},
        {"UTC", 0, 0, -1},
    };
    for (const Case &c: cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(c.zone)).arg(c.date).arg(c.time).toStdString());
        ZoneScope zone(c.zone);
        const QDateTime at = dvrDateTimeToQDateTime(c.date, c.time);
        if (c.seconds < 0) {
            EXPECT_FALSE(at.isValid());
            continue;
        }
        ASSERT_TRUE(at.isValid());
        EXPECT_EQ(at.toMSecsSinceEpoch(), c.seconds * 1000);
    }
}

} // namespace
