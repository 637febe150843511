/*
 * Drives stream data providers by hand: the tests start no reading thread and pass packets to
 * afterGetData, checkTime and putData themselves. They then look at the returned flag, at what was
 * changed in the packet and at the statistics of channel 0. Small helpers build the packets, and
 * one registers a camera type with two channels. State carries over from one step to the next
 * within a test, so the order of the calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include <QtCore/QMutex>

#include <vector>

#include "resource/ovabstractdataconsumer.h"
#include "resource/ovabstractmediastreamdataprovider.h"
#include "resource/ovresourcetype.h"
#include "support/messagecapture.h"
#include "support/resource_testresources.h"

namespace {

// A provider whose reading the tests do by hand through afterGetData.
class ManualProvider: public OvAbstractMediaStreamDataProvider
{
public:
    explicit ManualProvider(const OvResourcePtr &resource): OvAbstractMediaStreamDataProvider(resource) {}
    // Stops while the overrides of this class still exist; in the base destructor they would be
    // gone.
    ~ManualProvider() override { stop(); }

protected:
    OvAbstractMediaDataPtr getNextData() override { return OvAbstractMediaDataPtr(); }
    void run() override {}
};

class CountingConsumer: public OvAbstractDataConsumer
{
public:
    explicit CountingConsumer(int maxSize): OvAbstractDataConsumer(maxSize) {}
    ~CountingConsumer() override { stop(); }

protected:
    bool processData(const OvAbstractDataPacketPtr &) override { return true; }
};

OvId twoChannelTypeId()
{
    // The static makes registration happen once per process; later calls return the same id.
    static const OvId id = [] {
        OvParamTypePtr layout(new OvParamType);
        layout->name = QStringLiteral("VideoLayout");
        layout->type = OvParamType::Value;
        layout->setDefaultValue(QStringLiteral("width=2;height=1;sensors=0,1"));
        OvResourceTypePtr type(new OvResourceType);
        type->setId(OvId(0x5110));
        type->setName(QStringLiteral("Resource2TwoChannelCamera"));
        type->addParamType(layout);
        OvResourceTypePool::instance()->addResourceType(type);
        return type->getId();
    }();
    return id;
}

OvCompressedVideoDataPtr video(int channel, bool key, unsigned int size = 1000, qint64 timestamp = 0)
{
    OvCompressedVideoDataPtr v(new OvCompressedVideoData(16, size));
    v->channelNumber = channel;
    v->flags = key ? OvAbstractMediaData::MediaFlags_AVKey : 0;
    v->data.resize(size);
    v->timestamp = timestamp;
    return v;
}

OvAbstractMediaDataPtr audio(int channel, qint64 timestamp, int flags = 0)
{
    OvAbstractMediaDataPtr a(new OvAbstractMediaData(16, 16, OvAbstractMediaData::AUDIO));
    a->channelNumber = channel;
    a->timestamp = timestamp;
    a->flags = flags;
    return a;
}

} // namespace

TEST(MediaStreamProvider, EachChannelWaitsForItsOwnKeyFrame)
{
    OvResourcePtr camera = makeTestResource("two");
    camera->setTypeId(twoChannelTypeId());
    ManualProvider provider(camera);

    EXPECT_TRUE(provider.needKeyData());
    EXPECT_FALSE(provider.afterGetData(video(0, false)));
    EXPECT_TRUE(provider.afterGetData(video(0, true)));
    EXPECT_TRUE(provider.needKeyData()) << "channel 1 still waits";
    EXPECT_FALSE(provider.afterGetData(video(1, false)));
    EXPECT_FALSE(provider.afterGetData(video(0, false))) << "held back while any channel waits";
    EXPECT_TRUE(provider.afterGetData(video(1, true)));
    EXPECT_FALSE(provider.needKeyData());
    EXPECT_TRUE(provider.afterGetData(video(0, false)));
    EXPECT_TRUE(provider.afterGetData(audio(0, 0))) << "audio is never held back";

    const OvCompressedVideoDataPtr passed = video(1, false);
    provider.afterGetData(passed);
    EXPECT_EQ(passed->dataProvider, &provider);

    // Being a key frame does not help a channel number out of range: 10 and -1 are refused
    // although no channel waits any more.
    EXPECT_FALSE(provider.afterGetData(video(10, true)));
    EXPECT_FALSE(provider.afterGetData(video(-1, true)));
}

TEST(MediaStreamProvider, MissesAreCountedAndRecoveryReported)
{
    ManualProvider provider(OvResourcePtr(makeTestResource("misses")));
    OvStatistics *stats = provider.getStatistics(0);
    // The first key frame ends the initial wait, so the wait seen further down can only come from
    // the misses.
    ASSERT_TRUE(provider.afterGetData(video(0, true)));

    EXPECT_FALSE(provider.afterGetData(OvAbstractDataPacketPtr()));
    EXPECT_FALSE(stats->isConnectionLost()) << "one miss is no lost connection";
    // A packet that is no media data counts as a miss like a null one. It is the second in a row,
    // and that marks the connection as lost.
    EXPECT_FALSE(provider.afterGetData(OvAbstractDataPacketPtr(new OvAbstractDataPacket)));
    EXPECT_EQ(stats->getEventCount(1), 2);
    EXPECT_TRUE(stats->isConnectionLost());
    EXPECT_TRUE(provider.needKeyData()) << "a miss restarts the key-frame wait";

    EXPECT_TRUE(provider.afterGetData(video(0, true)));
    EXPECT_EQ(stats->getEventCount(2), 1);
    EXPECT_FALSE(stats->isConnectionLost()) << "video data clears the flag";

    // The good frame above ended the run of misses, so this one stands alone: the miss count goes
    // from 2 to 3, the recovery count stays 1.
    EXPECT_FALSE(provider.afterGetData(OvAbstractDataPacketPtr()));
    EXPECT_TRUE(provider.afterGetData(video(0, true)));
    EXPECT_EQ(stats->getEventCount(1), 3);
    EXPECT_EQ(stats->getEventCount(2), 1) << "a single miss is no recovery";
}

TEST(MediaStreamProvider, CheckTimeSmoothsPhysicalCameraTimestamps)
{
    ManualProvider provider(OvResourcePtr(makeTestResource("time")));
    const qint64 in[] = {1000000, 1010000, 1040000, 900000, 20000000};
    // Steps that are too short or go back become 16667: 1010000 turns into 1000000 + 16667 =
    // 1016667, and 900000 into 1040000 + 16667 = 1056667. The step from 1016667 to 1040000 is
    // 23333 and stays, as does the jump to 20000000.
    const qint64 out[] = {1000000, 1016667, 1040000, 1056667, 20000000};

    std::vector<qint64> untouched;
    for (qint64 t: in) {
        OvAbstractMediaDataPtr p = audio(0, t);
        provider.checkTime(p);
        untouched.push_back(p->timestamp);
    }
    EXPECT_EQ(untouched, std::vector<qint64>(std::begin(in), std::end(in))) << "not a physical camera";

    // The first value, 1000000, must pass unchanged although the loop above ended at 20000000, so
    // calls made before the switch may leave no time behind.
    provider.setPhysicalCameraForTest(true);
    for (size_t i = 0; i < 5; ++i) {
        OvAbstractMediaDataPtr p = video(0, true, 16, in[i]);
        provider.checkTime(p);
        EXPECT_EQ(p->timestamp, out[i]) << i;
    }

    OvAbstractMediaDataPtr restart = audio(0, 20000001, OvAbstractMediaData::MediaFlags_BOF);
    provider.checkTime(restart);
    EXPECT_EQ(restart->timestamp, 20000001) << "a new sequence starts";
    // Only 1 after the last time, so it is moved to 20000001 + 16667 = 20016668.
    OvAbstractMediaDataPtr next = audio(0, 20000002);
    provider.checkTime(next);
    EXPECT_EQ(next->timestamp, 20016668);
}

TEST(StreamProvider, ProcessorsAreKeptOnceAndAskedInOrder)
{
    ManualProvider provider(OvResourcePtr(makeTestResource("processors")));
    EXPECT_TRUE(provider.dataCanBeAccepted()) << "no processors";
    EXPECT_EQ(provider.getBitrate(), 0.0f) << "channel count not fetched yet";

    CountingConsumer roomy(10);
    CountingConsumer full(0);
    provider.addDataProcessor(&roomy);
    provider.addDataProcessor(&roomy);
    provider.putData(video(0, true));
    provider.putData(OvAbstractDataPacketPtr());
    // One entry shows two things: adding roomy twice did not double the delivery, and the null
    // packet was not queued.
    EXPECT_EQ(roomy.queueSize(), 1);
    EXPECT_TRUE(provider.dataCanBeAccepted());

    provider.addDataProcessor(&full);
    EXPECT_FALSE(provider.dataCanBeAccepted());
    provider.removeDataProcessor(&full);
    EXPECT_TRUE(provider.dataCanBeAccepted());
    // The consumers are destroyed before the provider, which must not keep a pointer to them.
    provider.removeDataProcessor(&roomy);
}

TEST(StreamProvider, DisconnectingTheResourceStopsTheProvider)
{
    OvResourcePtr resource = makeTestResource("disconnect");
    ManualProvider provider(resource);
    EXPECT_TRUE(provider.isConnectedToResource());
    resource->disconnectAllConsumers();
    EXPECT_FALSE(provider.isConnectedToResource());
    EXPECT_TRUE(provider.needToStop());
}

namespace {

// Makes a provider for the resource given to it, or for itself when that is null, which gives the
// wrong and the right case.
class ProviderMakingResource: public TestResource
{
public:
    explicit ProviderMakingResource(OvResourcePtr other): m_other(std::move(other)) {}

protected:
    OvAbstractStreamDataProvider *createDataProviderInternal(ConnectionRole) override
    {
        return new ManualProvider(m_other ? m_other : toSharedPointer());
    }

private:
    OvResourcePtr m_other;
};

} // namespace

TEST(StreamProvider, ProviderOfAnotherResourceIsReportedButReturned)
{
    OvResourcePtr own(new ProviderMakingResource(OvResourcePtr()));
    std::unique_ptr<OvAbstractStreamDataProvider> good(own->createDataProvider(OvResource::Role_LiveVideo));
    EXPECT_TRUE(good);

    OvResourcePtr other = makeTestResource("other");
    OvResourcePtr wrong(new ProviderMakingResource(other));
    // Installed after the good provider was made, so that a message found must come from the
    // second creation.
    TestMessageCapture capture;
    std::unique_ptr<OvAbstractStreamDataProvider> bad(wrong->createDataProvider(OvResource::Role_LiveVideo));
    EXPECT_TRUE(bad);
    EXPECT_TRUE(capture.contains(
        "createDataProviderInternal() returned a data provider that is not associated with current resource."));
}
