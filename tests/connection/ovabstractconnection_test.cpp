/*
 * Exercises the request and reply machinery of OvAbstractConnection with a small connection and
 * reply processor of its own. A request carries an object number, which the name mapper turns into
 * a path segment and createReplyProcessor() into a processor; the processor then turns the raw
 * reply into one of its finished signals. Asynchronous tests look at what reaches the collector,
 * synchronous ones at the returned status and the stored value. The moc include at the end is
 * needed because classes with Q_OBJECT are defined in this source file.
 */
#include <QtNetwork/QNetworkReply>

#include <gtest/gtest.h>

#include "connection/ovabstractconnection.h"
#include "connection_testsupport.h"
#include "devices/ovenumnamemapper.h"
#include "support/messagecapture.h"

namespace ovtest {

// Object numbers of the test requests. TestConnection gives each a name, so that Info is requested
// as /api/info/, and the same name selects the fake's reply.
enum TestObject
{
    Info,
    StatusOnly,
    Nothing,
    JsonText
};

// Reports by object: a connect record, a bare status, nothing at all, or the
// text of a JSON reply.
class TestReplyProcessor: public OvAbstractReplyProcessor
{
    Q_OBJECT

public:
    using OvAbstractReplyProcessor::OvAbstractReplyProcessor;

signals:
    // These typed signals stand beside the inherited one that carries a QVariant. emitFinished()
    // serves both, so a receiver may connect to either form.
    void finished(int status, const OvConnectInfoPtr &reply, int handle);
    void finished(int status, const QString &reply, int handle);

public slots:
    // Each object leads to one kind of result. Nothing has no case of its own and falls to the
    // default, where no finished signal is emitted.
    void processReply(const OvHTTPRawResponse &response, int handle) override
    {
        switch (object()) {
        case Info:
            emitFinished(this, response.status, OvConnectInfoPtr(new OvConnectInfo()), handle);
            break;
        case StatusOnly:
            emitFinished(this, response.status, handle);
            break;
        case JsonText:
            processJsonReply<QString>(this, response, handle);
            break;
        default:
            break;
        }
        // The deletion waits for the event loop, so the object outlives this call. A processor on
        // the stack, as in the last test, must go out of scope before events are processed again;
        // its destructor then drops the posted deletion.
        deleteLater();
    }
};

class TestConnection: public OvAbstractConnection
{
    Q_OBJECT

public:
    // Without names no mapper is set, and the segment for the object stays empty, as in /api//.
    explicit TestConnection(const QUrl &url, bool withNames = true)
    {
        setUrl(url);
        if (withNames) {
            auto *names = new OvEnumNameMapper();
            names->addValue(Info, "info");
            names->addValue(StatusOnly, "status");
            names->addValue(Nothing, "nothing");
            names->addValue(JsonText, "json");
            setNameMapper(names);
        }
    }

protected:
    OvAbstractReplyProcessor *createReplyProcessor(int object) override { return new TestReplyProcessor(object); }
};

} // namespace ovtest

using namespace ovtest;

namespace {

// The members live until after TearDown(), so the session is gone before the fake server and the
// receiver are.
class AbstractConnection: public SessionTest
{
protected:
    FakeCentralServer fake;
    ReplyCollector collector;
};

} // namespace

TEST_F(AbstractConnection, SlotFormsChooseTheSignal)
{
    TestConnection connection(fake.url());
    const int typed = connection.sendAsyncGetRequest(Info, {}, "OvConnectInfoPtr", &collector,
                                                     SLOT(at_connectInfo(int, OvConnectInfoPtr, int)));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.last().handle, typed);
    EXPECT_TRUE(collector.last().value.value<OvConnectInfoPtr>());

    // The type name is the same as in the first request. Only the signature of the slot differs,
    // so it decides which signal is connected.
    connection.sendAsyncGetRequest(Info, {}, "OvConnectInfoPtr", &collector, SLOT(at_variant(int, QVariant, int)));
    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_TRUE(collector.last().value.value<OvConnectInfoPtr>()) << "a QVariant slot takes the generic signal";

    connection.sendAsyncGetRequest(StatusOnly, {}, nullptr, &collector, SLOT(at_status(int, int)));
    ASSERT_TRUE(collector.waitFor(3));
    EXPECT_EQ(collector.last().status, 0);
    EXPECT_FALSE(collector.last().value.isValid());
    EXPECT_EQ(fake.requests().size(), 3);
}

