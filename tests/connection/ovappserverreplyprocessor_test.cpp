#include <QtNetwork/QNetworkReply>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "connection/ovappserverreplyprocessor.h"
#include "connection_bodies.h"
#include "connection_testsupport.h"
#include "support/messagecapture.h"

using namespace OvAppServerObject;

namespace {

OvHTTPRawResponse reply(const QByteArray &body, int status = 0, const OvReplyHeaderList &headers = {})
{
    OvHTTPRawResponse response;
    response.status = status;
    response.msgBody = body;
    response.headers = headers;
    if (status != 0)
        response.errorString = "Connection refused";
    return response;
}

// A serializer whose resource-type reader fails with a foreign exception.
class ThrowingSerializer: public OvApiPbSerializer
{
public:
    void deserializeResourceTypes(OvResourceTypeList &, const QByteArray &) override
    {
        throw std::runtime_error("broken");
    }
};

class ReplyProcessor: public ::testing::Test
{
protected:
    void SetUp() override
    {
        addServerResourceType();
    }

    // Runs one processor synchronously, as the connection base does.
    std::unique_ptr<OvAppServerReplyProcessor> process(int object, const OvHTTPRawResponse &response,
                                                       OvApiSerializer *useSerializer = nullptr,
                                                       OvResourceFactory *useFactory = nullptr)
    {
        std::unique_ptr<OvAppServerReplyProcessor> processor(new OvAppServerReplyProcessor(
            useFactory ? useFactory : &factory, useSerializer ? useSerializer : &serializer, object));
        processor->processReply(response, 9);
        return processor;
    }

    ConnectionBodies::CameraFactory factory;
    OvApiPbSerializer serializer;
};

} // namespace

TEST_F(ReplyProcessor, ProtobufObjectsDecodeOrReportMinusOne)
{
    struct Case
    {
        int object;
        QByteArray body;
        const char *typeName;
        std::function<int(const QVariant &)> size;
    };
    const auto resources = [](const QVariant &v) { return v.value<OvResourceList>().size(); };
    const Case cases[] = {
        {Camera, ConnectionBodies::cameras(), "OvResourceList", resources},
        {CameraServerItem, ConnectionBodies::cameraHistory(), "OvCameraHistoryList",
         [](const QVariant &v) { return v.value<OvCameraHistoryList>().size(); }},
        {Resource, ConnectionBodies::servers(), "OvResourceList", resources},
        {ResourceType, ConnectionBodies::resourceTypes(), "OvResourceTypeList",
         [](const QVariant &v) { return v.value<OvResourceTypeList>().size(); }},
        {Server, ConnectionBodies::servers(), "OvResourceList", resources},
        {User, ConnectionBodies::users(), "OvResourceList", resources},
        {KvPair, ConnectionBodies::kvPairs(), "OvKvPairs", [](const QVariant &v) { return v.value<OvKvPairs>().size(); }},
        {Setting, ConnectionBodies::settings(), "OvKvPairList",
         [](const QVariant &v) { return v.value<OvKvPairList>().size(); }},
    };
    for (const Case &c: cases) {
        const char *name = appServerObjectName(c.object);
        auto good = process(c.object, reply(c.body));
        EXPECT_TRUE(good->isFinished()) << name;
        EXPECT_EQ(good->status(), 0) << name;
        EXPECT_EQ(good->handle(), 9) << name;
        EXPECT_STREQ(good->reply().typeName(), c.typeName) << name;
        EXPECT_EQ(c.size(good->reply()), 1) << name;

        auto bad = process(c.object, reply(ConnectionBodies::garbage()));
        EXPECT_EQ(bad->status(), -1) << name;
        EXPECT_STREQ(bad->reply().typeName(), c.typeName) << name << ": the empty value of the type";
        EXPECT_EQ(c.size(bad->reply()), 0) << name;
        EXPECT_FALSE(bad->errorText().isEmpty()) << name;

        auto failed = process(c.object, reply(c.body, QNetworkReply::ConnectionRefusedError));
        EXPECT_EQ(failed->status(), int(QNetworkReply::ConnectionRefusedError)) << name << ": body not read";
        EXPECT_TRUE(failed->errorText().contains(QStringLiteral("Connection refused"))) << name;
        EXPECT_EQ(c.size(failed->reply()), 0) << name;
    }
}

