#include <gtest/gtest.h>

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include "ovkorvelsettings.h"
#include "devices/ovsoftwareversion.h"
#include "support/testlogfile.h"

namespace {

TEST(KorvelSettings, ProxyPortIsReadAgainEachTimeAndFallsBackTo7301)
{
    // The process-wide store keeps the folder of its first use, so one folder
    // serves every run of this test in the process.
    static QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir.path());
    QSettings writer(QSettings::SystemScope, QStringLiteral("Marrowick"), QStringLiteral("Vantrel"));
    ASSERT_EQ(writer.fileName(), ovSettings().fileName());
    writer.remove(QStringLiteral("proxyPort"));
    writer.sync();

    TestLogFile log(OV_LOG_WARNING);
    ASSERT_TRUE(log.isValid());
    EXPECT_EQ(ovProxyPort(), 7301); // absent
    const struct
    {
        QVariant stored;
        int expected;
        bool warns;
    } cases[] = {
        {8000, 8000, false}, {0, 7301, false}, {QStringLiteral("abc"), 7301, true}, {-5, 7301, true},
        {70000, 7301, true}, {QStringLiteral("9000"), 9000, false}, {65535, 65535, false},
        // Written as they stand, not filled with what follows them.
        {QStringLiteral("%1"), 7301, true}, {QStringLiteral("%2%1"), 7301, true},
    };
    for (const auto &c: cases) {
        const QString text = c.stored.toString();
        writer.setValue(QStringLiteral("proxyPort"), c.stored);
        writer.sync();
        EXPECT_EQ(ovProxyPort(), c.expected) << text.toStdString();
        const QString warning = QStringLiteral("Setting \"proxyPort\" is \"%1\", not a port from 1 to 65535; using 7301").arg(text);
        EXPECT_EQ(log.count(warning), c.warns ? 1 : 0) << text.toStdString();
    }
    EXPECT_EQ(log.count(QStringLiteral("proxyPort")), 5);
}

TEST(KorvelSettings, CentralServerUrlDefaultsAndValues)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    QUrl url = ovCentralServerUrl(settings);
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.host(), QStringLiteral("localhost"));
    EXPECT_EQ(url.port(), 7001);
    EXPECT_EQ(url.userName(), QStringLiteral("admin"));
    EXPECT_TRUE(url.password().isEmpty());

    settings.setValue(QStringLiteral("port"), 7100);
    settings.setValue(QStringLiteral("login"), QStringLiteral("op"));
    settings.setValue(QStringLiteral("password"), QStringLiteral("p@ss:w/rd"));
    url = ovCentralServerUrl(settings);
    EXPECT_EQ(url.port(), 7100);
    EXPECT_EQ(url.userName(), QStringLiteral("op"));
    EXPECT_EQ(url.password(), QStringLiteral("p@ss:w/rd"));
}

TEST(KorvelSettings, SoftwareVersionReadsUpToFourParts)
{
    const struct
    {
        const char *text;
        int parts[4];
    } cases[] = {
        {"2.1.0.5225", {2, 1, 0, 5225}}, {"2.1", {2, 1, 0, 0}}, {"", {0, 0, 0, 0}},
        {"1.x.3", {1, 0, 3, 0}}, {"1.2.3.4.5", {1, 2, 3, 4}},
    };
    for (const auto &c: cases) {
        const OvSoftwareVersion v(QString::fromLatin1(c.text));
        EXPECT_EQ(v.major(), c.parts[0]) << c.text;
        EXPECT_EQ(v.minor(), c.parts[1]) << c.text;
        EXPECT_EQ(v.bugfix(), c.parts[2]) << c.text;
        EXPECT_EQ(v.build(), c.parts[3]) << c.text;
    }
    EXPECT_EQ(OvSoftwareVersion(QStringLiteral("2.1.0.5225")).toString(), QStringLiteral("2.1.0.5225"));
}

} // namespace
