/*
 * Turns codec contexts into a tagged byte form and back, copies them, and lets FFmpeg read and
 * write through a QIODevice. The serial form is a codec id followed by records of tag, length and
 * value; deserializeCodecContext walks them, fills a new context and opens it last, because a
 * decoder reads those fields on opening. For I/O, createIoContext stores the device as the opaque
 * pointer, from which the three callbacks and ioContextSize fetch it. closeIoContext comes last,
 * as it deletes the device along with the context.
 */
#include "ovffmpeghelper.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <cstring>

#include "devices/ovabstractstorageresource.h"
#include "media/ovcodecids.h"

namespace {

// These numbers go into the serial form, so renumbering breaks data already written. Each has to
// fit the single tag byte.
enum Tag
{
    TagRcEq = 0,
    TagExtradata = 1,
    TagIntraMatrix = 2,
    TagInterMatrix = 3,
    TagRcOverride = 4,
    TagChannels = 5,
    TagSampleRate = 6,
    TagSampleFormat = 7,
    TagBitsPerCodedSample = 8
};

// A quantiser matrix has 64 two-byte entries, 128 bytes in all.
constexpr int kMatrixBytes = 64 * 2;
// Highest channel count accepted from serial data.
constexpr int kMaxChannels = 512;
static_assert(sizeof(RcOverride) == 16, "the serial form stores 16-byte rate-control records");

// Writes one tag byte, a four-byte big-endian length and the value; a length of 260 is stored as
// 00 00 01 04.
void appendRecord(QByteArray *bytes, int tag, const void *value, int length)
{
    bytes->append(char(tag));
    const quint32 be = quint32(length);
    const char size[4] = {char(be >> 24), char(be >> 16), char(be >> 8), char(be)};
    bytes->append(size, 4);
    bytes->append(static_cast<const char *>(value), length);
}

// The value keeps the host's byte order, unlike the length before it, so writer and reader must
// share endianness. On a little-endian host 48000 under tag 6 becomes 06 00 00 00 04 80 BB 00 00.
void appendInt(QByteArray *bytes, int tag, int value)
{
    appendRecord(bytes, tag, &value, int(sizeof(value)));
}

int readHostInt(const quint8 *p)
{
    int value;
    // A value can start at any byte offset in the data, where reading an int directly could be
    // misaligned.
    memcpy(&value, p, sizeof(value));
    return value;
}

QString channelText(int channels)
{
    switch (channels) {
    case 1: return QStringLiteral("mono");
    case 2: return QStringLiteral("stereo");
    case 3: return QStringLiteral("2.1");
    case 6: return QStringLiteral("5.1");
    case 8: return QStringLiteral("7.1");
    default: return QString::number(channels);
    }
}

QIODevice *deviceOf(void *opaque)
{
    // The cast is valid because createIoContext stores exactly a QIODevice pointer; a pointer to a
    // derived class stored as void could come back wrong.
    return static_cast<QIODevice *>(opaque);
}

int readPacket(void *opaque, uint8_t *buf, int size)
{
    QIODevice *device = deviceOf(opaque);
    if (!device)
        return AVERROR(EIO);
    const qint64 got = device->read(reinterpret_cast<char *>(buf), size);
    // FFmpeg expects AVERROR_EOF, not 0, at the end of the data.
    if (got == 0)
        return AVERROR_EOF;
    return got < 0 ? AVERROR(EIO) : int(got);
}

int writePacket(void *opaque, uint8_t *buf, int size)
{
    QIODevice *device = deviceOf(opaque);
    if (!device)
        return 0;
    const qint64 written = device->write(reinterpret_cast<const char *>(buf), size);
    return written < 0 ? AVERROR(EIO) : int(written);
}

// The library reads the result as the new position or a negative error.
int64_t seekPacket(void *opaque, int64_t offset, int whence)
{
    QIODevice *device = deviceOf(opaque);
    if (!device)
        return AVERROR(EIO);
    // AVSEEK_FORCE is a flag combined with whence and would keep the cases below from matching.
    whence &= ~AVSEEK_FORCE;
    qint64 target;
    switch (whence) {
    // A size query, which must not move the device.
    case AVSEEK_SIZE: return device->size();
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = device->pos() + offset; break;
    case SEEK_END: target = device->size() + offset; break;
    default: return -2;
    }
    if (target < 0 || !device->seek(target))
        return AVERROR(EIO);
    return target;
}

// One text serves every failure in deserializeCodecContext after the allocation; the line number
// tells which check gave up.
void warnTooFewData(const char *function, int line)
{
    qWarning("%s (line %d): Too few data for deserialize CodecContext", function, line);
}

} // namespace

