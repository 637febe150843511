/*
 * Media servers are read from one shared message and written back, with attention to their
 * storages, address lists and the fields a writer omits. The storages inside a server are built
 * through the resource factory, so they depend on the type pool that the test class fills before
 * each test. One test reads through the server's own factory; the other readers use the recording
 * factory, which shows what was asked of it.
 */
#include <gtest/gtest.h>

#include "resource/ovservercamerafactory.h"
#include "serializer_testsupport.h"
#include "support/messagecapture.h"

namespace {

class SerializerServers: public ::testing::Test
{
protected:
    // Runs before each test, so the storage type removed by one test is back for the next. The
    // serializer and the factory's call record are new each time as well, since googletest builds
    // a fresh object per test.
    void SetUp() override { installSerializerTestTypes(); }

    OvApiPbSerializer serializer;
    TestCameraFactory factory;
};

} // namespace

TEST_F(SerializerServers, ReadingAppliesTheServerFieldsAndParentsItsStorages)
{
    OvMediaServerResourceList servers;
    serializer.deserializeServers(servers, serializerFixture("servers"), OvServerCameraFactory::instance());
    ASSERT_EQ(servers.size(), 2);
    const OvMediaServerResourcePtr server = servers[0];
    EXPECT_EQ(server->getId(), OvId(20));
    EXPECT_EQ(server->getName(), QStringLiteral("server 20"));
    EXPECT_EQ(server->getUrl(), QStringLiteral("rtsp://10.0.0.1:7001"));
    EXPECT_EQ(server->getGuid(), QStringLiteral("{8b5e0c1e-0000-4000-8000-000000000020}"));
    EXPECT_EQ(server->getTypeId(), OvId(kServerTypeId)) << "the envelope's type id is not read";
    EXPECT_EQ(server->getParentId(), OvId(0));
    EXPECT_EQ(server->getApiUrl(), QStringLiteral("http://10.0.0.1:7001/"));
    EXPECT_EQ(server->getStreamingUrl(), QStringLiteral("rtsp://10.0.0.1:50000"));
    EXPECT_EQ(server->getVersion(), OvSoftwareVersion(2, 1, 0, 5225));
    EXPECT_EQ(server->getStatus(), OvResource::Online);
    EXPECT_TRUE(server->getReserve());
    EXPECT_EQ(server->getPanicMode(), 2);

    const OvAbstractStorageResourceList storages = server->getStorages();
    ASSERT_EQ(storages.size(), 2);
    EXPECT_EQ(storages[0]->getId(), OvId(31));
    EXPECT_EQ(storages[0]->getName(), QStringLiteral("s1"));
    EXPECT_EQ(storages[0]->getUrl(), QStringLiteral("/mnt/a"));
    // Larger than 32 bits can hold, so a narrowed limit would show.
    EXPECT_EQ(storages[0]->getSpaceLimit(), Q_INT64_C(5000000000));
    EXPECT_TRUE(storages[0]->isUsedForWriting());
    // A storage may come out with id 0; it is still kept and still gets the server as its parent.
    EXPECT_EQ(storages[1]->getId(), OvId(0));
    for (const OvAbstractStorageResourcePtr &storage: storages)
        EXPECT_EQ(storage->getParentId(), OvId(20)) << "whatever the storage's own data";

    EXPECT_EQ(servers[1]->getVersion(), OvSoftwareVersion()) << "no version keeps a new server's";
    EXPECT_TRUE(servers[1]->getStorages().isEmpty());
}

// Only parts that parse as addresses reach the list, and a null string gives an empty list, not
// one blank address. The writer keeps the order and puts a semicolon between addresses, with none
// at the end.
TEST_F(SerializerServers, AddressListSkipsEmptyAndBadParts)
{
    OvMediaServerResourceList servers;
    serializer.deserializeServers(servers, serializerFixture("servers"), factory);
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0]->getNetAddrList(),
              (QList<QHostAddress>{QHostAddress(QStringLiteral("10.0.0.1")), QHostAddress(QStringLiteral("10.0.0.2"))}));
    EXPECT_EQ(servers[1]->getNetAddrList(), QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.2"))});
    EXPECT_TRUE(OvApiPbSerializer::parseNetAddrList(QString()).isEmpty());
    EXPECT_EQ(OvApiPbSerializer::serializeNetAddrList(
                  {QHostAddress(QStringLiteral("192.168.0.5")), QHostAddress(QStringLiteral("10.0.0.7"))}),
              QStringLiteral("192.168.0.5;10.0.0.7"));
}

