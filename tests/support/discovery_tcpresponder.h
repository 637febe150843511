/*
 * Plays a TCP service with one fixed reply, or one that accepts and stays silent. The constructor
 * binds and listens before it starts the thread, so clients can connect as soon as it returns. The
 * thread then polls the listener and all open connections in one loop, and other threads see its
 * progress through atomic counters.
 */
#pragma once

// Header-only so that the helper programs, which link only the common
// library, can use it as well as the tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP listener on one IPv4 address and port in its own thread. Each
// connection is read until the end of a request head; then the canned reply
// goes out and the connection is closed, or, for a silent responder, the
// connection is kept open unanswered until the responder is destroyed.
class DiscoveryTcpResponder
{
public:
    // port 0 picks a free port. reply empty: silent.
    DiscoveryTcpResponder(const std::string &address, unsigned short port, const std::string &reply):
        m_reply(reply)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0
            || ::listen(m_listener, 512) != 0) {
            ::close(m_listener);
            // Marks the failure for ok(); no thread is started, and the destructor then has
            // nothing to join or close.
            m_listener = -1;
            return;
        }
        // With port 0 the system has chosen the number, so it is read back from the socket.
        socklen_t length = sizeof(local);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&local), &length);
        m_port = ntohs(local.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~DiscoveryTcpResponder()
    {
        // The loop sees this after at most about 20 ms, its poll timeout. The join must come
        // before the connections are closed, as the list has no lock and belongs to the thread
        // until then.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const Connection &c: m_connections) {
            if (c.fd >= 0)
                ::close(c.fd);
        }
        if (m_listener >= 0)
            ::close(m_listener);
    }

    DiscoveryTcpResponder(const DiscoveryTcpResponder &) = delete;
    DiscoveryTcpResponder &operator=(const DiscoveryTcpResponder &) = delete;

    bool ok() const { return m_listener >= 0; }
    unsigned short port() const { return m_port; }
    int requests() const { return m_requests.load(); }
    int connections() const { return m_accepted.load(); }

private:
    struct Connection
    {
        // -1 once closed, until the end of the round removes the entry.
        int fd;
        std::string head;
        bool answered;
    };

    void serve()
    {
        while (!m_stop) {
            std::vector<pollfd> fds;
            fds.push_back(pollfd{m_listener, POLLIN, 0});
            // An answered connection asks for no input, so further bytes from a client held in
            // silence do not keep waking the loop.
            for (const Connection &c: m_connections)
                fds.push_back(pollfd{c.fd, short(c.answered ? 0 : POLLIN), 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++m_accepted;
                    m_connections.push_back(Connection{fd, std::string(), false});
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                // fds[0] is the listener, so fds[2] belongs to m_connections[1]. A connection
                // accepted in this round is at the end of the list without a poll entry and is
                // first read in the next round.
                Connection &c = m_connections[i - 1];
                char buffer[4096];
                const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.head.append(buffer, size_t(n));
                // Searches all bytes so far, as the blank line may be split between two reads.
                if (c.head.find("\r\n\r\n") == std::string::npos || c.head.size() > 65536)
                    continue;
                // Counted before the reply goes out, so a client that has its reply already finds
                // it in requests().
                ++m_requests;
                c.answered = true;
                if (m_reply.empty())
                    continue;
                ::send(c.fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
                ::shutdown(c.fd, SHUT_RDWR);
                ::close(c.fd);
                c.fd = -1;
            }
            // Closed entries are dropped only now, since removing them inside the loop above would
            // shift the indexes it relies on.
            std::vector<Connection> open;
            for (const Connection &c: m_connections) {
                if (c.fd >= 0)
                    open.push_back(c);
            }
            m_connections.swap(open);
        }
    }

    std::string m_reply;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_accepted{0};
    std::vector<Connection> m_connections;
};
