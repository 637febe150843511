/*
 * Drives the rule processor through real local HTTP exchanges in both directions. In
 * CentralServerRules, events go in by direct calls, and the mails and broadcasts they cause are
 * read back from a fake central server that records requests and plays prepared replies. In
 * ExternalEvents, curl calls a listener whose handler passes events to the connector and on to the
 * processor, which keeps its runs for inspection. Much of the work ends on other threads or later
 * in the event loop, so tests wait for a condition before they count. Several settings are
 * process-wide, so set-up and teardown order matters.
 */
#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <atomic>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/proto/email.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinesseventconnector.h"
#include "business/ovbusinessmessagebus.h"
#include "business/ovemailbranding.h"
#include "business/ovexternalbusinesseventhandler.h"
#include "business/ovpendingactionlimit.h"
#include "business_ruletestsupport.h"
#include "connection/ovappserverconnectionfactory.h"
#include "connection/ovcentralservertlspolicy.h"
#include "connection/ovsessionmanager.h"
#include "devices/ovmediaserverresource.h"
#include "foundation/ovcommonmodule.h"
#include "network/ovrestconnectionprocessor.h"
#include "network/ovuniversaltcplistener.h"
#include "support/connection_fakecentralserver.h"
#include "support/http_test_server.h"
#include "support/testlogfile.h"

using namespace OvBusiness;

namespace {

// The rule processor beside a started HTTP client and the fake central
// server as the default URL; one media server S1 (guid G1) in the pool.
class CentralServerRules: public RuleProcessorTest
{
protected:
    // The session manager is asked for once the common module exists, and it must report ready
    // before a test sends anything. The default URL points at the fake server before the base
    // SetUp runs. A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override
    {
        addServerResourceType();
        OvCentralServerTlsPolicy::configure(QString(), QString());
        int argc = 0;
        module.reset(new OvCommonModule(argc, nullptr));
        OvSessionManager *sessionManager = OvSessionManager::instance();
        ASSERT_NE(sessionManager, nullptr);
        // The test raises the start signal itself. The start is not complete when emit returns,
        // hence the wait for isReady.
        emit sessionManager->aboutToBeStarted();
        ASSERT_TRUE(testWaitUntil([sessionManager] { return sessionManager->isReady(); }));
        OvAppServerConnectionFactory::setDefaultUrl(fake.url());
        RuleProcessorTest::SetUp();

        server = OvMediaServerResourcePtr(new OvMediaServerResource());
        server->setId(OvId(7));
        server->setGuid(QStringLiteral("G1"));
        server->setName(QStringLiteral("S1"));
        server->setUrl(QStringLiteral("http://127.0.0.2:7001"));
        server->setApiUrl(QStringLiteral("http://127.0.0.2:7001"));
        pool.addResource(server);
    }

    // The base fixture is taken down while the common module still exists. Branding, default URL
    // and proxy port are process-wide and would otherwise carry over into the next test.
    void TearDown() override
    {
        RuleProcessorTest::TearDown();
        ovSetEmailBranding(OvEmailBranding());
        OvAppServerConnectionFactory::setDefaultUrl(QUrl());
        OvAppServerConnectionFactory::setDefaultProxyPort(0);
        module.reset();
        OvCentralServerTlsPolicy::configure(QString(), QString());
    }

    // The address text goes in unparsed, with semicolons between recipients, so tests can pass
    // empty or malformed entries. The rule id 7 is the one that the expected log lines name.
    OvBusinessEventRulePtr mailRule(const QString &addresses)
    {
        OvBusinessEventRulePtr rule = makeRule(7, ET_MediaServerFailure, AT_SendMail);
        OvBusinessActionParameters params;
        params.setEmailAddress(addresses);
        rule->setActionParams(params);
        return rule;
    }

    OvAbstractBusinessEventPtr serverFailure() const
    {
        return OvAbstractBusinessEventPtr(
            new OvMServerFailureBusinessEvent(server, Q_INT64_C(1704070800000000), ER_ServerTerminated));
    }

