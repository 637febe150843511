#include "foundation/ovdescriptorreserve.h"
#include "ovkorvelservice.h"

int main(int argc, char **argv)
{
    // Clients cannot take the last descriptors: what the program itself
    // needs (a thread's event loop, the log, its connection to the central
    // server) finds some whoever has taken the rest.
    OvDescriptorReserve::keep();
    OvKorvelService service(argc, argv);
    service.setServiceDescription(ovServiceName());
    return service.exec();
}
