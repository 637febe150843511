/*
 * Tests a resource reached over the network: its address inside the URL, its identity and
 * credentials, and the detection of two devices on one address. Conflict checks go through the
 * process-wide host probe, which the tests replace with one that gives fixed answers and counts
 * the calls. Whoever replaces the probe must put the earlier one back, or later tests would run
 * against the wrong one. Only the HTTP port test opens a real connection, over loopback.
 */
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>

#include "resource/ovhostprobe.h"
#include "resource/ovnetworkresource.h"

namespace {

OvNetworkResourcePtr makeNet(const QString &url = QString())
{
    OvNetworkResourcePtr resource(new OvNetworkResource());
    resource->setUrl(url);
    return resource;
}

// Answers the ARP request and the ARP table lookup from fixed texts in place
// of the installed network tools, so that no traffic leaves the test.
class ArpScope
{
public:
    // The current probe is fetched before the replacement is installed, since the destructor has
    // to put that one back.
    ArpScope(const QString &arpAnswer, const QString &tableAnswer):
        m_previous(OvHostProbe::instance()),
        m_probe(std::make_shared<Probe>(arpAnswer, tableAnswer))
    {
        OvHostProbe::setInstance(m_probe);
    }
    ~ArpScope() { OvHostProbe::setInstance(m_previous); }

    int arpRequests() const { return m_probe->arpRequests; }
    int tableLookups() const { return m_probe->tableLookups; }

private:
    // Stands in for the probe and counts the two kinds of lookup apart, so that a test can tell
    // not only the answer but also which questions were asked.
    struct Probe: OvHostProbe
    {
        Probe(QString arp, QString table): arpAnswer(std::move(arp)), tableAnswer(std::move(table)) {}
        QString getMacByIP(const QString &, bool arpRequest) override
        {
            // The conditional yields the counter itself, not its value, so the increment reaches
            // the chosen member.
            ++(arpRequest ? arpRequests : tableLookups);
            return arpRequest ? arpAnswer : tableAnswer;
        }
        bool ping(const QString &, int, int, int) override { return true; }

        QString arpAnswer;
        QString tableAnswer;
        int arpRequests = 0;
        int tableLookups = 0;
    };

    // Sharing ownership keeps the earlier probe alive while it is not installed.
    std::shared_ptr<OvHostProbe> m_previous;
    std::shared_ptr<Probe> m_probe;
};

const QString kOwnMac = QStringLiteral("00-11-22-AA-BB-CC");
// Differs from kOwnMac in the last digit only, so a comparison that skips the final byte would
// miss it.
const QString kOtherMac = QStringLiteral("00-11-22-AA-BB-CD");
const QString kZeroMac = QStringLiteral("00-00-00-00-00-00");

} // namespace

TEST(OvNetworkResourceTest, HostAddressFromAndIntoTheUrl)
{
    OvNetworkResourcePtr withScheme = makeNet(QStringLiteral("http://10.0.0.5:8080/api/x"));
    EXPECT_EQ(withScheme->getHostAddress(), QStringLiteral("10.0.0.5"));
    QSignalSpy urls(withScheme.data(), &OvResource::urlChanged);
    // Only the host part is exchanged; scheme, port and path stay.
    EXPECT_TRUE(withScheme->setHostAddress(QStringLiteral("10.0.0.6"), OvDomainInMemory));
    EXPECT_EQ(withScheme->getUrl(), QStringLiteral("http://10.0.0.6:8080/api/x"));
    EXPECT_EQ(urls.count(), 1);
    // Setting the same address again returns false and sends no signal, even with another domain.
    EXPECT_FALSE(withScheme->setHostAddress(QStringLiteral("10.0.0.6"), OvDomainDevice));
    EXPECT_EQ(urls.count(), 1);

    // Without a scheme the whole URL text is the address, and it is replaced without gaining a
    // scheme.
    OvNetworkResourcePtr bare = makeNet(QStringLiteral("10.1.1.1"));
    EXPECT_EQ(bare->getHostAddress(), QStringLiteral("10.1.1.1"));
    EXPECT_TRUE(bare->setHostAddress(QStringLiteral("10.1.1.2")));
    EXPECT_EQ(bare->getUrl(), QStringLiteral("10.1.1.2"));
}