TEST_F(SerializerServers, WithoutStorageTypeTheStoragesAreDroppedOnce)
{
    OvResourceTypeList types = serializerTestTypes();
    // Index 1 is the storage type in the list the helper returns, after the camera and before the
    // server.
    types.removeAt(1);
    ASSERT_EQ(types.size(), 2);
    OvResourceTypePool::instance()->replaceResourceTypeList(types);

    // Has to be in place before the read to catch its messages.
    TestMessageCapture capture;
    OvMediaServerResourceList servers;
    serializer.deserializeServers(servers, serializerFixture("servers"), factory);
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0]->getApiUrl(), QStringLiteral("http://10.0.0.1:7001/"));
    EXPECT_TRUE(servers[0]->getStorages().isEmpty());
    // The first server carries two storages, as the reading test shows, yet the message appears
    // once and not once per storage.
    EXPECT_EQ(capture.count(QStringLiteral("\"Storage\"")), 1) << qPrintable(capture.all());
    // Without the type there is no id to ask the factory for, so it is not called at all.
    EXPECT_TRUE(factory.calls.isEmpty());
}

// Version and parent are set on purpose: their absence from the output is then the writer's rule
// and not a consequence of unset values.
TEST_F(SerializerServers, WriterLeavesOutVersionAndEmptyParts)
{
    OvMediaServerResourcePtr server(new OvMediaServerResource);
    server->setId(20);
    server->setName(QStringLiteral("srv"));
    server->setGuid(QStringLiteral("{guid-20}"));
    server->setApiUrl(QStringLiteral("http://10.0.0.1:7001/"));
    server->setVersion(OvSoftwareVersion(2, 1));
    server->setParentId(9);

    QByteArray data;
    serializer.serializeServer(server, data);
    pb::Resource r = parsedOutput<pb::Resources>(data).resource(0);
    EXPECT_EQ(r.type(), pb::Resource_Type_Server);
    EXPECT_TRUE(r.has_id() && r.has_name() && r.has_url() && r.has_guid() && r.has_status());
    // The trailing underscore in has_typeid_ comes from protobuf's C++ generator, since typeid is
    // a keyword.
    EXPECT_FALSE(r.has_parentid() || r.has_typeid_() || r.has_disabled());
    EXPECT_EQ(r.guid(), "{guid-20}");
    pb::Server s = r.GetExtension(pb::Server::resource);
    // Fields never set on the server, such as the streaming URL, are still sent with their empty
    // or default value. The address list differs: it is left out when empty.
    EXPECT_TRUE(s.has_apiurl() && s.has_streamingurl() && s.has_reserve() && s.has_panicmode());
    EXPECT_EQ(s.streamingurl(), "");
    EXPECT_FALSE(s.has_version());
    EXPECT_FALSE(s.has_netaddrlist());
    EXPECT_EQ(s.storage_size(), 0);

    server->setNetAddrList({QHostAddress(QStringLiteral("10.0.0.1")), QHostAddress(QStringLiteral("10.0.0.2"))});
    OvAbstractStorageResourcePtr storage(new OvAbstractStorageResource);
    storage->setId(31);
    storage->setName(QStringLiteral("s1"));
    storage->setUrl(QStringLiteral("/mnt/a"));
    storage->setSpaceLimit(Q_INT64_C(5000000000));
    storage->setUsedForWriting(true);
    server->setStorages({storage});
    // The second write goes into the same buffer and replaces it, so resource 0 is the server with
    // its addresses and storage.
    serializer.serializeServer(server, data);
    s = parsedOutput<pb::Resources>(data).resource(0).GetExtension(pb::Server::resource);
    EXPECT_EQ(s.netaddrlist(), "10.0.0.1;10.0.0.2");
    ASSERT_EQ(s.storage_size(), 1);
    EXPECT_TRUE(s.storage(0).has_id() && s.storage(0).has_usedforwriting());
    EXPECT_EQ(s.storage(0).spacelimit(), Q_INT64_C(5000000000));
    EXPECT_EQ(s.storage(0).url(), "/mnt/a");
}
