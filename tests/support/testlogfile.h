#pragma once

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include "foundation/ovlog.h"
#include "foundation/ovloglimiter.h"

// The times of day, in ms, of the lines of the log's text that hold the part.
inline QList<qint64> testLogLineTimesMs(const QString &logText, const QString &part)
{
    static const QRegularExpression clock(QStringLiteral("(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d) Thread "));
    QList<qint64> times;
    for (const QString &line: logText.split(QStringLiteral("\r\n"))) {
        if (!line.contains(part))
            continue;
        const QRegularExpressionMatch match = clock.match(line);
        if (match.hasMatch()) {
            times.append(((match.captured(1).toLongLong() * 60 + match.captured(2).toLongLong()) * 60
                          + match.captured(3).toLongLong()) * 1000 + match.captured(4).toLongLong());
        }
    }
    return times;
}

// Points the process-wide log at a fresh file for the lifetime of the object
// and reads back what was written. Logging is switched off again on destruction.
// The limited kinds of lines start afresh too, so that what an earlier test
// (or the round before, repeated in one process) logged is not counted here.
class TestLogFile
{
public:
    explicit TestLogFile(OvLogLevel level = OV_LOG_DEBUG2)
    {
        OvLogLimiter::resetAllForTest();
        m_valid = m_dir.isValid()
            && OvLog::instance()->create(m_dir.path() + QLatin1String("/test"), 64u << 20, 1, level);
    }
    ~TestLogFile() { OvLog::instance()->setLogLevel(OV_LOG_UNKNOWN); }
    TestLogFile(const TestLogFile &) = delete;
    TestLogFile &operator=(const TestLogFile &) = delete;

    bool isValid() const { return m_valid; }

    QString text() const
    {
        QFile file(m_dir.path() + QLatin1String("/test.log"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll());
    }

    int count(const QString &part) const { return text().count(part); }

    // The times of day, in ms, of the lines that hold the part.
    QList<qint64> lineTimesMs(const QString &part) const { return testLogLineTimesMs(text(), part); }
    bool contains(const QString &part) const { return text().contains(part); }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};