TEST_F(AbstractConnection, SynchronousResultsAndTheirStatus)
{
    TestConnection connection(fake.url());
    QVariant value;
    EXPECT_EQ(connection.sendSyncGetRequest(Info, {}, &value), 0);
    EXPECT_TRUE(value.value<OvConnectInfoPtr>());
    EXPECT_EQ(fake.requests().last().path, QByteArray("/api/info/"));

    // The HTTP reply itself is fine here, so -1 comes from the client. The value still held the
    // record of the first request and is cleared.
    EXPECT_EQ(connection.sendSyncGetRequest(Nothing, {}, &value), -1) << "a processor that stored nothing";
    EXPECT_FALSE(value.isValid());
    // With a failed request the network error is returned in place of -1, although the processor
    // again stores nothing.
    fake.setReply("nothing", FakeCentralReply::error(404));
    EXPECT_EQ(connection.sendSyncGetRequest(Nothing, {}, &value), int(QNetworkReply::ContentNotFoundError));

    TestMessageCapture warnings;
    QString text = QStringLiteral("untouched");
    // The processor yields a connect record where a QString is asked for. The status stays 0 all
    // the same, so the mismatch shows only in the warning and the emptied text.
    EXPECT_EQ(connection.sendSyncRequest(2, Info, {}, {}, QByteArray(), &text), 0);
    EXPECT_TRUE(text.isEmpty()) << "the default value of the asked type";
    EXPECT_TRUE(warnings.contains(
        QStringLiteral("Invalid return type of request 'info': expected 'QString', got 'OvConnectInfoPtr'.")));

    TestConnection nameless(fake.url(), false);
    nameless.sendSyncGetRequest(Info, {}, &value);
    EXPECT_EQ(fake.requests().last().path, QByteArray("/api//"));
}

TEST_F(AbstractConnection, JsonReplies)
{
    TestConnection connection(fake.url());
    struct Case
    {
        FakeCentralReply reply;
        int status;
        const char *value;
        const char *warning;
    };
    // Only an object with a reply member is accepted; a missing member and an array both give
    // status 1 and an empty value. The text with a zero inside is 13 bytes long, and the warning
    // shows the 8 before the zero. A failed request keeps its network error, and the "abc" in its
    // body is not used.
    const Case cases[] = {
        {FakeCentralReply::ok("{\"reply\": \"abc\"}"), 0, "abc", nullptr},
        {FakeCentralReply::ok("{\"other\": 1}"), 1, "", "Error parsing JSON reply:\n{\"other\": 1}\n\n"},
        {FakeCentralReply::ok("[\"reply\"]"), 1, "", "Error parsing JSON reply:"},
        {FakeCentralReply::ok(QByteArray("not json\0tail", 13)), 1, "", "Error parsing JSON reply:\nnot json\n\n"},
        {FakeCentralReply::error(404, "{\"reply\": \"abc\"}"), int(QNetworkReply::ContentNotFoundError), "",
         "Error processing request: "},
    };
    for (const Case &c: cases) {
        fake.setReply("json", c.reply);
        // A new capture for each case, so that a warning from an earlier one cannot satisfy the
        // check.
        TestMessageCapture warnings;
        QString value;
        EXPECT_EQ(connection.sendSyncRequest(2, JsonText, {}, {}, QByteArray(), &value), c.status) << c.value;
        EXPECT_EQ(value, QLatin1String(c.value));
        if (c.warning)
            EXPECT_TRUE(warnings.contains(QLatin1String(c.warning))) << warnings.all().toStdString();
        else
            EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.all().toStdString();
    }
}

TEST_F(AbstractConnection, RequestResultKeepsTheGenericReply)
{
    OvConnectionRequestResult result;
    QSignalSpy processed(&result, &OvConnectionRequestResult::replyProcessed);
    TestReplyProcessor processor(Info);
    // Both objects live in this thread, so the connection is direct and the result is complete
    // when processReply() returns, without a wait.
    QObject::connect(&processor, SIGNAL(finished(int, QVariant, int)), &result, SLOT(processReply(int, QVariant, int)));
    OvHTTPRawResponse response;
    response.status = 3;
    processor.processReply(response, 17);
    EXPECT_TRUE(result.isFinished());
    EXPECT_EQ(result.status(), 3);
    EXPECT_EQ(result.handle(), 17);
    EXPECT_TRUE(result.reply().value<OvConnectInfoPtr>());
    EXPECT_EQ(processed.count(), 1);
}

#include "ovabstractconnection_test.moc"
