#include "ovdeinterlace.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

#include "media/ovcodecids.h"

namespace {

void filterLine(quint8 *out, const quint8 *above2, const quint8 *above1, const quint8 *line, const quint8 *below1,
                const quint8 *below2, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        const int sum = -int(above2[i]) + 4 * int(above1[i]) + 2 * int(line[i]) + 4 * int(below1[i]) - int(below2[i]);
        out[i] = quint8(std::clamp((sum + 4) >> 3, 0, 255));
    }
}

void deinterlacePlane(quint8 *destination, int destinationLinesize, const quint8 *source, int sourceLinesize, int bytes,
                      int rows)
{
    auto line = [&](int y) { return source + std::clamp(y, 0, rows - 1) * sourceLinesize; };
    for (int y = 0; y < rows; ++y) {
        quint8 *out = destination + y * destinationLinesize;
        if (y % 2 == 0)
            std::memcpy(out, line(y), size_t(bytes));
        else
            filterLine(out, line(y - 2), line(y - 1), line(y), line(y + 1), line(y + 2), bytes);
    }
}

} // namespace

bool ovDeinterlace(quint8 *const destination[3], const int destinationLinesize[3], const quint8 *const source[3],
                   const int sourceLinesize[3], int format, int width, int height)
{
    const AVPixelFormat av = ovPixelFormatToAv(format);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av);
    if (!descriptor || width <= 0 || height <= 0)
        return false;
    if (!(descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) || (descriptor->flags & AV_PIX_FMT_FLAG_RGB)
        || descriptor->comp[0].depth != 8 || av_pix_fmt_count_planes(av) > 3)
        return false;
    const int planes = av_pix_fmt_count_planes(av);
    for (int plane = 0; plane < planes; ++plane) {
        if (!destination[plane] || !source[plane])
            return false;
    }
    for (int plane = 0; plane < planes; ++plane) {
        const int bytes = av_image_get_linesize(av, width, plane);
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, int(descriptor->log2_chroma_h));
        deinterlacePlane(destination[plane], destinationLinesize[plane], source[plane], sourceLinesize[plane], bytes, rows);
    }
    return true;
}