    // Counts the requests for the object since the last clearRequests and is content with more
    // than asked for. Tests that need an exact number compare the size themselves afterwards.
    bool waitForObject(const QByteArray &object, int count)
    {
        return testWaitUntil([&] { return fake.requestsFor(object).size() >= count; });
    }

    // The result stays null if the deserializer sets no action, so callers assert on it before
    // use.
    static OvAbstractBusinessActionPtr decodeAction(const QByteArray &body)
    {
        OvAbstractBusinessActionPtr action;
        OvApiPbSerializer().deserializeBusinessAction(action, body);
        return action;
    }

    // Declared first and so destroyed last, after the module and the server resource.
    FakeCentralServer fake;
    std::unique_ptr<OvCommonModule> module;
    OvMediaServerResourcePtr server;
};

} // namespace

TEST_F(CentralServerRules, MailGoesOutOnceWithTheUntrimmedValidRecipients)
{
    fake.setReply("email", FakeCentralReply::ok("OK"));
    OvEmailBranding branding;
    branding.supportEmail = QStringLiteral("help@acme.example");
    ovSetEmailBranding(branding);
    processor->addBusinessRule(mailRule(QStringLiteral("a@x.com; b@y.com;;")));
    processor->processBusinessEvent(serverFailure());
    ASSERT_TRUE(waitForObject("email", 1));

    const QList<FakeCentralRequest> mails = fake.requestsFor("email");
    ASSERT_EQ(mails.size(), 1);
    EXPECT_EQ(mails[0].method, QByteArray("POST"));
    pb::Emails emails;
    ASSERT_TRUE(emails.ParseFromArray(mails[0].body.constData(), mails[0].body.size()));
    ASSERT_EQ(emails.email_size(), 1);
    EXPECT_EQ(emails.timeout(), 300);
    const pb::Email &mail = emails.email(0);
    ASSERT_EQ(mail.to_size(), 2);
    EXPECT_EQ(mail.to(0), "a@x.com");
    EXPECT_EQ(mail.to(1), " b@y.com");
    EXPECT_EQ(QString::fromStdString(mail.subject()), QStringLiteral("Media Server \"S1 (127.0.0.2)\" Failure"));
    // With no event picture there are two attachments. The body refers to each as cid: plus its
    // file name, so a renamed attachment would leave a broken image in the mail.
    ASSERT_EQ(mail.attachment_size(), 2);
    EXPECT_EQ(mail.attachment(0).filename(), "productLogo.png");
    EXPECT_EQ(mail.attachment(1).filename(), "server.png");
    for (const pb::Attachment &attachment: mail.attachment()) {
        EXPECT_EQ(attachment.mimetype(), "image/png");
        EXPECT_FALSE(attachment.content().empty());
    }
    const QString body = QString::fromStdString(mail.body());
    for (const char *part: {"cid:productLogo.png", "cid:server.png", "MediaServer failure information:",
                            "mailto:help@acme.example"}) {
        EXPECT_TRUE(body.contains(QLatin1String(part))) << part;
    }

    ASSERT_EQ(processor->runCount(), 1);
    EXPECT_TRUE(processor->runs()[0].handled);
    // The run's action holds the reduced address text: the semicolons are gone and one space is
    // left between the two recipients.
    EXPECT_EQ(processor->runs()[0].action->getParams().getEmailAddress(), QStringLiteral("a@x.com b@y.com"));
}