QByteArray OvFfmpegHelper::codecIdToByteArray(int codecId)
{
    return ovCodecName(codecId);
}

QString OvFfmpegHelper::codecIDToString(int codecId)
{
    return QString::fromLatin1(ovCodecName(codecId));
}

QString OvFfmpegHelper::codecContextDescription(const AVCodecContext *context)
{
    if (!context)
        return QString();
    QString text = codecIDToString(ovCodecIdFromAv(context->codec_id));
    if (!text.isEmpty())
        text += QLatin1Char(' ') + channelText(context->ch_layout.nb_channels);
    return text;
}

void OvFfmpegHelper::serializeCodecContext(const AVCodecContext *context, QByteArray *bytes)
{
    // Cleared before the null check, so a null context yields an empty array, which
    // deserializeCodecContext rejects.
    bytes->clear();
    if (!context)
        return;
    const qint32 id = ovCodecIdFromAv(context->codec_id);
    // Little-endian on any host, because the bytes are split by shifts; the reader joins them the
    // same way.
    const char idBytes[4] = {char(id), char(id >> 8), char(id >> 16), char(id >> 24)};
    bytes->append(idBytes, 4);
    // FFmpeg keeps no rate-control equation text: tag 0 is never written.
    if (context->extradata && context->extradata_size > 0)
        appendRecord(bytes, TagExtradata, context->extradata, context->extradata_size);
    if (context->intra_matrix)
        appendRecord(bytes, TagIntraMatrix, context->intra_matrix, kMatrixBytes);
    if (context->inter_matrix)
        appendRecord(bytes, TagInterMatrix, context->inter_matrix, kMatrixBytes);
    if (context->rc_override && context->rc_override_count > 0)
        appendRecord(bytes, TagRcOverride, context->rc_override, context->rc_override_count * int(sizeof(RcOverride)));
    if (context->ch_layout.nb_channels > 0)
        appendInt(bytes, TagChannels, context->ch_layout.nb_channels);
    if (context->sample_rate > 0)
        appendInt(bytes, TagSampleRate, context->sample_rate);
    // 0 is a valid sample format, so the test is against NONE and not for a positive value as with
    // the other fields.
    if (context->sample_fmt != AV_SAMPLE_FMT_NONE)
        appendInt(bytes, TagSampleFormat, int(context->sample_fmt));
    if (context->bits_per_coded_sample > 0)
        appendInt(bytes, TagBitsPerCodedSample, context->bits_per_coded_sample);
}

