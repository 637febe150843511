#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtCore/QtGlobal>

// Contrast settings of one layout item: the shares of the darkest and the
// brightest content that a level stretch clips, a fixed gamma (0: computed
// from the picture) and whether the correction is on.
struct OvContrastParams
{
    OvContrastParams();

    // "black;white;gamma;enabled", each number in 'g' format with six
    // significant digits and enabled as "1" or "0".
    QByteArray serialize() const;

    // Never fails: fewer than four fields give the defaults, a field that is
    // no number reads as 0.
    static OvContrastParams deserialize(const QByteArray &text);

    float blackFraction;
    float whiteFraction;
    float gamma;
    bool enabled;
};

// Equality with a relative tolerance of 1e-5 on the three numbers; a gamma of
// 0 (automatic) equals only 0.
bool layoutItemImageParamsEqual(const OvContrastParams &a, const OvContrastParams &b);

// Outcome of a histogram analysis: with a sample level v (0..255),
// (v / 256 + offset) * scale is 0 at the low level and 1 just above the high
// level.
struct OvContrastAnalysis
{
    // Analyses the region of an 8-bit plane (width samples per row, height
    // rows, rows stride bytes apart). The region is in fractions of the plane
    // and is clamped to the unit square; its left and right edges are aligned
    // down to multiples of four samples. A disabled record or a null plane
    // only clears valid.
    void computeFromRegion(const quint8 *plane, int width, int height, int stride,
                           const OvContrastParams &params, const QRectF &region);

    // The gamma (0.5..1.5) that maps the median of the levels low..high of
    // the histogram to one half; pixelCount is the number of samples there.
    float gammaFromHistogram(int low, int high, int pixelCount) const;

    float scale = 1.0f;
    float offset = 0.0f;
    float gamma = 1.0f;
    qint32 histogram[256] = {};
    bool valid = false;
};
