/*
 * Checks the record of which server held a camera at what time, and the pool that keeps one such
 * history per physical camera. A history is a list of periods in start order, each naming a server
 * by guid, with a duration of -1 for one that is still open. Lookups find a period by time and
 * direction, then resolve its guid through the resource pool, which the fixture replaces with its
 * own. The history pool is a shared instance that outlives a test, so tests use their own physical
 * ids there and disconnect their receivers.
 */
#include <limits>

#include <QtCore/QSet>

#include <gtest/gtest.h>

#include "devices/ovcamerahistory.h"
#include "resource/ovresourcepool.h"
#include "support/devices_printers.h"

namespace {

// The largest time asks for the current state: it lies in the last period if that one is open, and
// beyond every closed one.
const qint64 kNow = std::numeric_limits<qint64>::max();
// Returned as the earliest time when there is no period to take it from.
const qint64 kNoTime = std::numeric_limits<qint64>::min();

// The relay's camera: unique id = physical id + parent server id.
class HistoryTestCamera: public OvNetworkResource
{
public:
    // One physical camera seen by two servers gives two resources, and the parent id is what keeps
    // their unique ids apart.
    QString getUniqueId() const override { return getPhysicalId() + getParentId().toString(); }
};

class CameraHistoryTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before anything that resolves a server or camera, since histories look them up
        // through the global instance.
        OvResourcePool::setInstance(&pool);
        s1 = addServer(101, QStringLiteral("{s1}"));
        s2 = addServer(102, QStringLiteral("{s2}"));
    }

    // Runs before the fixture's members are destroyed, so the global pointer never refers to a
    // pool that is gone.
    void TearDown() override { OvResourcePool::setInstance(nullptr); }

    // A server is known by two keys: periods name it by guid, while cameras point to it by id. It
    // starts online so that the online filter keeps it until a test changes that.
    OvMediaServerResourcePtr addServer(int id, const QString &guid)
    {
        OvMediaServerResourcePtr server(new OvMediaServerResource());
        server->setId(id);
        server->setGuid(guid);
        server->setStatus(OvResource::Online);
        pool.addResource(server);
        return server;
    }

    OvNetworkResourcePtr addCamera(const QString &physicalId, const OvMediaServerResourcePtr &server)
    {
        OvNetworkResourcePtr camera(new HistoryTestCamera());
        camera->setPhysicalId(physicalId);
        // Set before the camera joins the pool, because the unique id is built from the parent id.
        camera->setParentId(server->getId());
        pool.addResource(camera);
        return camera;
    }

    static OvCameraHistoryPtr makeHistory(const QString &physicalId,
                                          const QList<OvCameraTimePeriod> &periods)
    {
        OvCameraHistoryPtr history(new OvCameraHistory());
        history->setPhysicalId(physicalId);
        for (const OvCameraTimePeriod &p: periods)
            history->addTimePeriod(p);
        return history;
    }

    // A = [1000, 1000 ms) on S1, B = [3000, open) on S2.
    OvCameraHistoryPtr openEnded(const QString &physicalId = QStringLiteral("cam"))
    {
        // Between 2000 and 3000 no server holds the camera. That gap is where the search direction
        // makes a difference.
        return makeHistory(physicalId, {OvCameraTimePeriod(1000, 1000, QStringLiteral("{s1}")),
                                        OvCameraTimePeriod(3000, -1, QStringLiteral("{s2}"))});
    }

    OvResourcePool pool;
    OvMediaServerResourcePtr s1;
    OvMediaServerResourcePtr s2;
};

// Records currentCameraChanged by identity.
struct ChangeRecorder
{
    // The receiver captures this, so the destructor has to disconnect it: the pool lives on and
    // would otherwise call into a dead recorder.
    explicit ChangeRecorder(OvCameraHistoryPool *pool)
    {
        connection = QObject::connect(pool, &OvCameraHistoryPool::currentCameraChanged,
                                      [this](const OvNetworkResourcePtr &camera) { cameras.append(camera.data()); });
    }
    ~ChangeRecorder() { QObject::disconnect(connection); }
    int count() const { return cameras.size(); }

    QMetaObject::Connection connection;
    // Raw pointers are enough for comparing identity, as the tests hold the cameras by shared
    // pointer while they compare.
    QList<OvNetworkResource *> cameras;
};

} // namespace