// Neither "junk" nor the blank entries count as an address, so the run is recorded as not handled
// and two warnings are written: one names the rule, the other shows the recipients.
TEST_F(CentralServerRules, MailWithoutValidRecipientIsNotSent)
{
    TestLogFile log(OV_LOG_WARNING);
    ASSERT_TRUE(log.isValid());
    processor->addBusinessRule(mailRule(QStringLiteral("junk; ;")));
    processor->processBusinessEvent(serverFailure());
    ASSERT_EQ(processor->runCount(), 1);
    EXPECT_FALSE(processor->runs()[0].handled);
    EXPECT_EQ(log.count(QStringLiteral("WARNING")), 2) << log.text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Action SendMail (rule 7) missing valid recipients. Ignoring...")));
    EXPECT_TRUE(log.contains(QStringLiteral("All recipients: junk;  ")));

    // Whoever raises events cannot fill the log with these.
    for (int i = 0; i < 50; ++i)
        processor->processBusinessEvent(serverFailure());
    // By now 51 mails have been refused, but at most 21 may have been logged. The equal counts
    // that follow show that the two lines of a warning are kept or left out together.
    EXPECT_LE(log.count(QStringLiteral("missing valid recipients")), 21) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("missing valid recipients")), log.count(QStringLiteral("All recipients: ")));

    // A mail after it is the first the central server sees.
    fake.setReply("email", FakeCentralReply::ok("OK"));
    // The reset replaces the whole rule set, so the rule with the junk address no longer runs.
    processor->at_businessRuleReset({mailRule(QStringLiteral("ops@example.com"))});
    processor->processBusinessEvent(serverFailure());
    ASSERT_TRUE(waitForObject("email", 1));
    pb::Emails emails;
    ASSERT_TRUE(emails.ParseFromString(fake.requestsFor("email")[0].body.toStdString()));
    // Index 0 is the oldest recorded request; a mail sent for one of the refused events would
    // stand here instead.
    EXPECT_EQ(emails.email(0).to(0), "ops@example.com");
}

// Goes through three failures: an HTTP error status, a good status with a body other than OK, and
// a connection closed without an answer. Each leads to a warning that names the rule and to a
// broadcast to the clients.
TEST_F(CentralServerRules, FailedMailIsReportedToTheClients)
{
    TestLogFile log(OV_LOG_WARNING);
    fake.setReply("email", FakeCentralReply::htmlPage(500));
    processor->addBusinessRule(mailRule(QStringLiteral("ops@example.com")));
    processor->processBusinessEvent(serverFailure());
    ASSERT_TRUE(testWaitUntil([&] { return log.contains(QStringLiteral("Error processing action SendMail.")); }));
    EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): Error processing action SendMail. Rule 7: the request to the "
                                            "central server failed (InternalServerError).")))
        << log.text().toStdString();
    // The first failure's broadcast must have arrived before the requests are cleared; arriving
    // later, it would be counted with those of the second failure.
    ASSERT_TRUE(waitForObject("businessAction", 1));
    fake.clearRequests();

    fake.setReply("email", FakeCentralReply::ok("Relay refused"));
    processor->processBusinessEvent(serverFailure());
    ASSERT_TRUE(waitForObject("businessAction", 1));
    ASSERT_TRUE(testWaitUntil([&] {
        return log.contains(QStringLiteral("Error processing action SendMail. Rule 7: the central server did not "
                                           "answer OK."));
    })) << log.text().toStdString();

    // One request of each kind shows that a refused mail is not tried again and that one failure
    // gives one broadcast.
    EXPECT_EQ(fake.requestsFor("email").size(), 1);
    EXPECT_EQ(fake.requestsFor("businessAction").size(), 1);
    const OvAbstractBusinessActionPtr popup = decodeAction(fake.requestsFor("businessAction")[0].body);
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->getActionType(), AT_ShowPopup);
    EXPECT_EQ(popup->getRuntimeParams().getEventType(), EventType(505));
    EXPECT_EQ(popup->getParams().getUserGroup(), 1);

    // Closed before an answer: sent once, and told with the name of the
    // error; so is the broadcast that tells the clients.
    fake.clearRequests();
    fake.setReply("email", FakeCentralReply::drop());
    // The broadcast fails as well this time. The counts of one at the end show that neither
    // request is repeated and that a failed broadcast does not set off another.
    fake.setReply("businessAction", FakeCentralReply::drop());
    processor->processBusinessEvent(serverFailure());
    ASSERT_TRUE(testWaitUntil([&] { return log.contains(QStringLiteral("error: Connection closed")); }))
        << log.text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("(WARNING): Error processing action SendMail. Rule 7: the request to the "
                                            "central server failed (RemoteHostClosedError).")))
        << log.text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("error delivering broadcast action message # ")));
    EXPECT_EQ(fake.requestsFor("email").size(), 1);
    EXPECT_EQ(fake.requestsFor("businessAction").size(), 1);
}

