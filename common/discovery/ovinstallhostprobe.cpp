/*
 * Adapts the ARP lookup and ping functions to the OvHostProbe interface and installs the adapter
 * as its instance.
 */
#include "discovery/ovinstallhostprobe.h"

#include <memory>

#include "discovery/ovnetworktools.h"
#include "discovery/ovping.h"
#include "resource/ovhostprobe.h"

namespace {

class DiscoveryHostProbe: public OvHostProbe
{
public:
    // The leading :: selects the free function; without it the method would call itself.
    QString getMacByIP(const QString &host, bool arpRequest) override { return ::getMacByIP(host, arpRequest); }
    bool ping(const QString &host, int count, int timeout, int size) override
    {
        return OvPing().ping(host, count, timeout, size);
    }
};

} // namespace

void ovInstallHostProbe()
{
    OvHostProbe::setInstance(std::make_shared<DiscoveryHostProbe>());
}
