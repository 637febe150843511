// Child process for the start-up tests: reports, one line each on standard
// output, the process-wide globals as they stand when main() begins, before
// anything of the program has run.
#include <QtCore/QFile>

#include <cstdio>

#include "foundation/ovcommonmodule.h"
#include "network/ovrestconnectionprocessor.h"

int main()
{
    std::printf("qt.conf=%d\n", QFile::exists(QStringLiteral(":/qt/etc/qt.conf")) ? 1 : 0);
    std::printf("commonModule=%s\n", OvCommonModule::instance() ? "set" : "null");
    std::printf("unauthorizedPage=%d\n", ovUnauthorizedPageBody.size());
    std::printf("unauthorizedPageLineBreaks=%d\n",
                ovUnauthorizedPageBody.count('\n') + ovUnauthorizedPageBody.count('\r'));
    std::printf("restHandler=%s\n", OvRestConnectionProcessor::findHandler(QStringLiteral("events")) ? "found" : "none");
    // A program that makes a common module links its resource sets; this one
    // only names the module's set-up.
    OvCommonModule::setSessionManagerFactory(nullptr);
    return 0;
}
