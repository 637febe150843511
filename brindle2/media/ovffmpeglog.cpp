#include "ovffmpeglog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "foundation/ovlog.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Longer lines are cut; FFmpeg's own lines stay well below.
constexpr int kMaxLineBytes = 1024;

OvLogLevel levelOf(int ffmpegLevel)
{
    if (ffmpegLevel <= AV_LOG_ERROR)
        return OV_LOG_ERROR;
    if (ffmpegLevel <= AV_LOG_WARNING)
        return OV_LOG_WARNING;
    if (ffmpegLevel <= AV_LOG_INFO)
        return OV_LOG_INFO;
    if (ffmpegLevel <= AV_LOG_VERBOSE)
        return OV_LOG_DEBUG;
    return OV_LOG_DEBUG2;
}

OvLogLevel moreSevere(OvLogLevel a, OvLogLevel b)
{
    return int(a) < int(b) ? a : b;
}

// What has been written lately, so that a flood of lines (a damaged stream
// gives one per macroblock row) costs a few lines of the log.
class Limiter
{
public:
    void write(const QString &text, OvLogLevel level)
    {
        QMutexLocker lock(&m_mutex);
        const Clock::time_point now = Clock::now();
        if (m_windowOpen && now - m_windowStart >= std::chrono::milliseconds(kFfmpegLogWindowMs))
            closeWindow();
        if (!m_windowOpen) {
            m_windowOpen = true;
            m_windowStart = now;
        }
        if (m_haveLast && text == m_lastText && level == m_lastLevel) {
            ++m_repeats;
            return;
        }
        writeRepeats();
        m_haveLast = true;
        m_lastText = text;
        m_lastLevel = level;
        if (m_lines < kFfmpegLinesPerWindow) {
            ++m_lines;
            OvLog::instance()->log(QStringLiteral("FFmpeg: ") + text, level);
            return;
        }
        m_suppressedLevel = m_suppressed == 0 ? level : moreSevere(m_suppressedLevel, level);
        ++m_suppressed;
    }

    void reset()
    {
        QMutexLocker lock(&m_mutex);
        m_windowOpen = false;
        m_haveLast = false;
        m_lastText.clear();
        m_repeats = 0;
        m_lines = 0;
        m_suppressed = 0;
    }

private:
    void writeRepeats()
    {
        if (m_repeats > 0) {
            OvLog::instance()->log(QStringLiteral("FFmpeg: the line before was repeated %1 more times").arg(m_repeats),
                                   m_lastLevel);
        }
        m_repeats = 0;
    }

    void closeWindow()
    {
        writeRepeats();
        if (m_suppressed > 0) {
            OvLog::instance()->log(
                QStringLiteral("FFmpeg: %1 more lines within %2 s were not written").arg(m_suppressed).arg(kFfmpegLogWindowMs / 1000),
                m_suppressedLevel);
        }
        m_windowOpen = false;
        m_haveLast = false;
        m_lines = 0;
        m_suppressed = 0;
    }

    QMutex m_mutex;
    bool m_windowOpen = false;
    Clock::time_point m_windowStart;
    int m_lines = 0;
    int m_suppressed = 0;
    OvLogLevel m_suppressedLevel = OV_LOG_DEBUG2;
    bool m_haveLast = false;
    QString m_lastText;
    OvLogLevel m_lastLevel = OV_LOG_DEBUG2;
    int m_repeats = 0;
};

// Never destroyed: FFmpeg's threads may still log while the process exits.
Limiter &limiter()
{
    static Limiter *instance = new Limiter;
    return *instance;
}

// The name FFmpeg gives the object that logs ("h264", "AVCodecContext").
QString itemName(void *object)
{
    if (!object)
        return QString();
    const AVClass *avClass = *static_cast<const AVClass **>(object);
    if (!avClass || !avClass->item_name)
        return QString();
    const char *name = avClass->item_name(object);
    return name ? QString::fromUtf8(name) : QString();
}

void logCallback(void *object, int level, const char *format, va_list arguments)
{
    if (level > av_log_get_level() || !format)
        return;
    const OvLogLevel ovLevel = levelOf(level);
    if (!OvLog::instance()->isActive(ovLevel))
        return;
    char buffer[kMaxLineBytes];
    const int written = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    if (written <= 0)
        return;
    // FFmpeg's text may hold bytes of the stream; invalid UTF-8 becomes
    // replacement characters, and the log escapes what could end a line.
    QString text = QString::fromUtf8(buffer, std::min(written, kMaxLineBytes - 1)).trimmed();
    if (text.isEmpty())
        return;
    const QString name = itemName(object);
    if (!name.isEmpty())
        text = name + QStringLiteral(": ") + text;
    limiter().write(text, ovLevel);
}

std::atomic<bool> g_installed{false};

// A module unloaded with the callback in place would leave FFmpeg calling
// into unmapped code.
struct RestoreAtUnload
{
    ~RestoreAtUnload()
    {
        if (g_installed.load())
            av_log_set_callback(&av_log_default_callback);
    }
};

RestoreAtUnload g_restoreAtUnload;

} // namespace

void ovRouteFfmpegLog()
{
    if (g_installed.exchange(true))
        return;
    av_log_set_callback(&logCallback);
}

void ovResetFfmpegLogLimitsForTest()
{
    limiter().reset();
}
