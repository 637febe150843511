#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "discovery/ovinstallhostprobe.h"
#include "discovery/ovnetworktools.h"
#include "discovery/ovping.h"
#include "resource/ovhostprobe.h"

TEST(OvNetworkToolsTest, ReadsCompleteEntriesOfTheArpTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("arp"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("IP address       HW type     Flags       HW address            Mask     Device\n"
               "127.0.0.2        0x1         0x2         00:11:22:aa:bb:cc     *        lo\n"
               "127.0.0.3        0x1         0x0         00:00:00:00:00:00     *        lo\n");
    file.close();

    ovSetArpTablePathForTest(path);
    EXPECT_EQ(getMacByIP(QStringLiteral("127.0.0.2"), false), QStringLiteral("00-11-22-AA-BB-CC"));
    EXPECT_TRUE(getMacByIP(QStringLiteral("127.0.0.3"), false).isEmpty()) << "incomplete entry";
    EXPECT_TRUE(getMacByIP(QStringLiteral("127.0.0.4"), false).isEmpty());
    ovSetArpTablePathForTest(QString());
}

TEST(OvPingTest, HostsThatCouldBeOptionsOrShellTextAreRefused)
{
    for (const char *host: {"127.0.0.1", "localhost", "::1", "cam-1.example"})
        EXPECT_TRUE(OvPing::isValidHost(QLatin1String(host))) << host;
    for (const char *host: {"", "-f", "127.0.0.1; reboot", "a b", "$(id)", "`id`", "a|b", "x\ny"})
        EXPECT_FALSE(OvPing::isValidHost(QLatin1String(host))) << host;

    OvPing::setProgramForTest(QStringLiteral("true"));
    EXPECT_FALSE(OvPing().ping(QStringLiteral("127.0.0.1 && true"), 1, 300, 32));
    EXPECT_TRUE(OvPing().ping(QStringLiteral("127.0.0.1"), 1, 300, 32));
    OvPing::setProgramForTest(QStringLiteral("false"));
    EXPECT_FALSE(OvPing().ping(QStringLiteral("127.0.0.1"), 1, 300, 32));
    OvPing::setProgramForTest(QString());
}

TEST(OvInstallHostProbe, InstallsTheMachinesToolsForNetworkResources)
{
    const std::shared_ptr<OvHostProbe> before = OvHostProbe::instance();
    ovInstallHostProbe();
    const std::shared_ptr<OvHostProbe> probe = OvHostProbe::instance();
    ASSERT_NE(probe, nullptr);

    ovSetMacLookupForTest([](const QString &host, bool arpRequest) -> QString {
        return (arpRequest ? QStringLiteral("arp ") : QStringLiteral("table ")) + host;
    });
    EXPECT_EQ(probe->getMacByIP(QStringLiteral("10.0.0.7"), true), QStringLiteral("arp 10.0.0.7"));
    EXPECT_EQ(probe->getMacByIP(QStringLiteral("10.0.0.7"), false), QStringLiteral("table 10.0.0.7"));
    ovSetMacLookupForTest({});

    OvPing::setProgramForTest(QStringLiteral("true"));
    EXPECT_TRUE(probe->ping(QStringLiteral("127.0.0.1"), 2, 300, 32));
    OvPing::setProgramForTest(QStringLiteral("false"));
    EXPECT_FALSE(probe->ping(QStringLiteral("127.0.0.1"), 2, 300, 32));
    OvPing::setProgramForTest(QString());
    OvHostProbe::setInstance(before);
}
