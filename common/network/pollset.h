#pragma once

#include <memory>

class Socket;

// The readiness set on which one asynchronous I/O thread waits: a list of
// sockets watched for reading and one for writing, each entry carrying an
// opaque user-data pointer that stays owned by the caller.
//
// Used by one thread at a time; only interrupt() may be called from any
// thread. Each list holds at most maxPollSetSize() entries, and the read list
// counts the set's own wake-up entry, so 62 sockets can be watched for reading
// and 63 for writing.
class PollSet
{
public:
    class const_iterator
    {
    public:
        const_iterator();
        const_iterator(const const_iterator &other);
        const_iterator &operator=(const const_iterator &other);
        ~const_iterator();

        const_iterator operator++(int);
        const_iterator &operator++();

        Socket *socket() const;
        // aio::read or aio::write.
        int eventType() const;
        void *userData() const;

        bool operator==(const const_iterator &other) const;
        bool operator!=(const const_iterator &other) const { return !(*this == other); }

    private:
        friend class PollSet;
        struct Private;
        std::unique_ptr<Private> d;
    };

    PollSet();
    ~PollSet();
    PollSet(const PollSet &) = delete;
    PollSet &operator=(const PollSet &) = delete;

    // False when the wake-up channel could not be created; every poll() then fails.
    bool isValid() const;
    // True also when the socket is already watched for that type (the first
    // user data is kept); false when the list is full or the type is unknown.
    bool add(Socket *socket, int eventType, void *userData = nullptr);
    // The entry's user data, or null when there is no such entry.
    void *remove(Socket *socket, int eventType);
    void *getUserData(Socket *socket, int eventType) const;
    // Entries of that type (the read count includes the wake-up entry); 63 for
    // an unknown type.
    unsigned int size(int eventType) const;
    static unsigned int maxPollSetSize();

    // Waits until a watched socket is ready, the time-out (negative: none)
    // elapses, or interrupt() is called. Returns the number of ready entries
    // (a socket ready both ways counts twice), 0 on time-out or interruption,
    // negative on failure (errno tells why). An interrupted system call counts
    // as an interruption.
    int poll(int timeoutMs = -1);
    // Makes a running or the next poll() return; callable from any thread.
    // Each call ends one poll.
    void interrupt();

    // Ready entries of the last poll() in ascending socket-address order, a
    // read entry before the write entry of the same socket. Valid until the
    // lists change or the next poll() starts.
    const_iterator begin() const;
    const_iterator end() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
