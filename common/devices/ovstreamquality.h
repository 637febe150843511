#pragma once

#include <QtCore/QString>

#include "devices/ovcameraenums.h"

// Text forms of a stream quality: "lowest" .. "preset", exact and
// case-sensitive. A value without a text form gives the empty text; a text
// that is not one of the six gives QualityNotDefined.
QString streamQualityToString(Ov::StreamQuality value);
Ov::StreamQuality streamQualityFromString(const QString &text);

// Display names, translated in the context "OvStreamQualityStrings". A value
// outside 0..6 logs a warning and gives the empty text.
class OvStreamQualityStrings
{
public:
    static QString displayString(Ov::StreamQuality value);
    static QString displayString(int value);
    static QString shortDisplayString(Ov::StreamQuality value);
    static QString shortDisplayString(int value);
};
