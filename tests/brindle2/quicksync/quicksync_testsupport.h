#pragma once

// The hardware decoder over the fake Media SDK and device backends: a
// fixture that resets both, drives the decoder's clock and sleeps, and gives
// it a device manager, a usage watcher on a key of its own and a test event
// receiver; hand-made parameter sets and packets.

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <functional>
#include <memory>

#include "../decoders/decoder_testsupport.h"
#include "../usage/usagetestsupport.h"
#include "decoders/ovabstractvideodecoder.h"
#include "media/ovdecodedframe.h"
#include "quicksync/fakedevice/fakedevice.h"
#include "quicksync/fakesdk/fakemediasdk.h"
#include "quicksync/quicksyncvideodecoder.h"
#include "resource/ovabstractmediadata.h"
#include "stree/resourcenametable.h"
#include "support/testlogfile.h"
#include "usage/pluginusagewatcher.h"

namespace qstest {

struct SpsFields
{
    int id = 0;
    int profile = 66;
    int level = 40;
    int widthMbs = 120;
    int heightMapUnits = 68;
    bool frameMbsOnly = true;
    int cropTop = 0;
    int cropBottom = 4;
    int refFrames = 1;
    // -1: no aspect-ratio information.
    int aspectIdc = -1;
    int sarWidth = 0;
    int sarHeight = 0;
};

// A sequence parameter set (NAL unit without start code).
QByteArray handSps(const SpsFields &fields);
// A picture parameter set over the set with spsId.
QByteArray handPps(int spsId = 0);
// A slice that opens a picture; the fake decoder reads no further.
QByteArray handSlice(bool idr);
// Units behind 4-byte start codes.
QByteArray annexB(const QList<QByteArray> &units);
// Units behind big-endian length fields of lengthSize bytes.
QByteArray lengthPrefixed(const QList<QByteArray> &units, int lengthSize);
// An AVC decoder configuration record over the sets.
QByteArray configurationRecord(const QByteArray &sps, const QByteArray &pps, int lengthSize);

OvConstCompressedVideoDataPtr packet(const QByteArray &bytes, qint64 timestamp, bool key = false,
                                     const OvMediaContextPtr &context = OvMediaContextPtr());
// A codec context whose extra data is the bytes.
OvMediaContextPtr contextWithExtradata(const QByteArray &extradata);

// The NV12 bytes of a picture's surface: width x height luma, then the
// interleaved chroma rows.
QByteArray surfaceBytes(IDirect3DSurface9 *surface, int top, int width, int height);
// A planar 4:2:0 picture in NV12 order.
QByteArray toNv12(const dectest::Picture &picture);

// Records what the decoder reports and answers as told.
class TestEventReceiver: public AbstractDecoderEventReceiver
{
public:
    int streamParamsChanged(OvAbstractVideoDecoder *decoder, const stree::AbstractResourceReader *params) override;

    int answer = ParamsAccepted;
    int calls = 0;
    OvAbstractVideoDecoder *lastDecoder = nullptr;
    QVariant width;
    QVariant height;
    QVariant speed;
};

class QuickSyncFixture: public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<QuickSyncVideoDecoder> makeDecoder(AbstractDecoderEventReceiver *receiver = nullptr,
                                                       MFXVideoSession *parent = nullptr);
    // decode with a fresh output frame; *out receives it when given.
    bool decode(QuickSyncVideoDecoder &decoder, const OvConstCompressedVideoDataPtr &frame, OvDecodedFramePtr *out = nullptr);
    // The first frame of a hand-made 1920x1080 stream: SPS, PPS and an IDR slice.
    QByteArray keyFrame(const SpsFields &fields = SpsFields()) const;

    TestLogFile m_log{OV_LOG_DEBUG2};
    TestUsageKey m_key;
    std::unique_ptr<PluginUsageWatcher> m_watcher;
    IDirect3DDeviceManager9 *m_manager = nullptr;
    quint32 m_tick = 100000;
    QList<int> m_sleeps;
};

} // namespace qstest
