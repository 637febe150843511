#include <gtest/gtest.h>

#include <thread>

#include "korvel_central_fixture.h"
#include "support/waituntil.h"

namespace {

// What korvel does, and tells, when the central server answers with
// something else than an answer.
class KorvelCentralFailures: public KorvelAgainstCentral
{
protected:
    int eventRequests() const { return installation->central().eventRequests().size(); }

    // Event requests that arrive within the time; the wait is what is
    // counted here.
    int eventRequestsWithin(int ms) const
    {
        const int before = eventRequests();
        QThread::msleep(ms);
        return eventRequests() - before;
    }
};

TEST_F(KorvelCentralFailures, LoginFailuresNameTheStatusAndNothingIsLoaded)
{
    const struct
    {
        const char *name;
        FakeCentralReply reply;
        const char *reason;
    } cases[] = {
        {"302 without a body", FakeCentralReply::redirect("/elsewhere/"), "HTTP 302 Found"},
        {"302 with a page", FakeCentralReply::htmlPage(302, "/elsewhere/"), "HTTP 302 Found"},
        {"401", FakeCentralReply::htmlPage(401), "HTTP 401 Unauthorized"},
        {"404", FakeCentralReply::htmlPage(404), "HTTP 404 Not Found"},
        {"500", FakeCentralReply::htmlPage(500), "HTTP 500 Internal Server Error"},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation->central().clearRequests();
        installation->central().setReply("connect", c.reply);
        launch(first, {QStringLiteral("-e")});
        // The first failure names the settings that say where korvel
        // connects.
        const QByteArray warning = QByteArray("(WARNING): Can't connect to Vantrel: ") + c.reason;
        EXPECT_TRUE(waitForLogCount(warning + whereKorvelConnects() + "\r\n", 1)) << logText().constData();
        // Tried again, and not told again while the reason repeats.
        ASSERT_TRUE(waitForObject("connect", 3));
        EXPECT_EQ(logText().count(warning), 1) << logText().constData();
        EXPECT_TRUE(installation->central().requestsFor("resourceType").isEmpty()) << "no installation is loaded";
        EXPECT_FALSE(logText().contains("Unknown error"));
        EXPECT_GE(terminate(first), 0);
    }
}

TEST_F(KorvelCentralFailures, EventStreamErrorPagesAreToldOnceAndTriedAgainLater)
{
    installation->central().setEventReply(FakeCentralReply::htmlPage(500));
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitUntilRelayed());
    const QByteArray failed = "(WARNING): The event stream of the central server failed: "
                              "HTTP 500 Internal Server Error. Trying again.";
    ASSERT_TRUE(installation->central().waitForEventRequests(3, 3 * kProgressMs));
    EXPECT_EQ(logText().count(failed), 1) << logText().constData();
    EXPECT_FALSE(logText().contains("exceeds the limit")) << "a page is no event block";
    // The reconnect time-out (3 s) holds between the attempts.
    EXPECT_LE(eventRequestsWithin(2500), 1);

    installation->central().setEventReply(FakeCentralReply::stream());
    ASSERT_TRUE(installation->waitForStream(eventRequests() + 1, 3 * kProgressMs));
    EXPECT_TRUE(waitForLogCount("(INFO): The event stream of the central server is open.", 1))
        << logText().constData();
    EXPECT_GE(terminate(first), 0);
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(KorvelCentralFailures, StreamsThatEndAtOnceArePacedAndToldOnce)
{
    const struct
    {
        const char *name;
        FakeCentralReply reply;
        const char *reason;
    } cases[] = {
        {"an empty 200", FakeCentralReply::ok(), "The server ended the stream without sending an event."},
        {"the Initial, then a close", FakeCentralReply::okThenClose(KorvelFakeInstallation::initialBlock(1)),
         "The server ended the stream soon after it opened."},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation->central().clearRequests();
        installation->central().setEventReply(c.reply);
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(installation->central().waitForEventRequests(1, 3 * kProgressMs));
        // 1 s, 2 s, 4 s apart: at most three more in 5 s (without the pause
        // there were more than a thousand).
        EXPECT_LE(eventRequestsWithin(5000), 3);
        EXPECT_GE(eventRequests(), 2) << "it is tried again";
        EXPECT_EQ(logText().count(QByteArray("(WARNING): The event stream of the central server failed: ")
                                  + c.reason),
                  1)
            << logText().constData();
        EXPECT_GE(terminate(first), 0);
        EXPECT_EQ(first.exitCode(), 0);
    }
}

// Every retry loop tells its failure once, a count of the attempts at most
// once an interval (shortened here), and the return at INFO.
TEST_F(KorvelCentralFailures, EachRetryLoopTellsItsFailureOnceAndItsReturnAtInfo)
{
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QStringLiteral("2500"));
    const struct
    {
        const char *name;
        const char *object;
        FakeCentralReply reply;
        const char *warning;
        const char *back;
    } cases[] = {
        {"log-in", "connect", FakeCentralReply::htmlPage(401), "(WARNING): Can't connect to Vantrel: HTTP 401 Unauthorized",
         "(INFO): Connected to Vantrel (after "},
        {"resource types", "resourceType", FakeCentralReply::error(500),
         "(WARNING): Can't get resource types: HTTP 500 Internal Server Error", "(INFO): The resource types are in (after "},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation->central().clearRequests();
        installation->setLoad(standardLoad());
        installation->central().setReply(c.object, c.reply);
        launch(first, {QStringLiteral("-e")});
        const QByteArray repeated = QByteArray(c.warning) + " (";
        ASSERT_TRUE(waitForLogCount(repeated, 1)) << logText().constData();
        const int attempts = installation->central().requestsFor(c.object).size();
        EXPECT_GE(attempts, 3);
        const QByteArray hint = QByteArray(c.object) == "connect" ? whereKorvelConnects() : QByteArray();
        EXPECT_EQ(logText().count(QByteArray(c.warning) + hint + "\r\n"), 1) << logText().constData();
        EXPECT_EQ(logText().count(c.warning), 2) << logText().constData();
        EXPECT_TRUE(logText().contains(" failed attempts in a row)")) << logText().constData();

        installation->setLoad(standardLoad());
        EXPECT_TRUE(waitForLogCount(c.back, 1)) << logText().constData();
        EXPECT_TRUE(waitUntilRelayed());
        EXPECT_GE(terminate(first), 0);
    }
}

