#pragma once

#include "resource/ovresource.h"

// A plain resource for the tests of packets, commands, providers and
// criteria: a settable unique id and search text.
class Resource2TestResource: public OvResource
{
public:
    explicit Resource2TestResource(const QString &uniqueId = QString()): m_uniqueId(uniqueId) {}

    QString getUniqueId() const override { return m_uniqueId; }
    QString toSearchString() const override { return m_searchString; }
    void setSearchStringForTest(const QString &text) { m_searchString = text; }

private:
    QString m_uniqueId;
    QString m_searchString;
};

inline OvResourcePtr makeResource2TestResource(const QString &uniqueId = QString())
{
    return OvResourcePtr(new Resource2TestResource(uniqueId));
}
