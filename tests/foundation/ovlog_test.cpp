#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include "foundation/ovlog.h"

TEST(OvLog, LevelNamesRoundTrip)
{
    EXPECT_EQ(ovLogLevelFromString(QStringLiteral(" debug2 ")), OV_LOG_DEBUG2);
    EXPECT_EQ(ovLogLevelFromString(QStringLiteral("nope")), OV_LOG_UNKNOWN);
    EXPECT_EQ(ovLogLevelToString(OV_LOG_WARNING), QStringLiteral("WARNING"));
}

TEST(OvLog, WritesBomAndLineFormat)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/B");
    OvLog *log = OvLog::instance();
    ASSERT_TRUE(log->create(base, 10 * 1024 * 1024, 5, OV_LOG_INFO));
    log->log(QStringLiteral("hello"), OV_LOG_INFO);
    log->log("a", 7, OV_LOG_INFO);
    log->log(QStringLiteral("dropped"), OV_LOG_DEBUG);

    QFile f(base + QStringLiteral(".log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    ASSERT_TRUE(data.startsWith("\xEF\xBB\xBF"));
    const QList<QByteArray> lines = data.mid(3).split('\n');
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression re(QStringLiteral(
        "^\\w{3} \\w{3} \\d{1,2} \\d{2}  \\d{2}:\\d{2}:\\d{2}\\.\\d{3} Thread [0-9a-f]+ \\(INFO\\): (.*)\r$"));
    auto m0 = re.match(QString::fromUtf8(lines[0]));
    ASSERT_TRUE(m0.hasMatch()) << lines[0].constData();
    EXPECT_EQ(m0.captured(1), QStringLiteral("hello"));
    auto m1 = re.match(QString::fromUtf8(lines[1]));
    ASSERT_TRUE(m1.hasMatch());
    EXPECT_EQ(m1.captured(1), QStringLiteral("a7"));
}
