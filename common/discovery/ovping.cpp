/*
 * Finds out whether hosts answer by running the ping program once per host and judging it by its
 * exit alone. OvPing::ping checks the host text, starts the process and waits for it within
 * bounds. pingSweep maps that call over a list of addresses on the thread pool, while
 * nextFreeAddress makes it one address at a time until one stays silent. The only shared state is
 * the program name and wait that tests can replace, both read under one mutex.
 */
#include "ovping.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include "discovery/ovaddressrange.h"
#include "foundation/ovlog.h"

namespace {

constexpr int kWaitMs = 30000;
constexpr int kMaxHostLength = 253;
constexpr int kMaxCount = 100;
// The 65535 bytes of the largest IPv4 packet less 20 for the IP header and 8 for the ICMP header.
constexpr int kMaxPacketSize = 65507;
constexpr int kCount = 2;
constexpr int kTimeoutMs = 300;
constexpr int kPacketSize = 32;

QMutex g_programMutex;
QString g_program;
int g_waitMs = 0;

QString pingProgram()
{
    QMutexLocker lock(&g_programMutex);
    return g_program.isEmpty() ? QStringLiteral("ping") : g_program;
}

int waitMs()
{
    QMutexLocker lock(&g_programMutex);
    return g_waitMs > 0 ? g_waitMs : kWaitMs;
}

} // namespace

bool OvPing::isValidHost(const QString &host)
{
    // A leading "-" could be read as an option by the ping program; this test backs up the "--" in
    // the argument list.
    if (host.isEmpty() || host.length() > kMaxHostLength || host.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c: host) {
        // Explicit ASCII ranges, because QChar's own letter test would admit other scripts. The
        // colon lets IPv6 addresses through.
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
    // Counts and sizes out of range are clamped, not refused: a count of 0 runs as 1 and one of
    // 500 as 100.
    const QStringList arguments{
        QStringLiteral("-c"), QString::number(qBound(1, count, kMaxCount)),
        QStringLiteral("-s"), QString::number(qBound(0, size, kMaxPacketSize)),
        QStringLiteral("-q"), QStringLiteral("--"), host};

    const int wait = waitMs();
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(pingProgram(), arguments);
    // False when the program cannot be started. The wait applies to the start and to the finish
    // separately.
    if (!process.waitForStarted(wait))
        return false;
    if (!process.waitForFinished(wait)) {
        process.kill();
        // Gives the killed process time to be reaped before the QProcess is destroyed.
        process.waitForFinished(wait);
        return false;
    }
    // After a crash the exit code means nothing, so the exit status has to be normal as well.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void OvPing::setProgramForTest(const QString &program)
{
    QMutexLocker lock(&g_programMutex);
    g_program = program;
}

void OvPing::setWaitForTest(int ms)
{
    QMutexLocker lock(&g_programMutex);
    g_waitMs = ms;
}

void PinagableT::ping()
{
    online = false;
    online = OvPing().ping(QHostAddress(address).toString(), kCount, kTimeoutMs, kPacketSize);
}

QList<QHostAddress> pingSweep(const QHostAddress &first, const QHostAddress &end, int extraThreads)
{
    OvLog *log = OvLog::instance();
    log->log(QStringLiteral("about to find all ip responded to ping...."), OV_LOG_ALWAYS);
    QElapsedTimer timer;
    timer.start();

    const quint32 from = first.toIPv4Address();
    const quint32 to = end.toIPv4Address();
    QList<PinagableT> elements;
    if (from < to) {
        if (quint64(to) - from > ovMaxAddressRangeSize) {
            ovWarning(QStringLiteral("Range of %1 addresses refused; at most %2 are swept.")
                          .arg(quint64(to) - from).arg(ovMaxAddressRangeSize));
        } else {
            for (quint64 value = from; value < to; ++value) {
                PinagableT element;
                element.address = quint32(value);
                elements.append(element);
            }
        }
    }

    if (!elements.isEmpty()) {
        OvExtraPoolThreads extra(extraThreads);
        // Each worker writes only its own element, so no lock is needed, and the list keeps the
        // range order for the result.
        QtConcurrent::blockingMap(elements, &PinagableT::ping);
    }

    QList<QHostAddress> result;
    for (const PinagableT &element: elements) {
        if (element.online)
            result.append(QHostAddress(element.address));
    }

    log->log(QStringLiteral("Done. time elapsed = %1").arg(timer.elapsed()), OV_LOG_ALWAYS);
    if (log->logLevel() >= OV_LOG_DEBUG) {
        log->log(QStringLiteral("ping results..."), OV_LOG_DEBUG);
        for (const QHostAddress &address: result)
            log->log(address.toString(), OV_LOG_DEBUG);
    }
    return result;
}

bool nextFreeAddress(OvAddressRangeCursor &cursor, const QList<quint32> &used)
{
    const quint64 first = cursor.first.toIPv4Address();
    const quint64 top = cursor.last.toIPv4Address();
    const quint64 start = cursor.current.toIPv4Address();
    if (first > top || start < first || start > top)
        return false;
    if (top - first + 1 > ovMaxAddressRangeSize) {
        ovWarning(QStringLiteral("Range of %1 addresses refused; at most %2 are searched.")
                      .arg(top - first + 1).arg(ovMaxAddressRangeSize));
        return false;
    }

    quint64 candidate = start;
    // In a range .1 to .3 with current .2 the candidates are .3 and .1; reaching .2 again ends the
    // search. A range of one address ends at once.
    for (;;) {
        ++candidate;
        if (candidate > top)
            candidate = first;
        if (candidate == start)
            return false;
        // Tested before the ping, which costs a process and possibly a long wait.
        if (used.contains(quint32(candidate)))
            continue;
        if (OvPing().ping(QHostAddress(quint32(candidate)).toString(), kCount, kTimeoutMs, kPacketSize))
            continue;
        // The cursor moves only on success; a failed search leaves it where it was.
        cursor.current = QHostAddress(quint32(candidate));
        return true;
    }
}
