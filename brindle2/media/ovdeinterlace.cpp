/*
 * Removes interlacing by rewriting odd lines from their vertical neighbours and copying even ones.
 * ovDeinterlace checks the format and the plane pointers before anything is written, then hands
 * each plane to deinterlacePlane, which picks five source lines per odd row for filterLine. That
 * function works on 16 bytes at a time where SSE2 is available and finishes with scalar code
 * giving the same results. Input always comes from the source picture, so filtered lines do not
 * feed later ones.
 */
#include "ovdeinterlace.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/ovcodecids.h"

namespace {

#if defined(__SSE2__)
// Eight samples of (4 * (above1 + below1) + 2 * line - above2 - below2 + 4) >> 3
// in 16 bits, which hold every sum of 8-bit samples here.
__m128i filterHalf(__m128i above2, __m128i above1, __m128i line, __m128i below1, __m128i below2)
{
    // Shifts stand in for multiplying by 4 and 2. The final sum lies between -510 + 4 = -506 and 4
    // * 510 + 2 * 255 + 4 = 2554, so signed 16 bits suffice.
    const __m128i neighbours = _mm_slli_epi16(_mm_add_epi16(above1, below1), 2);
    const __m128i centre = _mm_slli_epi16(line, 1);
    const __m128i outer = _mm_add_epi16(above2, below2);
    const __m128i sum = _mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(neighbours, centre), outer), _mm_set1_epi16(4));
    // An arithmetic shift keeps negative sums negative, so the caller's pack can clamp them to 0.
    return _mm_srai_epi16(sum, 3);
}

__m128i load(const quint8 *p)
{
    // Unaligned load, since rows need not start on 16-byte boundaries.
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
#endif

void filterLine(quint8 *out, const quint8 *above2, const quint8 *above1, const quint8 *line, const quint8 *below1,
                const quint8 *below2, int bytes)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Runs only while 16 bytes remain: 100 bytes take six rounds and leave 4 for the scalar loop.
    for (; i + 16 <= bytes; i += 16) {
        const __m128i rows[5] = {load(above2 + i), load(above1 + i), load(line + i), load(below1 + i), load(below2 + i)};
        __m128i low[5];
        __m128i high[5];
        for (int r = 0; r < 5; ++r) {
            low[r] = _mm_unpacklo_epi8(rows[r], zero);
            high[r] = _mm_unpackhi_epi8(rows[r], zero);
        }
        // The saturating pack clamps to 0 to 255.
        const __m128i result = _mm_packus_epi16(filterHalf(low[0], low[1], low[2], low[3], low[4]),
                                                filterHalf(high[0], high[1], high[2], high[3], high[4]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), result);
    }
#endif
    for (; i < bytes; ++i) {
        // The weights add up to 8, so flat areas are unchanged. Samples 10, 20, 200, 20, 10 from
        // top to bottom give 540, and (540 + 4) >> 3 is 68.
        const int sum = -int(above2[i]) + 4 * int(above1[i]) + 2 * int(line[i]) + 4 * int(below1[i]) - int(below2[i]);
        out[i] = quint8(std::clamp((sum + 4) >> 3, 0, 255));
    }
}

void deinterlacePlane(quint8 *destination, int destinationLinesize, const quint8 *source, int sourceLinesize, int bytes,
                      int rows)
{
    // With 4 rows, row 1 gets row 0 for both lines above, and row 3 gets itself for both lines
    // below.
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
        // Chroma rows round up: with a shift of 1, height 5 gives 3 rows.
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, int(descriptor->log2_chroma_h));
        deinterlacePlane(destination[plane], destinationLinesize[plane], source[plane], sourceLinesize[plane], bytes, rows);
    }
    return true;
}
