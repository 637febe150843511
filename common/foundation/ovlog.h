#pragma once

#include <QtCore/QLatin1String>
#include <QtCore/QString>
#include <QtCore/QTextStream>
#include <QtCore/QtGlobal>

// Log levels: a smaller number is more important. A line of level L is
// written when L is at most the current level.
enum OvLogLevel
{
    OV_LOG_UNKNOWN = 0,
    OV_LOG_ALWAYS = 1,
    OV_LOG_ERROR = 2,
    OV_LOG_WARNING = 3,
    OV_LOG_INFO = 4,
    OV_LOG_DEBUG = 5,
    OV_LOG_DEBUG2 = 6
};

class OvLogPrivate;

// The process-wide log. A light handle over the shared private part; all
// handles of the process write into the same file. Any thread may log.
class OvLog
{
public:
    OvLog();
    OvLog(const OvLog &) = default;
    OvLog &operator=(const OvLog &other);

    static OvLog *instance();
    static void setInstance(OvLog *log);

    // Opens baseName + ".log" for appending; rotation keeps maxBackupFiles
    // numbered backups (baseName + "%.3d" + ".log").
    bool create(const QString &baseName, quint32 maxFileSize, quint8 maxBackupFiles, OvLogLevel level);

    OvLogLevel logLevel() const;
    void setLogLevel(OvLogLevel level);

    void log(const QString &text, OvLogLevel level);
    void log(const QLatin1String &text, OvLogLevel level) { log(QString(text), level); }
    void log(const char *text, OvLogLevel level) { log(QString::fromLatin1(text), level); }
    void log(OvLogLevel level, const char *format, ...)
#ifdef __GNUC__
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    template <class T1>
    void log(const T1 &v1, OvLogLevel level)
    {
        if (!isActive(level))
            return;
        QString text;
        QTextStream s(&text);
        s << v1;
        s.flush();
        log(text, level);
    }

    template <class T1, class T2>
    void log(const T1 &v1, const T2 &v2, OvLogLevel level)
    {
        if (!isActive(level))
            return;
        QString text;
        QTextStream s(&text);
        s << v1 << v2;
        s.flush();
        log(text, level);
    }

    template <class T1, class T2, class T3>
    void log(const T1 &v1, const T2 &v2, const T3 &v3, OvLogLevel level)
    {
        if (!isActive(level))
            return;
        QString text;
        QTextStream s(&text);
        s << v1 << v2 << v3;
        s.flush();
        log(text, level);
    }

    static QString logFileName();

    // True when this handle has a private part and the level would be written.
    bool isActive(OvLogLevel level) const;

private:
    friend class OvLogPrivate;
    explicit OvLog(OvLogPrivate *d);
    // Called at process exit when the private part is destroyed.
    static void detachPrivate(OvLogPrivate *old);
    OvLogPrivate *d;
};

// Body of the Qt message handler: maps the message type to a level and writes
// the text through the process-wide log.
void ovLogMessageHandler(QtMsgType type, const char *msg);

// Installs a Qt message handler that first calls the one installed before it,
// then ovLogMessageHandler.
void ovInstallLogMessageHandler();

// Sets the level from a command-line name and writes the start marker.
void initLog(const QString &logLevelName);

// The text with every character that could end a line or steer a terminal
// written as an escape ("\r", "\n", "\x1b", "\u2028"), so that text a
// peer sent can never forge a line. Every line of the log and every Qt
// message passed on to the previous handler goes through it.
QString ovLogEscaped(const QString &text);

OvLogLevel ovLogLevelFromString(const QString &name);
QString ovLogLevelToString(OvLogLevel level);

// Writes one Qt warning (critical) message: the reporting function's full
// signature, ": " and the text.
#define ovWarning(text) qWarning("%s: %s", Q_FUNC_INFO, QString(text).toLocal8Bit().constData())
#define ovCritical(text) qCritical("%s: %s", Q_FUNC_INFO, QString(text).toLocal8Bit().constData())

// Convenience forms used throughout the code: OV_LOG(args..., level).
#define OV_LOG(...) OvLog::instance()->log(__VA_ARGS__)
