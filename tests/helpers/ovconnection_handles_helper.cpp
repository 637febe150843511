// Child process for the request-handle tests: the handles of the first
// requests of a process, sent from two threads before the HTTP client is
// started, one per line on standard output.
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <cstdio>

#include "connection/ovsessionmanager.h"
#include "foundation/ovcommonmodule.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int moduleArgc = 0;
    OvCommonModule module(moduleArgc, nullptr);
    const QUrl url(QStringLiteral("http://127.0.0.1:9"));

    const int first = OvSessionManager::instance()->sendAsyncGetRequest(url, QStringLiteral("a"), nullptr, nullptr);
    int second = 0;
    QThread *thread = QThread::create([&] {
        second = OvSessionManager::instance()->sendAsyncGetRequest(url, QStringLiteral("b"), nullptr, nullptr);
    });
    thread->start();
    thread->wait();
    delete thread;
    std::printf("%d\n%d\n", first, second);
    return 0;
}
