/*
 * Manages the plane memory of a decoded picture and fills, copies, compares and dumps its rows.
 * New memory is one block laid out by FFmpeg, with the plane pointers set into it, so freeing
 * m_ownBuffer invalidates them together. Apart from saveToFile, the row loops take used bytes and
 * row counts from FFmpeg's description of the pixel format and step by line size, which may be
 * larger. A failed allocation can leave null planes behind a set size, so the code tests plane
 * pointers and not just width and height.
 */
#include "ovdecodedframe.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <QtCore/QFile>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "media/ovcodecids.h"

namespace {

// Rounds up to a multiple of alignment, which must be a power of two because -alignment serves as
// the bit mask. For 100 and 32, 99 & -32 is 96, and 32 more gives 128; 32 stays 32 and 0 stays 0.
int alignUp(int value, int alignment)
{
    return alignment + ((value - 1) & -alignment);
}

// FFmpeg returns a negative error for an invalid format; std::min lets it through, so loops
// bounded by this count do not run. A fourth plane is ignored.
int planeCount(AVPixelFormat format)
{
    return std::min(av_pix_fmt_count_planes(format), OvDecodedFrame::kPlaneCount);
}

// Rows of a plane of a picture of the given height.
int planeRows(const AVPixFmtDescriptor *descriptor, int plane, int height)
{
    return plane == 0 ? height : AV_CEIL_RSHIFT(height, int(descriptor->log2_chroma_h));
}

// Bytes one row of the plane uses at the given width; 0 when unknown.
int usedBytes(AVPixelFormat format, int width, int plane)
{
    return std::max(av_image_get_linesize(format, width, plane), 0);
}

// 128 is the neutral value of 8-bit chroma, so together with 0 in the first plane the fill has no
// colour.
quint8 fillValue(int plane)
{
    return plane == 0 ? 0 : 128;
}

// Shared by all frames and all paths in the process.
std::atomic<bool> g_savedBefore{false};

} // namespace

OvDecodedFrame::~OvDecodedFrame()
{
    freeOwnBuffer();
}

// av_freep also nulls the pointer, so a second call, as when the destructor runs after clean,
// frees nothing. The entries in data still point into the old block until clearPlanes runs.
void OvDecodedFrame::freeOwnBuffer()
{
    av_freep(&m_ownBuffer);
}

// Only forgets the pointers: owned memory is released through m_ownBuffer, and borrowed memory
// stays with its owner.
void OvDecodedFrame::clearPlanes()
{
    std::fill(std::begin(data), std::end(data), nullptr);
    std::fill(std::begin(linesize), std::end(linesize), 0);
    width = 0;
    height = 0;
}

void OvDecodedFrame::clean()
{
    freeOwnBuffer();
    clearPlanes();
}

void OvDecodedFrame::setUseExternalData(bool value)
{
    if (value == useExternalData)
        return;
    freeOwnBuffer();
    useExternalData = value;
    // Needed in both directions: pointers into the freed buffer would dangle, and borrowed ones
    // must not pass for owned.
    clearPlanes();
}

// Overwrites m_ownBuffer without freeing it, so callers run clean first. Sets only planes and line
// sizes; width, height and format are left to the caller. On false the frame is unchanged.
bool OvDecodedFrame::allocate(int wireFormat, int lineWidth, int rows)
{
    const AVPixelFormat av = ovPixelFormatToAv(wireFormat);
    if (av == AV_PIX_FMT_NONE || lineWidth <= 0 || rows <= 0)
        return false;
    // Alignment 1 adds no padding of its own, so row padding comes from lineWidth alone. YUV420P
    // at 128 by 16 needs 2048 + 2 * 512 = 3072 bytes.
    const int size = av_image_get_buffer_size(av, lineWidth, rows, 1);
    if (size < 1)
        return false;
    auto *buffer = static_cast<quint8 *>(av_malloc(size_t(size)));
    if (!buffer)
        return false;
    // FFmpeg's layout functions fill four entries, one more than the frame keeps.
    uint8_t *planes[4] = {};
    int sizes[4] = {};
    if (av_image_fill_arrays(planes, sizes, buffer, av, lineWidth, rows, 1) < 0) {
        av_free(buffer);
        return false;
    }
    m_ownBuffer = buffer;
    for (int i = 0; i < kPlaneCount; ++i) {
        data[i] = planes[i];
        linesize[i] = sizes[i];
    }
    return true;
}

