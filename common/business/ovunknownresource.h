#pragma once

#include "resource/ovresource.h"

// Stands in a rule for a resource id that the pool does not know (yet): it
// carries only the id, so the rule still matches only events of a resource
// with that id and writing the rule back keeps the id. Never pooled.
class OvUnknownResource: public OvResource
{
    Q_OBJECT

public:
    explicit OvUnknownResource(OvId id);

    // "unknown:<id>".
    QString getUniqueId() const override;
};
