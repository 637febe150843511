#include <gtest/gtest.h>

#include <algorithm>

#include "api/proto/businessAction.pb.h"
#include "api/proto/email.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "business/ovbusinessactionparameters.h"
#include "connection/ovpbstreamparser.h"
#include "devices/ovlayoutresource.h"
#include "korvel_central_fixture.h"
#include "ovpendingload.h"
#include "support/waituntil.h"

namespace {

// The central server's event stream drives korvel: resources, rules and
// reloads, without a restart.
class KorvelStream: public KorvelAgainstCentral
{
protected:
    // Starts korvel and gives it its first stream; the first load is in
    // within loadMs.
    void startFollowing(const QStringList &extra = {}, int loadMs = kProgressMs)
    {
        launch(first, QStringList{QStringLiteral("-e")} + extra);
        ASSERT_TRUE(installation->waitForStream(1));
        ASSERT_TRUE(waitUntilRelayed(loadMs));
    }

    // As startFollowing, and the first load's rules are in too: what comes
    // next is a reload.
    void startFollowingLoaded(int loadMs = kProgressMs)
    {
        startFollowing({}, loadMs);
        ASSERT_TRUE(waitForLogCount("(INFO): The business rules are in", 1, 3 * kProgressMs)) << logText().constData();
    }

    // The relay reaches the target (true) or refuses it (false) within the
    // bound (0: at the first try); a pushed change shows up at the next
    // connection. Each try waits for the relay's answer or its close, which
    // both come at once on the good path, for as long as a sanitized korvel
    // on busy cores may take.
    bool becomes(const QByteArray &target, bool allowed, int timeoutMs = kProgressMs)
    {
        constexpr int kTryMs = 10000;
        QElapsedTimer timer;
        timer.start();
        do {
            const QByteArray answer = relay(target, "/x", kTryMs);
            if (answer.startsWith("HTTP/1.1 200") == allowed && (allowed || answer.isEmpty()))
                return true;
            QThread::msleep(10);
        } while (timer.elapsed() < timeoutMs);
        return false;
    }

    static KorvelFakeLoad::Server s2(const QStringList &addresses)
    {
        KorvelFakeLoad::Server server;
        server.id = 8;
        server.guid = QStringLiteral("G2");
        server.name = QStringLiteral("S2");
        server.addresses = addresses;
        server.apiUrl = QStringLiteral("http://%1:7001").arg(addresses.value(0));
        return server;
    }

    KorvelFakeLoad::Server s1(const QStringList &addresses) const
    {
        KorvelFakeLoad::Server server = standardLoad().servers.first();
        server.addresses = addresses;
        return server;
    }

    static OvBusinessEventRulePtr rule(int id, OvBusiness::ActionType action)
    {
        OvBusinessEventRulePtr result(new OvBusinessEventRule());
        result->setId(OvId(id));
        result->setEventType(OvBusiness::ET_MediaServerFailure);
        result->setEventState(OvBusiness::TS_NotDefined);
        result->setActionType(action);
        return result;
    }

    static OvBusinessEventRulePtr mailRule(int id, const QString &address = QStringLiteral("ops@example.com; junk"))
    {
        OvBusinessEventRulePtr result = rule(id, OvBusiness::AT_SendMail);
        OvBusinessActionParameters parameters;
        parameters.setEmailAddress(address);
        result->setActionParams(parameters);
        return result;
    }

    // Raises a media-server failure of S1 through "onEvent"; the reply's
    // status line and body.
    QByteArray raiseServerFailure()
    {
        const int fd = korveltest::connectTo("127.0.0.1", port);
        if (fd < 0)
            return QByteArray();
        korveltest::sendAll(fd, "GET /events/onEvent?guid=G1&event_type=MServerFailure HTTP/1.1\r\n"
                                "Host: x\r\nConnection: close\r\n\r\n");
        bool closed = false;
        const QByteArray answer = korveltest::readUntilClosed(fd, 5000, &closed);
        ::close(fd);
        const int end = answer.indexOf("\r\n\r\n");
        return answer.left(answer.indexOf("\r\n")) + '|' + (end < 0 ? QByteArray() : answer.mid(end + 4));
    }

    // The block is applied once a later marker (a new address of S2) has
    // been, within the bound: the stream is handled in order.
    void pushAndSettle(const QByteArray &block, int boundMs = kProgressMs)
    {
        static int marker = 10;
        if (!block.isEmpty())
            installation->push(block);
        // Tests repeated in one process go round the addresses again.
        marker = marker >= 250 ? 11 : marker + 1;
        const QByteArray address = "127.0.0." + QByteArray::number(marker);
        installation->push(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s2({QString::fromLatin1(address)}))));
        EXPECT_TRUE(becomes(address + ":" + QByteArray::number(markerServer().port()), true, boundMs));
    }

    // What "onEvent" tells of the resource of that guid: "in" when korvel's
    // pool holds it (an event type it does not know is refused only after
    // the resource has been found), "gone" when it does not, else empty.
    QByteArray poolHolds(const QString &guid)
    {
        const int fd = korveltest::connectTo("127.0.0.1", port);
        if (fd < 0)
            return QByteArray();
        korveltest::sendAll(fd, "GET /events/onEvent?guid=" + guid.toUtf8() + "&event_type=None HTTP/1.1\r\n"
                                "Host: x\r\nConnection: close\r\n\r\n");
        bool closed = false;
        const QByteArray answer = korveltest::readUntilClosed(fd, 5000, &closed);
        ::close(fd);
        if (answer.contains("Unknown business event type"))
            return "in";
        return answer.contains("not found") ? "gone" : QByteArray();
    }

    // Listens on every 127.0.0.x the markers use, on one port.
    KorvelFakeMediaServer &markerServer()
    {
        if (!m_marker)
            m_marker.reset(new KorvelFakeMediaServer(QStringLiteral("0.0.0.0"), KorvelFakeMediaServer::Mode::ReplyOnce));
        return *m_marker;
    }

    std::unique_ptr<KorvelFakeMediaServer> m_marker;
};

