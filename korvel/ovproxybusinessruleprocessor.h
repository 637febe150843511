#pragma once

#include "business/ovbusinessruleprocessor.h"

// The relay's rule processor: it runs on no media server, so it owns none
// and every action for a media server's resource is forwarded to that
// server. Made and published by the main object's thread, which it belongs
// to.
class OvProxyBusinessRuleProcessor: public OvBusinessRuleProcessor
{
    Q_OBJECT

public:
    OvProxyBusinessRuleProcessor();
    ~OvProxyBusinessRuleProcessor() override;

    // Empty.
    QString ownServerGuid() const override;

public slots:
    // The shared execution.
    bool executeActionInternal(const OvAbstractBusinessActionPtr &action, const OvResourcePtr &resource) override;
};
