#include <gtest/gtest.h>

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
    EXPECT_TRUE(waitForLogCount("(INFO): The event stream of the central server is open. (after ", 1))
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

// A stop within the minute: the count of the attempts not told comes
// before the last line, not after it.
TEST_F(KorvelCentralFailures, TheCountHeldAtAStopIsWrittenBeforeTheStoppedLine)
{
    installation->central().setReply("connect", FakeCentralReply::htmlPage(401));
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(waitForObject("connect", 3));
    EXPECT_GE(terminate(first), 0);
    const QByteArray log = logText();
    const int counted = log.indexOf("(WARNING): Can't connect to Vantrel: HTTP 401 Unauthorized (");
    const int stopped = log.indexOf("(INFO): Marrowick Korvel stopped\r\n");
    ASSERT_GE(counted, 0) << log.constData();
    ASSERT_GE(stopped, 0) << log.constData();
    EXPECT_LT(counted, stopped) << log.constData();
}

// Count lines, which hold this.
constexpr const char *kCounted = "failed attempts in a row)";

int countLines(const QByteArray &log, const QByteArray &text)
{
    int lines = 0;
    for (const QByteArray &line: log.split('\n'))
        lines += line.contains(text) && line.contains(kCounted) ? 1 : 0;
    return lines;
}

int plainLines(const QByteArray &log, const QByteArray &text)
{
    int lines = 0;
    for (const QByteArray &line: log.split('\n'))
        lines += line.contains(text) && !line.contains(kCounted) ? 1 : 0;
    return lines;
}

// A log-in that fails for two reasons in turn: each reason is told once,
// then the count every interval, and each count, and the return, cover
// every failed attempt since the start.
TEST_F(KorvelCentralFailures, ALogInFailingForReasonsInTurnIsToldOncePerReasonAndCountedWhole)
{
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QStringLiteral("2500"));
    installation->central().setRepliesInTurn("connect", {FakeCentralReply::htmlPage(500), FakeCentralReply::htmlPage(503)});
    launch(first, {QStringLiteral("-e")});
    const QByteArray failed = "(WARNING): Can't connect to Vantrel: ";
    ASSERT_TRUE(waitForLog([&](const QByteArray &log) { return countLines(log, failed) >= 2; }, 2 * kProgressMs))
        << logText().constData();
    const QByteArray log = logText();
    EXPECT_EQ(plainLines(log, failed + "HTTP 500 Internal Server Error"), 1) << log.constData();
    EXPECT_EQ(plainLines(log, failed + "HTTP 503 Service Unavailable"), 1) << log.constData();
    EXPECT_EQ(log.count(failed), 2 + countLines(log, failed)) << log.constData();
    // The count lines come an interval after the first line and after each
    // other.
    const QList<qint64> times = lineTimes(failed);
    ASSERT_GE(times.size(), 4) << log.constData();
    EXPECT_GE(times[2] - times[0], 2250) << log.constData();
    for (int i = 3; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 2250) << log.constData();
    // Every count line counts from the first attempt: the second holds
    // more than the attempts of its own interval.
    static const QRegularExpression count(QStringLiteral("\\((\\d+) failed attempts in a row\\)"));
    QList<int> counts;
    for (auto it = count.globalMatch(QString::fromUtf8(log)); it.hasNext();)
        counts.append(it.next().captured(1).toInt());
    ASSERT_GE(counts.size(), 2) << log.constData();
    EXPECT_GT(counts[1], counts[0]) << log.constData();

    installation->setLoad(standardLoad());
    ASSERT_TRUE(waitForLogCount("(INFO): Connected to Vantrel (after ", 1)) << logText().constData();
    // The return counts no fewer than the last count, and no more than the
    // requests that failed (the client may have sent one again on a
    // connection the server had closed).
    static const QRegularExpression back(QStringLiteral("Connected to Vantrel \\(after (\\d+) failed attempts\\)"));
    const int failedAttempts = back.match(QString::fromUtf8(logText())).captured(1).toInt();
    EXPECT_GE(failedAttempts, counts.last()) << logText().constData();
    EXPECT_LE(failedAttempts, installation->central().requestsFor("connect").size() - 1) << logText().constData();
    EXPECT_TRUE(waitUntilRelayed());
    EXPECT_GE(terminate(first), 0);
}

