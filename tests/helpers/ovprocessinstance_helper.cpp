// Child process for the process-instance tests: builds three instances in a
// known order and reports, from their destructors at exit, the order in which
// they go and what a late caller gets.
#include <cstdio>

#include "foundation/ovprocessinstance.h"

namespace {

// Stands in for the log that a service writes through.
struct Log
{
    ~Log() { std::printf("log destroyed\n"); }
};
OvProcessInstance<Log> s_log;

struct Service
{
    ~Service() { std::printf("service destroyed, log %s\n", s_log.get() ? "alive" : "gone"); }
};
Service *makeService()
{
    s_log.get();
    return new Service();
}
OvProcessInstance<Service> s_service(&makeService);

struct Early
{
    ~Early() { std::printf("early destroyed, service %s\n", s_service.get() ? "alive" : "gone"); }
};
OvProcessInstance<Early> s_early;

} // namespace

int main()
{
    s_early.get();
    s_service.get();
    std::printf("main done, same service %s\n", s_service.get() == s_service.get() ? "yes" : "no");
    return 0;
}
