/*
 * Checks the address helpers, the lookup of a MAC address in an ARP table and the host probe that
 * offers these tools to network resources. The ARP tests read a table written to a temporary
 * directory, which the fixture puts in place before a test and lets go of afterwards. The address
 * tests are plain calls on texts and need no set-up. The last test swaps process-wide hooks, so it
 * puts the probe, the MAC lookup and the ping program back before it ends.
 */
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "discovery/ovinstallhostprobe.h"
#include "discovery/ovnetworktools.h"
#include "discovery/ovping.h"
#include "resource/ovhostprobe.h"

namespace {

class ArpFixture: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("arp"));
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("IP address       HW type     Flags       HW address            Mask     Device\n"
                   "127.0.0.2        0x1         0x2         00:11:22:aa:bb:cc     *        lo\n"
                   "127.0.0.3        0x1         0x0         00:11:22:33:44:55     *        lo\n"
                   "127.0.0.4        0x1         0x2         00:00:00:00:00:00     *        lo\n"
                   "127.0.0.5        0x1         0x2         ff:ff:ff:ff:ff:ff     *        lo\n"
                   "127.0.0.6        0x1         0x2         00:11:22              *        lo\n"
                   "127.0.0.7        0x1         0x6         00:11:22:33:44:66     *        lo\n"
                   "127.0.0.8        0x1         0x0         00:00:00:00:00:00     *        eth1\n"
                   "127.0.0.8        0x1         0x2         00:11:22:33:44:77     *        eth0\n");
        file.close();
        ovSetArpTablePathForTest(m_path);
    }
    // The table path outlives the fixture, but the directory is deleted with it, right after
    // TearDown. Without this reset a later test would be pointed at a file that is gone.
    void TearDown() override { ovSetArpTablePathForTest(QString()); }

    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace

// Each host is asked for as a text and as a QHostAddress, so both overloads must agree. The
// expected form is upper case with dashes, while the table holds lower case with colons.
TEST_F(ArpFixture, OnlyCompleteSixByteUnicastEntriesCount)
{
    struct Case { const char *host; const char *mac; };
    const Case cases[] = {
        {"127.0.0.2", "00-11-22-AA-BB-CC"},
        {"127.0.0.3", ""}, // incomplete
        {"127.0.0.4", ""}, // all zero
        {"127.0.0.5", ""}, // broadcast
        {"127.0.0.6", ""}, // short
        {"127.0.0.7", "00-11-22-33-44-66"}, // permanent
        {"127.0.0.8", "00-11-22-33-44-77"}, // the complete one of two devices
        {"127.0.0.9", ""}, // no entry
        {"", ""},
    };
    for (const Case &c: cases) {
        EXPECT_EQ(getMacByIP(QLatin1String(c.host), false), QLatin1String(c.mac)) << c.host;
        EXPECT_EQ(getMacByIP(QHostAddress(QLatin1String(c.host)), false), QLatin1String(c.mac)) << c.host;
    }
    // The ARP request path reads the same table (the datagram that provokes it
    // goes to a loopback address).
    EXPECT_EQ(getMacByIP(QStringLiteral("127.0.0.2"), true), QStringLiteral("00-11-22-AA-BB-CC"));
}

TEST_F(ArpFixture, AnUnreadableTableKnowsNothing)
{
    ovSetArpTablePathForTest(m_dir.filePath(QStringLiteral("missing")));
    EXPECT_TRUE(getMacByIP(QStringLiteral("127.0.0.2"), false).isEmpty());
    removeArpEntry(QHostAddress(QStringLiteral("127.0.0.2"))); // nothing to do, nothing breaks
}