TEST_F(ReplyProcessor, AnyExceptionWhileDecodingReportsMinusOne)
{
    ThrowingSerializer throwing;
    auto processor = process(ResourceType, reply(ConnectionBodies::resourceTypes()), &throwing);
    EXPECT_EQ(processor->status(), -1);
    EXPECT_TRUE(processor->reply().value<OvResourceTypeList>().isEmpty());
}

TEST_F(ReplyProcessor, ServerRepliesCarryTheLastAuthKeyHeader)
{
    struct Case
    {
        const char *name;
        OvReplyHeaderList headers;
        QVariant expected;
    };
    const Case cases[] = {
        {"two headers: the second", {{"X-Halvern-AuthKey", "first"}, {"X-Halvern-AuthKey", "second"}}, QByteArray("second")},
        {"folded into one", {{"X-Halvern-AuthKey", "first, second"}}, QByteArray("second")},
        {"another letter case is not the header", {{"x-halvern-authkey", "lower"}}, QVariant()},
        {"an empty value sets nothing", {{"X-Halvern-AuthKey", ""}}, QVariant()},
    };
    for (const Case &c: cases) {
        auto processor = process(Server, reply(ConnectionBodies::servers(), 0, c.headers));
        ASSERT_EQ(processor->status(), 0) << c.name;
        const OvResourceList servers = processor->reply().value<OvResourceList>();
        ASSERT_EQ(servers.size(), 1) << c.name;
        EXPECT_EQ(servers[0]->property("authKey"), c.expected) << c.name;
    }

    auto bad = process(Server, reply(ConnectionBodies::garbage(), 0, {{"X-Halvern-AuthKey", "k"}}));
    EXPECT_EQ(bad->status(), -1);
    EXPECT_TRUE(bad->reply().value<OvResourceList>().isEmpty());
}

TEST_F(ReplyProcessor, ConnectAlwaysReportsARecord)
{
    auto ok = process(Connect, reply(ConnectionBodies::connectInfo()));
    EXPECT_EQ(ok->status(), 0);
    ASSERT_TRUE(ok->reply().value<OvConnectInfoPtr>());
    EXPECT_EQ(ok->reply().value<OvConnectInfoPtr>()->proxyPort, 7009);

    auto refused = process(Connect, reply(QByteArray(), QNetworkReply::ConnectionRefusedError));
    EXPECT_EQ(refused->status(), int(QNetworkReply::ConnectionRefusedError));
    ASSERT_TRUE(refused->reply().value<OvConnectInfoPtr>());
    EXPECT_EQ(refused->reply().value<OvConnectInfoPtr>()->proxyPort, 0);

    auto bad = process(Connect, reply(ConnectionBodies::garbage()));
    EXPECT_EQ(bad->status(), -1);
    ASSERT_TRUE(bad->reply().value<OvConnectInfoPtr>());
    EXPECT_TRUE(bad->reply().value<OvConnectInfoPtr>()->version == OvSoftwareVersion());
}

