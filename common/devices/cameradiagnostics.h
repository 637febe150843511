#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace CameraDiagnostics {

// The outcome of a camera operation: an error code (0 is success) and the
// texts that the code's message is filled with.
class Result
{
public:
    Result(): Result(0, QString(), QString()) {}
    Result(int code, const QString &text1, const QString &text2):
        errorCode(code)
    {
        errorParams << text1 << text2;
    }

    int errorCode;
    QStringList errorParams;
};

} // namespace CameraDiagnostics
