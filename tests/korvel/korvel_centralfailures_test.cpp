#include <gtest/gtest.h>

#include "korvel_central_fixture.h"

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
        const QByteArray warning = QByteArray("(WARNING): Can't connect to Vantrel: ") + c.reason + "\r\n";
        EXPECT_TRUE(waitForLogCount(warning, 2)) << logText().constData();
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

} // namespace
