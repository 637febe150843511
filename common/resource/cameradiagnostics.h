#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// What went wrong when a camera could not be initialised or streamed: the
// step of the chain being examined, the error code and its user-facing text.
// Only the numbers travel between programs.
namespace CameraDiagnostics {

namespace Step {

enum Value: int
{
    none = 0,
    mediaServerAvailability = 1,
    cameraAvailability = 2,
    mediaStreamAvailability = 3,
    mediaStreamIntegrity = 4
};

// "unknown" for a value without a name.
QString toString(Value step);
// Exact and case-sensitive; any other text (also "none") gives none.
Value fromString(const QString &text);

} // namespace Step

namespace ErrorCode {

enum Value: int
{
    noError = 0,
    mediaServerUnavailable = 1,
    mediaServerBadResponse = 2,
    cannotConnectToHttpPort = 3,
    cannotConnectToMediaPort = 4,
    connectionClosedUnexpectedly = 5,
    responseParseError = 6,
    noMediaTrack = 7,
    notAuthorised = 8,
    unsupportedProtocol = 9,
    cannotConfigureParameter = 10,
    requestFailed = 11,
    unknownCameraIssue = 12,
    ioError = 13,
    serverTerminated = 14,
    invalidData = 15,
    tooManyMediaErrors = 16,
    noMediaData = 17,
    unknown = 18
};

// The translated text of the code, its placeholders filled in order from
// params (an empty entry reads "(unknown)"); placeholders without a
// parameter stay. A code without a text of its own gives the generic text
// with the leading non-empty parameters appended.
QString toString(Value code, const QList<QString> &params);
// The further arguments are ignored.
QString toString(Value code, const QList<QString> &params, const QString &, const QString & = QString());

} // namespace ErrorCode

// The outcome of a camera operation: an error code (0 is success) and the
// texts that the code's message is filled with.
class Result
{
public:
    Result(): errorCode(ErrorCode::noError) {}
    // Exactly two parameters, also when they are empty.
    Result(int code, const QString &text1, const QString &text2):
        errorCode(static_cast<ErrorCode::Value>(code))
    {
        errorParams << text1 << text2;
    }

    QString toString() const { return ErrorCode::toString(errorCode, errorParams); }
    explicit operator bool() const { return errorCode == ErrorCode::noError; }

    ErrorCode::Value errorCode;
    QList<QString> errorParams;
};

} // namespace CameraDiagnostics