void OvDecodedFrame::reallocate(int newWidth, int newHeight, int newFormat)
{
    // Eight 4-byte pixels and 32 one-byte samples both make 32 bytes. A width of 100 becomes 104
    // pixels, or 416 bytes, in the first case and 128 in the second.
    const bool fourBytes = newFormat == OV_PIX_FMT_RGBA || newFormat == OV_PIX_FMT_ABGR || newFormat == OV_PIX_FMT_BGRA;
    reallocate(newWidth, newHeight, newFormat, alignUp(newWidth, fourBytes ? 8 : 32));
}

void OvDecodedFrame::reallocate(int newWidth, int newHeight, int newFormat, int lineWidth)
{
    // Zeroes width and height, so it has to come before the new values are stored. Those stay set
    // even if the frame ends up without planes.
    clean();
    useExternalData = false;
    width = newWidth;
    height = newHeight;
    format = newFormat;
    if (newWidth <= 0 || lineWidth < newWidth)
        return;
    if (allocate(newFormat, lineWidth, newHeight))
        fillPadding();
}

void OvDecodedFrame::fillPadding()
{
    const AVPixelFormat av = ovPixelFormatToAv(format);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av);
    if (!descriptor)
        return;
    for (int plane = 0; plane < planeCount(av) && data[plane]; ++plane) {
        const int used = usedBytes(av, width, plane);
        // At width 100 with 128 pixels per line, YUV420P has 128 - 100 = 28 padding bytes in the
        // first plane and 64 - 50 = 14 in each chroma plane.
        const int padding = linesize[plane] - used;
        if (padding <= 0)
            continue;
        for (int row = 0; row < planeRows(descriptor, plane, height); ++row)
            std::memset(data[plane] + row * linesize[plane] + used, fillValue(plane), size_t(padding));
    }
}

void OvDecodedFrame::fillBlack()
{
    const AVPixelFormat av = ovPixelFormatToAv(format);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av);
    if (!descriptor)
        return;
    for (int plane = 0; plane < planeCount(av) && data[plane]; ++plane) {
        const int rows = planeRows(descriptor, plane, height);
        // Fills whole line sizes in one run, so the padding is covered too; a negative line size
        // counts as 0 and writes nothing.
        std::memset(data[plane], fillValue(plane), size_t(rows) * size_t(std::max(linesize[plane], 0)));
    }
}

void OvDecodedFrame::copyPlanes(const OvDecodedFrame &source)
{
    const AVPixelFormat av = ovPixelFormatToAv(format);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av);
    if (!descriptor || !(descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) || descriptor->comp[0].depth > 8)
        return;
    // The source is read only inside its own planes: its size and format
    // bound the rows and bytes as much as this frame's do.
    const AVPixelFormat sourceAv = ovPixelFormatToAv(source.format);
    const AVPixFmtDescriptor *sourceDescriptor = av_pix_fmt_desc_get(sourceAv);
    if (!sourceDescriptor)
        return;
    for (int plane = 0; plane < std::min(planeCount(av), planeCount(sourceAv)); ++plane) {
        if (!data[plane] || !source.data[plane])
            continue;
        // The smallest of both used widths and both line sizes. If this frame is 640 wide and the
        // source 320, each first-plane row gets 320 bytes and keeps its old content after them.
        const int bytes = std::min({usedBytes(av, width, plane), usedBytes(sourceAv, source.width, plane), linesize[plane],
                                    source.linesize[plane]});
        const int rows = std::min(planeRows(descriptor, plane, height), planeRows(sourceDescriptor, plane, source.height));
        if (bytes <= 0)
            continue;
        for (int row = 0; row < rows; ++row)
            std::memcpy(data[plane] + row * linesize[plane], source.data[plane] + row * source.linesize[plane], size_t(bytes));
    }
}

