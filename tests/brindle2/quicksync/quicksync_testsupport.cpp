/*
 * Supplies the input and the surroundings of the decoder tests. One group of functions writes
 * small H.264 units bit by bit and wraps them with start codes, with length prefixes or in a
 * configuration record; packet then turns the bytes into decoder input. Another reads pictures
 * back as tightly packed NV12, so that surfaces and reference pictures compare byte for byte. The
 * fixture resets the fake Media SDK and the fake device, replaces clock and sleep, and checks at
 * the end that nothing was leaked. Decoders borrow its device manager and usage watcher, so they
 * must be gone before TearDown.
 */
#include "quicksync_testsupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>

#include "../media/media_bitbuilder.h"
#include "media/nalunit.h"
#include "media/ovcodecids.h"
#include "media/ovmediacontext.h"
#include "quicksync/quicksyncclock.h"
#include "usage/pluginusagewatcher.h"

namespace qstest {

namespace {

// Inserts the emulation prevention bytes that keep start code patterns out of a unit. Twice the
// input size plus 8 leaves ample room for them, and the buffer is cut to the length written. If
// escaping fails, the result is empty.
QByteArray escaped(const QByteArray &unit)
{
    QByteArray out(unit.size() * 2 + 8, '\0');
    const auto *src = reinterpret_cast<const quint8 *>(unit.constData());
    const int written = NALUnit::escapeNAL(src, src + unit.size(), reinterpret_cast<quint8 *>(out.data()), size_t(out.size()));
    out.resize(written < 0 ? 0 : written);
    return out;
}

} // namespace

// Writes the fields in the order the standard sets, so the calls must not be rearranged. No chroma
// format fields are written, which suits profiles such as 66; profile 100 would make a parser
// expect them and misread what follows.
QByteArray handSps(const SpsFields &f)
{
    mediatest::BitBuilder b;
    b.byte(0x67).byte(f.profile).byte(0).byte(f.level);
    // The order is SPS id, frame number length, picture order count type, reference frames and the
    // flag for gaps. Count type 2 means that output order equals decoding order.
    b.ue(quint32(f.id)).ue(0).ue(2).ue(quint32(f.refFrames)).bit(0);
    b.ue(quint32(f.widthMbs - 1)).ue(quint32(f.heightMapUnits - 1)).bit(f.frameMbsOnly ? 1 : 0);
    // The macroblock-adaptive flag exists only in streams that allow field coding, so writing it
    // for a progressive one would shift all later bits.
    if (!f.frameMbsOnly)
        b.bit(0);
    b.bit(1);
    const bool cropping = f.cropTop || f.cropBottom;
    b.bit(cropping ? 1 : 0);
    if (cropping)
        b.ue(0).ue(0).ue(quint32(f.cropTop)).ue(quint32(f.cropBottom));
    b.bit(1); // vui
    // A negative aspectIdc leaves the aspect information out altogether, which is not the same as
    // writing index 0.
    b.bit(f.aspectIdc >= 0 ? 1 : 0);
    if (f.aspectIdc >= 0) {
        b.byte(f.aspectIdc);
        if (f.aspectIdc == 255)
            b.bits(16, quint32(f.sarWidth)).bits(16, quint32(f.sarHeight));
    }
    // Eight cleared flags close the VUI, so none of its optional parts, such as timing, follows.
    b.bit(0).bit(0).bit(0).bit(0).bit(0).bit(0).bit(0).bit(0);
    return escaped(b.finish());
}

// The PPS id is always 0. spsId must match the id of the SPS sent with it, or the two do not
// belong together.
QByteArray handPps(int spsId)
{
    mediatest::BitBuilder b;
    b.byte(0x68).ue(0).ue(quint32(spsId)).bit(0).bit(0).ue(0).ue(0).ue(0).bit(0).bits(2, 0).se(0).se(0).se(0).bit(1).bit(0).bit(0);
    return escaped(b.finish());
}

QByteArray handSlice(bool idr)
{
    // first_mb_in_slice 0, then filler the fake decoder does not read.
    return idr ? QByteArray::fromHex("65888421a0") : QByteArray::fromHex("419a2142f0");
}

QByteArray annexB(const QList<QByteArray> &units)
{
    QByteArray out;
    for (const QByteArray &unit: units)
        out += QByteArray::fromHex("00000001") + unit;
    return out;
}

// Writes the size with the highest byte first: 300 with a lengthSize of 2 becomes 01 2C. The size
// must fit in lengthSize bytes, because higher bits are dropped.
QByteArray lengthPrefixed(const QList<QByteArray> &units, int lengthSize)
{
    QByteArray out;
    for (const QByteArray &unit: units) {
        for (int i = lengthSize - 1; i >= 0; --i)
            out += char((unit.size() >> (8 * i)) & 0xFF);
        out += unit;
    }
    return out;
}

// Holds exactly one SPS and one PPS. The SPS starts at byte 8, behind the version, three profile
// and level bytes, the length size, the SPS count and a 16-bit length; tests that cut the record
// rely on that offset.
QByteArray configurationRecord(const QByteArray &sps, const QByteArray &pps, int lengthSize)
{
    QByteArray record;
    record += char(1);
    record += sps.mid(1, 3);
    // The low two bits hold the length size minus one and the upper six are reserved ones: 4 gives
    // FF and 2 gives FD.
    record += char(0xFC | (lengthSize - 1));
    record += char(0xE1);
    record += char(sps.size() >> 8);
    record += char(sps.size() & 0xFF);
    record += sps;
    record += char(1);
    record += char(pps.size() >> 8);
    record += char(pps.size() & 0xFF);
    record += pps;
    return record;
}

OvConstCompressedVideoDataPtr packet(const QByteArray &bytes, qint64 timestamp, bool key, const OvMediaContextPtr &context)
{
    // The capacity is at least 1, even for an empty payload.
    OvCompressedVideoDataPtr p(new OvCompressedVideoData(32, unsigned(qMax(1, bytes.size())), context));
    p->data.write(bytes);
    p->compressionType = OV_CODEC_ID_H264;
    p->timestamp = timestamp;
    p->flags = key ? OvAbstractMediaData::MediaFlags_AVKey : 0;
    return p;
}

OvMediaContextPtr contextWithExtradata(const QByteArray &extradata)
{
    AVCodecContext *context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    // The buffer must come from FFmpeg's allocator, because avcodec_free_context releases it. The
    // zeroed padding is there for bit readers that read past the end.
    context->extradata = static_cast<uint8_t *>(av_mallocz(size_t(extradata.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, extradata.constData(), size_t(extradata.size()));
    context->extradata_size = extradata.size();
    OvMediaContextPtr result(new OvMediaContext(context));
    avcodec_free_context(&context);
    return result;
}

// Returns the visible part of an NV12 surface without the pitch padding, or an empty array if the
// surface is null or cannot be described or locked.
QByteArray surfaceBytes(IDirect3DSurface9 *surface, int top, int width, int height)
{
    QByteArray bytes;
    D3DLOCKED_RECT locked = {};
    D3DSURFACE_DESC desc = {};
    if (!surface || FAILED(surface->GetDesc(&desc)) || FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK)))
        return bytes;
    const auto *base = static_cast<const char *>(locked.pBits);
    for (int row = 0; row < height; ++row)
        bytes.append(base + size_t(row + top) * locked.Pitch, width);
    // Chroma starts below the full height of the surface, not below the visible lines. It has half
    // the rows, so a top of 4 skips 2 of them.
    const char *chroma = base + size_t(desc.Height) * locked.Pitch;
    for (int row = 0; row < (height + 1) / 2; ++row)
        bytes.append(chroma + size_t(row + top / 2) * locked.Pitch, (width + 1) / 2 * 2);
    surface->UnlockRect();
    return bytes;
}

// Interleaves the two chroma planes into the layout surfaceBytes returns. The planes must be
// tightly packed, since rows are found by chromaWidth alone.
QByteArray toNv12(const dectest::Picture &picture)
{
    QByteArray bytes = picture.planes[0];
    const int chromaWidth = (picture.width + 1) / 2;
    const int chromaRows = (picture.height + 1) / 2;
    for (int row = 0; row < chromaRows; ++row) {
        for (int x = 0; x < chromaWidth; ++x) {
            bytes += picture.planes[1].at(row * chromaWidth + x);
            bytes += picture.planes[2].at(row * chromaWidth + x);
        }
    }
    return bytes;
}

int TestEventReceiver::streamParamsChanged(OvAbstractVideoDecoder *decoder, const stree::AbstractResourceReader *params)
{
    ++calls;
    lastDecoder = decoder;
    // Cleared first, so a value from an earlier call cannot pass for one that this call's reader
    // did not supply.
    width = QVariant();
    height = QVariant();
    speed = QVariant();
    params->get(DecoderResource::FramePictureWidth, width);
    params->get(DecoderResource::FramePictureHeight, height);
    params->get(DecoderResource::Speed, speed);
    return answer;
}

void QuickSyncFixture::SetUp()
{
    ASSERT_TRUE(m_log.isValid());
    fakemfx::reset();
    fakedevice::reset();
    ovSetTickCountSourceForTest([this] { return m_tick; });
    // A sleep returns at once but moves the fake clock on by the same time, so waits that depend
    // on a timeout end without real delay.
    ovSetSleepForTest([this](int ms) {
        m_sleeps << ms;
        m_tick += quint32(ms);
    });
    m_manager = fakedevice::createDeviceManager();
    ASSERT_NE(m_manager, nullptr);
    m_watcher.reset(new PluginUsageWatcher(m_key));
}

void QuickSyncFixture::TearDown()
{
    // Also runs when SetUp stopped early, hence the check of the manager below.
    m_watcher.reset();
    if (m_manager)
        m_manager->Release();
    // The replaced functions capture this fixture, so they must be removed before it is destroyed.
    ovSetTickCountSourceForTest(nullptr);
    ovSetSleepForTest(nullptr);
    QuickSyncVideoDecoder::setUsageWaitLimitForTest(0);
    QuickSyncVideoDecoder::setHeaderBufferLimitForTest(0);
    // Every surface, handle and session the decoders made is gone, and the
    // fake decoder was never handed a locked work surface.
    EXPECT_EQ(fakedevice::counters().liveSurfaces, 0);
    EXPECT_EQ(fakedevice::counters().openHandles, 0);
    EXPECT_EQ(fakemfx::counters().sessionsOpen, 0);
    EXPECT_EQ(fakemfx::counters().lockedSurfaceRefusals, 0);
}

std::unique_ptr<QuickSyncVideoDecoder> QuickSyncFixture::makeDecoder(AbstractDecoderEventReceiver *receiver, MFXVideoSession *parent)
{
    return std::unique_ptr<QuickSyncVideoDecoder>(new QuickSyncVideoDecoder(parent, m_manager, m_watcher.get(), receiver, 0));
}

// The frame is passed out even when decoding fails, so a non-null frame proves nothing; check the
// returned value.
bool QuickSyncFixture::decode(QuickSyncVideoDecoder &decoder, const OvConstCompressedVideoDataPtr &frame, OvDecodedFramePtr *out)
{
    OvDecodedFramePtr picture(new OvDecodedFrame());
    const bool result = decoder.decode(frame, &picture);
    if (out)
        *out = picture;
    return result;
}

QByteArray QuickSyncFixture::keyFrame(const SpsFields &fields) const
{
    return annexB({handSps(fields), handPps(fields.id), handSlice(true)});
}

} // namespace qstest