TEST_F(KorvelStream, OpensTheEventStreamOnceLoggedIn)
{
    startFollowing();
    const QList<FakeCentralRequest> streams = installation->central().eventRequests();
    ASSERT_EQ(streams.size(), 1);
    EXPECT_EQ(streams[0].method, QByteArray("POST"));
    EXPECT_EQ(streams[0].path, QByteArray("/events/"));
    EXPECT_EQ(streams[0].rawQuery, QByteArray("version=2.1.0.5225&format=pb"));
    EXPECT_TRUE(streams[0].body.isEmpty());
    EXPECT_EQ(streams[0].header("Authorization"), "Basic " + QByteArray("admin:Pw-8f3Zq!").toBase64());
    EXPECT_EQ(streams[0].header("X-Halvern-AuthKey"), QByteArray(kAuthKey));
}

TEST_F(KorvelStream, PushedServerChangesMoveTheAllowedSetWithoutARestart)
{
    KorvelFakeMediaServer s2Server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    KorvelFakeMediaServer s1Moved(QStringLiteral("127.0.0.5"), KorvelFakeMediaServer::Mode::ReplyOnce, mediaServer->port());
    ASSERT_TRUE(s2Server.isListening());
    ASSERT_TRUE(s1Moved.isListening());
    startFollowing();
    const QByteArray atS2 = "127.0.0.4:" + QByteArray::number(s2Server.port());
    const QByteArray atS1Moved = "127.0.0.5:" + QByteArray::number(s1Moved.port());
    EXPECT_TRUE(becomes(atS2, false, 0));

    installation->push(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s2({QStringLiteral("127.0.0.4")}))));
    EXPECT_TRUE(becomes(atS2, true));

    installation->push(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s1({QStringLiteral("127.0.0.5")}))));
    EXPECT_TRUE(becomes(atS1Moved, true));
    EXPECT_TRUE(becomes(mediaServerTarget(), false));

    installation->push(KorvelFakeInstallation::resourceDeleteBlock(8, QStringLiteral("G2")));
    EXPECT_TRUE(becomes(atS2, false));
    EXPECT_TRUE(becomes(atS1Moved, true));

    // A layout changes nothing.
    OvLayoutResourcePtr layout(new OvLayoutResource());
    layout->setId(OvId(30));
    layout->setGuid(QStringLiteral("{layout}"));
    pb::Resource wireLayout;
    OvApiPbSerializer::fillLayout(wireLayout, layout);
    pushAndSettle(KorvelFakeInstallation::resourceChangeBlock(wireLayout));
    EXPECT_TRUE(becomes(atS1Moved, true, 0));
    EXPECT_TRUE(becomes(mediaServerTarget(), false, 2000));
    EXPECT_EQ(first.state(), QProcess::Running);
}



// The mails of the fake, decoded.
QList<pb::Emails> mails(FakeCentralServer &central)
{
    QList<pb::Emails> result;
    for (const FakeCentralRequest &request: central.requestsFor("email")) {
        pb::Emails emails;
        emails.ParseFromArray(request.body.constData(), request.body.size());
        result.append(emails);
    }
    return result;
}

TEST_F(KorvelStream, PushedRulesMailAndForwardUntilDeletedOrReset)
{
    startFollowing();
    HttpTestServer &recorder = installation->proxyRecorder();
    // The forwarding rule also tells when an event has been handled: its
    // post reaches the recorder after the event's other actions ran.
    OvBusinessEventRulePtr forward = rule(51, OvBusiness::AT_CameraOutputInstant);
    OvResourcePtr cameraC(new OvLayoutResource());
    cameraC->setId(OvId(12));
    forward->setActionResources(OvResourceList{cameraC});
    pushAndSettle(KorvelFakeInstallation::ruleChangeBlock(forward));
    pushAndSettle(KorvelFakeInstallation::ruleChangeBlock(mailRule(41)));
    auto forwarded = [&recorder](int count) {
        return testWaitUntil([&recorder, count] { return recorder.heads().size() >= count; }, kProgressMs);
    };

    EXPECT_EQ(raiseServerFailure(), QByteArray("HTTP/1.1 200 OK|<root>\nOK\n</root>\n"));
    ASSERT_TRUE(forwarded(1));
    ASSERT_TRUE(testWaitUntil([this] { return !installation->central().requestsFor("email").isEmpty(); }, kProgressMs));

    // The action went to S1, which owns camera C, through the central
    // server's proxy path.
    const QByteArray head = recorder.heads().first();
    EXPECT_TRUE(head.startsWith("POST /proxy/127.0.0.2:" + QByteArray::number(mediaServer->port())
                                + "/api/execAction?resource=12 HTTP/1.1\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("Content-Type: application/data\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("Authorization: Basic " + QByteArray("admin:Pw-8f3Zq!").toBase64() + "\r\n"));
    pb::BusinessAction action;
    const QByteArray actionBody = recorder.bodies().first();
    ASSERT_TRUE(action.ParseFromArray(actionBody.constData(), actionBody.size()));
    EXPECT_EQ(OvApiPbSerializer::actionTypeFromPb(action.actiontype()), int(OvBusiness::AT_CameraOutputInstant));

    // One mail, to the one valid address.
    const QList<pb::Emails> sent = mails(installation->central());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].timeout(), 300);
    ASSERT_EQ(sent[0].email_size(), 1);
    const pb::Email &mail = sent[0].email(0);
    ASSERT_EQ(mail.to_size(), 1);
    EXPECT_EQ(mail.to(0), "ops@example.com");
    EXPECT_EQ(mail.subject(), "Media Server \"S1 (127.0.0.2)\" Failure");
    const QByteArray body = QByteArray::fromStdString(mail.body());
    EXPECT_TRUE(body.contains("System Notification"));
    EXPECT_TRUE(body.contains("MediaServer failure information:"));
    EXPECT_TRUE(body.contains("Server terminated"));
    QStringList attachments;
    for (const pb::Attachment &attachment: mail.attachment())
        attachments.append(QString::fromStdString(attachment.filename()));
    EXPECT_TRUE(attachments.contains(QStringLiteral("productLogo.png"))) << attachments.join(',').toStdString();
    EXPECT_TRUE(attachments.contains(QStringLiteral("server.png"))) << attachments.join(',').toStdString();
    EXPECT_TRUE(installation->central().requestsFor("businessAction").isEmpty());

    // The mail server refuses: the clients are told, once.
    installation->central().setReply("email", FakeCentralReply::ok("FAILED"));
    raiseServerFailure();
    ASSERT_TRUE(forwarded(2));
    EXPECT_TRUE(testWaitUntil([this] { return installation->central().requestsFor("businessAction").size() == 1; }, kProgressMs));
    installation->central().setReply("email", FakeCentralReply::ok("OK"));

    // Deleted: no more mail.
    pushAndSettle(KorvelFakeInstallation::ruleDeleteBlock(41));
    raiseServerFailure();
    ASSERT_TRUE(forwarded(3));
    // A reset drops the rules it does not hold...
    pushAndSettle(KorvelFakeInstallation::ruleChangeBlock(mailRule(42, QStringLiteral("second@example.com"))));
    pushAndSettle(KorvelFakeInstallation::ruleResetBlock(OvBusinessEventRuleList{forward}));
    raiseServerFailure();
    ASSERT_TRUE(forwarded(4));
    // ...and one without rules leaves none.
    pushAndSettle(KorvelFakeInstallation::ruleChangeBlock(mailRule(43, QStringLiteral("third@example.com"))));
    pushAndSettle(KorvelFakeInstallation::ruleResetBlock(OvBusinessEventRuleList()));
    raiseServerFailure();
    // The last mail comes after everything the earlier events sent. The
    // answer to "onEvent" comes before its event has run the rules, so on a
    // busy machine the event before may meet rule 44 as well: its mail is
    // then a second one to the last address, never one to an earlier.
    pushAndSettle(KorvelFakeInstallation::ruleChangeBlock(mailRule(44, QStringLiteral("last@example.com"))));
    raiseServerFailure();
    auto recipients = [this] {
        QStringList result;
        for (const pb::Emails &emails: mails(installation->central())) {
            for (const pb::Email &email: emails.email())
                result.append(QString::fromStdString(email.to(0)));
        }
        return result;
    };
    ASSERT_TRUE(testWaitUntil([&] { return recipients().contains(QStringLiteral("last@example.com")); }, kProgressMs));
    QStringList sentTo = recipients();
    if (sentTo.size() == 4 && sentTo.last() == QStringLiteral("last@example.com"))
        sentTo.removeLast();
    EXPECT_EQ(sentTo.join(' ').toStdString(), "ops@example.com ops@example.com last@example.com")
        << recipients().join(' ').toStdString();
    EXPECT_EQ(recorder.heads().size(), 4);
    EXPECT_EQ(installation->central().requestsFor("businessAction").size(), 1);
}

