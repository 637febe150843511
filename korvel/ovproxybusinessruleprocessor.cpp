#include "ovproxybusinessruleprocessor.h"

OvProxyBusinessRuleProcessor::OvProxyBusinessRuleProcessor() = default;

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
