// Child process for the crash report tests: installs the handlers (unless the
// mode starts with "plain-") and then faults in the way the mode names.
#include <QtCore/QCoreApplication>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/ovcrashreport.h"
#include "foundation/ovlongrunnable.h"

namespace {

volatile int g_zero = 0;
volatile int g_hundred = 100;
volatile int g_sink = 0;
// Through a variable, so that the compiler cannot see the bad address.
volatile int *volatile g_lowAddress = reinterpret_cast<volatile int *>(0x10);

class DividingRunnable: public OvLongRunnable
{
public:
    ~DividingRunnable() override { stop(); }

protected:
    void run() override { g_sink = g_hundred / g_zero; }
};

__attribute__((noinline)) int overflow(int depth)
{
    volatile char pad[256];
    pad[0] = char(depth);
    if (g_hundred == 0)
        return pad[0];
    return overflow(depth + 1) + pad[0];
}

__attribute__((noinline)) int recurse(int depth)
{
    volatile char pad[64];
    pad[0] = char(depth);
    if (depth == 0) {
        *g_lowAddress = 1;
        return pad[0];
    }
    return recurse(depth - 1) + pad[0];
}

} // namespace

// Outside the anonymous namespace, so that the compiler cannot see every
// override and call Derived's hook directly. While Base's constructor runs the
// object is a Base, whose hook is pure.
struct Base;
Base *volatile g_base = nullptr;

struct Base
{
    Base();
    virtual ~Base() = default;
    virtual void hook() = 0;
};

__attribute__((noinline)) void callHookOf(Base *b)
{
    b->hook();
}

Base::Base()
{
    g_base = this;
    callHookOf(g_base);
}

struct Derived: Base
{
    void hook() override {}
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const char *mode = argc > 1 ? argv[1] : "";
    const bool plain = std::strncmp(mode, "plain-", 6) == 0;
    if (plain)
        mode += 6;
    else
        ovInstallCrashHandlers();

    if (std::strcmp(mode, "divzero") == 0) {
        OvLongRunnablePool pool;
        DividingRunnable r;
        r.start();
        r.wait();
        return 0;
    }
    if (std::strcmp(mode, "segv") == 0) {
        *g_lowAddress = 1;
        return 0;
    }
    if (std::strcmp(mode, "throw") == 0)
        throw std::runtime_error("nobody catches this");
    if (std::strcmp(mode, "purevirtual") == 0) {
        Derived d;
        g_sink = 0;
        return 0;
    }
    if (std::strcmp(mode, "overflow") == 0)
        return overflow(0);
    if (std::strcmp(mode, "deep") == 0)
        return recurse(300);
    if (std::strcmp(mode, "manythreads") == 0) {
        // Several threads fault at the same moment; one report must still be
        // written whole.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        constexpr int kThreads = 6;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&ready] {
                ovInstallExceptionTranslator();
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                g_sink = g_hundred / g_zero;
            });
        }
        for (std::thread &t: threads)
            t.join();
        return 0;
    }
    return 2;
}