void OvDecodedFrame::copyFrom(const OvDecodedFrame &source)
{
    // Borrowed planes belong to someone else and are never written.
    if (width != source.width || height != source.height || format != source.format || useExternalData || !m_ownBuffer) {
        // An owned buffer of matching size and format is reused instead. A 1918 by 1080 source
        // gets lines of 1920 pixels and 1088 rows. If allocate fails, the planes stay null and the
        // loop below skips them, while the size and the other fields are still copied.
        clean();
        useExternalData = false;
        allocate(source.format, alignUp(source.width, 32), alignUp(source.height, 16));
        width = source.width;
        height = source.height;
        format = source.format;
    }
    pts = source.pts;
    pkt_pts = source.pkt_pts;
    pkt_dts = source.pkt_dts;
    flags = source.flags;
    sampleAspectRatio = source.sampleAspectRatio;
    channel = source.channel;

    const AVPixelFormat av = ovPixelFormatToAv(format);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av);
    if (!descriptor)
        return;
    // Padding bytes and the extra rows beyond height are not written.
    for (int plane = 0; plane < planeCount(av); ++plane) {
        if (!data[plane] || !source.data[plane])
            continue;
        // The used bytes of a row, never more than either side's line size.
        const int bytes = std::min({usedBytes(av, width, plane), linesize[plane], source.linesize[plane]});
        if (bytes <= 0)
            continue;
        for (int row = 0; row < planeRows(descriptor, plane, height); ++row)
            std::memcpy(data[plane] + row * linesize[plane], source.data[plane] + row * source.linesize[plane], size_t(bytes));
    }
}

bool OvDecodedFrame::isPixelFormatSupported(int format)
{
    return format == OV_PIX_FMT_YUV420P || format == OV_PIX_FMT_YUV422P || format == OV_PIX_FMT_YUV444P;
}

bool OvDecodedFrame::imagesAreEqual(const OvDecodedFrame &other, int maxDifference) const
{
    if (width != other.width || height != other.height || format != other.format)
        return false;
    const AVPixelFormat av = ovPixelFormatToAv(format);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av);
    // Without a descriptor there is no row size to compare by, so equal size and format decide.
    if (!descriptor)
        return true;
    for (int plane = 0; plane < planeCount(av); ++plane) {
        if (!data[plane] || !other.data[plane])
            continue;
        const int bytes = usedBytes(av, width, plane);
        // Carries over from the end of one row to the start of the next, but not between planes.
        // With maxDifference 2, byte differences of 5, 0, 5 pass while 0, 5, 5 fail, so isolated
        // deviations are tolerated.
        bool previousDiffers = false;
        for (int row = 0; row < planeRows(descriptor, plane, height); ++row) {
            const quint8 *a = data[plane] + row * linesize[plane];
            const quint8 *b = other.data[plane] + row * other.linesize[plane];
            for (int i = 0; i < bytes; ++i) {
                const bool differs = std::abs(int(a[i]) - int(b[i])) > maxDifference;
                if (differs && previousDiffers)
                    return false;
                previousDiffers = differs;
            }
        }
    }
    return true;
}

void OvDecodedFrame::resetSaveToFileForTest()
{
    g_savedBefore = false;
}

bool OvDecodedFrame::saveToFile(const QString &path) const
{
    if (!data[0] || width <= 0 || height <= 0)
        return false;
    // exchange returns the old value and sets the flag in one step, so among concurrent calls only
    // one sees false and truncates.
    const bool append = g_savedBefore.exchange(true);
    QFile file(path);
    if (!file.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    bool ok = true;
    // Rows go out one at a time to leave out the padding. Once a write falls short, ok stays false
    // and the && skips the remaining writes.
    for (int row = 0; row < height; ++row)
        ok = ok && file.write(reinterpret_cast<const char *>(data[0] + row * linesize[0]), width) == width;
    for (int plane = 1; plane < kPlaneCount; ++plane) {
        if (!data[plane])
            return false;
        for (int row = 0; row < height / 2; ++row)
            ok = ok && file.write(reinterpret_cast<const char *>(data[plane] + row * linesize[plane]), width / 2) == width / 2;
    }
    return ok;
}