AVCodecContext *OvFfmpegHelper::deserializeCodecContext(const char *data, int size)
{
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    if (!context)
        return nullptr;
    // Taken outside the lambda, where Q_FUNC_INFO would name the lambda instead.
    const char *const function = Q_FUNC_INFO;
    // Failures from here on go through this one exit, so the context and the buffers already
    // attached to it are freed. The caller passes __LINE__ so that the warning shows the place of
    // the check.
    auto fail = [&context, function](int line) -> AVCodecContext * {
        warnTooFewData(function, line);
        avcodec_free_context(&context);
        return nullptr;
    };
    if (!data || size < 4)
        return fail(__LINE__);
    const quint8 *p = reinterpret_cast<const quint8 *>(data);
    const quint8 *end = p + size;
    const int wireId = int(quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24));
    p += 4;
    // Null when this FFmpeg build has no decoder for the id.
    const AVCodec *codec = avcodec_find_decoder(ovCodecIdToAv(wireId));
    if (!codec)
        return fail(__LINE__);
    context->codec_id = codec->id;
    context->codec_type = codec->type;

    while (p < end) {
        const int tag = *p++;
        // A tag must be followed by a complete length field, so a stray byte at the end fails.
        if (end - p < 4)
            return fail(__LINE__);
        const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
        p += 4;
        // Compared as unsigned, so a huge length cannot pass as a negative one; a length that
        // passes is no larger than size and fits an int.
        if (length > quint32(end - p))
            return fail(__LINE__);
        const int n = int(length);
        const quint8 *value = p;
        // Advanced before the switch, so skipped tags also lead on to the next record; value keeps
        // the start of this one.
        p += n;
        switch (tag) {
        case TagExtradata: {
            // FFmpeg reads up to its padding size past extra data.
            auto *buffer = static_cast<uint8_t *>(av_mallocz(size_t(n) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!buffer)
                return fail(__LINE__);
            memcpy(buffer, value, size_t(n));
            // A repeated tag replaces the earlier value instead of leaking it.
            av_freep(&context->extradata);
            context->extradata = buffer;
            context->extradata_size = n;
            break;
        }
        case TagIntraMatrix:
        case TagInterMatrix: {
            // The library reads 64 entries; a shorter matrix is no matrix.
            if (n < kMatrixBytes)
                return fail(__LINE__);
            auto *matrix = static_cast<uint16_t *>(av_malloc(kMatrixBytes));
            if (!matrix)
                return fail(__LINE__);
            // Bytes after the first 128 are ignored.
            memcpy(matrix, value, kMatrixBytes);
            // A reference to the member pointer, so freeing and assigning change the context and
            // not a local copy.
            uint16_t *&target = tag == TagIntraMatrix ? context->intra_matrix : context->inter_matrix;
            av_freep(&target);
            target = matrix;
            break;
        }
        case TagRcOverride: {
            // An incomplete record at the end is dropped: 40 bytes give 2 records and 8 unused
            // bytes. With no whole record, earlier overrides are still cleared.
            const int count = n / int(sizeof(RcOverride));
            av_freep(&context->rc_override);
            context->rc_override_count = 0;
            if (count > 0) {
                auto *records = static_cast<RcOverride *>(av_malloc(size_t(count) * sizeof(RcOverride)));
                if (!records)
                    return fail(__LINE__);
                memcpy(records, value, size_t(count) * sizeof(RcOverride));
                context->rc_override = records;
                context->rc_override_count = count;
            }
            break;
        }
        case TagChannels:
        case TagSampleRate:
        case TagSampleFormat:
        case TagBitsPerCodedSample: {
            if (n < 4)
                return fail(__LINE__);
            // Only the first four bytes count; a longer value is accepted.
            const int number = readHostInt(value);
            if (tag == TagChannels) {
                if (number < 0 || number > kMaxChannels)
                    return fail(__LINE__);
                // Releases a custom channel map, if there is one, before the fields are
                // overwritten. The order is unspecified because the serial form holds only a
                // count.
                av_channel_layout_uninit(&context->ch_layout);
                context->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
                context->ch_layout.nb_channels = number;
            } else if (tag == TagSampleRate) {
                context->sample_rate = number;
            } else if (tag == TagSampleFormat) {
                // NONE, which is -1, is accepted; the end marker of the enum is not.
                if (number < AV_SAMPLE_FMT_NONE || number >= AV_SAMPLE_FMT_NB)
                    return fail(__LINE__);
                context->sample_fmt = AVSampleFormat(number);
            } else {
                context->bits_per_coded_sample = number;
            }
            break;
        }
        default:
            // Tag 0 (a rate-control equation FFmpeg no longer has) and
            // unknown tags are skipped.
            break;
        }
    }
    // A decoder that refuses these settings ends in the same warning and null result.
    if (avcodec_open2(context, codec, nullptr) < 0)
        return fail(__LINE__);
    return context;
}

