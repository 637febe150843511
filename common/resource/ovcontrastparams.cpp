/*
 * Stores contrast settings as text and derives a level stretch from a picture region.
 * computeFromRegion turns the fractional region into sample bounds, counts the samples row by row
 * into the histogram, and searches it from both ends for the low and high levels. From those it
 * sets scale, offset and gamma, and marks the result valid last. gammaFromHistogram reads the
 * histogram member, so the counting has to come first.
 */
#include "ovcontrastparams.h"

#include <QtCore/QList>

#include <cmath>
#include <cstring>

OvContrastParams::OvContrastParams():
    blackFraction(0.001f),
    whiteFraction(0.0005f),
    gamma(1.0f),
    enabled(false)
{
}

QByteArray OvContrastParams::serialize() const
{
    // The default settings come out as "0.001;0.0005;1;0".
    QByteArray result;
    result += QByteArray::number(double(blackFraction), 'g', 6);
    result += ';';
    result += QByteArray::number(double(whiteFraction), 'g', 6);
    result += ';';
    result += QByteArray::number(double(gamma), 'g', 6);
    result += ';';
    result += enabled ? "1" : "0";
    return result;
}

OvContrastParams OvContrastParams::deserialize(const QByteArray &text)
{
    OvContrastParams result;
    const QList<QByteArray> fields = text.split(';');
    // Fields after the fourth are ignored.
    if (fields.size() < 4)
        return result;
    result.blackFraction = float(fields[0].toDouble());
    result.whiteFraction = float(fields[1].toDouble());
    result.gamma = float(fields[2].toDouble());
    result.enabled = fields[3].toInt() != 0;
    return result;
}

bool layoutItemImageParamsEqual(const OvContrastParams &a, const OvContrastParams &b)
{
    // Six written digits are off by at most about 5e-6 of the value, so ordinary settings still
    // compare equal after a trip through text.
    return qFuzzyCompare(a.blackFraction, b.blackFraction)
        && qFuzzyCompare(a.whiteFraction, b.whiteFraction)
        && qFuzzyCompare(a.gamma, b.gamma)
        && a.enabled == b.enabled;
}

namespace {

struct SampleRect
{
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

double clampUnit(double v)
{
    // NaN compares false both ways and ends up as 0.
    if (!(v > 0.0))
        return 0.0;
    return v < 1.0 ? v : 1.0;
}

// Clamping keeps a careless caller from making the pass read outside the
// plane; for regions inside the unit square the result is unchanged.
SampleRect toSamples(const QRectF &region, int width, int height)
{
    const double l = clampUnit(region.left());
    const double r = clampUnit(region.right());
    const double t = clampUnit(region.top());
    const double b = clampUnit(region.bottom());
    width = qMax(width, 0);
    height = qMax(height, 0);

    SampleRect s;
    // Clearing the two low bits rounds down to a multiple of four, so countRow can work in whole
    // groups. At width 102 an edge of 0.5 gives 51, then 48.
    s.left = int(l * width) & ~3;
    s.right = int(r * width) & ~3;
    s.top = int(t * height);
    s.bottom = int(b * height);
    // An inverted region collapses to an empty one, which keeps the sample count from going
    // negative.
    if (s.right < s.left)
        s.right = s.left;
    if (s.bottom < s.top)
        s.bottom = s.top;
    return s;
}

// Adds to the histogram without clearing it, so the rows of a region accumulate.
void countRow(const quint8 *row, int groups, qint32 *histogram)
{
    for (int g = 0; g < groups; ++g) {
        // memcpy lets the compiler do a word load where the target allows it
        // without ever performing an unaligned access.
        quint8 word[4];
        std::memcpy(word, row + 4 * g, 4);
        ++histogram[word[0]];
        ++histogram[word[1]];
        ++histogram[word[2]];
        ++histogram[word[3]];
    }
}

int threshold(int samples, float fraction)
{
    const float product = float(samples) * fraction;
    // Adding 0.5 rounds to the nearest count: 10000 samples at 0.0005 give 5, while 100 samples at
    // 0.001 give 0.
    return int(double(product) + 0.5);
}

} // namespace

void OvContrastAnalysis::computeFromRegion(const quint8 *plane, int width, int height, int stride,
                                           const OvContrastParams &params, const QRectF &region)
{
    if (!params.enabled || !plane) {
        valid = false;
        return;
    }

    const SampleRect s = toSamples(region, width, height);
    const int w = s.right - s.left;

    std::memset(histogram, 0, sizeof(histogram));
    // The cast makes the row offset pointer-wide, so y * stride cannot overflow an int.
    for (int y = s.top; y < s.bottom; ++y)
        countRow(plane + qptrdiff(y) * stride + s.left, w / 4, histogram);

    const int samples = (s.bottom - s.top) * w;
    const int blackCount = threshold(samples, params.blackFraction);
    const int whiteCount = threshold(samples, params.whiteFraction);

    // Stays 250 when no level up to 249 reaches blackCount. A blackCount of 0 is met at once and
    // gives low 0.
    int low = 250;
    int below = 0;
    {
        int sum = 0;
        for (int level = 0; level <= 249; ++level) {
            sum += histogram[level];
            if (sum >= blackCount) {
                low = level;
                break;
            }
        }
        for (int level = 0; level < low; ++level)
            below += histogram[level];
    }

    // The search ends at low + 6 and falls back to low + 5, so high - low + 1 is at least 6 and
    // can be divided by.
    int high = low + 5;
    int above = 0;
    {
        int sum = 0;
        for (int level = 255; level >= low + 6; --level) {
            sum += histogram[level];
            if (sum >= whiteCount) {
                high = level;
                break;
            }
        }
        for (int level = high + 1; level <= 255; ++level)
            above += histogram[level];
    }

    // With low 16 and high 235 the scale is 256 / 220 and the offset -0.0625: level 16 maps to 0
    // and level 236 to 1.
    scale = 256.0f / float(high - low + 1);
    offset = -(float(low) / 256.0f);
    gamma = params.gamma;
    if (gamma == 0.0f)
        gamma = gammaFromHistogram(low, high, samples - below - above);
    valid = true;
}

float OvContrastAnalysis::gammaFromHistogram(int low, int high, int pixelCount) const
{
    const int half = pixelCount / 2;
    int i = low;
    int sum = 0;
    while (i <= high && sum < half) {
        if (i >= 0 && i <= 255)
            sum += histogram[i];
        ++i;
    }
    // The gamma solves m^g = 0.5, where m is the median's place in the range. Over levels 0 to
    // 255, stopping at 128 gives m 0.5 and gamma 1; stopping at 64 gives 0.25 and 0.5.
    const double m = double(i - low) / double(high - low + 1);
    double g = std::log(0.5) / std::log(m);
    if (g > 1.5)
        g = 1.5;
    // The negated test also catches NaN. An empty range has m 0, whose logarithm is minus
    // infinity, so g becomes 0 and is raised to 0.5.
    if (!(g > 0.5))
        g = 0.5;
    return float(g);
}
