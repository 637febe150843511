/*
 * Swaps Qt's message handler for one that stores texts, and puts the former one back on
 * destruction. Messages may come from other threads, so the list is read and written under a
 * mutex. One static pointer links the handler to the object, which rules out overlapping captures.
 */
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

// Collects Qt warnings and critical messages (of any thread) while it lives,
// instead of printing them.
class CameraMessageCapture
{
public:
    CameraMessageCapture()
    {
        // Set before the handler is installed, so that the first message already finds its object.
        current() = this;
        m_previous = qInstallMessageHandler(&CameraMessageCapture::handler);
    }
    ~CameraMessageCapture()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }

    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }

    bool contains(const QString &part) const
    {
        for (const QString &m: messages()) {
            if (m.contains(part))
                return true;
        }
        return false;
    }

private:
    static CameraMessageCapture *&current()
    {
        static CameraMessageCapture *capture = nullptr;
        return capture;
    }

    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        CameraMessageCapture *capture = current();
        if (!capture || type == QtDebugMsg || type == QtInfoMsg)
            return;
        QMutexLocker lock(&capture->m_mutex);
        capture->m_messages << text;
    }

    mutable QMutex m_mutex;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};