TEST(OvNetworkResourceTest, DeserializeMacPhysicalIdAndCredentials)
{
    OvNetworkResourcePtr fromMac = makeNet();
    fromMac->deserialize({{QStringLiteral("mac"), QStringLiteral("00:11:22:aa:bb:cc")},
        {QStringLiteral("login"), QStringLiteral("admin")}});
    // With no physical id in the data, the MAC serves as one, in the printed form and not as it
    // was written. The unique id follows it.
    EXPECT_EQ(fromMac->getPhysicalId(), kOwnMac);
    EXPECT_EQ(fromMac->getUniqueId(), kOwnMac);
    EXPECT_TRUE(fromMac->getAuth().user().isEmpty()) << "login without password changes nothing";

    OvNetworkResourcePtr both = makeNet();
    both->deserialize({{QStringLiteral("mac"), QStringLiteral("001122AABBCC")},
        {QStringLiteral("physicalId"), QStringLiteral("cam-7")},
        {QStringLiteral("login"), QStringLiteral("admin")},
        {QStringLiteral("password"), QStringLiteral("pw")}});
    // An explicit physical id wins over the MAC, and a MAC set later does not displace it either.
    EXPECT_EQ(both->getPhysicalId(), QStringLiteral("cam-7"));
    EXPECT_EQ(both->getMAC().toString(), kOwnMac);
    EXPECT_EQ(both->getAuth().user(), QStringLiteral("admin"));
    EXPECT_EQ(both->getAuth().password(), QStringLiteral("pw"));

    both->setMAC(OvMacAddress(kOtherMac));
    EXPECT_EQ(both->getPhysicalId(), QStringLiteral("cam-7"));
}

TEST(OvNetworkResourceTest, CredentialsKeepHowTheyWereSet)
{
    OvNetworkResourcePtr resource = makeNet();
    EXPECT_TRUE(resource->getAuth().isNull()) << "never set";

    QAuthenticator whole;
    whole.setUser(QStringLiteral("DOM\\op"));
    whole.setPassword(QStringLiteral("w"));
    // The option serves as a marker: it must survive setAuth() with a whole authenticator and be
    // gone after setAuth() with a login and password.
    whole.setOption(QStringLiteral("service"), QStringLiteral("rtsp"));
    resource->setAuth(whole);
    EXPECT_EQ(resource->getAuth(), whole);
    QString login;
    QString password;
    resource->getCredentials(login, password);
    EXPECT_EQ(login, QStringLiteral("DOM\\op"));
    EXPECT_EQ(password, QStringLiteral("w"));

    resource->setAuth(QStringLiteral("u"), QStringLiteral("p"));
    QAuthenticator plain;
    plain.setUser(QStringLiteral("u"));
    plain.setPassword(QStringLiteral("p"));
    EXPECT_EQ(resource->getAuth(), plain) << "login and password replace the whole authenticator";
    EXPECT_TRUE(resource->getAuth().options().isEmpty());
    resource->getCredentials(login, password);
    EXPECT_EQ(login, QStringLiteral("u"));
    EXPECT_EQ(password, QStringLiteral("p"));

    // Unset and empty are different states. An empty login still leaves an authenticator that is
    // not null; passing a default-built one returns the resource to unset.
    resource->setAuth(QStringLiteral(""), QString());
    EXPECT_FALSE(resource->getAuth().isNull()) << "empty credentials are still set";
    resource->setAuth(QAuthenticator());
    EXPECT_TRUE(resource->getAuth().isNull());
}

TEST(OvNetworkResourceTest, UpdateTakesCredentialsAndMacButNotPhysicalId)
{
    OvNetworkResourcePtr target = makeNet();
    target->setPhysicalId(QStringLiteral("p1"));
    OvNetworkResourcePtr source = makeNet();
    source->setPhysicalId(QStringLiteral("p2"));
    source->setAuth(QStringLiteral("u"), QStringLiteral("p"));
    source->setMAC(OvMacAddress(kOtherMac));
    // Differs from the default so that a copied timeout would show; the target must still report
    // 5000 after the update.
    source->setNetworkTimeout(77);
    target->update(source);
    EXPECT_EQ(target->getPhysicalId(), QStringLiteral("p1"));
    EXPECT_EQ(target->getAuth().user(), QStringLiteral("u"));
    EXPECT_EQ(target->getMAC().toString(), kOtherMac);
    EXPECT_EQ(target->getNetworkTimeout(), 5000);
}

TEST(OvNetworkResourceTest, TextFormsFlagsAndMerge)
{
    OvNetworkResourcePtr resource = makeNet(QStringLiteral("http://10.0.0.5/"));
    resource->setName(QStringLiteral("Door"));
    resource->setPhysicalId(QStringLiteral("P"));
    EXPECT_EQ(resource->toString(), QStringLiteral("Door(10.0.0.5) live"));
    EXPECT_EQ(resource->toSearchString(), QStringLiteral("Door(10.0.0.5) live P"));
    EXPECT_TRUE(resource->hasFlags(OvResource::network));

    QSignalSpy urls(resource.data(), &OvResource::urlChanged);
    // The result tells whether anything changed: an equal URL gives false and no signal, a
    // different one is taken over.
    EXPECT_FALSE(resource->mergeFrom(makeNet(QStringLiteral("http://10.0.0.5/"))));
    EXPECT_EQ(urls.count(), 0);
    EXPECT_TRUE(resource->mergeFrom(makeNet(QStringLiteral("http://10.0.0.9/"))));
    EXPECT_EQ(resource->getUrl(), QStringLiteral("http://10.0.0.9/"));
}

