#include "ovlog.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>

#include "ovlogconsole.h"
#include "ovloglimiter.h"
#include "ovprocessinstance.h"
#include "singleton.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <cxxabi.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char *const kLevelNames[] = {"UNKNOWN", "ALWAYS", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};
constexpr int kLevelCount = int(sizeof(kLevelNames) / sizeof(kLevelNames[0]));
constexpr char kBom[] = "\xEF\xBB\xBF";

QString backupName(const QString &baseName, int n)
{
    return baseName + QString::asprintf("%.3d", n) + QLatin1String(".log");
}

// Characters that would end a line or steer a terminal: C0 and C1 controls
// (tab excepted), DEL and the Unicode line and paragraph separators.
bool needsEscape(ushort c)
{
    return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

} // namespace

class OvLogPrivate
{
public:
    ~OvLogPrivate() { OvLog::detachPrivate(this); }

    quint32 maxFileSize = 0;
    quint8 maxBackupFiles = 0;
    QString baseName;
    // Read on every log call from any thread; written rarely.
    std::atomic<int> level{0};
    std::atomic<bool> copyToStderr{false};
    QFile file;
    QMutex mutex;
    // A rotation could not open the new file: every later line tries again,
    // and the lines lost meanwhile are counted.
    bool reopenFailed = false;
    qint64 linesLost = 0;

