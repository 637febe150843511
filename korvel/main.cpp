#include "ovkorvelservice.h"

int main(int argc, char **argv)
{
    OvKorvelService service(argc, argv);
    service.setServiceDescription(ovServiceName());
    return service.exec();
}
