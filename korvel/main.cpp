#include <QtCore/QCoreApplication>

#include "foundation/ovlog.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ovInstallLogMessageHandler();
    OV_LOG("korvel: service layer not built yet", OV_LOG_ALWAYS);
    return 0;
}