// A motion mail's links look the central server's public name up; while a
// slow name server keeps that lookup waiting, the rules stay free.
TEST_F(CentralServerRules, AMailsNameLookupDoesNotHoldTheRules)
{
    // A lookup of a name without a dot opens the file that HOSTALIASES
    // names. A FIFO keeps the lookup waiting until the test writes the alias,
    // which is longer than a DNS name may be: no name server is asked.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("aliases")));
    // Opening a FIFO for reading blocks until a writer appears, and reading then blocks until
    // there is text or the writer closes. That gives the test control over how long the lookup
    // lasts.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // Five labels of 60 characters and four dots make 304 characters. Each label is within the DNS
    // limit of 63, but the whole name is beyond the 255 bytes allowed.
    const QByteArray alias = "slowcentral " + QByteArray(60, 'a') + '.' + QByteArray(60, 'b') + '.'
        + QByteArray(60, 'c') + '.' + QByteArray(60, 'd') + '.' + QByteArray(60, 'e') + '\n';
    // Must be set before the mail is made, since the resolver takes the path from the environment.
    qputenv("HOSTALIASES", fifo);
    OvAppServerConnectionFactory::setPublicIp(QStringLiteral("slowcentral"));
    fake.setReply("email", FakeCentralReply::ok("OK"));
    const CameraTestCameraPtr camera = addCamera(12, server->getId());
    OvBusinessEventRulePtr motionMail = makeRule(8, ET_CameraMotion, AT_SendMail);
    motionMail->setActionParams(mailRule(QStringLiteral("ops@example.com"))->getActionParams());
    processor->addBusinessRule(motionMail);

    std::atomic<bool> processed{false};
    // The mail's reply processor lives in the thread that sends it: that
    // thread runs an event loop until the answer has come.
    QThread events;
    // From here on the checks are EXPECT and not ASSERT: an early return would skip the join and
    // the quit below, and destroying a running QThread or a joinable std::thread ends the process.
    events.start();
    QObject sender;
    sender.moveToThread(&events);
    // The sender lives in the events thread, so the call is queued and runs there. processed turns
    // true once processBusinessEvent has returned, which cannot happen before the lookup is over.
    QMetaObject::invokeMethod(&sender, [&] {
        processor->processBusinessEvent(motion(camera, true));
        processed = true;
    });
    // A writer can open the FIFO once the lookup has it open for reading; the
    // lookup then waits for the text.
    int writer = -1;
    QElapsedTimer waited;
    waited.start();
    // With O_NONBLOCK, opening a FIFO for writing fails as long as nobody has it open for reading.
    // The first success therefore tells that the lookup has begun; a blocking open could hang the
    // test if no lookup came.
    while ((writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && waited.elapsed() < 20000)
        QThread::msleep(5);
    EXPECT_GE(writer, 0) << "the mail looked no name up";

    std::atomic<bool> answered{false};
    // The rules are read from a thread of their own. If the mail held them during its lookup, this
    // call would not return and answered would stay false, while the test itself could still go on
    // and release the lookup.
    std::thread reader([&] {
        processor->rulesForTest();
        answered = true;
    });
    EXPECT_TRUE(testWaitUntil([&] { return answered.load(); }, 10000)) << "the rules wait for the mail's lookup";

    // Every later look at the file gets the alias at once.
    while (!processed.load() && waited.elapsed() < 60000) {
        if (writer >= 0) {
            // The line has 317 bytes, little enough for a pipe to take in one write. Closing the
            // writer gives the reader its end of file. The loop then opens the FIFO again, because
            // the resolver may read it more than once and would block without a writer.
            EXPECT_EQ(::write(writer, alias.constData(), size_t(alias.size())), ssize_t(alias.size()));
            ::close(writer);
        }
        QThread::msleep(5);
        writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (writer >= 0)
        ::close(writer);
    // The lookup has its answer by now, so the reader can finish even if the check above failed.
    reader.join();
    qunsetenv("HOSTALIASES");
    EXPECT_TRUE(waitForObject("email", 1));
    // The reply is handled by the event loop of the events thread, so that thread may stop only
    // after the pending count has dropped to zero.
    EXPECT_TRUE(testWaitUntil([&] { return processor->pendingActionsForTest() == 0; }, 20000));
    events.quit();
    // The queued call holds references to locals of this test, so its thread must have ended
    // before they go out of scope.
    events.wait();
}

TEST_F(CentralServerRules, EventPictureIsAttachedAsJpeg)
{
    // Qt writes JPEG through an image format plugin and searches the library paths for it.
    QCoreApplication::addLibraryPath(QStringLiteral(OV_QT_PLUGIN_DIR));
    fake.setReply("email", FakeCentralReply::ok("OK"));
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    processor->snapshot = picture;
    processor->addBusinessRule(mailRule(QStringLiteral("ops@example.com")));
    processor->processBusinessEvent(serverFailure());
    ASSERT_TRUE(waitForObject("email", 1));
    pb::Emails emails;
    ASSERT_TRUE(emails.ParseFromString(fake.requestsFor("email")[0].body.toStdString()));
    const pb::Email &mail = emails.email(0);
    // The picture follows the two fixed attachments, as the third. Its content must begin with FF
    // D8, the marker that opens a JPEG stream.
    ASSERT_EQ(mail.attachment_size(), 3);
    EXPECT_EQ(mail.attachment(2).filename(), "screenshot.jpeg");
    EXPECT_EQ(mail.attachment(2).mimetype(), "image/jpeg");
    EXPECT_EQ(mail.attachment(2).content().substr(0, 2), std::string("\xFF\xD8"));
    // The picture was asked for at 640 by 480, whatever size the fixture's 8 by 8 image has.
    EXPECT_EQ(processor->snapshotSize, QSize(640, 480));
}

// The processor has no rules here, so the popup that reaches the clients comes straight from the
// connector's call.
TEST_F(CentralServerRules, NoStoragesBroadcastsWithoutAnyRule)
{
    OvBusinessEventConnector connector;
    connector.at_NoStorages(server);
    ASSERT_TRUE(waitForObject("businessAction", 1));
    const OvAbstractBusinessActionPtr popup = decodeAction(fake.requestsFor("businessAction")[0].body);
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->getActionType(), AT_ShowPopup);
    EXPECT_EQ(popup->getRuntimeParams().getEventType(), EventType(506));
    EXPECT_EQ(popup->getRuntimeParams().getEventResourceId(), OvId(7));
}

// Forwards to a proxy port that never answers and broadcasts fill the bound
// of waiting actions together; beyond it both are dropped, with one warning.
TEST_F(CentralServerRules, ForwardsAndBroadcastsBeyondTheBoundAreDropped)
{
    TestLogFile log(OV_LOG_WARNING);
    ASSERT_TRUE(log.isValid());
    HttpTestReply silence;
    silence.neverAnswer = true;
    // Held by pointer so that the test can close the port halfway through and make the waiting
    // forwards fail.
    auto proxy = std::make_unique<HttpTestServer>(QList<HttpTestReply>{silence});
    OvAppServerConnectionFactory::setDefaultProxyPort(proxy->port());
    const CameraTestCameraPtr camera = addCamera(21, server->getId());
    auto makeAction = [](ActionType type, const OvResourceList &resources) {
        OvAbstractBusinessActionPtr a = OvBusinessActionFactory::createAction(type, OvBusinessEventParameters());
        a->setResources(resources);
        a->setBusinessRuleId(OvId(9));
        return a;
    };
    OvBusinessMessageBus *bus = OvBusinessMessageBus::instance();
    // The stalled broadcast keeps its place among the pending actions until answerStalledRequests
    // near the end.
    fake.setReply("businessAction", FakeCentralReply::stall());
    const int bound = OvPendingActionLimit::kDefaultLimit;
    // 999 forwards and the popup after them make 1000, exactly the bound, so nothing is dropped
    // yet.
    for (int i = 0; i < bound - 1; ++i)
        processor->executeAction(makeAction(AT_CameraOutputInstant, {camera}));
    processor->executeAction(makeAction(AT_ShowPopup, {}));
    ASSERT_TRUE(waitForObject("businessAction", 1));
    EXPECT_EQ(processor->pendingActionsForTest(), bound);
    EXPECT_FALSE(log.contains(QStringLiteral("Dropped ")));

    // One forward and one broadcast too many: the pending count stays at 1000. The warning tells
    // of one dropped action, and the second drop adds no line of its own.
    processor->executeAction(makeAction(AT_CameraOutputInstant, {camera}));
    processor->executeAction(makeAction(AT_PlaySound, {}));
    EXPECT_EQ(processor->pendingActionsForTest(), bound);
    // The bus posts from this thread's event loop.
    QCoreApplication::sendPostedEvents();
    // The bus counts the 999 forwards; the broadcast is pending in the processor but not in the
    // bus.
    EXPECT_EQ(bus->pendingCountForTest(), bound - 1);
    EXPECT_EQ(log.count(QStringLiteral("(WARNING): Dropped ")), 1) << log.text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Dropped 1 business action(s): 1000 are waiting to run or to be delivered")))
        << log.text().toStdString();

    // The proxy port gone, the forwards fail and give their places back: a
    // broadcast after them is the second the central server sees.
    proxy.reset();
    // The one action left is the stalled broadcast, since all 999 forwards have failed.
    ASSERT_TRUE(testWaitUntil([&] { return processor->pendingActionsForTest() == 1; }, 30000))
        << processor->pendingActionsForTest();
    // This reply is for requests still to come; the first broadcast goes on waiting.
    fake.setReply("businessAction", FakeCentralReply::ok());
    processor->executeAction(makeAction(AT_SayText, {}));
    // The requests were not cleared, so the count of two includes the stalled popup.
    ASSERT_TRUE(waitForObject("businessAction", 2));
    const QList<FakeCentralRequest> broadcasts = fake.requestsFor("businessAction");
    ASSERT_EQ(broadcasts.size(), 2);
    const OvAbstractBusinessActionPtr second = decodeAction(broadcasts[1].body);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getActionType(), AT_SayText);
    fake.answerStalledRequests(FakeCentralReply::ok());
    EXPECT_TRUE(testWaitUntil([&] { return processor->pendingActionsForTest() == 0 && bus->pendingCountForTest() == 0; }));
}