TEST_F(ReplyProcessor, MailFilesAndListings)
{
    auto ok = process(Email, reply("OK"));
    EXPECT_EQ(ok->status(), 0);
    EXPECT_EQ(ok->reply(), QVariant(true));
    auto okLine = process(TestEmailSettings, reply("OK\n"));
    EXPECT_EQ(okLine->status(), 0);
    EXPECT_EQ(okLine->reply(), QVariant(false));
    EXPECT_EQ(okLine->errorText(), QStringLiteral("OK\n"));

    auto file = process(GetFile, reply("bytes", QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(file->status(), int(QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(file->reply(), QVariant(QByteArray("bytes")));

    auto put = process(PutFile, reply(QByteArray()));
    EXPECT_TRUE(put->isFinished());
    EXPECT_EQ(put->status(), 0);
    EXPECT_FALSE(put->reply().isValid());

    auto names = process(ListDir, reply("[\"a.txt\", 2]"));
    EXPECT_EQ(names->status(), 0);
    EXPECT_EQ(names->reply().toStringList(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("2")}));

    TestMessageCapture warnings;
    auto notJson = process(ListDir, reply("a.txt\nb.txt"));
    EXPECT_EQ(notJson->status(), 1);
    EXPECT_TRUE(notJson->reply().toStringList().isEmpty());
    EXPECT_EQ(warnings.count(QStringLiteral("Error parsing JSON reply:\na.txt\nb.txt\n\n")), 1);
    auto failed = process(ListDir, reply("junk", QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(failed->status(), int(QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(warnings.count(QStringLiteral("Error parsing JSON reply")), 1) << "a failed listing is not read";

    // A page in place of the listing is quoted by its start only.
    auto page = process(ListDir, reply(QByteArray(100000, 'x')));
    EXPECT_EQ(page->status(), 1);
    EXPECT_EQ(warnings.count(QStringLiteral("Error parsing JSON reply")), 2);
    EXPECT_TRUE(warnings.contains(QStringLiteral("\n") + QString(200, QLatin1Char('x')) + QStringLiteral("... (100000 bytes in all)")))
        << warnings.all().left(400).toStdString();
    EXPECT_FALSE(warnings.contains(QString(201, QLatin1Char('x'))));
}

TEST_F(ReplyProcessor, ObjectsWithoutDecoderReportNothingUsable)
{
    for (int object: {Disconnect, Time, Status, Panic, BusinessAction, ResetBusinessRules}) {
        auto processor = process(object, reply("1700000000000"));
        EXPECT_TRUE(processor->isFinished()) << appServerObjectName(object);
        EXPECT_EQ(processor->status(), -1) << appServerObjectName(object);
        EXPECT_FALSE(processor->reply().isValid());
    }
    EXPECT_EQ(process(Time, reply(QByteArray(), QNetworkReply::TimeoutError))->status(), int(QNetworkReply::TimeoutError));
}

TEST_F(ReplyProcessor, WithoutResourceFactoryResourcesDoNotDecode)
{
    std::unique_ptr<OvAppServerReplyProcessor> processor(new OvAppServerReplyProcessor(nullptr, &serializer, Camera));
    processor->processReply(reply(ConnectionBodies::cameras()), -1);
    EXPECT_EQ(processor->status(), -1);
}

TEST_F(ReplyProcessor, TypedSignalComesBeforeTheGenericOne)
{
    QStringList order;
    auto record = [&](OvAppServerReplyProcessor *processor) {
        QObject::connect(processor, QOverload<int, const OvResourceList &, int>::of(&OvAppServerReplyProcessor::finished),
                         [&] { order << QStringLiteral("typed"); });
        QObject::connect(processor, QOverload<int, int>::of(&OvAbstractReplyProcessor::finished),
                         [&] { order << QStringLiteral("status"); });
        QObject::connect(processor, QOverload<int, const QVariant &, int>::of(&OvAbstractReplyProcessor::finished),
                         [&] { order << QStringLiteral("generic"); });
    };
    OvAppServerReplyProcessor resources(&factory, &serializer, Resource);
    record(&resources);
    resources.processReply(reply(ConnectionBodies::servers()), 1);
    EXPECT_EQ(order, (QStringList{QStringLiteral("typed"), QStringLiteral("generic")}));

    order.clear();
    OvAppServerReplyProcessor removal(&factory, &serializer, RmFile);
    record(&removal);
    removal.processReply(reply(QByteArray()), 1);
    EXPECT_EQ(order, (QStringList{QStringLiteral("status"), QStringLiteral("generic")}));
}