TEST_F(KorvelCentralFailures, ACertificateTheConfiguredCaRefusesIsToldOnce)
{
    // A reason is news again once an interval has passed without a line of
    // it, so the attempts must come well within one: a refused handshake of
    // a sanitized build on a busy machine takes up to 3 s.
#ifdef OV_SANITIZE_BUILD
    constexpr int kReportMs = 8000;
#else
    constexpr int kReportMs = 2500;
#endif
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QString::number(kReportMs));
    const QString other = root.filePath(QStringLiteral("other.pem"));
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(fakeCentralCertificate().certificatePem);
    }
    writeSettings("centralServerCertificate=" + other.toUtf8() + "\n", false);
    launch(first, {QStringLiteral("-e")});
    const QByteArray peer = "localhost:" + QByteArray::number(installation->central().port());
    const QByteArray refused = "(WARNING): The certificate of " + peer + " does not verify against " + other.toUtf8();
    // The refusal comes again with its count every interval of attempts,
    // once a second; never with each attempt. It is the log-in's failure
    // too, told once: the log-in counts it and tells nothing of it.
    ASSERT_TRUE(waitForLog([&](const QByteArray &log) { return countLines(log, refused) >= 2; },
                           2 * kProgressMs + 3 * kReportMs))
        << logText().constData();
    const QByteArray log = logText();
    EXPECT_EQ(plainLines(log, refused), 1) << log.constData();
    expectLinesApart(refused, kReportMs);
    EXPECT_FALSE(log.contains("(WARNING): Can't connect to Vantrel")) << log.constData();
    EXPECT_TRUE(installation->central().requests().isEmpty());

    // The certificate that verifies, read again: its return is told.
    writeSettings();
    EXPECT_TRUE(signalChild(first, SIGHUP));
    EXPECT_TRUE(waitUntilRelayed());
    EXPECT_TRUE(logText().contains("(INFO): The certificate of " + peer + " verifies against "
                                   + root.filePath(QStringLiteral("central.pem")).toUtf8() + " (after "))
        << logText().constData();
    EXPECT_TRUE(logText().contains("(INFO): Connected to Vantrel (after ")) << logText().constData();
    EXPECT_GE(terminate(first), 0);
}

TEST_F(KorvelCentralFailures, ATakenPortAtStartIsToldOnceAndServedOnceFree)
{
    environment.insert(QStringLiteral("KORVEL_RETRY_REPORT_MS"), QStringLiteral("2500"));
    int taken = port;
    const int occupier = korveltest::listenWithoutAccepting("0.0.0.0", &taken);
    ASSERT_GE(occupier, 0);
    launch(first, {QStringLiteral("-e")});
    const QByteArray where = "TCPListener (0.0.0.0:" + QByteArray::number(port) + "). ";
    const QByteArray failed = "(WARNING): " + where + "Initial bind failed: ";
    // The bind is tried every second; its count comes every 2.5 s.
    ASSERT_TRUE(waitForLog([&](const QByteArray &log) { return log.contains(failed) && countLines(log, where) >= 2; },
                           2 * kProgressMs))
        << logText().constData();
    const QByteArray log = logText();
    EXPECT_EQ(log.count(failed), 1) << log.constData();
    EXPECT_EQ(log.count("Bind failed: "), countLines(log, "Bind failed: ")) << "only the lines with the count" << log.constData();
    expectLinesApart("ind failed: ", 2500);
    EXPECT_FALSE(log.contains("Accept failed")) << log.constData();
    EXPECT_FALSE(log.contains("Switching port")) << log.constData();

    ::close(occupier);
    EXPECT_TRUE(waitForLogCount("(INFO): Server started at 0.0.0.0:" + QByteArray::number(port) + " (after ", 1))
        << logText().constData();
    EXPECT_TRUE(waitUntilRelayed());
    EXPECT_GE(terminate(first), 0);
}

} // namespace