namespace {

// The connector and the onEvent handler in front of the processor: the
// connector lives in this thread, the handler is reached through a listener
// with the "events" entry.
class ExternalEvents: public RuleProcessorTest
{
protected:
    // The connector is made the static instance before the listener starts, so a request finds it
    // in place. Port 0 lets the system choose a free port, which curl() later asks the listener
    // for.
    void SetUp() override
    {
        RuleProcessorTest::SetUp();
        OvBusinessEventConnector::initStaticInstance(&connector);
        OvRestConnectionProcessor::registerHandler(QStringLiteral("onEvent"),
                                                   std::make_unique<OvExternalBusinessEventHandler>());
        listener.reset(new OvUniversalTcpListener(QHostAddress(QStringLiteral("127.0.0.1")), 0, 100));
        listener->addHandler<OvRestConnectionProcessor>("HTTP", QStringLiteral("events"));
        listener->start();

        server = OvMediaServerResourcePtr(new OvMediaServerResource());
        server->setId(OvId(7));
        server->setGuid(QStringLiteral("G1"));
        server->setName(QStringLiteral("S1"));
        pool.addResource(server);
        // Every event reaches the processor as one local run.
        for (EventType type: {ET_MediaServerFailure, ET_CameraInput, ET_CameraMotion})
            processor->addBusinessRule(makeRule(int(type) + 1, type, AT_Diagnostics));
    }

