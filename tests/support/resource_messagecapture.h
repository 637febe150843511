#pragma once

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

// Collects Qt warnings and critical messages (of any thread) while it lives,
// instead of printing them. One capture at a time.
class ResourceMessageCapture
{
public:
    ResourceMessageCapture()
    {
        QMutexLocker lock(&registry());
        current() = this;
        m_previous = qInstallMessageHandler(&ResourceMessageCapture::handler);
    }
    ~ResourceMessageCapture()
    {
        QMutexLocker lock(&registry());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }

    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }

    int count(const QString &part) const
    {
        int found = 0;
        for (const QString &m: messages()) {
            if (m.contains(part))
                ++found;
        }
        return found;
    }

    bool contains(const QString &part) const { return count(part) > 0; }

private:
    // Guards the published capture, so that a message of another thread never
    // reaches a capture that is being destroyed.
    static QMutex &registry()
    {
        static QMutex mutex;
        return mutex;
    }

    static ResourceMessageCapture *&current()
    {
        static ResourceMessageCapture *capture = nullptr;
        return capture;
    }

    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtDebugMsg || type == QtInfoMsg)
            return;
        QMutexLocker registryLock(&registry());
        ResourceMessageCapture *capture = current();
        if (!capture)
            return;
        QMutexLocker lock(&capture->m_mutex);
        capture->m_messages << text;
    }

    mutable QMutex m_mutex;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};
