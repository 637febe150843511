#include "ovproxybusinessruleprocessor.h"

#include "ovtestenvironment.h"

namespace {

// The tests fill the places with fewer actions through the environment
// (KORVEL_MAX_PENDING_ACTIONS); only fewer than the default are taken.
int pendingActionLimit()
{
    constexpr int kLimit = OvPendingActionLimit::kDefaultLimit;
    return ovTestSettingFromEnvironment("KORVEL_MAX_PENDING_ACTIONS", 1, kLimit - 1, kLimit);
}

} // namespace

OvProxyBusinessRuleProcessor::OvProxyBusinessRuleProcessor():
    OvBusinessRuleProcessor(pendingActionLimit())
{
}

OvProxyBusinessRuleProcessor::~OvProxyBusinessRuleProcessor() = default;

QString OvProxyBusinessRuleProcessor::ownServerGuid() const
{
    return QString();
}

bool OvProxyBusinessRuleProcessor::executeActionInternal(const OvAbstractBusinessActionPtr &action,
                                                         const OvResourcePtr &resource)
{
    return OvBusinessRuleProcessor::executeActionInternal(action, resource);
}
