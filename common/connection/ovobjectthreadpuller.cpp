/*
 * Hands a QObject over to the calling thread by way of a worker destroyed in the object's own
 * thread, and offers a checked deleteLater that shares the same event loop test. A pull records
 * the object in a mutex-guarded set, and the worker's destructor moves it, announces it and takes
 * it out of the set again. Waiting callers sleep on a condition tied to that set, so they need no
 * event loop of their own, whereas the pulled signal does.
 */
#include "connection/ovobjectthreadpuller.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>

#include "foundation/ovlog.h"

namespace detail {

struct OvObjectThreadPullState
{
    QMutex mutex;
    QWaitCondition moved;
    QSet<QObject *> moving;
};

} // namespace detail

using detail::OvObjectThreadPullState;
using detail::OvObjectThreadPullWorker;

namespace {

QString unexpectedNull()
{
    return QStringLiteral("Unexpected %1 parameter '%2'.").arg(QStringLiteral("null"), QStringLiteral("object"));
}

} // namespace

bool ovHasEventLoop(QThread *thread)
{
    // Null has to be ruled out first: Qt's instance(nullptr) answers for the current thread.
    return thread && !thread->isFinished() && QAbstractEventDispatcher::instance(thread) != nullptr;
}

void ovDeleteLater(QObject *object)
{
    if (!object) {
        ovWarning(unexpectedNull());
        return;
    }
    // Read before deleteLater, since the object's thread may delete it at any moment afterwards;
    // the message below uses only the thread.
    QThread *thread = object->thread();
    if (!thread)
        return;
    object->deleteLater();
    if (!ovHasEventLoop(thread)) {
        ovCritical(QStringLiteral("No event loop is running in thread %1@%2, to which the given object belongs. "
                                  "Object will not be deleted.")
                       .arg(QLatin1String(thread->metaObject()->className()))
                       .arg(quintptr(thread), 0, 16));
    }
}

OvObjectThreadPuller::OvObjectThreadPuller(QObject *parent):
    QObject(parent),
    m_state(std::make_shared<OvObjectThreadPullState>())
{
}

OvObjectThreadPuller::~OvObjectThreadPuller() = default;

bool OvObjectThreadPuller::pull(QObject *object)
{
    if (!object) {
        ovWarning(unexpectedNull());
        return false;
    }
    if (!QCoreApplication::instance()) {
        ovWarning(QStringLiteral("QApplication instance does not exist, cannot pull an object."));
        return false;
    }
    QThread *objectThread = object->thread();
    QThread *currentThread = QThread::currentThread();
    if (!objectThread || !currentThread)
        return false;
    // Nothing enters the moving set here, so wait() for such an object does not block.
    if (objectThread == currentThread) {
        QMetaObject::invokeMethod(this, "pulled", Qt::QueuedConnection, Q_ARG(QObject *, object));
        return true;
    }
    if (!ovHasEventLoop(objectThread)) {
        ovWarning(QStringLiteral("Event loop is not running in given object's thread, cannot pull an object."));
        return false;
    }
    {
        QMutexLocker lock(&m_state->mutex);
        // A second worker would try to push the object from a thread it had already left.
        if (m_state->moving.contains(object)) {
            lock.unlock();
            ovWarning(QStringLiteral("Given object is already being moved."));
            return false;
        }
        // Inserted before the worker is scheduled, so a wait() right after pull() finds the entry
        // and the removal cannot come first.
        m_state->moving.insert(object);
    }

    auto *worker = new OvObjectThreadPullWorker(object, currentThread, m_state);
    connect(worker, &OvObjectThreadPullWorker::pushed, this, &OvObjectThreadPuller::pulled, Qt::QueuedConnection);
    worker->moveToThread(objectThread);
    // Last use of the worker here: its thread may destroy it immediately, so the connection must
    // already exist.
    worker->deleteLater();
    return true;
}

void OvObjectThreadPuller::wait(QObject *object)
{
    QMutexLocker lock(&m_state->mutex);
    // Each finished move wakes all waiters, so the condition is tested again: with A and B moving,
    // a waiter for B sleeps on when A arrives.
    while (object ? m_state->moving.contains(object) : !m_state->moving.isEmpty())
        m_state->moved.wait(&m_state->mutex);
}

OvObjectThreadPullWorker::OvObjectThreadPullWorker(QObject *object, QThread *targetThread,
                                                   std::shared_ptr<OvObjectThreadPullState> state):
    m_object(object),
    m_targetThread(targetThread),
    m_state(std::move(state))
{
}

OvObjectThreadPullWorker::~OvObjectThreadPullWorker()
{
    // Runs in the object's own thread, the only one allowed to push it away.
    m_object->moveToThread(m_targetThread);
    emit pushed(m_object);
    // Removed only after the move, so a caller released from wait() finds the object already in
    // the target thread.
    QMutexLocker lock(&m_state->mutex);
    m_state->moving.remove(m_object);
    m_state->moved.wakeAll();
}
