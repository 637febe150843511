/*
 * Compares dewarping records and turns them into semicolon-separated text and back. Fields are
 * known only by position, so the order written by serialize() and the indexes read by
 * deserialize() must change together.
 */
#include "devices/dewarpingparams.h"

#include <QtCore/QList>

#include "devices/ovfuzzycompare.h"

namespace {

constexpr int kFieldCount = 7;

} // namespace

bool DewarpingParams::operator==(const DewarpingParams &other) const
{
    return enabled == other.enabled && viewMode == other.viewMode
        && ovFuzzyEquals(xAngle, other.xAngle) && ovFuzzyEquals(yAngle, other.yAngle)
        && ovFuzzyEquals(fovRad, other.fovRad) && ovFuzzyEquals(fovRot, other.fovRot)
        && ovFuzzyEquals(panoFactor, other.panoFactor);
}

QByteArray DewarpingParams::serialize() const
{
    QByteArray result;
    result += enabled ? '1' : '0';
    result += ';';
    result += QByteArray::number(viewMode);
    result += ';';
    for (double value: {xAngle, yAngle, fovRad, fovRot, panoFactor}) {
        // Six digits round the value: the default fovRad is written as 1.22173 and, read back, no
        // longer equals the original under operator==.
        result += QByteArray::number(value, 'g', 6);
        result += ';';
    }
    return result;
}

DewarpingParams DewarpingParams::deserialize(const QByteArray &text)
{
    DewarpingParams result;
    if (!text.startsWith('0') && !text.startsWith('1'))
        return result;

    // Text from serialize() ends with a semicolon and splits into eight pieces; the empty eighth
    // is cut off below.
    QList<QByteArray> fields = text.split(';');
    while (fields.size() < kFieldCount)
        fields.append(QByteArray());
    fields = fields.mid(0, kFieldCount);

    result.enabled = fields[0].toInt() > 0;
    result.viewMode = fields[1].toInt();
    result.xAngle = fields[2].toDouble();
    result.yAngle = fields[3].toDouble();
    result.fovRad = fields[4].toDouble();
    result.fovRot = fields[5].toDouble();
    // Only an empty or absent field gives 1.0; unreadable text gives 0.0.
    result.panoFactor = fields[6].isEmpty() ? 1.0 : fields[6].toDouble();
    return result;
}
