#pragma once

#include <QtCore/QSharedPointer>

#include <memory>

#include "foundation/ovlongrunnable.h"
#include "network/aioservice.h"

class QMutex;
class Socket;

namespace aio {

// One I/O thread of AIOService: waits on its PollSet and calls handlers.
// watchSocket() and removeFromWatch() are called by the service with the
// service mutex held; changes of the poll set travel through a task queue so
// that only this thread touches it.
class AIOThread: public OvLongRunnable
{
    Q_OBJECT

public:
    // serviceMutex is not owned and must outlive the thread.
    explicit AIOThread(QMutex *serviceMutex);
    ~AIOThread() override;

    // timeoutMs 0: no time-out events.
    bool watchSocket(const QSharedPointer<Socket> &socket, int eventType, AIOEventHandler *handler, int timeoutMs);
    bool removeFromWatch(const QSharedPointer<Socket> &socket, int eventType);
    // Registrations of that type, queued ones included.
    unsigned int socketsHandled(int eventType) const;
    bool canAcceptSocket(int eventType) const;

    void pleaseStop() override;

protected:
    void run() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace aio