TEST_F(CameraHistoryTest, LookupsOverOpenEndedHistory)
{
    const OvCameraHistoryPtr history = openEnded();
    struct Case
    {
        qint64 time;
        bool forward;
        int serverId;
        qint64 periodStart;
    };
    // In the gap at 2500, forward moves on to the period at 3000 and backward returns to the one
    // at 1000. Before the first period both directions give the first one. Time 2000, where the
    // first period ends, still finds it either way.
    const Case cases[] = {
        {500, true, 101, 1000},   {500, false, 101, 1000},  {2000, true, 101, 1000},
        {2000, false, 101, 1000}, {2500, false, 101, 1000}, {2500, true, 102, 3000},
        {9000, true, 102, 3000},  {9000, false, 102, 3000}, {kNow, true, 102, 3000},
        {kNow, false, 102, 3000},
    };
    for (const Case &c: cases) {
        // Both servers are online, so allowing offline ones must not change any answer.
        for (bool allowOffline: {false, true}) {
            // -5 is neither a start used here nor the -1 of an open period, so it shows whether
            // the lookup wrote to its output.
            OvTimePeriod period(-5, -5);
            const OvMediaServerResourcePtr server =
                history->getMediaServerOnTime(c.time, c.forward, period, allowOffline);
            ASSERT_TRUE(server) << c.time << (c.forward ? " forward" : " backward");
            EXPECT_EQ(server->getId(), OvId(c.serverId)) << c.time << (c.forward ? " forward" : " backward");
            EXPECT_EQ(period.startTimeMs, c.periodStart) << c.time;
        }
    }
}

TEST_F(CameraHistoryTest, ClosedHistoryAndEmptyHistory)
{
    const OvCameraHistoryPtr closed =
        makeHistory(QStringLiteral("cam"), {OvCameraTimePeriod(1000, 1000, QStringLiteral("{s1}")),
                                            OvCameraTimePeriod(3000, 1000, QStringLiteral("{s2}"))});
    OvTimePeriod period(-5, -5);
    // The last period ends at 4000. Looking forward from 5000 finds nothing and leaves the output
    // alone, while looking backward gives that last period.
    EXPECT_FALSE(closed->getMediaServerOnTime(5000, true, period, true));
    EXPECT_EQ(period.startTimeMs, -5);
    EXPECT_EQ(closed->getMediaServerOnTime(5000, false, period, true), s2);
    EXPECT_EQ(period.startTimeMs, 3000);
    EXPECT_EQ(period.durationMs, 1000);

    OvCameraHistory empty;
    OvTimePeriod untouched(-5, -5);
    EXPECT_FALSE(empty.getMediaServerOnTime(1000, true, untouched, true));
    EXPECT_FALSE(empty.getMediaServerOnTime(kNow, true, untouched, true));
    EXPECT_EQ(untouched.startTimeMs, -5);
    EXPECT_EQ(empty.getEarliestTime(), kNoTime);
    EXPECT_TRUE(empty.getAllCameras().isEmpty());
}

TEST_F(CameraHistoryTest, OnlineFilterHidesUnusableServers)
{
    // A third server, because this test changes its status step by step and finally removes it
    // from the pool.
    OvMediaServerResourcePtr s3 = addServer(103, QStringLiteral("{s3}"));
    const OvCameraHistoryPtr history =
        makeHistory(QStringLiteral("cam"), {OvCameraTimePeriod(1000, 1000, QStringLiteral("{s3}")),
                                            OvCameraTimePeriod(3000, -1, QStringLiteral("{s2}"))});
    struct Case
    {
        const char *name;
        std::function<void()> apply;
        bool visible;
    };
    // The order of the rows matters, since each one starts from the state the previous row left.
    // The last row first lifts the disabled flag, so that absence alone hides the server.
    const Case cases[] = {
        {"online", [&] { s3->setStatus(OvResource::Online); }, true},
        {"recording", [&] { s3->setStatus(OvResource::Recording); }, true},
        {"offline", [&] { s3->setStatus(OvResource::Offline); }, false},
        {"unauthorized", [&] { s3->setStatus(OvResource::Unauthorized); }, false},
        {"disabled", [&] { s3->setStatus(OvResource::Online); s3->setDisabled(true); }, false},
        {"absent", [&] { s3->setDisabled(false); pool.removeResource(s3); }, false},
    };
    for (const Case &c: cases) {
        c.apply();
        EXPECT_EQ(history->getOnlinePeriods().size(), c.visible ? 2 : 1) << c.name;
        OvTimePeriod period;
        const OvMediaServerResourcePtr online = history->getMediaServerOnTime(1500, true, period, false);
        // 1500 lies in the period of s3. When that server is hidden, the forward search goes on to
        // the period at 3000 and returns s2 instead.
        EXPECT_EQ(online, c.visible ? s3 : s2) << c.name;
    }

    // With offline servers allowed, a guid that names no resource still
    // reports its period.
    OvTimePeriod period(-5, -5);
    // Runs after the last row, so s3 is no longer in the pool. A null server therefore does not
    // prove that the output was left untouched.
    EXPECT_FALSE(history->getMediaServerOnTime(1500, true, period, true));
    EXPECT_EQ(period.startTimeMs, 1000);
    EXPECT_EQ(period.durationMs, 1000);
}

