/*
 * Checks that OvMediaContext copies an FFmpeg codec context deeply, opens a decoder from a numeric
 * id, compares contexts and restores one from its serialized bytes. Both tests start from a
 * hand-built source context, which they own and free themselves, and compare buffers by content as
 * well as, for copies, by address.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>

#include "media/ovffmpeghelper.h"
#include "media/ovmediacontext.h"
#include "support/messagecapture.h"

namespace {

QByteArray extradataOf(const AVCodecContext *context)
{
    return QByteArray(reinterpret_cast<const char *>(context->extradata), context->extradata_size);
}

// An H.264 context as a host hands it over: extra data and both matrices.
AVCodecContext *hostContext()
{
    // The caller owns the result and releases it with avcodec_free_context, which also frees the
    // extra data and both matrices. That is why those buffers come from FFmpeg's own allocator.
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    context->codec_id = AV_CODEC_ID_H264;
    // The length is given because the data contains zero bytes, at which a plain C string would
    // end.
    const QByteArray extra("\x00\x00\x00\x01\x67\x42\x00\x1e\xab\x40", 10);
    // FFmpeg expects zeroed padding behind the extra data; extradata_size does not count it.
    context->extradata = static_cast<uint8_t *>(av_mallocz(size_t(extra.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, extra.constData(), size_t(extra.size()));
    context->extradata_size = extra.size();
    context->intra_matrix = static_cast<uint16_t *>(av_malloc(128));
    context->inter_matrix = static_cast<uint16_t *>(av_malloc(128));
    // The matrices hold 1 to 64 and 100 to 163, 128 bytes each, so a swapped or shortened copy
    // shows up in the comparison.
    for (int i = 0; i < 64; ++i) {
        context->intra_matrix[i] = uint16_t(i + 1);
        context->inter_matrix[i] = uint16_t(100 + i);
    }
    context->bits_per_coded_sample = 24;
    return context;
}

TEST(MediaContextTest, CopiesAreDeepAndComparable)
{
    AVCodecContext *source = hostContext();
    OvMediaContext copy(source);
    ASSERT_NE(copy.ctx(), nullptr);
    EXPECT_NE(copy.ctx()->extradata, source->extradata);
    EXPECT_EQ(extradataOf(copy.ctx()), extradataOf(source));
    ASSERT_NE(copy.ctx()->intra_matrix, nullptr);
    EXPECT_NE(copy.ctx()->intra_matrix, source->intra_matrix);
    EXPECT_EQ(std::memcmp(copy.ctx()->intra_matrix, source->intra_matrix, 128), 0);
    EXPECT_EQ(std::memcmp(copy.ctx()->inter_matrix, source->inter_matrix, 128), 0);
    EXPECT_EQ(copy.codecName(), "H264");
    // Freed while the copy is still alive: a buffer shared by the two would be released a second
    // time by the copy.
    avcodec_free_context(&source);
    EXPECT_EQ(copy.ctx()->extradata_size, 10) << "the copy outlives its source";

    OvMediaContext opened(28);
    ASSERT_NE(opened.ctx(), nullptr);
    EXPECT_TRUE(avcodec_is_open(opened.ctx()));
    EXPECT_EQ(opened.codecName(), "H264");

    OvMediaContext none(0);
    OvMediaContext alsoNone(static_cast<const AVCodecContext *>(nullptr));
    OvMediaContext noDecoder(3); // a wire id FFmpeg has no codec for
    EXPECT_EQ(none.ctx(), nullptr);
    EXPECT_EQ(noDecoder.ctx(), nullptr);
    EXPECT_TRUE(none.codecName().isEmpty());
    // Two empty contexts are equal, while an empty and a filled one differ whichever side asks.
    EXPECT_TRUE(none.equalTo(&alsoNone));
    EXPECT_FALSE(none.equalTo(&opened));
    EXPECT_FALSE(opened.equalTo(&none));

    EXPECT_FALSE(opened.equalTo(&copy)) << "bits per coded sample differ";
    // Aligning this one field is enough for equality, although only the copy was given extra data
    // and matrices.
    opened.ctx()->bits_per_coded_sample = 24;
    EXPECT_TRUE(opened.equalTo(&copy));
    OvMediaContext mpeg4(13);
    // Set to the same 24 so that the sample depth cannot be what makes the two differ.
    mpeg4.ctx()->bits_per_coded_sample = 24;
    EXPECT_FALSE(mpeg4.equalTo(&copy));
}

TEST(MediaContextTest, SurvivesTheSerialForm)
{
    AVCodecContext *source = hostContext();
    QByteArray bytes;
    OvFfmpegHelper::serializeCodecContext(source, &bytes);

    OvMediaContext back(bytes);
    ASSERT_NE(back.ctx(), nullptr);
    EXPECT_EQ(extradataOf(back.ctx()), extradataOf(source));
    EXPECT_EQ(std::memcmp(back.ctx()->inter_matrix, source->inter_matrix, 128), 0);
    OvMediaContext fromPointer(bytes.constData(), bytes.size());
    OvMediaContext copy(source);
    EXPECT_TRUE(back.equalTo(&copy));
    EXPECT_TRUE(fromPointer.equalTo(&back));
    avcodec_free_context(&source);

    // Has to exist before the constructor below runs, since the message is issued while the cut
    // data is read.
    TestMessageCapture capture;
    OvMediaContext broken(bytes.left(6));
    EXPECT_EQ(broken.ctx(), nullptr);
    EXPECT_TRUE(capture.contains("Too few data for deserialize CodecContext"));
}

} // namespace
