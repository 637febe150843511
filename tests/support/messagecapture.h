/*
 * Swaps in a Qt message handler for as long as an object lives and keeps the texts its filter
 * accepts. Qt calls a plain function, so the static handler finds the object through current(),
 * under the registry mutex; a second mutex guards the list. The handler takes the registry first
 * and the list second, and the queries take only the list's.
 */
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

// Collects Qt messages (of any thread) while it lives, instead of printing
// them; restores the previous handler on destruction. One capture at a time.
class TestMessageCapture
{
public:
    enum Filter { WarningsAndCritical, WarningsOnly, AllMessages };

    explicit TestMessageCapture(Filter filter = WarningsAndCritical): m_filter(filter)
    {
        QMutexLocker lock(&registry());
        current() = this;
        m_previous = qInstallMessageHandler(&TestMessageCapture::handler);
    }
    ~TestMessageCapture()
    {
        // Waits for a handler call in progress to finish; later calls find no capture and drop
        // their message.
        QMutexLocker lock(&registry());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    TestMessageCapture(const TestMessageCapture &) = delete;
    TestMessageCapture &operator=(const TestMessageCapture &) = delete;

    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }

    QString all() const { return messages().join(QLatin1Char('\n')); }

    // Counts messages, not occurrences: one that holds the part twice adds one. It walks a copy,
    // so messages may keep arriving meanwhile.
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

    static TestMessageCapture *&current()
    {
        static TestMessageCapture *capture = nullptr;
        return capture;
    }

    bool accepts(QtMsgType type) const
    {
        switch (m_filter) {
        case AllMessages: return true;
        case WarningsOnly: return type == QtWarningMsg;
        // Excluding debug and info lets fatal messages through as well as critical ones.
        case WarningsAndCritical: return type != QtDebugMsg && type != QtInfoMsg;
        }
        return false;
    }

    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker registryLock(&registry());
        TestMessageCapture *capture = current();
        if (!capture || !capture->accepts(type))
            return;
        QMutexLocker lock(&capture->m_mutex);
        capture->m_messages << text;
    }

    const Filter m_filter;
    mutable QMutex m_mutex;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};