bool OvFfmpegHelper::copyCodecContext(AVCodecContext *dest, const AVCodecContext *source)
{
    AVCodecParameters *parameters = avcodec_parameters_alloc();
    if (!parameters)
        return false;
    // Going through AVCodecParameters gives dest its own copy of the extra data, so the contexts
    // share no buffer and can be freed in either order.
    bool ok = avcodec_parameters_from_context(parameters, source) >= 0 && avcodec_parameters_to_context(dest, parameters) >= 0;
    avcodec_parameters_free(&parameters);
    // AVCodecParameters does not carry the matrices, so they are duplicated by hand. Both old ones
    // in dest are freed even after a failure above, so dest never keeps a stale matrix.
    uint16_t *AVCodecContext::*const matrices[] = {&AVCodecContext::intra_matrix, &AVCodecContext::inter_matrix};
    for (uint16_t *AVCodecContext::*matrix: matrices) {
        av_freep(&(dest->*matrix));
        if (ok && source->*matrix) {
            dest->*matrix = static_cast<uint16_t *>(av_memdup(source->*matrix, kMatrixBytes));
            ok = dest->*matrix != nullptr;
        }
    }
    dest->flags = source->flags;
    dest->flags2 = source->flags2;
    // FFmpeg sets up its threads when a context is opened, so the copy belongs before
    // avcodec_open2 on dest.
    dest->thread_count = source->thread_count;
    dest->thread_type = source->thread_type;
    return ok;
}

AVIOContext *OvFfmpegHelper::createIoContext(QIODevice *device, int bufferSize)
{
    if (!device || bufferSize <= 0)
        return nullptr;
    // Must come from av_malloc, because FFmpeg may free or replace the buffer while the context is
    // in use.
    auto *buffer = static_cast<unsigned char *>(av_malloc(size_t(bufferSize)));
    if (!buffer)
        return nullptr;
    // ReadWrite contains the WriteOnly bit, so it counts as writable too.
    const int writable = (device->openMode() & QIODevice::WriteOnly) ? 1 : 0;
    AVIOContext *context = avio_alloc_context(buffer, bufferSize, writable, device, &readPacket, &writePacket, &seekPacket);
    // On failure the buffer still belongs to this function, and the device stays with the caller.
    if (!context)
        av_free(buffer);
    return context;
}

AVIOContext *OvFfmpegHelper::createIoContextForStorage(OvStorageResource *storage, const QString &url,
                                                       QIODevice::OpenMode openMode, int bufferSize)
{
    if (!storage)
        return nullptr;
    const int scheme = url.indexOf(QLatin1String("://"));
    // The 3 skips the separator itself; indexOf gives -1 when there is none.
    const QString path = scheme >= 0 ? url.mid(scheme + 3) : url;
    QIODevice *device = storage->open(path, openMode);
    if (!device)
        return nullptr;
    AVIOContext *context = createIoContext(device, bufferSize);
    // createIoContext takes over the device only on success, so it is deleted here otherwise, for
    // instance when bufferSize is 0.
    if (!context)
        delete device;
    return context;
}

// Does not flush: a caller that wrote through the context has to call avio_flush first or lose
// what is still buffered. The caller's own pointer is not nulled and must not be used afterwards.
void OvFfmpegHelper::closeIoContext(AVIOContext *ioContext)
{
    if (!ioContext)
        return;
    delete deviceOf(ioContext->opaque);
    ioContext->opaque = nullptr;
    // Freed through the context, as FFmpeg may have swapped the buffer that createIoContext
    // allocated; avio_context_free does not release it.
    av_freep(&ioContext->buffer);
    avio_context_free(&ioContext);
}

qint64 OvFfmpegHelper::ioContextSize(AVIOContext *ioContext)
{
    if (!ioContext || !ioContext->opaque)
        return 0;
    // Asks the device itself, so bytes still waiting in the context's write buffer are not
    // counted.
    return deviceOf(ioContext->opaque)->size();
}