TEST_F(KorvelStream, PushedChangesAreAppliedWhileAReloadRetries)
{
    KorvelFakeMediaServer s2Server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(s2Server.isListening());
    const QByteArray atS2 = "127.0.0.4:" + QByteArray::number(s2Server.port());
    startFollowing();

    // Events were lost, and the reload's resources fail.
    installation->central().setReply("resource", FakeCentralReply::error(500));
    installation->dropStream();
    installation->skipSequence();
    ASSERT_TRUE(installation->waitForStream(2));
    ASSERT_TRUE(waitForObject("resource", 2));

    // Pushed while the reload waits for its next attempt: applied now.
    installation->push(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s2({QStringLiteral("127.0.0.4")}))));
    EXPECT_TRUE(becomes(atS2, true));

    // The reload's result, when it comes, replaces what korvel holds.
    installation->central().setReply("resource", FakeCentralReply::ok(KorvelFakeInstallation::resourcesBody(standardLoad())));
    ASSERT_TRUE(waitForObject("resource", 3));
    EXPECT_TRUE(becomes(atS2, false));
    EXPECT_TRUE(becomes(mediaServerTarget(), true, 0));
    EXPECT_TRUE(waitForObject("businessRule", 2));
    EXPECT_GE(terminate(first), 0);
}

// What a large block held is given back once it is gone, whether it never
// completes (the stream breaks and opens again) or completes and is dropped
// as undecodable (the stream stays).
TEST_F(KorvelStream, MemoryOfALargeBlockIsGivenBackAfterIt)
{
#ifdef OV_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
    const struct
    {
        const char *name;
        quint32 length;
        bool breaks;
    } cases[] = {
        {"160 MiB of a block at the size limit, then the stream breaks", OvPbStreamParser::kMaxBlockSize, true},
        {"a whole block of 160 MiB", 160u * 1024 * 1024, false},
    };
    const QByteArray mebibyte(1024 * 1024, 'z');
    // 160 MiB through TLS on a busy machine.
    const int transferMs = 4 * kProgressMs;
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        installation->setLoad(standardLoad());
        writeSettings();
        startFollowing();
        const qint64 pid = first.processId();
        const qint64 idleKiB = korveltest::processRssKiB(pid);
        const char header[4] = {char(c.length >> 24), char(c.length >> 16), char(c.length >> 8), char(c.length)};
        installation->push(QByteArray(header, 4));
        for (int i = 0; i < 160; ++i)
            installation->push(mebibyte);
        ASSERT_TRUE(testWaitUntil([&] { return korveltest::processRssKiB(pid) > idleKiB + 120 * 1024; }, transferMs))
            << korveltest::processRssKiB(pid) << " KiB resident, " << idleKiB << " KiB before";
        if (c.breaks) {
            installation->dropStream();
            ASSERT_TRUE(installation->waitForStream(2, transferMs));
        } else {
            ASSERT_TRUE(waitForLogCount("Error parsing PB block: 167772160 bytes", 1, transferMs));
        }
        EXPECT_TRUE(becomes(mediaServerTarget(), true));
        EXPECT_TRUE(testWaitUntil([&] { return korveltest::processRssKiB(pid) < idleKiB + 32 * 1024; }, 10000))
            << korveltest::processRssKiB(pid) << " KiB resident, " << idleKiB << " KiB before";
        EXPECT_GE(terminate(first), 0);
    }
}

