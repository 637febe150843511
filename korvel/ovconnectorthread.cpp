/*
 * Adopts the business event connector if it has no thread, then serves events.
 */
#include "ovconnectorthread.h"

#include "business/ovbusinesseventconnector.h"

void OvConnectorThread::run()
{
    if (OvBusinessEventConnector *connector = OvBusinessEventConnector::instance()) {
        if (!connector->thread())
            connector->moveToThread(this);
    }
    exec();
}
