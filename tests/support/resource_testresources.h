#pragma once

#include <QtCore/QMutexLocker>

#include <atomic>
#include <functional>

#include "resource/ovnetworkresource.h"
#include "resource/ovresource.h"
#include "resource/ovresourcetype.h"

// A plain resource for tests: its unique id and search text are settable and
// its initialisation can be made to fail or to block.
class TestResource: public OvResource
{
    Q_OBJECT

public:
    explicit TestResource(const QString &uniqueId = QString()): m_uniqueId(uniqueId) {}

    QString getUniqueId() const override
    {
        QMutexLocker lock(resourceMutex());
        return m_uniqueId;
    }

    void setUniqueIdForTest(const QString &uniqueId)
    {
        QMutexLocker lock(resourceMutex());
        m_uniqueId = uniqueId;
    }

    // The search text the criteria match against; the resource's own until set.
    QString toSearchString() const override
    {
        QMutexLocker lock(resourceMutex());
        return m_searchString.isNull() ? OvResource::toSearchString() : m_searchString;
    }

    void setSearchStringForTest(const QString &text)
    {
        QMutexLocker lock(resourceMutex());
        m_searchString = text;
    }

    // Set before the resource is shared between threads.
    std::function<CameraDiagnostics::Result()> initHook;
    std::atomic<int> initInternalCalls{0};
    std::atomic<int> afterInitCalls{0};

protected:
    CameraDiagnostics::Result initInternal() override
    {
        ++initInternalCalls;
        return initHook ? initHook() : OvResource::initInternal();
    }

    void afterInit() override { ++afterInitCalls; }

private:
    QString m_uniqueId;
    QString m_searchString;
};

typedef OvSharedResourcePointer<TestResource> TestResourcePtr;

inline TestResourcePtr makeTestResource(const QString &uniqueId, OvId id = OvId())
{
    TestResourcePtr resource(new TestResource(uniqueId));
    resource->setId(id);
    return resource;
}

// Media servers look their type ("Server", id 55) up when made.
inline void addServerResourceType()
{
    OvResourceTypePtr serverType(new OvResourceType());
    serverType->setId(OvId(55));
    serverType->setName(QStringLiteral("Server"));
    OvResourceTypePool::instance()->addResourceType(serverType);
}