TEST_F(KorvelCentralFailures, ACertificateTheConfiguredCaRefusesIsToldOnce)
{
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QStringLiteral("2500"));
    const QString other = root.filePath(QStringLiteral("other.pem"));
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(fakeCentralCertificate().certificatePem);
    }
    writeSettings("centralServerCertificate=" + other.toUtf8() + "\n", false);
    launch(first, {QStringLiteral("-e")});
    const QByteArray refused = "(WARNING): The certificate of localhost:" + QByteArray::number(installation->central().port())
        + " does not verify against " + other.toUtf8();
    const QByteArray login = "(WARNING): Can't connect to Vantrel: ";
    // Both lines come again with their count after 2.5 s of attempts, once
    // a second; never with each attempt.
    ASSERT_TRUE(waitForLog([&](const QByteArray &log) {
        return log.contains("failed attempts in a row)") && log.count(refused) >= 2 && log.count(login) >= 2;
    })) << logText().constData();
    int plain = 0;
    int plainLogin = 0;
    for (const QByteArray &line: logText().split('\n')) {
        if (line.contains("failed attempts in a row)"))
            continue;
        plain += line.contains(refused) ? 1 : 0;
        plainLogin += line.contains(login) ? 1 : 0;
    }
    EXPECT_EQ(plain, 1) << logText().constData();
    EXPECT_EQ(plainLogin, 1) << logText().constData();
    EXPECT_TRUE(installation->central().requests().isEmpty());
    EXPECT_GE(terminate(first), 0);
}

TEST_F(KorvelCentralFailures, ATakenPortAtStartIsToldOnceAndServedOnceFree)
{
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QStringLiteral("2500"));
    int taken = port;
    const int occupier = korveltest::listenWithoutAccepting("0.0.0.0", &taken);
    ASSERT_GE(occupier, 0);
    launch(first, {QStringLiteral("-e")});
    const QByteArray failed = "(WARNING): TCPListener (0.0.0.0:" + QByteArray::number(port) + "). Initial bind failed: ";
    ASSERT_TRUE(waitForLog([&](const QByteArray &log) { return log.contains(failed) && log.contains("failed attempts in a row)"); }))
        << logText().constData();
    const QByteArray log = logText();
    EXPECT_EQ(log.count(failed), 1) << log.constData();
    EXPECT_EQ(log.count("Bind failed: "), 1) << "only the line with the count" << log.constData();
    EXPECT_FALSE(log.contains("Accept failed")) << log.constData();
    EXPECT_FALSE(log.contains("Switching port")) << log.constData();

    ::close(occupier);
    EXPECT_TRUE(waitForLogCount("(INFO): Server started at 0.0.0.0:" + QByteArray::number(port) + " (after ", 1))
        << logText().constData();
    EXPECT_TRUE(waitUntilRelayed());
    EXPECT_GE(terminate(first), 0);
}

// While the loads wait for their retries the stream is read: its silence
// check never fires for a stream whose blocks came (they were left unread
// while the loads held the thread).
TEST_F(KorvelCentralFailures, NoSilenceIsToldForAStreamReadAllAlong)
{
    environment.insert(QStringLiteral("KORVEL_STREAM_SILENCE_MS"), QStringLiteral("4000"));
    installation->central().setReply("resource", FakeCentralReply::error(500));
    launch(first, {QStringLiteral("-e")});
    // The first attempt fails, the next brings the resources.
    std::thread healer([this] {
        testWaitUntil([this] { return !installation->central().requestsFor("resource").isEmpty(); }, 3 * kProgressMs);
        installation->central().setReply("resource", FakeCentralReply::ok(KorvelFakeInstallation::resourcesBody(standardLoad())));
    });
    const bool opened = installation->waitForStream(1, 3 * kProgressMs);
    healer.join();
    ASSERT_TRUE(opened);
    // Blocks every half second until the load is in and for a while after.
    QElapsedTimer timer;
    timer.start();
    qint64 inAt = -1;
    while (timer.elapsed() < 3 * kProgressMs) {
        installation->push(KorvelFakeInstallation::ruleDeleteBlock(99));
        QThread::msleep(500);
        if (inAt < 0 && logText().contains("(INFO): The business rules are in"))
            inAt = timer.elapsed();
        if (inAt >= 0 && timer.elapsed() - inAt > 5000)
            break;
    }
    ASSERT_GE(inAt, 0) << logText().constData();
    EXPECT_FALSE(logText().contains("No data for more than")) << logText().constData();
    EXPECT_EQ(installation->central().eventRequests().size(), 1);
    EXPECT_GE(terminate(first), 0);
}

} // namespace
