#pragma once

#include <atomic>

#include "resource/cameradiagnostics.h"
#include "resource/ovabstractmediadata.h"
#include "resource/ovabstractstreamdataprovider.h"
#include "resource/ovstatistics.h"

// What every media stream reader shares: statistics per channel, a wait for
// a key frame on every channel before video is passed on, accounting for
// reads that brought no data, and timestamp smoothing for physical cameras.
// At most kMaxChannels channels (0 to 9).
class OvAbstractMediaStreamDataProvider: public OvAbstractStreamDataProvider
{
    Q_OBJECT

public:
    static constexpr int kMaxChannels = 10;

    explicit OvAbstractMediaStreamDataProvider(const OvResourcePtr &resource);
    ~OvAbstractMediaStreamDataProvider() override;

    // Starts the key-frame wait on every channel of the resource's layout.
    virtual void setNeedKeyData();
    // True while some channel of the layout has had no key frame.
    virtual bool needKeyData() const;
    virtual bool needKeyData(int channel) const;

    // Metadata packet of the stream; none here.
    virtual OvAbstractMediaDataPtr getMetaData();
    // Code 12 ("unknown camera issue"); readers that can tell more override it.
    virtual CameraDiagnostics::Result diagnoseMediaStreamConnection();

    virtual void resetStreamState();
    virtual void resetStatistics();

    // Post-processes a packet just read: false when it is not to be passed
    // on. A packet that is no media data counts as a read without data and
    // costs the caller 10 ms. Video is held back until every channel has
    // delivered a key frame; video of a channel outside 0..9 is refused.
    virtual bool afterGetData(const OvAbstractDataPacketPtr &data);

    // Sum of the current bitrates of the layout's channels; 0 until the
    // channel count is known. Any thread.
    float getBitrate() const;
    // channel 0..9; null outside.
    OvStatistics *getStatistics(int channel);

    void resetTimeCheck();
    // Physical cameras: a timestamp that goes back by up to 15 s or advances
    // by less than 16667 us becomes the previous one + 16667 us.
    void checkTime(const OvAbstractMediaDataPtr &data);

    void setPhysicalCameraForTest(bool physical) { m_isPhysicalResource = physical; }

protected:
    // The reading itself, supplied by the concrete provider.
    virtual OvAbstractMediaDataPtr getNextData() = 0;
    // Called by a run loop before its first read; nothing here.
    virtual void beforeRun();
    // Whether the source is open; concrete readers override it.
    virtual bool isStreamOpened() const;

private:
    // Call with m_mutex held.
    void ensureChannelCount() const;
    // Defined with the device resources, in
    // devices/ovmediastreamdataproviderdevices.cpp: the channel count of the
    // resource's video layout, and whether it is a physical camera.
    static int videoChannelCount(const OvResourcePtr &resource);
    static bool isPhysicalCamera(const OvResourcePtr &resource);

    static constexpr int kTimeCheckChannels = 5;

    OvStatistics m_stat[kMaxChannels];
    int m_gotKeyFrame[kMaxChannels] = {};
    int m_numberOfMisses = 0;
    OvResourcePtr m_mediaResource;
    mutable std::atomic<int> m_numberOfChannels{0};
    qint64 m_lastMediaTime[kTimeCheckChannels];
    bool m_isPhysicalResource = false;
};