TEST_F(CameraHistoryTest, AdjacentServers)
{
    const OvCameraHistoryPtr history = openEnded();
    OvTimePeriod period(-5, -5);
    // The neighbour of the period around 1500 is returned, not that period itself, and its open
    // duration of -1 is passed on as it is.
    EXPECT_EQ(history->getAdjacentServerOnTime(1500, true, period), s2);
    EXPECT_EQ(period.startTimeMs, 3000);
    EXPECT_EQ(period.durationMs, -1);

    // Reset first, so that the single check after the three failed lookups covers them all.
    period = OvTimePeriod(-5, -5);
    EXPECT_FALSE(history->getAdjacentServerOnTime(3500, true, period)) << "inside the last period";
    EXPECT_FALSE(history->getAdjacentServerOnTime(1500, false, period)) << "inside the first period";
    EXPECT_FALSE(history->getAdjacentServerOnTime(100, false, period)) << "before the first period";
    EXPECT_EQ(period.startTimeMs, -5);

    EXPECT_EQ(history->getAdjacentServerOnTime(3500, false, period), s1);
    EXPECT_EQ(period.startTimeMs, 1000);
}

TEST_F(CameraHistoryTest, AddTimePeriodClosesOpenLastAndKeepsOrder)
{
    OvCameraHistory history;
    // Adding 5000 closes the open period at 3000 with a length of 2000, and adding 6000 closes the
    // one at 5000 with 1000. The period at 6000 already ends at 6010, so adding 7000 does not
    // stretch it.
    history.addTimePeriod(OvCameraTimePeriod(3000, -1, QStringLiteral("{s1}")));
    history.addTimePeriod(OvCameraTimePeriod(5000, -1, QStringLiteral("{s2}")));
    history.addTimePeriod(OvCameraTimePeriod(6000, 10, QStringLiteral("{s1}")));
    history.addTimePeriod(OvCameraTimePeriod(7000, -1, QStringLiteral("{s2}")));

    OvTimePeriod p;
    ASSERT_TRUE(history.getMediaServerOnTime(3500, false, p, true));
    EXPECT_EQ(p.durationMs, 2000);
    ASSERT_TRUE(history.getMediaServerOnTime(5500, false, p, true));
    EXPECT_EQ(p.durationMs, 1000) << "closed at the next start";
    ASSERT_TRUE(history.getMediaServerOnTime(6005, false, p, true));
    EXPECT_EQ(p.durationMs, 10) << "a closed last period stays untouched";

    // A late item lands at its place in start order and cuts its
    // neighbours; no span becomes negative.
    history.addTimePeriod(OvCameraTimePeriod(4000, -1, QStringLiteral("{s1}")));
    // The late period at 4000 shortens the one at 3000 to 1000 and is itself closed at 5000. The
    // one at 1000 goes in front and is closed at 3000, which gives it 2000.
    history.addTimePeriod(OvCameraTimePeriod(1000, -1, QStringLiteral("{s2}")));
    EXPECT_EQ(history.getEarliestTime(), 1000);
    const qint64 expected[][2] = {{1000, 2000}, {3000, 1000}, {4000, 1000}, {5000, 1000},
                                  {6000, 10},   {7000, -1}};
    for (const auto &e: expected) {
        ASSERT_TRUE(history.getMediaServerOnTime(e[0], false, p, true)) << e[0];
        EXPECT_EQ(p.startTimeMs, e[0]);
        EXPECT_EQ(p.durationMs, e[1]) << e[0];
    }
}

