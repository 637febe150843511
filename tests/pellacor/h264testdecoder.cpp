/*
 * Runs H.264 units through libavcodec and copies out what it shows. decode sends one unit and
 * collects the pictures that are ready; flush ends the stream and collects the rest. One context,
 * packet and frame serve all calls, so an object handles a single stream, and isValid has to be
 * true before the first call.
 */
#include "h264testdecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "dornsimpattern.h"

struct H264TestDecoder::Private
{
    AVCodecContext *context = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;

    void receive(std::vector<Picture> *pictures)
    {
        // Runs until the decoder has nothing ready, so that it can accept the next packet.
        while (avcodec_receive_frame(context, frame) == 0) {
            Picture picture;
            picture.width = frame->width;
            picture.height = frame->height;
            picture.damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
            for (int plane = 0; plane < 3; ++plane) {
                // Reads the frame as 8-bit 4:2:0: chroma has half the luma size, rounded up.
                const int w = plane == 0 ? frame->width : (frame->width + 1) / 2;
                const int h = plane == 0 ? frame->height : (frame->height + 1) / 2;
                picture.planes[plane].resize(size_t(w) * size_t(h));
                for (int y = 0; y < h; ++y) {
                    // linesize may be larger than the width because of padding, so rows are copied
                    // singly and end up packed.
                    const quint8 *row = frame->data[plane] + qint64(y) * frame->linesize[plane];
                    std::copy(row, row + w, picture.planes[plane].begin() + qint64(y) * w);
                }
            }
            pictures->push_back(std::move(picture));
            av_frame_unref(frame);
        }
    }
};

H264TestDecoder::H264TestDecoder():
    d(new Private)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return;
    d->context = avcodec_alloc_context3(codec);
    // A single thread avoids the output delay of frame threading.
    d->context->thread_count = 1;
    if (avcodec_open2(d->context, codec, nullptr) < 0) {
        // Freeing also nulls the pointer, so isValid reports false and the destructor has nothing
        // left to free.
        avcodec_free_context(&d->context);
        return;
    }
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
}

H264TestDecoder::~H264TestDecoder()
{
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->context);
}

bool H264TestDecoder::isValid() const
{
    return d->context && d->packet && d->frame;
}

bool H264TestDecoder::decode(const QByteArray &unit, std::vector<Picture> *pictures)
{
    // The packet gets its own buffer, with the padding behind the data that libavcodec requires
    // and a QByteArray does not promise.
    if (av_new_packet(d->packet, unit.size()) < 0)
        return false;
    std::copy(unit.constData(), unit.constData() + unit.size(), d->packet->data);
    const int result = avcodec_send_packet(d->context, d->packet);
    // Comes before the check so that the packet is released on failure too.
    av_packet_unref(d->packet);
    if (result < 0)
        return false;
    d->receive(pictures);
    return true;
}

void H264TestDecoder::flush(std::vector<Picture> *pictures)
{
    // A null packet starts draining. After that the decoder takes no more data, so a later decode
    // returns false.
    if (avcodec_send_packet(d->context, nullptr) == 0)
        d->receive(pictures);
}

int countPatternMismatches(const H264TestDecoder::Picture &picture)
{
    int mismatches = 0;
    const int w = picture.width;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < w; ++x)
            mismatches += picture.planes[0][size_t(y) * w + x] != dornSimLuma(x, y);
    }
    // Must round as receive does, or the row offsets would not match: a width of 18 gives 9.
    const int cw = (w + 1) / 2;
    const int ch = (picture.height + 1) / 2;
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x)
                mismatches += picture.planes[plane + 1][size_t(y) * cw + x] != dornSimChroma(plane, x, y);
        }
    }
    return mismatches;
}