    void openCurrent()
    {
        file.setFileName(baseName + QLatin1String(".log"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            // The folder went away under a running program (a clean-up, a
            // removed volume): make it again rather than lose every later line.
            const QString folder = QFileInfo(file.fileName()).absolutePath();
            if (QDir(folder).exists() || !QDir().mkpath(folder)
                || !file.open(QIODevice::WriteOnly | QIODevice::Append)) {
                return;
            }
            std::fprintf(stderr, "Log folder %s was missing and has been created again\n",
                QFile::encodeName(QDir::toNativeSeparators(folder)).constData());
            std::fflush(stderr);
        }
        if (file.size() == 0) {
            file.write(kBom, 3);
            file.flush();
        }
    }

    void rotate()
    {
        file.close();
        int n = maxBackupFiles;
        for (; n > 0; --n) {
            if (QFile::exists(backupName(baseName, n)))
                break;
        }
        const QString current = baseName + QLatin1String(".log");
        if (n < maxBackupFiles) {
            QFile::rename(current, backupName(baseName, n + 1));
        } else if (maxBackupFiles > 0) {
            QFile::remove(backupName(baseName, 1));
            for (int k = 2; k <= maxBackupFiles; ++k)
                QFile::rename(backupName(baseName, k), backupName(baseName, k - 1));
            QFile::rename(current, backupName(baseName, maxBackupFiles));
        } else {
            // No backups kept: the full file is simply started anew.
            QFile::remove(current);
        }
        openCurrent();
        if (!file.isOpen() && !reopenFailed) {
            reopenFailed = true;
            linesLost = 0;
            std::fprintf(stderr, "Could not open log file %s again after rotating it (%s); trying again with "
                "every line\n", QFile::encodeName(QDir::toNativeSeparators(file.fileName())).constData(),
                file.errorString().toLocal8Bit().constData());
            std::fflush(stderr);
        }
    }

    // False when the file is closed and stays so.
    bool reopenAfterFailedRotation()
    {
        if (file.isOpen())
            return true;
        if (!reopenFailed)
            return false;
        openCurrent();
        if (!file.isOpen()) {
            ++linesLost;
            return false;
        }
        reopenFailed = false;
        return true;
    }
};

namespace {

// The private part lives until process exit; its destructor makes the
// published handle forget it, so that late callers see a handle without one.
OvProcessInstance<OvLogPrivate> s_private;

std::atomic<OvLog *> g_instance{nullptr};

QString threadIdHex()
{
    return QString::number(qulonglong(::syscall(SYS_gettid)), 16);
}

} // namespace

OvLog::OvLog(): d(nullptr) {}

void OvLog::detachPrivate(OvLogPrivate *old)
{
    // Handles copy the pointer, so the published one must forget it too, or a
    // late logger would write through freed memory.
    if (OvLog *current = g_instance.load(std::memory_order_acquire)) {
        if (current->d == old)
            current->d = nullptr;
    }
}

OvLog::OvLog(OvLogPrivate *d): d(d) {}

OvLog &OvLog::operator=(const OvLog &other)
{
    d = other.d;
    return *this;
}

OvLog *OvLog::instance()
{
    OvLog *current = g_instance.load(std::memory_order_acquire);
    if (current)
        return current;
    auto *created = new OvLog(s_private.get());
    if (g_instance.compare_exchange_strong(current, created, std::memory_order_acq_rel))
        return created;
    delete created;
    return current;
}

void OvLog::setInstance(OvLog *log)
{
    g_instance.store(log, std::memory_order_release);
}

bool OvLog::create(const QString &baseName, quint32 maxFileSize, quint8 maxBackupFiles, OvLogLevel level)
{
    if (!d)
        return false;
    QMutexLocker lock(&d->mutex);
    d->baseName = baseName;
    d->maxFileSize = maxFileSize;
    d->maxBackupFiles = maxBackupFiles;
    d->level.store(level, std::memory_order_relaxed);
    if (d->file.isOpen())
        d->file.close();
    d->reopenFailed = false;
    d->openCurrent();
    return d->file.isOpen();
}

OvLogLevel OvLog::logLevel() const
{
    if (!d)
        return OV_LOG_ERROR;
    return OvLogLevel(d->level.load(std::memory_order_relaxed));
}

void OvLog::setLogLevel(OvLogLevel level)
{
    if (d)
        d->level.store(level, std::memory_order_relaxed);
}

bool OvLog::isActive(OvLogLevel level) const
{
    return d && int(level) <= d->level.load(std::memory_order_relaxed);
}

void OvLog::log(const QString &text, OvLogLevel level)
{
    if (!isActive(level))
        return;

    QByteArray line;
    line.reserve(text.size() + 64);
    line += QDateTime::currentDateTime().toString(QStringLiteral("ddd MMM d yy  hh:mm:ss.zzz")).toUtf8();
    line += " Thread ";
    line += threadIdHex().toLatin1();
    line += " (";
    line += ovLogLevelToString(level).toLatin1();
    line += "): ";
    line += ovLogEscaped(text).toUtf8();
    line += "\r\n";

    qint64 lost = -1;
    {
        QMutexLocker lock(&d->mutex);
        if (d->copyToStderr.load(std::memory_order_relaxed)) {
            std::fwrite(line.constData(), 1, size_t(line.size() - 2), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        const bool wasClosed = !d->file.isOpen();
        lost = d->linesLost;
        if (!d->reopenAfterFailedRotation())
            return;
        if (!wasClosed)
            lost = -1;
        d->file.write(line);
        d->file.flush();
        if (quint64(d->file.size()) >= quint64(d->maxFileSize))
            d->rotate();
    }
    if (lost >= 0) {
        log(QStringLiteral("The log file is open again after a failed rotation; %1 line(s) were lost").arg(lost),
            OV_LOG_INFO);
    }
}

void OvLog::log(OvLogLevel level, const char *format, ...)
{
    if (!isActive(level))
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf never writes past the buffer; longer texts are cut.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    buffer[sizeof(buffer) - 1] = '\0';
    log(QString::fromLocal8Bit(buffer), level);
}

QString OvLog::logFileName()
{
    OvLog *log = instance();
    if (!log || !log->d)
        return QString();
    QMutexLocker lock(&log->d->mutex);
    return log->d->baseName + QLatin1String(".log");
}

namespace {

OvLogLevel qtMessageLevel(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return OV_LOG_DEBUG;
    case QtWarningMsg: return OV_LOG_WARNING;
    case QtCriticalMsg: return OV_LOG_ERROR;
    case QtFatalMsg: return OV_LOG_ERROR;
    default: return OV_LOG_INFO;
    }
}

void logQtMessage(QtMsgType type, const QString &text)
{
    if (OvLog *log = OvLog::instance())
        log->log(text, qtMessageLevel(type));
}

// Qt's own messages come from what peers do (refused or reset connections,
// certificates, malformed answers), one per request, and thousands of
// requests may meet the same fault at once. They are limited like every line
// that peers cause. Never destroyed: Qt may still write while the process
// ends.
OvLogLimiter &qtOwnMessages()
{
    static OvLogLimiter *const limiter = new OvLogLimiter(QStringLiteral("Qt's own message"));
    return *limiter;
}

// The program's code (common and the programs' libraries) is built with
// QT_MESSAGELOGCONTEXT, so its own messages name their source file; Qt's
// libraries are built without it and name none.
void logQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.file || type == QtFatalMsg) {
        logQtMessage(type, text);
        return;
    }
    qtOwnMessages().log(text, qtMessageLevel(type));
}

QtMessageHandler g_previousHandler = nullptr;

void installedHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    // Messages may carry text a peer sent; the standard error stream gets
    // it escaped just as the log does.
    if (g_previousHandler)
        g_previousHandler(type, context, ovLogEscaped(msg));
    // Qt hands over the text already decoded; a round trip through the local
    // 8-bit encoding would lose what it cannot represent.
    logQtMessage(type, context, msg);
}

} // namespace

