#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>

// Dewarping settings of a camera or a layout item: a plain value record.
// Equality compares the doubles with the fuzzy rule
// |a - b| <= 1e-12 * min(|a|, |b|), so 0 equals only 0.
struct DewarpingParams
{
    bool enabled = false;
    int viewMode = 1;
    double xAngle = 0.0;
    double yAngle = 0.0;
    double fovRad = 1.2217304763960306; // 70 degrees
    double fovRot = 0.0;
    double panoFactor = 1.0;

    bool operator==(const DewarpingParams &other) const;
    bool operator!=(const DewarpingParams &other) const { return !(*this == other); }

    // "enabled;viewMode;x;y;fov;rot;pano;" with the doubles in 'g' format of
    // six significant digits; the camera and layout messages carry this text.
    QByteArray serialize() const;
    // Never fails: a text that does not start with '0' or '1' gives the
    // defaults; missing fields read as 0 (the last one as 1.0).
    static DewarpingParams deserialize(const QByteArray &text);
};

Q_DECLARE_METATYPE(DewarpingParams)
