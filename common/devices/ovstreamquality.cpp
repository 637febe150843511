/*
 * Converts stream qualities to text, back from text and to display names, all from one table
 * indexed by the quality's number. A range check precedes each table access by value, so a number
 * outside the table gives an empty text. Display names are looked up in the translators at each
 * call and so follow the current language.
 */
#include "devices/ovstreamquality.h"

#include <QtCore/QCoreApplication>

#include "foundation/ovlog.h"

namespace {

struct QualityNames
{
    // Null in the row for the undefined quality, which therefore has display names but no stored
    // form.
    const char *text;
    const char *display;
    const char *shortDisplay;
};

// Index = Ov::StreamQuality. The text forms travel and are stored; the
// display names are translation sources.
constexpr QualityNames kQualityNames[] = {
    {"lowest", QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Lowest"), QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Lst")},
    {"low", QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Low"), QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Lo")},
    {"normal", QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Medium"), QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Me")},
    {"high", QT_TRANSLATE_NOOP("OvStreamQualityStrings", "High"), QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Hi")},
    {"highest", QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Best"), QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Bst")},
    {"preset", QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Preset"), QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Ps")},
    {nullptr, QT_TRANSLATE_NOOP("OvStreamQualityStrings", "Undefined"), QT_TRANSLATE_NOOP("OvStreamQualityStrings", "-")},
};
// Follows the table: seven rows make 0 to 6 the valid values. A new row must sit at the index
// equal to its enum value.
constexpr int kQualityCount = sizeof(kQualityNames) / sizeof(kQualityNames[0]);

bool isKnown(int value)
{
    return value >= 0 && value < kQualityCount;
}

// The context must equal the one in the table's QT_TRANSLATE_NOOP marks; otherwise no translation
// is found and the English source comes back.
QString translated(const char *source)
{
    return QCoreApplication::translate("OvStreamQualityStrings", source);
}

} // namespace

QString streamQualityToString(Ov::StreamQuality value)
{
    // The range check comes first, as it guards the index used in the second test.
    if (!isKnown(value) || !kQualityNames[value].text)
        return QString();
    return QLatin1String(kQualityNames[value].text);
}

Ov::StreamQuality streamQualityFromString(const QString &text)
{
    // Only stored forms match, not display names: "normal" gives 2, while "Medium" falls through
    // to QualityNotDefined.
    for (int i = 0; i < kQualityCount; ++i) {
        if (kQualityNames[i].text && text == QLatin1String(kQualityNames[i].text))
            return static_cast<Ov::StreamQuality>(i);
    }
    return Ov::QualityNotDefined;
}

QString OvStreamQualityStrings::displayString(Ov::StreamQuality value)
{
    // Unlike streamQualityToString, which stays silent, a bad value is logged here.
    if (!isKnown(value)) {
        ovWarning(QStringLiteral("Invalid stream quality value '%1'.").arg(static_cast<int>(value)));
        return QString();
    }
    return translated(kQualityNames[value].display);
}

// Leaves the range check to the enum overload, so 7 is logged and gives an empty text.
QString OvStreamQualityStrings::displayString(int value)
{
    return displayString(static_cast<Ov::StreamQuality>(value));
}

QString OvStreamQualityStrings::shortDisplayString(Ov::StreamQuality value)
{
    if (!isKnown(value)) {
        ovWarning(QStringLiteral("Invalid stream quality value '%1'.").arg(static_cast<int>(value)));
        return QString();
    }
    return translated(kQualityNames[value].shortDisplay);
}

QString OvStreamQualityStrings::shortDisplayString(int value)
{
    return shortDisplayString(static_cast<Ov::StreamQuality>(value));
}
