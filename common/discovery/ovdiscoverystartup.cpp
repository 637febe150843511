// Start-up unit of discovery: linked whole into every program.
#include <memory>

#include "discovery/ovnetworktools.h"
#include "discovery/ovping.h"
#include "resource/ovhostprobe.h"

namespace {

// The machine's own ARP lookup and ping behind the network resources'
// conflict check.
class DiscoveryHostProbe: public OvHostProbe
{
public:
    QString getMacByIP(const QString &host, bool arpRequest) override { return ::getMacByIP(host, arpRequest); }
    bool ping(const QString &host, int count, int timeout, int size) override
    {
        return OvPing().ping(host, count, timeout, size);
    }
};

const bool g_hostProbeInstalled = (OvHostProbe::setInstance(std::make_shared<DiscoveryHostProbe>()), true);

} // namespace
