/*
 * Checks the texts that camera diagnostics produce. Steps are turned into names and back, error
 * codes into messages whose placeholders are filled from a list of parameters, and a Result joins
 * a code with its parameters and converts to true for success. The messages are compared whole,
 * line breaks included, so a change of wording has to be made here too. Codes without a message of
 * their own share a generic text that lists the parameters.
 */
#include <gtest/gtest.h>

#include "resource/cameradiagnostics.h"

using namespace CameraDiagnostics;

TEST(CameraDiagnostics, StepNamesBothWays)
{
    // The index in this array is the numeric value of the step, so the names must stay in the
    // order of the enumeration.
    const char *names[] = {"none", "mediaServerAvailability", "cameraAvailability", "mediaStreamAvailability",
                           "mediaStreamIntegrity"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Step::toString(static_cast<Step::Value>(i)), QLatin1String(names[i]));
        EXPECT_EQ(Step::fromString(QLatin1String(names[i])), static_cast<Step::Value>(i));
    }
    // Values on either side of the range give "unknown". That name doesn't lead back: fromString
    // turns it into none, like other names it doesn't know. Names are compared with case and
    // without trimming.
    EXPECT_EQ(Step::toString(static_cast<Step::Value>(7)), QStringLiteral("unknown"));
    EXPECT_EQ(Step::toString(static_cast<Step::Value>(-1)), QStringLiteral("unknown"));
    for (const char *other: {"unknown", "CameraAvailability", "", " cameraAvailability"})
        EXPECT_EQ(Step::fromString(QLatin1String(other)), Step::none) << other;
}

TEST(CameraDiagnostics, ErrorTextsAreExact)
{
    // Both parameters are passed for each code. Messages with one placeholder use only A, and
    // those with none, such as "ok", ignore both.
    const QStringList a{QStringLiteral("A"), QStringLiteral("B")};
    const char *expected[] = {
        "ok",
        "Media server A is not available.\n Check that media server is up and running.",
        "Received bad response from media server A: \"B\".\n Check if Media Server is up and has the proper version.",
        "Cannot connect to http port A.\n Make sure the camera is plugged into the network.",
        "Cannot open media url A. Failed to connect to media port B.\n Make sure port B is accessible (forwarded etc). Please try to reboot the camera, then restore factory defaults on the web-page.",
        "Cannot open media url A. Connection to port B was closed unexpectedly.\n Make sure the camera is plugged into the network. Try to reboot camera.",
        "Error parsing camera response. Url A, request name B.\n Please try to reboot the camera, then restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support",
        "No supported media track(s) at url A.\n Please try to reboot the camera, then restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support",
        "Not authorized. Url A",
        "Cannot open media url A. Unsupported media protocol B.\n Please try to restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support.",
        "Failed to configure parameter A.\n First, try to turn on recording (if it's off) and decrease fps in camera settings. If no success, restore factory defaults on the camera web-page. If the problem persists, contact support.",
        "Camera request \"A\" failed with error \"B\".\n Please try to reboot the camera, then restore factory defaults on the web-page. Finally, try to update firmware. If the problem persists, contact support.",
        "Unknown Camera Issue.\n Please, contact support.",
        "I/O error. OS message: \"A\".\n Make sure the camera is plugged into the network. Try to reboot the camera.",
        "Server has been stopped.",
        "Invalid data received from camera: A",
        "Too many media errors. Please open camera issues dialog for more details",
        "Media stream is opened but no media data was received",
    };
    // The code is the index into expected, so a message added in the middle shifts those after it.
    // The bound must grow with the array; 18 is the first code that has no text.
    for (int code = 0; code < 18; ++code)
        EXPECT_EQ(ErrorCode::toString(static_cast<ErrorCode::Value>(code), a), QString::fromUtf8(expected[code])) << code;
}

TEST(CameraDiagnostics, ParametersFillPlaceholdersOnce)
{
    // The message names the port twice, and the address doesn't contain 554, so a count of 2 means
    // that both places were filled from the one parameter.
    const QString port = ErrorCode::toString(ErrorCode::cannotConnectToMediaPort, {QStringLiteral("rtsp://cam"), QStringLiteral("554")});
    EXPECT_EQ(port.count(QStringLiteral("554")), 2);
    EXPECT_FALSE(port.contains(QLatin1Char('%')));

    // An empty parameter is shown as "(unknown)". One missing from the list is treated
    // differently: its placeholder stays in the text, as the %2 below.
    EXPECT_TRUE(ErrorCode::toString(ErrorCode::mediaServerUnavailable, {QString()})
                    .startsWith(QStringLiteral("Media server (unknown) is")));
    const QString half = ErrorCode::toString(ErrorCode::requestFailed, {QStringLiteral("getInfo")});
    EXPECT_TRUE(half.startsWith(QStringLiteral("Camera request \"getInfo\" failed with error \"%2\".")));
    EXPECT_EQ(ErrorCode::toString(ErrorCode::noError, {QStringLiteral("x")}), QStringLiteral("ok"));

    // A placeholder typed into a parameter is not substituted again.
    const QString literal = ErrorCode::toString(ErrorCode::mediaServerBadResponse, {QStringLiteral("%2"), QStringLiteral("body")});
    // Chained QString::arg calls would fail here: after the first, the text holds %2 twice, and
    // the second would put "body" in both places. The placeholders have to be filled in a single
    // pass.
    EXPECT_TRUE(literal.startsWith(QStringLiteral("Received bad response from media server %2: \"body\"."))) << qPrintable(literal);
    // The only parameter brings in a %1 and a %2 of its own, and both stay as typed. The last %2
    // is the message's own, left because there is no second parameter.
    const QString mine = ErrorCode::toString(ErrorCode::requestFailed, {QStringLiteral("%1%2")});
    EXPECT_TRUE(mine.startsWith(QStringLiteral("Camera request \"%1%2\" failed with error \"%2\"."))) << qPrintable(mine);
}

TEST(CameraDiagnostics, CodesWithoutTextGetTheGenericOne)
{
    // Code 18 lies just past the last text; -4 and 99 below get the same generic message.
    EXPECT_EQ(Result(18, QStringLiteral("a"), QStringLiteral("b")).toString(),
              QStringLiteral("Unknown error. Please contact support. Parameters: a, b"));
    // The list of parameters hangs on the first one: when that is empty, b is left out as well. An
    // empty second parameter only shortens the list.
    EXPECT_EQ(Result(18, QString(), QStringLiteral("b")).toString(), QStringLiteral("Unknown error. Please contact support."));
    EXPECT_EQ(Result(-4, QStringLiteral("a"), QString()).toString(),
              QStringLiteral("Unknown error. Please contact support. Parameters: a"));
    EXPECT_EQ(Result(99, QStringLiteral("%1"), QString()).toString(),
              QStringLiteral("Unknown error. Please contact support. Parameters: %1"));
}

TEST(CameraDiagnostics, ResultTruthAndParameters)
{
    // A default Result is a success with no parameters at all. One built from three arguments
    // holds two entries even when both are empty, as the size below shows.
    const Result ok;
    EXPECT_TRUE(bool(ok));
    EXPECT_TRUE(ok.errorParams.isEmpty());
    EXPECT_EQ(ok.toString(), QStringLiteral("ok"));

    const Result issue(ErrorCode::unknownCameraIssue, QString(), QString());
    EXPECT_FALSE(bool(issue));
    EXPECT_EQ(issue.errorParams.size(), 2);
    EXPECT_EQ(issue.toString(), QStringLiteral("Unknown Camera Issue.\n Please, contact support."));
}
