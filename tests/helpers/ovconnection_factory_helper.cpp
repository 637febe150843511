// Child process for the connection factory tests: the factory's values
// before any setter ran, and after process exit destroyed the instance.
#include <QtCore/QUrl>

#include <cstdio>
#include <cstdlib>

#include "connection/ovappserverconnectionfactory.h"

namespace {

// Reads each value through the factory's static functions, so the same code can run while the
// instance exists and after it is gone. The label in front, such as "fresh:", tells the output
// lines apart.
void printValues(const char *when)
{
    const OvSoftwareVersion version = OvAppServerConnectionFactory::currentVersion();
    // The qPrintable pointers refer to temporaries that live until the end of this statement, so
    // the values have to be formatted in this one call.
    std::printf("%s: instance=%s port=%d factory=%s version=%s default=[%s] public=[%s] key=[%s] guid=[%s] "
                "system=[%s] connection=%s\n",
                when, OvAppServerConnectionFactory::instance() ? "set" : "null",
                OvAppServerConnectionFactory::defaultProxyPort(),
                OvAppServerConnectionFactory::defaultFactory() ? "set" : "null",
                qPrintable(version.toString()), qPrintable(OvAppServerConnectionFactory::defaultUrl().toString()),
                qPrintable(OvAppServerConnectionFactory::publicUrl().toString()),
                qPrintable(OvAppServerConnectionFactory::authKey()),
                qPrintable(OvAppServerConnectionFactory::clientGuid()),
                qPrintable(OvAppServerConnectionFactory::systemName()),
                OvAppServerConnectionFactory::createConnection() ? "made" : "none");
}

// Calls two setters before printing, so the "gone" line shows whether a key of "late" and a port
// of 9 have any effect at that point.
void afterExit()
{
    OvAppServerConnectionFactory::setAuthKey(QStringLiteral("late"));
    OvAppServerConnectionFactory::setDefaultProxyPort(9);
    printValues("gone");
    std::fflush(stdout);
}

} // namespace

int main()
{
    // Registered before the instance exists, so it runs after its destruction.
    std::atexit(afterExit);
    // Must come before the setters below, because it records the starting values.
    printValues("fresh");
    OvAppServerConnectionFactory::setDefaultUrl(QUrl(QStringLiteral("https://admin:pw@127.0.0.1:7001")));
    OvAppServerConnectionFactory::setAuthKey(QStringLiteral("K"));
    OvAppServerConnectionFactory::setDefaultProxyPort(7301);
    OvAppServerConnectionFactory::setCurrentVersion(2, 1, 0, 5225);
    printValues("set");
    return 0;
}
