#include "ovffmpeglog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/ovlog.h"
#include "foundation/ovlogcounts.h"

namespace {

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

// What has been written lately, so that a flood of lines (a damaged stream
// gives one per macroblock row) costs a few lines of the log. Every line
// written counts against the window's budget, the notes of repeats
// included; what the budget leaves out is counted and told when the window
// ends (ovlogcounts.h: by the writer of counts, or at the end of the
// process).
class Limiter final: public OvLogCounts::Counter
{
public:
    void write(const QString &text, OvLogLevel level)
    {
        qint64 due = -1;
        {
            std::lock_guard<std::mutex> lock(mutex());
            const qint64 now = OvLogCounts::nowMs();
            startAfreshWhenReset();
            endIntervalWhenDue(now);
            if (!intervalOpen()) {
                openInterval(now);
                m_haveLast = false;
                m_lines = 0;
            }
            const bool held = holdsCount();
            writeOrCount(text, level);
            if (!held && holdsCount())
                due = intervalEnd();
        }
        // Outside the mutex, which the writer of counts takes under its own.
        if (due >= 0)
            scheduleCount(due);
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex());
        closeInterval();
        forgetCounts();
    }

private:
    qint64 intervalMs() const override { return kFfmpegLogWindowMs; }
    bool holdsCount() const override { return m_leftOut > 0 || m_repeats > 0; }

    bool hasBudget() const { return m_lines < kFfmpegLinesPerWindow; }

    // The window is open.
    void writeOrCount(const QString &text, OvLogLevel level)
    {
        if (m_haveLast && text == m_lastText && level == m_lastLevel) {
            if (m_lastWritten)
                ++m_repeats;
            else
                leaveOut(level, 1);
            return;
        }
        noteRepeats();
        m_haveLast = true;
        m_lastText = text;
        m_lastLevel = level;
        m_lastWritten = hasBudget();
        if (m_lastWritten)
            writeLine(QStringLiteral("FFmpeg: ") + text, level);
        else
            leaveOut(level, 1);
    }

    void forgetCounts() override
    {
        m_haveLast = false;
        m_lastText.clear();
        m_repeats = 0;
        m_lines = 0;
        m_leftOut = 0;
    }

    void writeLine(const QString &text, OvLogLevel level)
    {
        ++m_lines;
        OvLog::instance()->log(text, level);
    }

    void leaveOut(OvLogLevel level, qint64 count)
    {
        m_leftOutLevel = m_leftOut == 0 ? level : OvLogCounts::moreSevere(m_leftOutLevel, level);
        m_leftOut += count;
    }

    // Repeats of a line that was written; without room for the note they
    // are left out as any other line.
    void noteRepeats()
    {
        if (m_repeats == 0)
            return;
        if (hasBudget())
            writeLine(QStringLiteral("FFmpeg: the line before was repeated %1 more times").arg(m_repeats), m_lastLevel);
        else
            leaveOut(m_lastLevel, m_repeats);
        m_repeats = 0;
    }

    // The window closes with what it holds.
    void writeCount(qint64) override
    {
        noteRepeats();
        const qint64 leftOut = m_leftOut;
        closeInterval();
        m_haveLast = false;
        m_lines = 0;
        m_leftOut = 0;
        if (leftOut > 0) {
            OvLog::instance()->log(QStringLiteral("FFmpeg: %1 more lines within %2 s were not written")
                                       .arg(QString::number(leftOut), QString::number(kFfmpegLogWindowMs / 1000)),
                m_leftOutLevel);
        }
    }

    // Under the mutex; the window is the interval.
    int m_lines = 0;
    qint64 m_leftOut = 0;
    OvLogLevel m_leftOutLevel = OV_LOG_DEBUG2;
    bool m_haveLast = false;
    bool m_lastWritten = false;
    QString m_lastText;
    OvLogLevel m_lastLevel = OV_LOG_DEBUG2;
    qint64 m_repeats = 0;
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
    ~RestoreAtUnload() { av_log_set_callback(&av_log_default_callback); }
};

} // namespace

void ovRouteFfmpegLog()
{
    if (g_installed.exchange(true))
        return;
    // Made after the log (which the host or the program made first), so
    // that it is destroyed before it, at an unload and at exit alike.
    OvLog::instance();
    static RestoreAtUnload restoreAtUnload;
    av_log_set_callback(&logCallback);
}

void ovResetFfmpegLogLimitsForTest()
{
    limiter().reset();
}

void ovAdvanceFfmpegLogClockForTest(int ms)
{
    OvLogCounts::advanceClockForTest(ms);
}
