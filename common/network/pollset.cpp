/*
 * Waits with ::poll() until sockets can be read or written, and lets another thread end that wait.
 * add() and remove() keep two lists sorted by socket address; poll() copies them into one pollfd
 * array and marks each entry ready or not; iterating from begin() to end() then merges the lists
 * and yields the ready entries. The lists have no lock, so changing them must not overlap a poll()
 * or an iteration from another thread; interrupt() touches only the wake-up descriptor.
 */
#include "network/pollset.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <vector>

#include <poll.h>

#include "network/ovwake.h"
#include "network/socket.h"

namespace {

constexpr unsigned int kMaxPollSetSize = 63;
constexpr int kReadEvent = 1;
constexpr int kWriteEvent = 2;

struct Entry
{
    // Not owned: poll() dereferences it, so a socket must be removed from both lists before it is
    // deleted.
    Socket *socket;
    void *userData;
    bool ready;
};

using EntryList = std::vector<Entry>;

// Returns the place to insert at when the socket is absent, so callers must compare the entry
// found. std::less orders unrelated pointers, which the built-in < does not promise.
EntryList::iterator lowerBound(EntryList &list, Socket *socket)
{
    return std::lower_bound(list.begin(), list.end(), socket,
        [](const Entry &entry, Socket *s) { return std::less<Socket *>()(entry.socket, s); });
}

} // namespace

struct PollSet::Private
{
    EntryList readList;
    EntryList writeList;
    // One descriptor per list entry plus the wake-up channel; rebuilt by each
    // poll() without allocating.
    std::array<pollfd, 2 * kMaxPollSetSize + 1> fds;
    // Each interrupt() adds one, each poll() that sees it takes one, so every
    // interrupt ends exactly one poll.
    OvWake wakeUp{OvWake::Count::One};

    EntryList *list(int eventType)
    {
        if (eventType == kReadEvent)
            return &readList;
        if (eventType == kWriteEvent)
            return &writeList;
        return nullptr;
    }

    // The read list's capacity is shared with the wake-up entry.
    unsigned int capacity(int eventType) const { return eventType == kReadEvent ? kMaxPollSetSize - 1 : kMaxPollSetSize; }
};

struct PollSet::const_iterator::Private
{
    const PollSet::Private *set = nullptr;
    Socket *socket = nullptr;
    void *userData = nullptr;
    int eventType = 0;
    size_t readIndex = 0;
    size_t writeIndex = 0;

    // One merge step: takes the lower socket address of the two lists, the read entry first on a
    // tie, and skips entries that are not ready. With A and C ready to read and A ready to write
    // (A below C), it yields A read, A write, C read. Once both lists are used up, the socket
    // stays null.
    void advance()
    {
        for (;;) {
            socket = nullptr;
            userData = nullptr;
            eventType = 0;
            const bool readLeft = readIndex < set->readList.size();
            const bool writeLeft = writeIndex < set->writeList.size();
            if (!readLeft && !writeLeft)
                return;
            const bool takeRead = readLeft
                && (!writeLeft || !std::less<Socket *>()(set->writeList[writeIndex].socket, set->readList[readIndex].socket));
            const Entry &entry = takeRead ? set->readList[readIndex++] : set->writeList[writeIndex++];
            if (!entry.ready)
                continue;
            socket = entry.socket;
            userData = entry.userData;
            eventType = takeRead ? kReadEvent : kWriteEvent;
            return;
        }
    }
};

PollSet::const_iterator::const_iterator():
    d(new Private())
{
}

PollSet::const_iterator::const_iterator(const const_iterator &other):
    d(new Private(*other.d))
{
}

PollSet::const_iterator &PollSet::const_iterator::operator=(const const_iterator &other)
{
    *d = *other.d;
    return *this;
}

PollSet::const_iterator::~const_iterator() = default;

PollSet::const_iterator PollSet::const_iterator::operator++(int)
{
    const_iterator copy(*this);
    d->advance();
    return copy;
}

PollSet::const_iterator &PollSet::const_iterator::operator++()
{
    d->advance();
    return *this;
}

Socket *PollSet::const_iterator::socket() const { return d->socket; }
int PollSet::const_iterator::eventType() const { return d->eventType; }
void *PollSet::const_iterator::userData() const { return d->userData; }