// Events lost on a stream that stays open (an Initial whose number skips
// one) are told and reload the installation.
TEST_F(KorvelStream, LostEventsOnAnOpenStreamReloadTheInstallation)
{
    KorvelFakeLoad load = standardLoad();
    load.servers.append(s2({QStringLiteral("127.0.0.4")}));
    installation->setLoad(load);
    KorvelFakeMediaServer s2Server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(s2Server.isListening());
    const QByteArray atS2 = "127.0.0.4:" + QByteArray::number(s2Server.port());
    startFollowing({QStringLiteral("--log-level"), QStringLiteral("DEBUG2")});
    EXPECT_TRUE(becomes(atS2, true, 0));

    // S2 goes; the next Initial on the same stream shows the gap.
    installation->setLoad(standardLoad());
    installation->skipSequence();
    installation->push(KorvelFakeInstallation::initialBlock(0));
    ASSERT_TRUE(waitForLogCount("One or more event are lost", 1));
    EXPECT_TRUE(becomes(atS2, false));
    EXPECT_TRUE(becomes(mediaServerTarget(), true, 0));
    // The rules are loaded again after the resources, once each.
    EXPECT_TRUE(waitForObject("businessRule", 2));
    EXPECT_EQ(installation->central().requestsFor("resource").size(), 2);
    EXPECT_EQ(installation->central().requestsFor("businessRule").size(), 2);
    EXPECT_EQ(installation->central().eventRequests().size(), 1);
    EXPECT_GE(terminate(first), 0);

    const QByteArray text = logText() + errorText(first);
    EXPECT_FALSE(text.contains("Pw-8f3Zq!"));
    EXPECT_FALSE(text.contains("Key-77aa"));
    EXPECT_FALSE(text.contains(QByteArray("admin:Pw-8f3Zq!").toBase64()));
}

// After every break of the stream korvel loads the installation again,
// whatever the first number of the new stream: across a restart of the
// central server the numbers show nothing of what changed, and a
// reconnection after a push in which nothing changed is no loss.
TEST_F(KorvelStream, AReopenedStreamBringsTheCentralServersStateWhateverItsNumber)
{
    KorvelFakeMediaServer s2Server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(s2Server.isListening());
    const QByteArray atS2 = "127.0.0.4:" + QByteArray::number(s2Server.port());
    KorvelFakeLoad changed;
    changed.servers.append(s2({QStringLiteral("127.0.0.4")}));
    enum class Break { Restart, Silence, EndAfterAPush, EndWhileALoadWaits };
    const struct
    {
        const char *name;
        Break how;
    } cases[] = {
        // Its first Initial was 1; the restarted server used one number
        // before korvel came back: the next Initial is 2, as korvel expects.
        {"a restart while the stream was away", Break::Restart},
        // The restarted server counts from 1, which after a silence is what
        // korvel expects.
        {"a silence, then a restarted central server", Break::Silence},
        // The pushes took the numbers after 1: the next Initial follows them.
        {"a normal end after a push, nothing changed", Break::EndAfterAPush},
        // A reload's request gets no answer; the changed state comes from
        // the next one, at once.
        {"a normal end while a reload waits for its answer", Break::EndWhileALoadWaits},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        installation->setLoad(standardLoad());
        installation->setSequence(0);
        writeSettings();
        if (c.how == Break::Silence)
            environment.insert(QStringLiteral("KORVEL_STREAM_SILENCE_MS"), QStringLiteral("3000"));
        else
            environment.remove(QStringLiteral("KORVEL_STREAM_SILENCE_MS"));
        startFollowing();

        int streams = 2;
        switch (c.how) {
        case Break::Restart: {
            const FakeCentralCertificate certificate = installation->central().certificate();
            const quint16 centralPort = installation->central().port();
            installation.reset();
            installation.reset(new KorvelFakeInstallation(certificate, centralPort));
            ASSERT_TRUE(installation->central().isListening());
            installation->setLoad(changed);
            installation->setSequence(1);
            streams = 1;
            break;
        }
        case Break::Silence:
            ASSERT_TRUE(waitForLogCount("No data for more than", 1)) << logText().constData();
            installation->setLoad(changed);
            installation->setSequence(0);
            break;
        case Break::EndAfterAPush:
            pushAndSettle(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s1({QStringLiteral("127.0.0.2")}))));
            installation->central().endEventStream();
            break;
        case Break::EndWhileALoadWaits:
            installation->central().setReply("resource", FakeCentralReply::stall());
            installation->central().endEventStream();
            ASSERT_TRUE(installation->waitForStream(2, 3 * kProgressMs));
            ASSERT_TRUE(waitForObject("resource", 2));
            installation->setLoad(changed);
            installation->central().endEventStream();
            streams = 3;
            break;
        }
        ASSERT_TRUE(installation->waitForStream(streams, 3 * kProgressMs));
        QElapsedTimer reopened;
        reopened.start();
        if (c.how == Break::EndAfterAPush) {
            EXPECT_TRUE(waitForObject("resource", 2));
            EXPECT_TRUE(becomes(mediaServerTarget(), true));
        } else {
            // Within 10 s of the reopening.
            EXPECT_TRUE(becomes(atS2, true, 10000));
            EXPECT_TRUE(becomes(mediaServerTarget(), false, int(qMax<qint64>(0, 10000 - reopened.elapsed()))));
        }
        EXPECT_TRUE(waitForLogCount("(INFO): The event stream opened again: loading resources and rules again", 1))
            << logText().constData();
        EXPECT_FALSE(logText().contains("One or more event are lost")) << logText().constData();
        EXPECT_GE(terminate(first), 0);
    }
}

// A reload that starts over while its request waits asks again at once and
// drops the answer that comes, but it awaits at most two such answers.
TEST_F(KorvelStream, ReloadsThatStartOverAwaitAtMostTwoDroppedAnswers)
{
    startFollowingLoaded();
    installation->central().setReply("resource", FakeCentralReply::stall());
    // Stream 2 reloads; streams 3 and 4 drop a waiting request each; 5 finds
    // two awaited already.
    for (int stream = 2; stream <= 5; ++stream) {
        installation->central().endEventStream();
        ASSERT_TRUE(installation->waitForStream(stream, 3 * kProgressMs));
        pushAndSettle(QByteArray());
    }
    EXPECT_TRUE(waitForObject("resource", 4));
    pushAndSettle(QByteArray());
    EXPECT_EQ(installation->central().requestsFor("resource").size(), 4);

    // The reply first: an answered request may be followed by a new one at
    // once, which must not stall.
    const FakeCentralReply resources = FakeCentralReply::ok(KorvelFakeInstallation::resourcesBody(standardLoad()));
    installation->central().setReply("resource", resources);
    installation->central().answerStalledRequests(resources);
    EXPECT_TRUE(waitForLogCount("(INFO): Resources and rules loaded again", 1)) << logText().constData();
    EXPECT_TRUE(becomes(mediaServerTarget(), true));
    EXPECT_LE(installation->central().requestsFor("resource").size(), 6);
    EXPECT_GE(terminate(first), 0);
}

