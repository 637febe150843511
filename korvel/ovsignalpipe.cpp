#include "ovsignalpipe.h"

#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> g_writeFd{-1};

void ovSignalPipeHandler(int signalNumber)
{
    const int savedErrno = errno;
    const int fd = g_writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds a wake-up; losing this byte is harmless.
        ssize_t rc;
        do {
            rc = ::write(fd, &byte, 1);
        } while (rc < 0 && errno == EINTR);
    }
    errno = savedErrno;
}

} // namespace

struct OvSignalPipe::Private
{
    int fds[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
};

OvSignalPipe::OvSignalPipe(const QList<int> &signalNumbers, QObject *parent):
    QObject(parent),
    d(new Private)
{
    if (::pipe2(d->fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_writeFd.store(d->fds[1]);
    d->notifier = new QSocketNotifier(d->fds[0], QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, &OvSignalPipe::at_activated);
    for (int number: signalNumbers) {
        struct sigaction action = {};
        action.sa_handler = ovSignalPipeHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
}

OvSignalPipe::~OvSignalPipe()
{
    g_writeFd.store(-1);
    for (int fd: d->fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool OvSignalPipe::isValid() const
{
    return d->notifier != nullptr;
}

void OvSignalPipe::at_activated()
{
    // One read a wake-up; the notifier comes again for the rest. Signals
    // that keep coming must not hold the loop here: a stop waits for it.
    unsigned char bytes[64];
    const ssize_t n = ::read(d->fds[0], bytes, sizeof(bytes));
    for (ssize_t i = 0; i < n; ++i)
        emit signalReceived(bytes[i]);
}