TEST_F(CameraHistoryTest, CamerasInPeriod)
{
    const OvNetworkResourcePtr onS1 = addCamera(QStringLiteral("cam"), s1);
    const OvNetworkResourcePtr onS2 = addCamera(QStringLiteral("cam"), s2);
    const OvCameraHistoryPtr touchingS1Thrice =
        makeHistory(QStringLiteral("cam"), {OvCameraTimePeriod(1000, 100, QStringLiteral("{s1}")),
                                            OvCameraTimePeriod(1100, 100, QStringLiteral("{s1}")),
                                            OvCameraTimePeriod(1200, 100, QStringLiteral("{s1}")),
                                            OvCameraTimePeriod(5000, -1, QStringLiteral("{s2}"))});
    // The span from 1050 to 1250 touches all three periods on s1, yet the camera is listed once.
    EXPECT_EQ(touchingS1Thrice->getCamerasInPeriod(OvTimePeriod(1050, 200)), OvNetworkResourceList{onS1});

    const OvNetworkResourceList all = touchingS1Thrice->getAllCameras();
    EXPECT_EQ(all.size(), 2);
    EXPECT_TRUE(all.contains(onS1) && all.contains(onS2));

    EXPECT_EQ(touchingS1Thrice->getCameraResourceOnTime(kNow, true, true), onS2);
    s2->setStatus(OvResource::Offline);
    // The span covers all periods, so the camera on s2 is missing because its server is offline
    // and not because of the time.
    EXPECT_EQ(touchingS1Thrice->getOnlineCamerasInPeriod(OvTimePeriod(0, -1)), OvNetworkResourceList{onS1});
}

TEST_F(CameraHistoryTest, PoolAnnouncesCurrentCameraChanges)
{
    OvCameraHistoryPool *histories = OvCameraHistoryPool::instance();
    ASSERT_NE(histories, nullptr);
    // Histories stay in the shared pool after a test, so this id must not be used by another one.
    // Otherwise the first call below would replace a history instead of adding one.
    const QString physicalId = QStringLiteral("pool-cam");
    const OvNetworkResourcePtr onS1 = addCamera(physicalId, s1);
    const OvNetworkResourcePtr onS2 = addCamera(physicalId, s2);

    ChangeRecorder changed(histories);
    histories->addCameraHistory(openEnded(physicalId));
    EXPECT_EQ(changed.count(), 2) << "a new history announces each of its cameras";
    EXPECT_EQ(histories->getEarliestTime(onS1), 1000);

    changed.cameras.clear();
    // An equal history replaces the stored one. The current camera is the same before and after,
    // so nothing is announced.
    histories->addCameraHistory(openEnded(physicalId));
    EXPECT_EQ(changed.count(), 0) << "same current camera";

    histories->addHistoryItem(OvCameraHistoryItem(physicalId, 4000, QStringLiteral("{s2}")));
    EXPECT_EQ(changed.count(), 0) << "still on S2";
    // The current server moves from s2 to s1, and both cameras are announced: the one that stops
    // being current and the one that becomes it.
    histories->addHistoryItem(OvCameraHistoryItem(physicalId, 5000, QStringLiteral("{s1}")));
    ASSERT_EQ(changed.count(), 2);
    // The set ignores the order of the announcements. Together with the count of 2 it also rules
    // out one camera being announced twice.
    const QSet<OvNetworkResource *> announced(changed.cameras.begin(), changed.cameras.end());
    EXPECT_EQ(announced, (QSet<OvNetworkResource *>{onS1.data(), onS2.data()}));

    const OvCameraHistoryPtr stored = histories->getCameraHistory(physicalId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getCameraResourceOnTime(kNow, true, true), onS1);
}

TEST_F(CameraHistoryTest, PoolWithoutHistory)
{
    OvCameraHistoryPool *histories = OvCameraHistoryPool::instance();
    const OvNetworkResourcePtr lonely = addCamera(QStringLiteral("no-history"), s1);
    EXPECT_EQ(histories->getEarliestTime(OvNetworkResourcePtr()), kNoTime);
    EXPECT_EQ(histories->getEarliestTime(lonely), kNoTime);
    // Without a history the camera itself is the answer, so callers need not treat it as a special
    // case.
    EXPECT_EQ(histories->getAllCameras(lonely), OvNetworkResourceList{lonely});
    EXPECT_EQ(histories->getCamerasInPeriod(lonely, OvTimePeriod(0, -1)), OvNetworkResourceList{lonely});

    ChangeRecorder changed(histories);
    histories->addHistoryItem(OvCameraHistoryItem(QStringLiteral("ghost"), 10, QStringLiteral("{nobody}")));
    EXPECT_EQ(changed.count(), 0) << "no camera resource, nothing to announce";
    // The item is stored even though no camera or server resource matches it.
    ASSERT_TRUE(histories->getCameraHistory(QStringLiteral("ghost")));
}