// A load's answer that comes a byte at a time holds no push: the stream is
// read while the load waits, the push is applied at once, and the answer,
// older than the push, does not undo it. At each of the load's requests.
// The answer's last byte is held back until the pushes are seen applied,
// however long they take.
TEST_F(KorvelStream, APushIsAppliedWhileALoadsAnswerTrickles)
{
    // The pushes take about a second; a sanitized korvel on a busy machine
    // takes longer.
    constexpr int kPushesMs = 2 * kProgressMs;
    KorvelFakeMediaServer s2Server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(s2Server.isListening());
    const QByteArray atS2 = "127.0.0.4:" + QByteArray::number(s2Server.port());
    const struct
    {
        const char *name;
        bool firstLoad;
        const char *object;
        const char *loaded;
    } cases[] = {
        {"the first load's resources", true, "resource", "(INFO): The resources are in: "},
        {"a reload's resources", false, "resource", "(INFO): Resources and rules loaded again"},
        {"a reload's rules", false, "businessRule", "(INFO): Resources and rules loaded again"},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logPath());
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        KorvelFakeLoad load = standardLoad();
        // The rules' answer has bytes to trickle.
        load.rules.append(mailRule(41));
        installation->setLoad(load);
        writeSettings();
        const QByteArray body = QByteArray(c.object) == "resource" ? KorvelFakeInstallation::resourcesBody(load)
                                                                   : KorvelFakeInstallation::businessRulesBody(load.rules);
        // About 3 s for the answer, which finishes only once released.
        const FakeCentralReply trickle = FakeCentralReply::heldTrickle(body, 3000 / body.size() + 1);
        int requests = 1;
        if (c.firstLoad) {
            installation->central().setReply(c.object, trickle);
            launch(first, {QStringLiteral("-e")});
            ASSERT_TRUE(installation->waitForStream(1));
        } else {
            startFollowingLoaded();
            installation->central().setReply(c.object, trickle);
            installation->dropStream();
            ASSERT_TRUE(installation->waitForStream(2));
            requests = 2;
        }
        ASSERT_TRUE(waitForObject(c.object, requests));

        installation->push(KorvelFakeInstallation::resourceDeleteBlock(7, QStringLiteral("G1")));
        installation->push(KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s2({QStringLiteral("127.0.0.4")}))));
        EXPECT_TRUE(becomes(atS2, true, kPushesMs));
        EXPECT_TRUE(becomes(mediaServerTarget(), false, kPushesMs));
        EXPECT_EQ(installation->central().tricklesDone(), 0) << "applied while the answer came";

        installation->central().releaseHeldTrickles();
        ASSERT_TRUE(waitForLogCount(c.loaded, 1, 3 * kProgressMs)) << logText().constData();
        EXPECT_EQ(installation->central().tricklesDone(), 1);
        EXPECT_TRUE(becomes(atS2, true, 0));
        EXPECT_TRUE(becomes(mediaServerTarget(), false, 0));
        EXPECT_GE(terminate(first), 0);
    }
}

// The addresses of every mail the fake took, in their order.
QStringList mailRecipients(FakeCentralServer &central)
{
    QStringList result;
    for (const pb::Emails &emails: mails(central)) {
        for (const pb::Email &email: emails.email()) {
            for (const std::string &to: email.to())
                result.append(QString::fromStdString(to));
        }
    }
    return result;
}

// More is pushed while a first load's answer waits than korvel notes: that
// answer, older than the pushes, is not applied but asked for again, and
// what was pushed stays; for the resources as for the rules. The answer is
// held back until the pushes are in, however long they take.
TEST_F(KorvelStream, AnAnswerOlderThanMorePushesThanCanBeNotedIsAskedForAgain)
{
    // The pushes take about a second; a sanitized korvel on a busy machine
    // takes longer.
    constexpr int kPushesMs = 2 * kProgressMs;
    KorvelFakeMediaServer s2Server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(s2Server.isListening());
    const QByteArray atS2 = "127.0.0.4:" + QByteArray::number(s2Server.port());
    for (const bool rules: {false, true}) {
        SCOPED_TRACE(rules ? "rules" : "resources");
        QFile::remove(logPath());
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        KorvelFakeLoad stale = standardLoad();
        stale.rules.append(mailRule(41));
        installation->setLoad(stale);
        writeSettings();
        const QByteArray object = rules ? "businessRule" : "resource";
        installation->central().setReply(object, FakeCentralReply::stall());
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(installation->waitForStream(1));
        ASSERT_TRUE(waitForObject(object, 1));

        // The central server as the pushes leave it: S1 gone and S2 there,
        // or rule 41 gone and 42 there. The last push, S2, shows that all
        // of them are in.
        KorvelFakeLoad current = standardLoad();
        QByteArray pushes;
        for (int n = 1; n < OvPendingLoad::kMaxNotedPushes; ++n) {
            pushes += rules ? KorvelFakeInstallation::ruleDeleteBlock(5000 + n)
                            : KorvelFakeInstallation::resourceDeleteBlock(5000 + n);
        }
        if (rules) {
            current.rules.append(mailRule(42, QStringLiteral("pushed@example.com")));
            pushes += KorvelFakeInstallation::ruleDeleteBlock(41) + KorvelFakeInstallation::ruleChangeBlock(current.rules.last());
            installation->central().setReply(object,
                                             FakeCentralReply::ok(KorvelFakeInstallation::businessRulesBody(current.rules)));
        } else {
            current.servers = QList<KorvelFakeLoad::Server>{s2({QStringLiteral("127.0.0.4")})};
            pushes += KorvelFakeInstallation::resourceDeleteBlock(7, QStringLiteral("G1"));
            installation->central().setReply(object, FakeCentralReply::ok(KorvelFakeInstallation::resourcesBody(current)));
        }
        pushes += KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(s2({QStringLiteral("127.0.0.4")})));
        installation->push(pushes);
        ASSERT_TRUE(becomes(atS2, true, kPushesMs));

        installation->central().answerStalledRequests(FakeCentralReply::ok(
            rules ? KorvelFakeInstallation::businessRulesBody(stale.rules) : KorvelFakeInstallation::resourcesBody(stale)));
        ASSERT_TRUE(waitForLogCount(rules ? "(INFO): The business rules are in: " : "(INFO): The resources are in: ", 1,
                                    3 * kProgressMs))
            << logText().constData();
        EXPECT_TRUE(logText().contains("(INFO): More changes were pushed while the load waited for its answer than "
                                       "korvel notes: asking for it again"))
            << logText().constData();
        EXPECT_EQ(installation->central().requestsFor(object).size(), 2);
        if (rules) {
            raiseServerFailure();
            ASSERT_TRUE(testWaitUntil([this] { return !mailRecipients(installation->central()).isEmpty(); }, kProgressMs));
            EXPECT_EQ(mailRecipients(installation->central()), QStringList{QStringLiteral("pushed@example.com")})
                << "the older answer's rule 41 is back";
        } else {
            EXPECT_TRUE(becomes(atS2, true, 0));
            EXPECT_TRUE(becomes(mediaServerTarget(), false, 0)) << "the older answer's S1 is back";
        }
        EXPECT_GE(terminate(first), 0);
    }
}