    // The listener goes first, so that no request can still come in when the static pointer is
    // cleared. The pointer must be cleared before the connector, a member of this fixture, is
    // destroyed.
    void TearDown() override
    {
        listener.reset();
        OvBusinessEventConnector::initStaticInstance(nullptr);
        RuleProcessorTest::TearDown();
    }

    // All fields stay empty if curl does not finish in time, so the comparison in the test fails.
    struct CurlReply
    {
        QByteArray statusLine;
        QByteArray contentType;
        QByteArray body;
    };

    // A null postBody sends a GET, while one that is not null, even if empty, sends a POST. The -i
    // option puts the status line and headers in front of the body. Curl gives up after 10
    // seconds, before the 15 second wait for the process ends.
    CurlReply curl(const QString &query, const QByteArray &postBody = QByteArray())
    {
        QStringList args{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                         QStringLiteral("10")};
        if (!postBody.isNull())
            args << QStringLiteral("--data-binary") << QString::fromLatin1(postBody);
        args << QStringLiteral("http://127.0.0.1:%1/events/onEvent%2").arg(listener->getPort()).arg(query);
        QProcess process;
        process.start(QStringLiteral("curl"), args);
        CurlReply reply;
        if (!process.waitForFinished(15000))
            return reply;
        const QByteArray out = process.readAllStandardOutput();
        // The first blank line ends the headers; its four characters are skipped to reach the
        // body.
        const int split = out.indexOf("\r\n\r\n");
        const QByteArray head = out.left(split);
        reply.body = split < 0 ? QByteArray() : out.mid(split + 4);
        const QList<QByteArray> lines = head.split('\n');
        reply.statusLine = lines.value(0).trimmed();
        for (const QByteArray &line: lines) {
            // Header names may come in any case, so the line is lowered for the comparison.
            // "content-type:" has 13 characters, hence mid(13); trimmed also removes the carriage
            // return left by the split.
            if (line.toLower().startsWith("content-type:"))
                reply.contentType = line.mid(13).trimmed();
        }
        return reply;
    }