bool PollSet::const_iterator::operator==(const const_iterator &other) const
{
    // A used-up iterator equals end() through its null socket; the indices take no part.
    return d->set == other.d->set && d->socket == other.d->socket;
}

PollSet::PollSet():
    d(new Private())
{
    d->readList.reserve(kMaxPollSetSize);
    d->writeList.reserve(kMaxPollSetSize);
}

PollSet::~PollSet() = default;

bool PollSet::isValid() const
{
    return d->wakeUp.isValid();
}

bool PollSet::add(Socket *socket, int eventType, void *userData)
{
    EntryList *list = d->list(eventType);
    if (!list)
        return false;
    const auto it = lowerBound(*list, socket);
    // A socket already listed keeps its old user data, and the call still succeeds.
    if (it != list->end() && it->socket == socket)
        return true;
    // Lets in at most 62 read and 63 write entries; with the wake-up entry, poll() fills at most
    // 126 of the 127 slots of fds, which it does not check itself.
    if (list->size() >= d->capacity(eventType))
        return false;
    list->insert(it, Entry{socket, userData, false});
    return true;
}

void *PollSet::remove(Socket *socket, int eventType)
{
    EntryList *list = d->list(eventType);
    if (!list)
        return nullptr;
    const auto it = lowerBound(*list, socket);
    if (it == list->end() || it->socket != socket)
        return nullptr;
    void *userData = it->userData;
    list->erase(it);
    return userData;
}

void *PollSet::getUserData(Socket *socket, int eventType) const
{
    EntryList *list = d->list(eventType);
    if (!list)
        return nullptr;
    const auto it = lowerBound(*list, socket);
    return (it == list->end() || it->socket != socket) ? nullptr : it->userData;
}

unsigned int PollSet::size(int eventType) const
{
    // Counts the wake-up entry too: 1 for an empty list, 63 for a full one.
    if (eventType == kReadEvent)
        return static_cast<unsigned int>(d->readList.size()) + 1;
    if (eventType == kWriteEvent)
        return static_cast<unsigned int>(d->writeList.size());
    return kMaxPollSetSize;
}

unsigned int PollSet::maxPollSetSize()
{
    return kMaxPollSetSize;
}

int PollSet::poll(int timeoutMs)
{
    if (!d->wakeUp.isValid()) {
        errno = EBADF;
        return -1;
    }
    nfds_t n = 0;
    // Slot 0 is the wake-up, then come the reads, then the writes; the results are read back by
    // position in this same order.
    d->fds[n++] = pollfd{d->wakeUp.descriptor(), POLLIN, 0};
    for (Entry &entry: d->readList) {
        // Cleared before the wait, so that after a time-out or an error an iteration yields
        // nothing stale.
        entry.ready = false;
        d->fds[n++] = pollfd{entry.socket->handle(), POLLIN, 0};
    }
    for (Entry &entry: d->writeList) {
        entry.ready = false;
        d->fds[n++] = pollfd{entry.socket->handle(), POLLOUT, 0};
    }

    const int result = ::poll(d->fds.data(), n, timeoutMs < 0 ? -1 : timeoutMs);
    // A signal looks like a time-out to the caller, and may end the wait early.
    if (result < 0)
        return errno == EINTR ? 0 : result;
    if (result == 0)
        return 0;

    // Errors and hang-ups count as readiness: the handler's next receive or
    // send reports them.
    int ready = 0;
    size_t i = 1;
    for (Entry &entry: d->readList) {
        entry.ready = (d->fds[i++].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
        ready += entry.ready ? 1 : 0;
    }
    for (Entry &entry: d->writeList) {
        entry.ready = (d->fds[i++].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0;
        ready += entry.ready ? 1 : 0;
    }
    // A wake is not counted in ready: a poll ended by interrupt() alone returns 0.
    if (d->fds[0].revents & POLLIN)
        d->wakeUp.take();
    return ready;
}

void PollSet::interrupt()
{
    d->wakeUp.wake();
}

PollSet::const_iterator PollSet::begin() const
{
    const_iterator it;
    it.d->set = d.get();
    it.d->advance();
    return it;
}

PollSet::const_iterator PollSet::end() const
{
    const_iterator it;
    it.d->set = d.get();
    return it;
}