// Rules pushed while the first load waits for the rules' answer are applied
// at once, and the answer, older than they are, does not undo them. The
// answer is held back until the pushes are seen applied, however long they
// take.
TEST_F(KorvelStream, ARulePushedWhileTheRulesAreAwaitedStays)
{
    KorvelFakeLoad load = standardLoad();
    load.rules.append(mailRule(41));
    installation->setLoad(load);
    installation->central().setReply("businessRule", FakeCentralReply::stall());
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(installation->waitForStream(1));
    ASSERT_TRUE(waitForObject("businessRule", 1));

    pushAndSettle(KorvelFakeInstallation::ruleDeleteBlock(41)
                  + KorvelFakeInstallation::ruleChangeBlock(mailRule(42, QStringLiteral("pushed@example.com"))));
    raiseServerFailure();
    ASSERT_TRUE(testWaitUntil([this] { return !mailRecipients(installation->central()).isEmpty(); }, kProgressMs));
    EXPECT_EQ(mailRecipients(installation->central()), QStringList{QStringLiteral("pushed@example.com")});

    const FakeCentralReply older = FakeCentralReply::ok(KorvelFakeInstallation::businessRulesBody(load.rules));
    installation->central().setReply("businessRule", older);
    installation->central().answerStalledRequests(older);
    ASSERT_TRUE(waitForLogCount("(INFO): The business rules are in: 1 rules", 1, kProgressMs)) << logText().constData();
    const int before = mails(installation->central()).size();
    raiseServerFailure();
    ASSERT_TRUE(testWaitUntil([&] { return mails(installation->central()).size() > before; }, kProgressMs));
    const QStringList sentTo = mailRecipients(installation->central());
    EXPECT_FALSE(sentTo.contains(QStringLiteral("ops@example.com"))) << sentTo.join(' ').toStdString();
    EXPECT_EQ(sentTo.last().toStdString(), "pushed@example.com") << sentTo.join(' ').toStdString();
    EXPECT_GE(terminate(first), 0);
}

// A load whose answer does not come says once, at INFO, what korvel waits
// for, some seconds after its request went out.
TEST_F(KorvelStream, AnAnswerThatDoesNotComeIsToldWithWhatKorvelWaitsFor)
{
    const struct
    {
        const char *object;
        const char *told;
    } cases[] = {
        {"resource", "(INFO): Waiting for the central server's answer to the request for the resources (the first "
                     "load), sent 5 s ago"},
        {"businessRule", "(INFO): Waiting for the central server's answer to the request for the business rules "
                         "(the first load), sent 5 s ago"},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.object);
        QFile::remove(logPath());
        installation->setLoad(standardLoad());
        installation->central().clearRequests();
        installation->central().setReply(c.object, FakeCentralReply::stall());
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(installation->waitForStream(1));
        ASSERT_TRUE(waitForObject(c.object, 1));
        QElapsedTimer sent;
        sent.start();
        EXPECT_TRUE(waitForLogCount(c.told, 1, OvPendingLoad::kWaitToldMs + 3000)) << logText().constData();
        EXPECT_GE(sent.elapsed(), OvPendingLoad::kWaitToldMs - 1000) << "not before the wait is long";
        EXPECT_GE(terminate(first), 0);
        EXPECT_EQ(logText().count(c.told), 1) << logText().constData();
        EXPECT_EQ(logText().count("Waiting for the central server's answer"), 1) << logText().constData();
    }
}

// While the loads wait, for their retries as for their answers, the stream is
// read: every push is applied at once, and the silence check never fires for
// a stream whose blocks came.
TEST_F(KorvelStream, NoSilenceIsToldForAStreamReadAllAlong)
{
    environment.insert(QStringLiteral("KORVEL_STREAM_SILENCE_MS"), QStringLiteral("2000"));
    installation->central().setReply("resource", FakeCentralReply::error(500));
    launch(first, {QStringLiteral("-e")});
    ASSERT_TRUE(installation->waitForStream(1, 3 * kProgressMs));
    ASSERT_TRUE(waitForObject("resource", 1));
    // A push every 0.3 s, each applied before the next is sent and well
    // within the 5.5 s a load waits for its retry: for three silence limits
    // while the resources fail (their retry fails too), then until the load
    // is in.
    QElapsedTimer pushing;
    pushing.start();
    bool healed = false;
    while (!logText().contains("(INFO): The business rules are in") && pushing.elapsed() < 3 * kProgressMs) {
        pushAndSettle(QByteArray(), 4000);
        if (::testing::Test::HasFailure())
            break;
        if (!healed && pushing.elapsed() >= 6000) {
            EXPECT_FALSE(logText().contains("The resources are in")) << "the pushes came while the load failed";
            installation->central().setReply("resource",
                                             FakeCentralReply::ok(KorvelFakeInstallation::resourcesBody(standardLoad())));
            healed = true;
        }
        QThread::msleep(300);
    }
    ASSERT_TRUE(healed);
    ASSERT_TRUE(logText().contains("(INFO): The business rules are in")) << logText().constData();
    EXPECT_TRUE(logText().contains("Can't get resources from appserver")) << logText().constData();
    EXPECT_FALSE(logText().contains("No data for more than")) << logText().constData();
    EXPECT_EQ(installation->central().eventRequests().size(), 1);
    EXPECT_GE(terminate(first), 0);
}

