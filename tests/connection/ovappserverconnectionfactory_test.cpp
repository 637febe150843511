#include <gtest/gtest.h>

#include "connection/ovappserverconnectionfactory.h"
#include "connection_testsupport.h"
#include "support/testhelperprocess.h"
#include "support/testlogfile.h"

namespace {

// The factory is process-wide: every test leaves it as it found it.
class ConnectionFactory: public SessionTest
{
protected:
    void TearDown() override
    {
        OvAppServerConnectionFactory::setDefaultUrl(QUrl());
        OvAppServerConnectionFactory::setAuthKey(QString());
        OvAppServerConnectionFactory::setSystemName(QString());
        SessionTest::TearDown();
    }
};

} // namespace

TEST(OvAppServerConnectionFactoryLifetime, EmptyBeforeAnySetterAndInertAfterExit)
{
    EXPECT_EQ(runTestHelper("ovconnection_factory_helper"),
              QByteArray("fresh: instance=set port=0 factory=null version=0.0.0.0 default=[] public=[] key=[] guid=[] "
                         "system=[] connection=made\n"
                         "set: instance=set port=7301 factory=null version=2.1.0.5225 "
                         "default=[https://admin:pw@127.0.0.1:7001] public=[https://admin:pw@127.0.0.1:7001] key=[K] "
                         "guid=[] system=[] connection=made\n"
                         "gone: instance=null port=0 factory=null version=0.0.0.0 default=[] public=[] key=[] guid=[] "
                         "system=[] connection=none\n"));
}

TEST_F(ConnectionFactory, UrlsSystemNameAndTheLoggedUrl)
{
    TestLogFile log(OV_LOG_DEBUG2);
    const QUrl url(QStringLiteral("https://admin:Pw-8f3Zq!@localhost:7001"));
    OvAppServerConnectionFactory::setDefaultUrl(url);
    EXPECT_EQ(OvAppServerConnectionFactory::defaultUrl(), url);
    EXPECT_EQ(OvAppServerConnectionFactory::publicUrl(), url);

    OvAppServerConnectionFactory::setPublicIp(QStringLiteral("198.51.100.7"));
    EXPECT_EQ(OvAppServerConnectionFactory::defaultUrl(), url);
    EXPECT_EQ(OvAppServerConnectionFactory::publicUrl(), QUrl(QStringLiteral("https://admin:Pw-8f3Zq!@198.51.100.7:7001")));

    const OvAppServerConnectionPtr connection = OvAppServerConnectionFactory::createConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->url(), url) << "the connection keeps the password";
    EXPECT_TRUE(log.contains(QStringLiteral("Creating connection to the Vantrel https://admin@localhost:7001")))
        << log.text().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Pw-8f3Zq!")));

    OvAppServerConnectionFactory::setSystemName(QStringLiteral("  Site A \n"));
    EXPECT_EQ(OvAppServerConnectionFactory::systemName(), QStringLiteral("Site A"));
    OvAppServerConnectionFactory::setSystemName(QString());
    EXPECT_TRUE(OvAppServerConnectionFactory::systemName().isEmpty());
}

TEST_F(ConnectionFactory, DefaultsReachOnlyLaterConnections)
{
    FakeCentralServer fake;
    OvAppServerConnectionFactory::setDefaultUrl(fake.url());
    OvAppServerConnectionFactory::setAuthKey(QStringLiteral("old"));
    const OvAppServerConnectionPtr before = OvAppServerConnectionFactory::createConnection();
    OvAppServerConnectionFactory::setAuthKey(QStringLiteral("new"));
    OvAppServerConnectionFactory::setDefaultUrl(fake.url(QStringLiteral("other")));
    const OvAppServerConnectionPtr after = OvAppServerConnectionFactory::createConnection();

    OvConnectInfoPtr info;
    before->connectSync(info);
    after->connectSync(info);
    ASSERT_EQ(fake.requests().size(), 2);
    EXPECT_EQ(fake.requests()[0].header("X-Halvern-AuthKey"), QByteArray("old"));
    EXPECT_EQ(fake.requests()[1].header("X-Halvern-AuthKey"), QByteArray("new"));
    EXPECT_EQ(fake.requests()[0].header("Authorization"), QByteArray("Basic ") + QByteArray("admin:Pw-8f3Zq!").toBase64());
    EXPECT_EQ(fake.requests()[1].header("Authorization"), QByteArray("Basic ") + QByteArray("other:Pw-8f3Zq!").toBase64());
}
