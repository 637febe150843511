/*
 * Installs a Qt message handler for as long as an object lives and keeps the texts it gets in a
 * list guarded by a mutex. The handler is a plain function and finds the object through one static
 * pointer, so only one capture may exist at a time.
 */
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

// Collects Qt warnings and critical messages (of any thread) while it lives,
// instead of printing them.
class Resource2MessageCapture
{
public:
    Resource2MessageCapture()
    {
        current() = this;
        m_previous = qInstallMessageHandler(&Resource2MessageCapture::handler);
    }
    ~Resource2MessageCapture()
    {
        // The old handler goes back before the pointer is cleared, the reverse of the
        // constructor's order.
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
    static Resource2MessageCapture *&current()
    {
        static Resource2MessageCapture *capture = nullptr;
        return capture;
    }

    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        Resource2MessageCapture *capture = current();
        // Debug and info messages are dropped, neither kept nor printed.
        if (!capture || type == QtDebugMsg || type == QtInfoMsg)
            return;
        QMutexLocker lock(&capture->m_mutex);
        capture->m_messages << text;
    }

    mutable QMutex m_mutex;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};