// A stream that opens only after the load (refused until then) brings what
// changed at the central server meanwhile: S1 went, S2 came.
TEST_F(KorvelStream, AStreamThatOpensAfterTheLoadBringsWhatChangedMeanwhile)
{
    KorvelFakeMediaServer s2Server(QStringLiteral("127.0.0.4"), KorvelFakeMediaServer::Mode::ReplyOnce);
    ASSERT_TRUE(s2Server.isListening());
    const QByteArray atS2 = "127.0.0.4:" + QByteArray::number(s2Server.port());
    const struct
    {
        const char *name;
        FakeCentralReply refusal;
    } cases[] = {
        {"401", FakeCentralReply::htmlPage(401)},
        {"dropped", FakeCentralReply::drop()},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        // The installation counts the streams it opened over both cases.
        const int before = installation->central().eventRequests().size();
        installation->setLoad(standardLoad());
        installation->central().setEventReply(c.refusal);
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(waitUntilRelayed());
        ASSERT_TRUE(installation->central().waitForEventRequests(before + 1, kProgressMs));

        KorvelFakeLoad changed;
        changed.servers.append(s2({QStringLiteral("127.0.0.4")}));
        installation->setLoad(changed);
        installation->central().setEventReply(FakeCentralReply::stream());
        ASSERT_TRUE(installation->waitForStream(installation->central().eventRequests().size() + 1, 3 * kProgressMs));
        EXPECT_TRUE(becomes(atS2, true));
        EXPECT_TRUE(becomes(mediaServerTarget(), false));
        EXPECT_GE(terminate(first), 0);
    }
}