    OvBusinessEventConnector connector;
    std::unique_ptr<OvUniversalTcpListener> listener;
    OvMediaServerResourcePtr server;
};

} // namespace

// A missing resource is reported before a missing event type, and guid is accepted in place of
// res_id. Type names are case sensitive. Values are decoded from the URL and escaped for the XML:
// %3Cx%3E comes back as &lt;x&gt;. The last row shows that parameters in a POST body are not read.
TEST_F(ExternalEvents, OnEventRepliesThroughTheListener)
{
    const QByteArray refused("HTTP/1.1 451 Invalid Parameter");
    const struct
    {
        const char *query;
        QByteArray statusLine;
        const char *text;
        QByteArray postBody;
    } cases[] = {
        {"", refused, "Parameter 'res_id' is absent or empty. \n", QByteArray()},
        {"?res_id=&x=1", refused, "Parameter 'res_id' is absent or empty. \n", QByteArray()},
        {"?res_id=G1", refused, "Parameter 'event_type' is absent or empty. \n", QByteArray()},
        {"?res_id=nosuch&event_type=MServerFailure", refused, "Resource with id 'nosuch' not found \n", QByteArray()},
        {"?res_id=%3Cx%3E&event_type=MServerFailure", refused, "Resource with id '&lt;x&gt;' not found \n",
         QByteArray()},
        {"?guid=G1&event_type=UserEvent", refused, "Unknown business event type 'UserEvent' \n", QByteArray()},
        {"?guid=G1&event_type=mserverfailure", refused, "Unknown business event type 'mserverfailure' \n",
         QByteArray()},
        {"?guid=G1&event_type=%26%22'", refused, "Unknown business event type '&amp;&quot;&apos;' \n", QByteArray()},
        {"?guid=nosuch&res_id=G1&event_type=x", refused, "Unknown business event type 'x' \n", QByteArray()},
        {"", refused, "Parameter 'res_id' is absent or empty. \n", QByteArray("res_id=G1")},
    };
    for (const auto &c: cases) {
        const CurlReply reply = curl(QLatin1String(c.query), c.postBody);
        EXPECT_EQ(reply.statusLine, c.statusLine) << c.query;
        EXPECT_EQ(reply.contentType, QByteArray("application/xml")) << c.query;
        EXPECT_EQ(reply.body, "<root>\n" + QByteArray(c.text) + "</root>\n") << c.query;
    }
    // curl() blocks this thread, where the connector lives. Events queued for it would be
    // delivered here, so the count of zero means something only after this call.
    QCoreApplication::processEvents();
    EXPECT_EQ(processor->runCount(), 0) << "no refusal raises an event";
}

