/*
 * Probes for a TCP port by binding a throwaway socket to a candidate, reading the port back and
 * closing the socket, so nothing reserves the number once it is returned.
 */
#include "freeport.h"

#include <QtCore/QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>

int testFreePort()
{
    // The automatic range's low end; what lies below it is handed out only
    // on request.
    int automaticLow = 32768;
    if (FILE *range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &automaticLow) != 1)
            automaticLow = 32768;
        std::fclose(range);
    }
    constexpr int kLow = 10000;
    // With the usual 32768 the candidates are 10000 to 32767. A low end of 10500 would leave only
    // 500 of them, so port 0 then lets the kernel choose.
    const bool below = automaticLow - kLow >= 1000;
    static std::atomic<unsigned> sequence{0};
    // Process id, call counter and time are mixed so that parallel processes and repeated calls
    // within one second tend to try different ports.
    std::minstd_rand random(unsigned(::getpid()) * 7919u + sequence++ + unsigned(std::time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = below ? kLow + int(random() % unsigned(automaticLow - kLow)) : 0;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        in.sin_port = htons(quint16(port));
        socklen_t length = sizeof(in);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length) == 0;
        ::close(fd);
        if (bound)
            return ntohs(in.sin_port);
    }
    return 0;
}