// The rules' load fails: korvel follows the installation all the same, tells
// the failure once, tries again with a growing pause, and takes the rules
// once they come.
TEST_F(KorvelStream, AFailingRulesLoadDoesNotKeepKorvelFromFollowing)
{
    installation->central().setReply("businessRule", FakeCentralReply::error(500));
    startFollowing();
    installation->push(KorvelFakeInstallation::resourceDeleteBlock(7, QStringLiteral("G1")));
    EXPECT_TRUE(becomes(mediaServerTarget(), false));

    // 5.5 s between the first attempts, as the loads always had; then the
    // pause grows as the stream's does.
    const QList<qint64> gaps = [this] {
        testWaitUntil([this] { return installation->central().requestsFor("businessRule").size() >= 5; }, 40000);
        const QList<FakeCentralRequest> seen = installation->central().requestsFor("businessRule");
        QList<qint64> result;
        for (int i = 1; i < seen.size() && i < 5; ++i)
            result.append(seen[i].receivedMs - seen[i - 1].receivedMs);
        return result;
    }();
    ASSERT_EQ(gaps.size(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(gaps[i], 5000) << i;
        EXPECT_LE(gaps[i], 7500) << i;
    }
    EXPECT_GE(gaps[3], 7500);
    const QByteArray failure = "(WARNING): OvMain::run(): Can't get business rules. Reason: HTTP 500 Internal Server Error";
    EXPECT_EQ(logText().count(failure + "\r\n"), 1) << logText().constData();

    installation->central().setReply("businessRule",
                                     FakeCentralReply::ok(KorvelFakeInstallation::businessRulesBody({mailRule(41)})));
    EXPECT_TRUE(waitForLog([](const QByteArray &log) {
        return log.contains("(INFO): The business rules are in: 1 rules (after ");
    }, 40000)) << logText().constData();
    EXPECT_GE(terminate(first), 0);
}

// A mail that a stop leaves without its answer is told, at INFO.
TEST_F(KorvelStream, AMailAbandonedByTheStopIsTold)
{
    KorvelFakeLoad load = standardLoad();
    load.rules.append(mailRule(41));
    installation->setLoad(load);
    installation->central().setReply("email", FakeCentralReply::stall());
    startFollowing();
    ASSERT_TRUE(waitForLogCount("(INFO): The business rules are in: 1 rules", 1));
    raiseServerFailure();
    ASSERT_TRUE(waitForObject("email", 1));
    EXPECT_GE(terminate(first), 0);
    EXPECT_TRUE(logText().contains("(INFO): 1 mail(s) abandoned by the stop before the central server answered (rules 41)"))
        << logText().constData();
    EXPECT_FALSE(logText().contains("SendMail")) << "no failure of the mail's" << logText().constData();
}


// Servers far away that no test reaches: id 1000 + n at 10.x.y.z.
QList<KorvelFakeLoad::Server> farServers(int from, int count)
{
    QList<KorvelFakeLoad::Server> result;
    for (int n = from; n < from + count; ++n) {
        KorvelFakeLoad::Server server;
        server.id = 1000 + n;
        server.guid = QStringLiteral("GF%1").arg(n);
        server.name = QStringLiteral("F%1").arg(n);
        const QString address = QStringLiteral("10.%1.%2.%3").arg(n / 65536 % 256).arg(n / 256 % 256).arg(n % 256);
        server.addresses = QStringList{address};
        server.apiUrl = QStringLiteral("http://%1:7001").arg(address);
        result.append(server);
    }
    return result;
}

QByteArray serverChangeBlocks(const QList<KorvelFakeLoad::Server> &servers)
{
    QByteArray blocks;
    for (const KorvelFakeLoad::Server &server: servers)
        blocks += KorvelFakeInstallation::resourceChangeBlock(korvelFakeServerResource(server));
    return blocks;
}

// Thousands of media servers cost time in proportion to their number: a stop
// while they are applied, a first load or a burst of pushes, ends within
// moments, and a push that follows a burst is applied soon after it.
TEST_F(KorvelStream, ManyServersHoldNeitherAStopNorTheNextPush)
{
    // Sanitized on two busy cores the first loads took up to 18 s until
    // the resources were in, a stop up to 6.1 s and the push behind the
    // burst 11.8 s; the bounds are five times that. The burst goes onto
    // 6001 servers, so that a cost in proportion to the servers known for
    // each one pushed (every server's targets rebuilt at each change) holds
    // that push for longer than its bound: 83 s in a plain build on eight
    // busy cores.
    constexpr int kLoadMs = 90000;
    constexpr int kStopBoundMs = 32000;
    constexpr int kSettleMs = 60000;
    constexpr int kKnown = 6000;
    {
        SCOPED_TRACE("a first load of 5001 servers");
        KorvelFakeLoad load = standardLoad();
        load.servers += farServers(1, 5000);
        installation->setLoad(load);
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(installation->waitForStream(1));
        // S1 comes first: the load is being applied.
        ASSERT_TRUE(waitUntilRelayed(kLoadMs));
        EXPECT_GE(terminate(first, kStopBoundMs), 0);
    }
    {
        SCOPED_TRACE("bursts of 4000 pushed servers onto 6001");
        QFile::remove(logPath());
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        KorvelFakeLoad load = standardLoad();
        load.servers += farServers(1, kKnown);
        installation->setLoad(load);
        writeSettings();
        launch(first, {QStringLiteral("-e")});
        ASSERT_TRUE(installation->waitForStream(1));
        ASSERT_TRUE(waitForLogCount("(INFO): The resources are in: ", 1, kLoadMs)) << logText().constData();

        installation->push(serverChangeBlocks(farServers(kKnown + 1, 4000)));
        pushAndSettle(QByteArray(), kSettleMs);

        // The stop while the next burst is applied: its first server opens
        // the marker's address.
        KorvelFakeLoad::Server marker = s2({QStringLiteral("127.0.0.9")});
        marker.id = 9;
        marker.guid = QStringLiteral("G9");
        installation->push(serverChangeBlocks(QList<KorvelFakeLoad::Server>{marker} + farServers(kKnown + 4001, 4000)));
        EXPECT_TRUE(becomes("127.0.0.9:" + QByteArray::number(markerServer().port()), true));
        EXPECT_GE(terminate(first, kStopBoundMs), 0);
    }
}

// Layouts by the thousand: a removal costs the items that name what it
// removes, not every item. A burst of deletions holds the next push no
// longer than a burst without layouts does, and a stop while a reload drops
// thousands of servers ends within moments.
TEST_F(KorvelStream, ManyLayoutsHoldNeitherTheNextPushNorAStop)
{
    constexpr int kServers = 5000;
    // The 3 s a burst and the next push take korvel, and the 3 s of a stop
    // (about a second, with room for a busy machine). The burst alone,
    // without layouts, takes a sanitized korvel about 2.5 s on an idle
    // machine (3.2 s with them); on two busy cores it took more than 15 s,
    // and a stop there gives back thousands of servers and layouts slowly.
#ifdef OV_SANITIZE_BUILD
    constexpr int kSettleBoundMs = 45000;
    constexpr int kStopBoundMs = 15000;
#else
    constexpr int kSettleBoundMs = 3000;
    constexpr int kStopBoundMs = 3000;
#endif
    // The first load of it took a sanitized korvel more than 15 s on two busy
    // cores.
    constexpr int kLoadBoundMs = 3 * kProgressMs;
    KorvelFakeLoad load = standardLoad();
    load.servers += farServers(1, kServers);
    // 1000 layouts of 10 items, which show every far server twice.
    for (int l = 0; l < 1000; ++l) {
        KorvelFakeLoad::Layout layout;
        layout.id = 100000 + l;
        layout.guid = QStringLiteral("{layout-%1}").arg(l);
        for (int i = 0; i < 10; ++i)
            layout.itemResourceIds.append(1000 + 1 + (l * 10 + i) % kServers);
        load.layouts.append(layout);
    }
    {
        SCOPED_TRACE("a burst of deletions");
        installation->setLoad(load);
        startFollowing({}, kLoadBoundMs);
        ASSERT_TRUE(waitForLogCount("(INFO): The resources are in: ", 1)) << logText().constData();
        QByteArray deletions;
        for (const KorvelFakeLoad::Server &server: farServers(1, kServers))
            deletions += KorvelFakeInstallation::resourceDeleteBlock(server.id, server.guid);
        installation->push(deletions);
        pushAndSettle(QByteArray(), kSettleBoundMs);
        EXPECT_GE(terminate(first, kStopBoundMs), 0);
    }
    {
        SCOPED_TRACE("a stop while a reload drops the servers");
        QFile::remove(logPath());
        installation.reset(new KorvelFakeInstallation());
        ASSERT_TRUE(installation->central().isListening());
        installation->setLoad(load);
        writeSettings();
        startFollowingLoaded(kLoadBoundMs);
        // A few far servers spread over the load: once one has left the
        // pool, the removals run (in no order of the load's).
        QStringList watched;
        for (int n = 1; n <= kServers; n += kServers / 8)
            watched.append(QStringLiteral("GF%1").arg(n));
        for (const QString &guid: qAsConst(watched))
            ASSERT_EQ(poolHolds(guid), QByteArray("in")) << guid.toStdString();
        KorvelFakeLoad without = standardLoad();
        without.layouts = load.layouts;
        installation->setLoad(without);
        installation->skipSequence();
        installation->push(KorvelFakeInstallation::initialBlock(0));
        ASSERT_TRUE(testWaitUntil([&] {
            return std::any_of(watched.begin(), watched.end(),
                               [this](const QString &guid) { return poolHolds(guid) == "gone"; });
        }, 3 * kProgressMs));
        EXPECT_GE(terminate(first, kStopBoundMs), 0);
    }
}

} // namespace
