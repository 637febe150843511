/*
 * Replaces the process-wide Qt message handler with a static function, which reaches the living
 * object through one static pointer. Captured or filtered out, no message is passed on to the
 * previous handler.
 */
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

// Captures Qt messages while alive: all of them, or only warnings. One at a
// time; restores the previous handler on destruction.
class DevicesMessageCapture
{
public:
    enum Filter { AllMessages, WarningsOnly };

    explicit DevicesMessageCapture(Filter filter = AllMessages)
    {
        // Set before the handler is installed, so that the first message already finds its object.
        s_capture = this;
        m_filter = filter;
        m_previous = qInstallMessageHandler(&handler);
    }
    ~DevicesMessageCapture()
    {
        qInstallMessageHandler(m_previous);
        s_capture = nullptr;
    }
    DevicesMessageCapture(const DevicesMessageCapture &) = delete;
    DevicesMessageCapture &operator=(const DevicesMessageCapture &) = delete;

    const QStringList &messages() const { return m_messages; }
    QString all() const { return m_messages.join(QLatin1Char('\n')); }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        // WarningsOnly takes exactly QtWarningMsg; critical messages are dropped too.
        if (s_capture && (s_capture->m_filter == AllMessages || type == QtWarningMsg))
            s_capture->m_messages.append(text);
    }

    static inline DevicesMessageCapture *s_capture = nullptr;
    Filter m_filter = AllMessages;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};