TEST(OvNetworkToolsTest, AddressTexts)
{
    EXPECT_TRUE(isIPv4Text(QStringLiteral("10.0.0.7")));
    EXPECT_TRUE(isIPv4Text(QStringLiteral("10.1")));
    EXPECT_FALSE(isIPv4Text(QStringLiteral("0.0.0.0")));
    EXPECT_FALSE(isIPv4Text(QStringLiteral("255.255.255.255")));
    EXPECT_FALSE(isIPv4Text(QStringLiteral("localhost")));
    EXPECT_FALSE(isIPv4Text(QString()));

    // The length counts equal leading characters, not address bits. Both texts start with the 9
    // characters of "192.168.1", then '.' meets '0'.
    EXPECT_EQ(commonPrefixLength("192.168.1.77", "192.168.10.5"), 9);
    EXPECT_EQ(commonPrefixLength("192.168.1.77", "192.168.1.20"), 10);
    EXPECT_EQ(commonPrefixLength("", "1"), 0);
    EXPECT_EQ(commonPrefixLength("abc", "abc"), 3);

    EXPECT_TRUE(isCloserAddress(QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1.5"), QString()));
    EXPECT_FALSE(isCloserAddress(QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.5")));
}

TEST(OvNetworkToolsTest, ClosestLocalAddressComparesTextsAndKeepsTheFirstOnATie)
{
    const QList<QHostAddress> locals{QHostAddress(QStringLiteral("192.168.10.5")),
                                     QHostAddress(QStringLiteral("192.168.1.20"))};
    EXPECT_EQ(closestLocalAddress(QStringLiteral("192.168.1.77"), locals), QHostAddress(QStringLiteral("192.168.1.20")));
    // Both local addresses share the 8 characters of "192.168." with the target, so the order of
    // the list decides.
    EXPECT_EQ(closestLocalAddress(QStringLiteral("192.168.5.1"), locals), QHostAddress(QStringLiteral("192.168.10.5")));
    // Not one leading character is shared, which yields a null address instead of the first local
    // one.
    EXPECT_TRUE(closestLocalAddress(QStringLiteral("8.8.8.8"), locals).isNull());
    EXPECT_TRUE(closestLocalAddress(QStringLiteral("10.0.0.1"), {}).isNull());
}

TEST(OvNetworkToolsTest, SubnetMembership)
{
    QNetworkAddressEntry entry;
    entry.setIp(QHostAddress(QStringLiteral("192.168.1.20")));
    entry.setPrefixLength(24);
    EXPECT_TRUE(isInAnySubnet(QHostAddress(QStringLiteral("192.168.1.200")), {entry}));
    EXPECT_FALSE(isInAnySubnet(QHostAddress(QStringLiteral("192.168.2.1")), {entry}));
    EXPECT_FALSE(isInAnySubnet(QHostAddress(QStringLiteral("192.168.1.1")), {}));
}

TEST(OvInstallHostProbe, InstallsTheMachinesToolsForNetworkResources)
{
    const std::shared_ptr<OvHostProbe> before = OvHostProbe::instance();
    ovInstallHostProbe();
    const std::shared_ptr<OvHostProbe> probe = OvHostProbe::instance();
    ASSERT_NE(probe, nullptr);

    // The answer echoes both arguments, which shows that the probe passes the host and the ARP
    // flag through unchanged.
    ovSetMacLookupForTest([](const QString &host, bool arpRequest) -> QString {
        return (arpRequest ? QStringLiteral("arp ") : QStringLiteral("table ")) + host;
    });
    EXPECT_EQ(probe->getMacByIP(QStringLiteral("10.0.0.7"), true), QStringLiteral("arp 10.0.0.7"));
    EXPECT_EQ(probe->getMacByIP(QStringLiteral("10.0.0.7"), false), QStringLiteral("table 10.0.0.7"));
    ovSetMacLookupForTest({});

    // The Unix tools true and false ignore their arguments and exit with 0 and 1, so the result
    // depends on the exit code alone and no packet is sent.
    OvPing::setProgramForTest(QStringLiteral("true"));
    EXPECT_TRUE(probe->ping(QStringLiteral("127.0.0.1"), 2, 300, 32));
    OvPing::setProgramForTest(QStringLiteral("false"));
    EXPECT_FALSE(probe->ping(QStringLiteral("127.0.0.1"), 2, 300, 32));
    OvPing::setProgramForTest(QString());
    OvHostProbe::setInstance(before);
}
