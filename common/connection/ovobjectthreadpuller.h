#pragma once

#include <QtCore/QObject>

#include <memory>

class QThread;

namespace detail {
struct OvObjectThreadPullState;
}

// Moves objects that live in another thread into the thread that calls pull.
// Qt only lets an object's own thread push it away, so the move is done there:
// a worker scheduled for deletion in the object's thread moves the object
// when that thread's event loop deletes it. The puller lives in the calling
// thread; the shared state outlives it while workers are under way.
class OvObjectThreadPuller: public QObject
{
    Q_OBJECT

public:
    explicit OvObjectThreadPuller(QObject *parent = nullptr);
    ~OvObjectThreadPuller() override;

    // Starts moving object into the calling thread. False with a warning
    // when that cannot be done: a null object, no application object, no
    // event loop in the object's thread, or a move of the same object still
    // under way. An object that lives here already is reported through
    // pulled (queued) at once.
    bool pull(QObject *object);

    // Blocks until object has arrived (until every move has ended for null).
    // Returns at once for an object that is not being moved.
    void wait(QObject *object = nullptr);

signals:
    // The object now lives in the puller's thread; delivered queued.
    void pulled(QObject *object);

private:
    std::shared_ptr<detail::OvObjectThreadPullState> m_state;
};

namespace detail {

// Moves one object from its own thread to the target thread when deleted in
// the object's thread.
class OvObjectThreadPullWorker: public QObject
{
    Q_OBJECT

public:
    OvObjectThreadPullWorker(QObject *object, QThread *targetThread,
                             std::shared_ptr<OvObjectThreadPullState> state);
    ~OvObjectThreadPullWorker() override;

signals:
    void pushed(QObject *object);

private:
    QObject *m_object;
    QThread *m_targetThread;
    std::shared_ptr<OvObjectThreadPullState> m_state;
};

} // namespace detail

// True when an event loop can serve the thread's posted events: the thread
// exists, has not finished and has an event dispatcher.
bool ovHasEventLoop(QThread *thread);

// deleteLater with checks: a null object gives a warning; an object without
// a thread is left alone; an object whose thread serves no event loop is
// still scheduled, with a critical message saying it stays until one runs.
void ovDeleteLater(QObject *object);