void ovLogMessageHandler(QtMsgType type, const char *msg)
{
    logQtMessage(type, QString::fromLocal8Bit(msg));
}

void ovInstallLogMessageHandler()
{
    QtMessageHandler previous = qInstallMessageHandler(installedHandler);
    if (previous != installedHandler)
        g_previousHandler = previous;
}

void ovInstallLogOnlyMessageHandler()
{
    qInstallMessageHandler(installedHandler);
    g_previousHandler = nullptr;
}

void ovCopyLogToStandardError(bool on)
{
    if (OvLogPrivate *d = s_private.get())
        d->copyToStderr.store(on, std::memory_order_relaxed);
}

QString ovLogEscaped(const QString &text)
{
    int i = 0;
    while (i < text.size() && !needsEscape(text.at(i).unicode()))
        ++i;
    if (i == text.size())
        return text;
    QString result = text.left(i);
    result.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if (!needsEscape(c))
            result += text.at(i);
        else if (c == '\r')
            result += QLatin1String("\\r");
        else if (c == '\n')
            result += QLatin1String("\\n");
        else if (c <= 0xff)
            result += QString::asprintf("\\x%02x", c);
        else
            result += QString::asprintf("\\u%04x", c);
    }
    return result;
}

OvLogLevel ovLogLevelFromString(const QString &name)
{
    const QString upper = name.toUpper().trimmed();
    for (int i = 0; i < kLevelCount; ++i) {
        if (upper == QLatin1String(kLevelNames[i]))
            return OvLogLevel(i);
    }
    return OV_LOG_UNKNOWN;
}

QString ovLogLevelToString(OvLogLevel level)
{
    if (int(level) < 0 || int(level) >= kLevelCount)
        return QString();
    return QLatin1String(kLevelNames[level]);
}

void initLog(const QString &logLevelName)
{
    OvLogLevel level = OV_LOG_INFO;
    bool unknown = false;
    if (!logLevelName.isEmpty()) {
        level = ovLogLevelFromString(logLevelName);
        if (level == OV_LOG_UNKNOWN) {
            level = OV_LOG_INFO;
            unknown = true;
        }
    }
    OvLog *log = OvLog::instance();
    log->setLogLevel(level);
    log->log(QString(81, QLatin1Char('=')), OV_LOG_ALWAYS);
    if (unknown)
        log->log(QLatin1String("Unknown log level specified. Using level ") + ovLogLevelToString(level), OV_LOG_ALWAYS);
}

QString ovDemangledTypeName(const std::type_info &info)
{
    int status = 0;
    char *name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
    if (status != 0 || !name)
        return QString::fromLatin1(info.name());
    const QString result = QString::fromLatin1(name);
    std::free(name);
    return result;
}
