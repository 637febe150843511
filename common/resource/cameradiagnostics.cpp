/*
 * Turns diagnostic step and error numbers into text. Steps map to fixed, untranslated names
 * through one table that serves both directions. Error codes index a table of translatable
 * messages, each with the number of parameters it takes; toString picks the message, translates it
 * and fills its placeholders, or falls back to a generic message that lists the parameters. A
 * message's table position and its enum value must therefore stay aligned.
 */
#include "resource/cameradiagnostics.h"

#include <QtCore/QCoreApplication>

namespace CameraDiagnostics {

namespace {

// Must equal the context literal in each QT_TRANSLATE_NOOP of this file, otherwise the lookup
// finds no translation and the English source is shown.
constexpr const char *kContext = "OvCameraDiagnosticsErrorCodeStrings";

struct StepName
{
    Step::Value value;
    const char *name;
};

constexpr StepName kStepNames[] = {
    {Step::none, "none"},
    {Step::mediaServerAvailability, "mediaServerAvailability"},
    {Step::cameraAvailability, "cameraAvailability"},
    {Step::mediaStreamAvailability, "mediaStreamAvailability"},
    {Step::mediaStreamIntegrity, "mediaStreamIntegrity"},
};

// A message and the number of distinct placeholders in it; a placeholder used twice, such as %2 in
// the media port message, counts once.
struct ErrorText
{
    int parameterCount;
    const char *text;
};

// Index = error code. Translation sources; users see these texts.
constexpr ErrorText kErrorTexts[] = {
    {0, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "ok")},
    {1, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Media server %1 is not available.\n Check that media server is up and running.")},
    {2, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Received bad response from media server %1: \"%2\".\n Check if Media Server is up and has the proper version.")},
    {1, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Cannot connect to http port %1.\n Make sure the camera is plugged into the network.")},
    {2, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Cannot open media url %1. Failed to connect to media port %2.\n Make sure port %2 is accessible (forwarded etc). Please try to reboot the camera, then restore factory defaults on the web-page.")},
    {2, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Cannot open media url %1. Connection to port %2 was closed unexpectedly.\n Make sure the camera is plugged into the network. Try to reboot camera.")},
    {2, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Error parsing camera response. Url %1, request name %2.\n Please try to reboot the camera, then restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support")},
    {1, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "No supported media track(s) at url %1.\n Please try to reboot the camera, then restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support")},
    {1, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "Not authorized. Url %1")},
    {2, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Cannot open media url %1. Unsupported media protocol %2.\n Please try to restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support.")},
    {1, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Failed to configure parameter %1.\n First, try to turn on recording (if it's off) and decrease fps in camera settings. If no success, restore factory defaults on the camera web-page. If the problem persists, contact support.")},
    {2, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Camera request \"%1\" failed with error \"%2\".\n Please try to reboot the camera, then restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support.")},
    {0, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "Unknown Camera Issue.\n Please, contact support.")},
    {1, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "I/O error. OS message: \"%1\".\n Make sure the camera is plugged into the network. Try to reboot the camera.")},
    {0, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "Server has been stopped.")},
    {1, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "Invalid data received from camera: %1")},
    {0, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings",
        "Too many media errors. Please open camera issues dialog for more details")},
    {0, QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "Media stream is opened but no media data was received")},
};
// The table holds entries 0 to 17, so ErrorCode::unknown (18) falls outside it and takes the
// generic text.
constexpr int kErrorTextCount = sizeof(kErrorTexts) / sizeof(kErrorTexts[0]);
constexpr int kMaxParameterCount = 2;

// The table only marks its strings for extraction; translation happens here on each call, so the
// text follows the translators installed at that time.
QString tr(const char *source)
{
    return QCoreApplication::translate(kContext, source);
}

} // namespace

QString Step::toString(Value step)
{
    for (const StepName &entry: kStepNames) {
        if (entry.value == step)
            return QLatin1String(entry.name);
    }
    return QStringLiteral("unknown");
}

// A result of none does not tell whether the text was "none" or unrecognised.
Step::Value Step::fromString(const QString &text)
{
    for (const StepName &entry: kStepNames) {
        if (entry.value != none && text == QLatin1String(entry.name))
            return entry.value;
    }
    return none;
}

QString ErrorCode::toString(Value code, const QList<QString> &params)
{
    QString text;
    int parameterCount = 0;
    // Both bounds are checked because Result casts any int to Value.
    if (code >= 0 && code < kErrorTextCount) {
        text = tr(kErrorTexts[code].text);
        parameterCount = kErrorTexts[code].parameterCount;
    } else {
        int leading = 0;
        // Stops at the first empty parameter: "a", "", "b" appends only "a".
        while (leading < params.size() && !params[leading].isEmpty())
            ++leading;
        // parameterCount stays 0 on this path, so a "%1" inside an appended parameter is not
        // treated as a placeholder below.
        text = tr(QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "Unknown error. Please contact support."));
        if (leading > 0) {
            text += tr(QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", " Parameters: "));
            text += QStringList(params.mid(0, leading)).join(QStringLiteral(", "));
        }
    }

    // All placeholders are filled in one pass, so a "%2" that arrives inside
    // the first parameter stays as it was typed.
    const int fill = qMin(parameterCount, params.size());
    // Parameters beyond the message's count are dropped, and missing ones are not made up: a
    // message with two placeholders given only "u" gets %1 filled and keeps %2.
    QStringList values;
    for (int j = 0; j < fill; ++j) {
        values << (params[j].isEmpty()
            ? tr(QT_TRANSLATE_NOOP("OvCameraDiagnosticsErrorCodeStrings", "(unknown)"))
            : params[j]);
    }
    // A message with three parameters needs a higher limit and another branch here, since three
    // values would match neither arg call.
    static_assert(kMaxParameterCount == 2, "fill below handles up to two parameters");
    // With one value, arg replaces the lowest-numbered placeholder, which is %1.
    if (values.size() == 1)
        text = text.arg(values[0]);
    else if (values.size() == 2)
        text = text.arg(values[0], values[1]);
    return text;
}

QString ErrorCode::toString(Value code, const QList<QString> &params, const QString &, const QString &)
{
    return toString(code, params);
}

} // namespace CameraDiagnostics