// Runs once as GET and once as POST, whose body changes nothing. The query gives no reason, yet
// the event carries ER_ServerTerminated, and its timestamp is the fixture's kMonday1am times 1000.
TEST_F(ExternalEvents, AcceptedFailureReachesTheProcessorWithReasonFour)
{
    for (const QByteArray &postBody: {QByteArray(), QByteArray("ignored=1")}) {
        processor->clearRuns();
        const CurlReply reply = curl(QStringLiteral("?guid=G1&event_type=MServerFailure"), postBody);
        EXPECT_EQ(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
        EXPECT_EQ(reply.contentType, QByteArray("application/xml"));
        EXPECT_EQ(reply.body, QByteArray("<root>\nOK\n</root>\n"));
        // Waits for the first run; the exact count that follows catches an event raised twice.
        ASSERT_TRUE(testWaitUntil([&] { return processor->runCount() >= 1; }));
        EXPECT_EQ(processor->runCount(), 1);
        const OvBusinessEventParameters params = processor->runs()[0].action->getRuntimeParams();
        EXPECT_EQ(params.getEventType(), ET_MediaServerFailure);
        EXPECT_EQ(params.getReasonCode(), ER_ServerTerminated);
        EXPECT_EQ(params.getEventResourceId(), OvId(7));
        EXPECT_EQ(params.getEventTimestamp(), kMonday1am * 1000);
    }
}

TEST_F(ExternalEvents, HelpText)
{
    // The whole text is compared, so a change of wording in the handler must be made here too.
    EXPECT_EQ(OvExternalBusinessEventHandler().description(),
              QStringLiteral("Process external business event\n"
                             "<BR>Param <b>event_type</b> - eventType. supported values: 'MServerFailure', "
                             "'UserEvent'\n"
                             "<BR>Param <b>res_id</b> - resource (media server or camera) uniq id\n"
                             "<BR><b>Return</b> XML with error string or 'OK' message.\n"));
}

TEST_F(ExternalEvents, ConnectorBuildsTheEvents)
{
    const CameraTestCameraPtr camera = addCamera(3);
    // The connector is called directly in this thread, so the run is there on return without a
    // wait. It multiplies the time by 1000: 1000 becomes 1000000.
    connector.at_cameraInput(camera, QStringLiteral("in1"), true, 1000);
    ASSERT_EQ(processor->runCount(), 1);
    EXPECT_EQ(processor->runs()[0].action->getRuntimeParams().getEventTimestamp(), 1000000);
    EXPECT_EQ(processor->runs()[0].action->getRuntimeParams().getInputPortId(), QStringLiteral("in1"));

    connector.at_cameraInput(OvResourcePtr(), QStringLiteral("in1"), true, 1000);
    EXPECT_EQ(processor->runCount(), 1) << "no resource, no event";

    // Only "off" motion matches a rule on "off".
    OvBusinessEventRulePtr offOnly = makeRule(int(ET_CameraMotion) + 1, ET_CameraMotion, AT_Diagnostics);
    // The id is that of the motion rule from SetUp, so the change replaces that rule. If both
    // stayed in force, motion on would still give a run.
    offOnly->setEventState(TS_Off);
    processor->at_businessRuleChanged(offOnly);
    connector.at_motionDetected(camera, true, 5, {});
    EXPECT_EQ(processor->runCount(), 1);
    connector.at_motionDetected(camera, false, 5, {});
    EXPECT_EQ(processor->runCount(), 2);
}

// Without a processor the connector drops the event with one warning. The fixture's processor is
// put back before the checks, and the dropped event is not delivered to it afterwards.
TEST_F(ExternalEvents, EventsBeforeTheProcessorAreDropped)
{
    TestLogFile log(OV_LOG_WARNING);
    OvBusinessRuleProcessor::init(nullptr);
    connector.at_mserverFailure(server, 1, ER_ServerTerminated);
    OvBusinessRuleProcessor::init(processor);
    EXPECT_EQ(processor->runCount(), 0);
    EXPECT_EQ(log.count(QStringLiteral("Business event dropped: no rule processor yet")), 1);
}
