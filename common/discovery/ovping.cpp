#include "ovping.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

namespace {

constexpr int kWaitMs = 30000;
constexpr int kMaxHostLength = 253;
constexpr int kMaxCount = 100;
constexpr int kMaxPacketSize = 65507;

QMutex g_programMutex;
QString g_program;

QString pingProgram()
{
    QMutexLocker lock(&g_programMutex);
    return g_program.isEmpty() ? QStringLiteral("ping") : g_program;
}

} // namespace

bool OvPing::isValidHost(const QString &host)
{
    if (host.isEmpty() || host.length() > kMaxHostLength || host.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c: host) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char(':');
        if (!allowed)
            return false;
    }
    return true;
}

bool OvPing::ping(const QString &host, int count, int, int size)
{
    if (!isValidHost(host))
        return false;
    const QStringList arguments{
        QStringLiteral("-c"), QString::number(qBound(1, count, kMaxCount)),
        QStringLiteral("-s"), QString::number(qBound(0, size, kMaxPacketSize)),
        QStringLiteral("-q"), QStringLiteral("--"), host};

    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(pingProgram(), arguments);
    if (!process.waitForStarted(kWaitMs))
        return false;
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void OvPing::setProgramForTest(const QString &program)
{
    QMutexLocker lock(&g_programMutex);
    g_program = program;
}