TEST(OvNetworkResourceTest, ConflictDecisions)
{
    struct Case
    {
        const char *what;
        QString ownMac;
        QString arp;
        QString table;
        bool conflict;
        int tableLookups;
    };
    // The ARP answer decides first. Silence means no conflict, and a foreign MAC means one without
    // a look at the table. When the device itself answers, the table is read once, and only a
    // different MAC that is not zero counts as a conflict. Without an own MAC there is nothing to
    // compare with.
    const Case cases[] = {
        {"nobody answers", kOwnMac, QString(), QString(), false, 0},
        {"another device answers", kOwnMac, kOtherMac, QString(), true, 0},
        {"own device, table agrees", kOwnMac, kOwnMac, kOwnMac, false, 1},
        {"own device, table has another", kOwnMac, kOwnMac, kOtherMac, true, 1},
        {"own device, zero table record", kOwnMac, kOwnMac, kZeroMac, false, 1},
        {"own device, missing from table", kOwnMac, kOwnMac, QString(), false, 1},
        {"own MAC unknown", QString(), kOtherMac, kOtherMac, false, 0},
    };
    for (const Case &c: cases) {
        // A new scope for each row starts the counters at 0 and puts the probe back at the end of
        // the row.
        ArpScope arp(c.arp, c.table);
        OvNetworkResourcePtr resource = makeNet(QStringLiteral("http://127.0.0.1/"));
        if (!c.ownMac.isEmpty())
            resource->setMAC(OvMacAddress(c.ownMac));
        EXPECT_EQ(resource->conflicting(), c.conflict) << c.what;
        // conflicting() also records its result in the status bits, which later calls depend on.
        EXPECT_EQ(resource->checkNetworkStatus(OvNetworkResource::HostAddressConflict), c.conflict) << c.what;
        EXPECT_EQ(arp.tableLookups(), c.tableLookups) << c.what;
    }
}

TEST(OvNetworkResourceTest, AConflictIsReportedOnce)
{
    ArpScope arp(kOtherMac, QString());
    OvNetworkResourcePtr resource = makeNet(QStringLiteral("127.0.0.1"));
    resource->setMAC(OvMacAddress(kOwnMac));
    EXPECT_TRUE(resource->conflicting());
    // The bit set by the first call ends the second one early, so false here means "already
    // reported" and not "no conflict". Clearing the bit makes the check run again.
    EXPECT_FALSE(resource->conflicting());
    EXPECT_EQ(arp.arpRequests(), 1) << "no traffic while the conflict bit is set";
    resource->removeNetworkStatus(OvNetworkResource::HostAddressConflict);
    EXPECT_TRUE(resource->conflicting());
}

TEST(OvNetworkResourceTest, WithoutNetworkToolsNoConflictIsShown)
{
    const std::shared_ptr<OvHostProbe> installed = OvHostProbe::instance();
    // A null probe stands for missing network tools. The checks below are non-fatal, so the
    // function goes on to the line that restores the probe.
    OvHostProbe::setInstance(nullptr);
    OvNetworkResourcePtr resource = makeNet(QStringLiteral("127.0.0.1"));
    resource->setMAC(OvMacAddress(kOwnMac));
    EXPECT_FALSE(resource->conflicting());
    EXPECT_FALSE(resource->checkNetworkStatus(OvNetworkResource::HostAddressConflict));
    OvHostProbe::setInstance(installed);
}

TEST(OvNetworkResourceTest, ProbeHttpPortConnectsOverLoopback)
{
    // Sends the probe to the port of the test server, as that number is known only at run time.
    class LoopbackResource: public OvNetworkResource
    {
    public:
        int port = 0;
        int httpPort() const override { return port; }
    };
    QTcpServer server;
    // Port 0 lets the system pick a free one. It also completes connections to a listening socket
    // by itself, so no event loop has to run here.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    OvSharedResourcePointer<LoopbackResource> resource(new LoopbackResource());
    resource->setUrl(QStringLiteral("http://127.0.0.1/"));
    resource->port = server.serverPort();
    EXPECT_TRUE(resource->probeHttpPort());

    // With the listener gone, the same port has to be reported as unreachable.
    server.close();
    EXPECT_FALSE(resource->probeHttpPort());
}
