/*
 * Ties the program's own codec and pixel format numbers to FFmpeg's, and checks the helpers that
 * serialise codec contexts and let libavformat work on Qt devices. Ids are compared through
 * FFmpeg's descriptor names rather than its numeric values. A codec context goes to bytes and
 * back, and damaged byte strings must give null. The I/O tests build an AVIOContext over a file, a
 * storage or a memory buffer, use it through FFmpeg's calls and close it with the helper.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <QtCore/QBuffer>
#include <QtCore/QFile>

#include "devices/ovabstractstorageresource.h"
#include "media/ovcodecids.h"
#include "media/ovffmpeghelper.h"
#include "media_teststreams.h"
#include "support/messagecapture.h"

namespace {

TEST(CodecIdTest, WireIdsMatchFfmpegDescriptorsByName)
{
    for (int id = 1; id <= 152; ++id) {
        const QByteArray name = OvFfmpegHelper::codecIdToByteArray(id);
        const AVCodecID av = ovCodecIdToAv(id);
        // These two ids have a place in the numbering but no FFmpeg codec.
        if (id == 3 || id == 139) {
            EXPECT_EQ(av, AV_CODEC_ID_NONE) << id;
            continue;
        }
        const AVCodecDescriptor *descriptor = avcodec_descriptor_get(av);
        ASSERT_NE(descriptor, nullptr) << id << " " << name.constData();
        // Names agree apart from upper and lower case, except for id 40, whose descriptor has this
        // name.
        const QByteArray expected = id == 40 ? QByteArray("interplayvideo") : name.toLower();
        EXPECT_EQ(QByteArray(descriptor->name), expected) << id;
        EXPECT_EQ(descriptor->type, AVMEDIA_TYPE_VIDEO) << id;
        // The way back must give the same id, so no two of these ids may share one FFmpeg codec.
        EXPECT_EQ(ovCodecIdFromAv(av), id) << id;
    }
    // From 65536 on the numbering is FFmpeg's own.
    EXPECT_EQ(ovCodecIdToAv(86019), AV_CODEC_ID_AC3);
    EXPECT_EQ(ovCodecIdToAv(65536), AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(ovCodecIdFromAv(AV_CODEC_ID_MP2), 86016);
    EXPECT_EQ(ovCodecIdFromAv(AV_CODEC_ID_HEVC), 0); // no wire value
    EXPECT_EQ(ovCodecIdToAv(153), AV_CODEC_ID_NONE);
    EXPECT_EQ(ovCodecIdToAv(0), AV_CODEC_ID_NONE);
}

TEST(CodecIdTest, PixelFormats)
{
    // The position in the list is the format number, so the order matters.
    const char *const equal[15] = {"yuv420p", "yuyv422", "rgb24", "bgr24", "yuv422p", "yuv444p", "yuv410p", "yuv411p",
                                   "gray", "monow", "monob", "pal8", "yuvj420p", "yuvj422p", "yuvj444p"};
    for (int format = 0; format < 15; ++format) {
        EXPECT_STREQ(av_get_pix_fmt_name(ovPixelFormatToAv(format)), equal[format]);
        EXPECT_EQ(ovPixelFormatFromAv(ovPixelFormatToAv(format)), format);
    }
    // These numbers differ from FFmpeg's: NV12 is 25 here, but 23 in FFmpeg as checked below. The
    // mapping therefore has to be a table and not a cast.
    const QPair<int, const char *> moved[] = {{25, "nv12"}, {27, "argb"}, {28, "rgba"}, {29, "abgr"}, {30, "bgra"}};
    for (const auto &m: moved) {
        EXPECT_STREQ(av_get_pix_fmt_name(ovPixelFormatToAv(m.first)), m.second);
        EXPECT_EQ(ovPixelFormatFromAv(ovPixelFormatToAv(m.first)), m.first);
    }
    EXPECT_EQ(int(AV_PIX_FMT_NV12), 23);
    EXPECT_EQ(ovPixelFormatToAv(26), AV_PIX_FMT_NONE);
    // A format without a number of its own gives -1, since 0 already means yuv420p.
    EXPECT_EQ(ovPixelFormatFromAv(AV_PIX_FMT_NV21), -1);
    EXPECT_EQ(ovPixelFormatFromAv(AV_PIX_FMT_NONE), -1);
}

TEST(CodecNameTest, NamesOfTheTable)
{
    EXPECT_EQ(OvFfmpegHelper::codecIDToString(28), "H264");
    EXPECT_EQ(OvFfmpegHelper::codecIDToString(86019), "Dolby");
    EXPECT_EQ(OvFfmpegHelper::codecIDToString(65540), "PCM");
    EXPECT_EQ(OvFfmpegHelper::codecIDToString(69660), "PCM");
    EXPECT_EQ(OvFfmpegHelper::codecIDToString(86030), "MP3");
    EXPECT_EQ(OvFfmpegHelper::codecIDToString(135168), "FFMETADATA");
    EXPECT_TRUE(OvFfmpegHelper::codecIDToString(153).isEmpty());
    EXPECT_TRUE(OvFfmpegHelper::codecIDToString(0).isEmpty());
    // Null, not merely empty, marks an id without a name.
    EXPECT_TRUE(OvFfmpegHelper::codecIdToByteArray(86069).isNull());

    AVCodecContext *mp2 = avcodec_alloc_context3(nullptr);
    mp2->codec_id = AV_CODEC_ID_MP2;
    av_channel_layout_default(&mp2->ch_layout, 2);
    EXPECT_EQ(OvFfmpegHelper::codecContextDescription(mp2), "MP2 stereo");
    av_channel_layout_uninit(&mp2->ch_layout);
    av_channel_layout_default(&mp2->ch_layout, 4);
    // Two channels are described by a word, four by their number.
    EXPECT_EQ(OvFfmpegHelper::codecContextDescription(mp2), "MP2 4");
    avcodec_free_context(&mp2);
}

// 30 bytes of real H.264 extra data: the first SPS and PPS of a stream.
QByteArray h264ExtraData()
{
    const mediatest::Stream stream = mediatest::x264Stream("baseline");
    QByteArray extra;
    for (const mediatest::Unit &unit: mediatest::splitAnnexB(stream.bytes)) {
        // NAL unit types 7 and 8 are the SPS and the PPS. The explicit length 4 is needed because
        // the start code begins with zero bytes, which would otherwise end the string at once.
        if (unit.type() == 7 || unit.type() == 8)
            extra += QByteArray("\0\0\0\1", 4) + unit.bytes;
        if (unit.type() == 8)
            break;
    }
    // Pads with zeros or cuts, so the result has exactly the 30 bytes that the test's size checks
    // expect.
    extra = extra.leftJustified(30, '\0', true);
    return extra;
}

TEST(CodecContextSerialTest, H264ContextWithExtraDataRoundTrips)
{
    const QByteArray extra = h264ExtraData();
    ASSERT_EQ(extra.size(), 30);
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->codec_id = AV_CODEC_ID_H264;
    // Must come from FFmpeg's allocator, because avcodec_free_context() frees it. The zeroed
    // padding behind the data is what FFmpeg requires of extra data, and it is not counted in
    // extradata_size.
    context->extradata = static_cast<uint8_t *>(av_mallocz(30 + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(context->extradata, extra.constData(), 30);
    context->extradata_size = 30;
    QByteArray bytes;
    OvFfmpegHelper::serializeCodecContext(context, &bytes);
    avcodec_free_context(&context);
    // Four bytes of codec id, five of record header (tag and length) and the 30 data bytes.
    EXPECT_EQ(bytes.size(), 4 + 5 + 30);
    // The id 28 is stored lowest byte first (1c 00 00 00). Then come tag 01 and the length 30 with
    // its highest byte first (00 00 00 1e).
    EXPECT_EQ(bytes.left(9).toHex(), QByteArray("1c000000010000001e"));
    EXPECT_EQ(bytes.mid(9), extra);

    AVCodecContext *back = OvFfmpegHelper::deserializeCodecContext(bytes.constData(), bytes.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(back->extradata_size, 30);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(back->extradata), 30), extra);
    QByteArray again;
    OvFfmpegHelper::serializeCodecContext(back, &again);
    // Serialising the result again must give the same bytes, which would reveal a field changed or
    // added on the way.
    EXPECT_EQ(again, bytes);
    avcodec_free_context(&back);
}

TEST(CodecContextSerialTest, AudioFieldsAndMatricesRoundTrip)
{
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->codec_id = AV_CODEC_ID_MP2;
    av_channel_layout_default(&context->ch_layout, 2);
    context->sample_rate = 48000;
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    context->bits_per_coded_sample = 16;
    // 64 coefficients of two bytes each. As with extra data, the context frees this block, so it
    // has to come from av_malloc().
    context->intra_matrix = static_cast<uint16_t *>(av_malloc(128));
    for (int i = 0; i < 64; ++i)
        context->intra_matrix[i] = uint16_t(i + 1);
    QByteArray bytes;
    OvFfmpegHelper::serializeCodecContext(context, &bytes);
    avcodec_free_context(&context);
    AVCodecContext *back = OvFfmpegHelper::deserializeCodecContext(bytes.constData(), bytes.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ch_layout.nb_channels, 2);
    EXPECT_EQ(back->sample_rate, 48000);
    EXPECT_EQ(back->bits_per_coded_sample, 16);
    ASSERT_NE(back->intra_matrix, nullptr);
    EXPECT_EQ(back->intra_matrix[63], 64);
    avcodec_free_context(&back);
}

TEST(CodecContextSerialTest, BadSerialFormsGiveNullAndTheWarning)
{
    QByteArray h264;
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->codec_id = AV_CODEC_ID_H264;
    // A valid form to start from. Most cases below append one damaged record to it, so the codec
    // id in front is good.
    OvFfmpegHelper::serializeCodecContext(context, &h264);
    avcodec_free_context(&context);

    // Builds one record: a tag byte, a four-byte length with the highest byte first, then the
    // value. record(5, "\x02\x00") gives 05 00 00 00 02 02 00.
    auto record = [](int tag, const QByteArray &value) -> QByteArray {
        const int n = value.size();
        QByteArray out(1, char(tag));
        out += char(n >> 24);
        out += char(n >> 16);
        out += char(n >> 8);
        out += char(n);
        return out + value;
    };
    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    // The cases go from the front to the back of the format: an id cut to three bytes, id 3, a
    // length field of two bytes instead of four, a length of 16 with one byte behind it, and two
    // complete records whose values are too short for their field. The matrix has 10 bytes where
    // 128 are needed.
    const Case cases[] = {
        {"three bytes", h264.left(3)},
        {"an id without decoder", QByteArray("\x03\x00\x00\x00", 4)},
        {"a cut length", QByteArray(h264) + QByteArray("\x01\x00\x00", 3)},
        {"a length past the end", QByteArray(h264) + QByteArray("\x01\x00\x00\x00\x10\x01", 6)},
        {"a short channel count", QByteArray(h264) + record(5, QByteArray("\x02\x00", 2))},
        {"a short matrix", QByteArray(h264) + record(2, QByteArray(10, '\x10'))},
    };
    for (const Case &c: cases) {
        // Made anew for each case, so the count of one warning belongs to that case alone.
        TestMessageCapture capture;
        EXPECT_EQ(OvFfmpegHelper::deserializeCodecContext(c.bytes.constData(), c.bytes.size()), nullptr) << c.name;
        EXPECT_EQ(capture.count("Too few data for deserialize CodecContext"), 1) << c.name;
        EXPECT_TRUE(capture.contains("OvFfmpegHelper::deserializeCodecContext(const char*, int)")) << capture.all().toStdString();
    }
    // An old rate-control equation record is read and dropped.
    const QByteArray withEqBytes = QByteArray(h264) + record(0, QByteArray("tex\0", 4));
    AVCodecContext *withEq = OvFfmpegHelper::deserializeCodecContext(withEqBytes.constData(), withEqBytes.size());
    ASSERT_NE(withEq, nullptr);
    avcodec_free_context(&withEq);
}

// A storage of files under one folder.
class TestStorage: public OvStorageResource
{
public:
    explicit TestStorage(const QString &folder): m_folder(folder) {}
    QIODevice *open(const QString &fileName, QIODevice::OpenMode openMode) override
    {
        // Recorded before the open is tried, so it also holds the path of a failed attempt.
        lastPath = fileName;
        // Only the file name is used. The "archive" folder in the test's path need not exist on
        // disk.
        auto *file = new QFile(m_folder + QLatin1Char('/') + QFileInfo(fileName).fileName());
        if (!file->open(openMode)) {
            delete file;
            return nullptr;
        }
        // The storage keeps no pointer to the open file, so it is the receiver's to close and
        // delete.
        return file;
    }
    int getChunkLen() const override { return 60; }
    bool isStorageAvailable() override { return true; }
    bool isStorageAvailableForWriting() override { return true; }
    QFileInfoList getFileList(const QString &) override { return {}; }
    bool isNeedControlFreeSpace() override { return false; }
    qint64 getFreeSpace() override { return 0; }
    bool removeFile(const QString &) override { return false; }
    bool removeDir(const QString &) override { return false; }
    bool renameFile(const QString &, const QString &) override { return false; }
    bool isFileExists(const QString &) override { return true; }
    bool isDirExists(const QString &) override { return true; }
    qint64 getFileSize(const QString &) const override { return 0; }
    bool isRealFiles() const override { return true; }
    qint64 getTotalSpace() override { return 0; }

    QString lastPath;

private:
    QString m_folder;
};

// Returns the number of packets, -1 when the input cannot be opened, or -2 when it opens but does
// not hold exactly one H.264 stream that is 320 wide.
int countPackets(AVIOContext *io)
{
    AVFormatContext *format = avformat_alloc_context();
    // Setting pb before the open makes libavformat read through the given context, which is why no
    // file name is passed.
    format->pb = io;
    // On failure avformat_open_input() frees the format context itself, so nothing is left to
    // clean up here.
    if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0)
        return -1;
    int packets = -2;
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1
        && format->streams[0]->codecpar->codec_id == AV_CODEC_ID_H264 && format->streams[0]->codecpar->width == 320) {
        packets = 0;
        AVPacket *packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            ++packets;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    // Does not close an I/O context that the caller supplied. That remains for closeIoContext() in
    // the tests.
    avformat_close_input(&format);
    return packets;
}

TEST(IoContextTest, LibavformatReadsAnMp4ThatNeedsSeeking)
{
    // The default MP4 muxer writes its index behind the media data, so the
    // reader must seek back and forth.
    const mediatest::Stream mp4 = mediatest::encode("seekable", "testsrc2=size=320x240:rate=25",
                                                    {"-frames:v", "10", "-c:v", "libx264", "-preset", "ultrafast"}, "mp4");
    auto *file = new QFile(mp4.path);
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    AVIOContext *io = OvFfmpegHelper::createIoContext(file);
    ASSERT_NE(io, nullptr);
    // The flag follows the device's open mode: 0 for this read-only file, 1 for the read-write
    // buffer in the next test.
    EXPECT_EQ(io->write_flag, 0);
    EXPECT_EQ(OvFfmpegHelper::ioContextSize(io), mp4.bytes.size());
    // Ten frames were encoded, and each must arrive as one packet.
    EXPECT_EQ(countPackets(io), 10);
    OvFfmpegHelper::closeIoContext(io);

    TestStorage storage(QFileInfo(mp4.path).absolutePath());
    AVIOContext *stored = OvFfmpegHelper::createIoContextForStorage(&storage, "file://archive/" + QFileInfo(mp4.path).fileName(), QIODevice::ReadOnly);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(storage.lastPath, "archive/" + QFileInfo(mp4.path).fileName());
    EXPECT_EQ(countPackets(stored), 10);
    OvFfmpegHelper::closeIoContext(stored);
    // The storage returns null for a file it cannot open, and the helper passes that on.
    EXPECT_EQ(OvFfmpegHelper::createIoContextForStorage(&storage, "missing.mp4", QIODevice::ReadOnly), nullptr);
    EXPECT_EQ(OvFfmpegHelper::ioContextSize(nullptr), 0);
}

TEST(IoContextTest, WritesAndSeeksThroughTheDevice)
{
    auto *buffer = new QBuffer;
    ASSERT_TRUE(buffer->open(QIODevice::ReadWrite));
    AVIOContext *io = OvFfmpegHelper::createIoContext(buffer, 4096);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->write_flag, 1);
    avio_write(io, reinterpret_cast<const unsigned char *>("abcdef"), 6);
    // Written bytes wait in the context's own buffer, so the device is complete only after a
    // flush.
    avio_flush(io);
    EXPECT_EQ(avio_seek(io, 2, SEEK_SET), 2);
    avio_write(io, reinterpret_cast<const unsigned char *>("Z"), 1);
    avio_flush(io);
    // The single byte written at offset 2 replaced the "c" and left its neighbours alone.
    EXPECT_EQ(buffer->data(), QByteArray("abZdef"));
    // The callback is called directly here, past FFmpeg's buffering. AVSEEK_SIZE asks for the size
    // and does not move the position.
    EXPECT_EQ(io->seek(io->opaque, 0, AVSEEK_SIZE), 6);
    // One byte before the end of six is position 5.
    EXPECT_EQ(io->seek(io->opaque, -1, SEEK_END), 5);
    // 7 is none of the seek modes, and the callback answers it with -2.
    EXPECT_EQ(io->seek(io->opaque, 1, 7), -2);
    OvFfmpegHelper::closeIoContext(io);
}

} // namespace
