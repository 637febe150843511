/*
 * Runs the address range checker against small TCP responders on loopback addresses, and the
 * discovery rule list on plain strings. The responders of a scan share one port: the first takes a
 * free one and the others bind the same number on their own 127.0.0.x address, so a single range
 * scan meets them all. Results are checked through the returned host list and through the request
 * and connection counts of the responders. The range limits are tested on the list of probes
 * alone, without any traffic.
 */
#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThreadPool>

#include <memory>

#include "discovery/ovdiscoveryrulelist.h"
#include "discovery/oviprangechecker.h"
#include "support/discovery_tcpresponder.h"
#include "support/messagecapture.h"
#include "support/waituntil.h"

namespace {

// The zero Content-Length tells the client that no body follows, so it need not wait for one.
std::string reply(const char *statusLine)
{
    return std::string(statusLine) + "\r\nContent-Length: 0\r\n\r\n";
}

QHostAddress ip(const char *text)
{
    return QHostAddress(QLatin1String(text));
}

} // namespace

TEST(OvIprangeCheckerTest, HostsWithARecognisedAnswerAreOnline)
{
    // Port 0 lets the system pick a free port, which has to be read back before the other
    // responders can be made.
    auto ok = std::make_unique<DiscoveryTcpResponder>("127.0.0.3", 0, reply("HTTP/1.1 200 OK"));
    ASSERT_TRUE(ok->ok());
    const unsigned short port = ok->port();
    DiscoveryTcpResponder unauthorized("127.0.0.7", port, reply("HTTP/1.1 401 Unauthorized"));
    DiscoveryTcpResponder forbidden("127.0.0.9", port, reply("HTTP/1.1 403 Forbidden"));
    DiscoveryTcpResponder silent("127.0.0.11", port, std::string());
    ASSERT_TRUE(unauthorized.ok() && forbidden.ok() && silent.ok());

    // Taken as a baseline because the global pool is shared by the whole test program.
    const int poolBefore = QThreadPool::globalInstance()->activeThreadCount();
    QElapsedTimer timer;
    timer.start();
    OvIprangeChecker checker;
    const QStringList hosts = checker.findOnlineHosts(ip("127.0.0.1"), ip("127.0.0.20"), port);
    // 200 and 401 count as online; 403 and silence do not. The hosts come in address order.
    EXPECT_EQ(hosts, QStringList({QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.7")}));
    // The silent host costs one read time-out; the probes run side by side.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(silent.requests(), 1);
    EXPECT_EQ(unauthorized.requests(), 2) << "a 401 is asked once more";
    // A pool thread counts as active until its probe has returned, a moment
    // after the answer is in.
    EXPECT_TRUE(testWaitUntil([&] { return QThreadPool::globalInstance()->activeThreadCount() == poolBefore; }))
        << "capacity given back";

    // One address.
    EXPECT_EQ(checker.findOnlineHosts(ip("127.0.0.3"), ip("127.0.0.3"), port), QStringList({QStringLiteral("127.0.0.3")}));
    // One request from the range scan and one from the single-address scan.
    EXPECT_EQ(ok->requests(), 2);
}

TEST(OvIprangeCheckerTest, InvertedOversizedAndTopOfSpaceRanges)
{
    DiscoveryTcpResponder ok("127.0.0.3", 0, reply("HTTP/1.1 200 OK"));
    ASSERT_TRUE(ok.ok());
    OvIprangeChecker checker;
    EXPECT_TRUE(checker.findOnlineHosts(ip("127.0.0.10"), ip("127.0.0.1"), ok.port()).isEmpty());
    EXPECT_EQ(ok.connections(), 0);

    // The last address is the largest 32-bit value, where a counter that runs "while ip <= end"
    // would wrap to 0 and never stop. 250 to 255 inclusive makes six probes.
    const QVector<OvIprangeCheckerHelper> top = OvIprangeChecker::probesForRange(
        ip("255.255.255.250").toIPv4Address(), ip("255.255.255.255").toIPv4Address(), 80);
    ASSERT_EQ(top.size(), 6);
    EXPECT_EQ(top.first().ip, ip("255.255.255.250").toIPv4Address());
    EXPECT_EQ(top.last().ip, 0xFFFFFFFFu);
    EXPECT_FALSE(top.last().online);
    EXPECT_EQ(top.last().port, 80);

    TestMessageCapture capture;
    EXPECT_EQ(OvIprangeChecker::probesForRange(ip("10.0.0.0").toIPv4Address(), ip("10.0.255.255").toIPv4Address(), 80).size(),
        65536);
    EXPECT_TRUE(OvIprangeChecker::probesForRange(ip("10.0.0.0").toIPv4Address(), ip("10.1.0.0").toIPv4Address(), 80).isEmpty());
    EXPECT_TRUE(checker.findOnlineHosts(ip("0.0.0.0"), ip("255.255.255.255"), ok.port()).isEmpty());
    EXPECT_EQ(capture.messages().size(), 2);
    EXPECT_EQ(ok.connections(), 0);
}

// Rules under a key are tried in the order added, and the first whose pattern matches the subject
// settles the answer by its value. For AB-12 that is the X rule, so Y is refused although "*"
// would match as well. CD-34 passes over the X rule and reaches "*", so only Y is allowed.
TEST(OvDiscoveryRuleListTest, FirstMatchingRuleDecides)
{
    OvDiscoveryRuleList rules;
    EXPECT_TRUE(rules.isAllowed(QStringLiteral("anything"), QStringLiteral("VendorA"), QStringLiteral("AB-12")));

    rules.addRule(QStringLiteral("X"), QStringLiteral("VendorA"), QStringLiteral("AB-*"));
    // With only the first rule, a subject it does not match is allowed for any value.
    EXPECT_TRUE(rules.isAllowed(QStringLiteral("Z"), QStringLiteral("vendora"), QStringLiteral("CD-34")));
    rules.addRule(QStringLiteral("Y"), QStringLiteral("VendorA"), QStringLiteral("*"));

    struct Case { const char *value; const char *key; const char *subject; bool allowed; };
    const Case cases[] = {
        {"X", "vendora", "AB-12", true},
        {"Y", "vendora", "AB-12", false},
        {"Y", "VENDORA", "CD-34", true},
        {"X", "vendora", "CD-34", false},
        {"X", "vendora", "ab-99", true},  // patterns ignore case
        {"x", "vendora", "AB-12", false}, // values do not
        {"Z", "vendorb", "AB-12", true},  // no rules under the key
    };
    for (const Case &c: cases) {
        EXPECT_EQ(rules.isAllowed(QLatin1String(c.value), QLatin1String(c.key), QLatin1String(c.subject)), c.allowed)
            << c.value << " " << c.key << " " << c.subject;
    }
}
