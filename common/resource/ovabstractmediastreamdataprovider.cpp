/*
 * Screens the packets that a media reader has fetched. afterGetData() counts failed reads, holds
 * back video until key frames have arrived and feeds the statistics per channel; checkTime()
 * smooths timestamps separately. A failed read also restarts the key-frame wait, so frames that
 * depend on lost data are not passed on. The key-frame counters are read and changed under
 * m_mutex.
 */
#include "ovabstractmediastreamdataprovider.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QThread>

#include "resource/ovresource.h"

namespace {

constexpr qint64 kNoTime = OvAbstractDataPacket::kNoTime;
constexpr qint64 kMinFrameStepUsec = 16667;
constexpr qint64 kMaxBackJumpUsec = 15000000;
constexpr int kNoDataSleepMs = 10;

enum StreamEvent
{
    NoDataEvent = 1,
    DataAgainEvent = 2
};

bool validChannel(int channel, int limit)
{
    return channel >= 0 && channel < limit;
}

} // namespace

OvAbstractMediaStreamDataProvider::OvAbstractMediaStreamDataProvider(const OvResourcePtr &resource):
    OvAbstractStreamDataProvider(resource),
    m_mediaResource(resource),
    m_isPhysicalResource(isPhysicalCamera(resource))
{
    // m_lastMediaTime has no initialiser, so it must be filled with kNoTime before the first
    // checkTime().
    resetTimeCheck();
}

OvAbstractMediaStreamDataProvider::~OvAbstractMediaStreamDataProvider()
{
    // Stops here too, since the base destructor runs only after m_stat and the other members of
    // this class are gone.
    stop();
}

void OvAbstractMediaStreamDataProvider::ensureChannelCount() const
{
    // Zero means not yet known. The layout is asked once and the answer kept: 0 channels become 1,
    // 16 become 10.
    if (m_numberOfChannels.load() != 0)
        return;
    // A layout with more cells than channels exist is cut to the channels
    // that have statistics and key-frame counts.
    m_numberOfChannels.store(qBound(1, videoChannelCount(m_mediaResource), kMaxChannels));
}

void OvAbstractMediaStreamDataProvider::setNeedKeyData()
{
    QMutexLocker lock(&m_mutex);
    ensureChannelCount();
    const int count = m_numberOfChannels.load();
    for (int i = 0; i < count; ++i)
        m_gotKeyFrame[i] = 0;
}

bool OvAbstractMediaStreamDataProvider::needKeyData() const
{
    QMutexLocker lock(&m_mutex);
    ensureChannelCount();
    const int count = m_numberOfChannels.load();
    for (int i = 0; i < count; ++i) {
        if (m_gotKeyFrame[i] == 0)
            return true;
    }
    return false;
}

bool OvAbstractMediaStreamDataProvider::needKeyData(int channel) const
{
    if (!validChannel(channel, kMaxChannels))
        return false;
    QMutexLocker lock(&m_mutex);
    return m_gotKeyFrame[channel] == 0;
}

OvAbstractMediaDataPtr OvAbstractMediaStreamDataProvider::getMetaData()
{
    return OvAbstractMediaDataPtr();
}

CameraDiagnostics::Result OvAbstractMediaStreamDataProvider::diagnoseMediaStreamConnection()
{
    return CameraDiagnostics::Result(12, QString(), QString());
}

void OvAbstractMediaStreamDataProvider::beforeRun()
{
}

bool OvAbstractMediaStreamDataProvider::isStreamOpened() const
{
    return true;
}

void OvAbstractMediaStreamDataProvider::resetStreamState()
{
    setNeedKeyData();
    m_numberOfMisses = 0;
}

void OvAbstractMediaStreamDataProvider::resetStatistics()
{
    for (OvStatistics &stat: m_stat)
        stat.resetStatistics();
}

bool OvAbstractMediaStreamDataProvider::afterGetData(const OvAbstractDataPacketPtr &data)
{
    const OvAbstractMediaDataPtr media = data.dynamicCast<OvAbstractMediaData>();
    const OvCompressedVideoDataPtr video = data.dynamicCast<OvCompressedVideoData>();

    if (!media) {
        setNeedKeyData();
        ++m_numberOfMisses;
        m_stat[0].onData(0);
        m_stat[0].onEvent(NoDataEvent);
        // Equality reports the loss once per outage: the first miss is tolerated, the second
        // reports it, later ones do not repeat it.
        if (m_numberOfMisses == 2)
            m_stat[0].onLostConnection();
        QThread::msleep(kNoDataSleepMs);
        return false;
    }

    if (m_numberOfMisses > 0) {
        if (m_numberOfMisses >= 2)
            m_stat[0].onEvent(DataAgainEvent);
        m_numberOfMisses = 0;
    }

    // With two channels, a key frame on channel 0 passes at once, but the plain frames after it
    // are dropped until channel 1 has had its key frame too.
    if (video && needKeyData()) {
        if (!(video->flags & OvAbstractMediaData::MediaFlags_AVKey))
            return false;
        if (!validChannel(video->channelNumber, kMaxChannels))
            return false;
        // needKeyData() has released the mutex by now, so it is taken again for the counter; the
        // channel check above keeps the index in range.
        QMutexLocker lock(&m_mutex);
        ++m_gotKeyFrame[video->channelNumber];
    }

    media->dataProvider = this;

    if (video) {
        // Needed again because the check above runs only while a key frame is awaited.
        if (!validChannel(video->channelNumber, kMaxChannels))
            return false;
        m_stat[video->channelNumber].onData(video->data.size());
    }
    return true;
}

float OvAbstractMediaStreamDataProvider::getBitrate() const
{
    const int count = m_numberOfChannels.load();
    float rate = 0.0f;
    for (int i = 0; i < count; ++i)
        rate += m_stat[i].getBitrateMbps();
    return rate;
}

OvStatistics *OvAbstractMediaStreamDataProvider::getStatistics(int channel)
{
    return validChannel(channel, kMaxChannels) ? &m_stat[channel] : nullptr;
}

void OvAbstractMediaStreamDataProvider::resetTimeCheck()
{
    for (qint64 &t: m_lastMediaTime)
        t = kNoTime;
}

void OvAbstractMediaStreamDataProvider::checkTime(const OvAbstractMediaDataPtr &data)
{
    if (!m_isPhysicalResource || !data)
        return;
    if (data->dataType != OvAbstractMediaData::VIDEO && data->dataType != OvAbstractMediaData::AUDIO)
        return;

    // Only channels 0..4 keep a last timestamp; others pass unchanged.
    const int channel = data->channelNumber;
    const bool tracked = validChannel(channel, kTimeCheckChannels);

    // The flag clears every channel, and this packet's own timestamp becomes the new starting
    // point unchanged.
    if (data->flags & OvAbstractMediaData::MediaFlags_BOF) {
        resetTimeCheck();
    } else if (tracked && m_lastMediaTime[channel] != kNoTime) {
        const qint64 step = data->timestamp - m_lastMediaTime[channel];
        // With a last time of 1000000, a packet at 1005000 has step 5000 and moves to 1016667. A
        // jump back of 20 s falls below the range and is accepted as it stands.
        if (step >= -kMaxBackJumpUsec && step < kMinFrameStepUsec)
            data->timestamp = m_lastMediaTime[channel] + kMinFrameStepUsec;
    }
    if (tracked)
        m_lastMediaTime[channel] = data->timestamp;
}
