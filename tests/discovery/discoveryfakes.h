#pragma once

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <functional>

#include "devices/ovabstractresourcesearcher.h"
#include "discovery/ovresourceprocessor.h"
#include "resource/ovnetworkresource.h"
#include "resource/ovresourcepool.h"

// The process-wide pool the manager follows; made once for the test program.
OvResourcePool *discoveryTestPool();

// A network resource with the given physical id and URL.
OvNetworkResourcePtr makeNetworkResource(const QString &physicalId, const QString &url = QString());

// A searcher whose results, created resources and host checks come from
// functions; counts its searches. Set the functions before the searcher is
// shared with another thread.
class FakeSearcher: public OvAbstractResourceSearcher, public OvAbstractNetworkResourceSearcher
{
public:
    explicit FakeSearcher(const QString &vendor = QStringLiteral("VendorS")): m_vendor(vendor) {}

    QString manufacture() const override { return m_vendor; }
    OvResourceList findResources() override
    {
        const int call = ++searches;
        return results ? results(call) : OvResourceList();
    }
    OvResourcePtr createResource(OvId typeId, const QMap<QString, QString> &parameters) override
    {
        ++creates;
        return create ? create(typeId, parameters) : OvResourcePtr();
    }
    OvResourceList checkHost(const QUrl &url, const QAuthenticator &auth, bool fullCheck) override
    {
        ++checks;
        return check ? check(url, auth, fullCheck) : OvResourceList();
    }

    std::function<OvResourceList(int call)> results;
    std::function<OvResourcePtr(OvId, const QMap<QString, QString> &)> create;
    std::function<OvResourceList(const QUrl &, const QAuthenticator &, bool)> check;
    std::atomic<int> searches{0};
    std::atomic<int> creates{0};
    std::atomic<int> checks{0};

private:
    const QString m_vendor;
};

// A searcher of local files with a fixed result.
class FakeFileSearcher: public OvAbstractFileResourceSearcher
{
public:
    explicit FakeFileSearcher(const OvResourceList &result = {}): m_result(result) {}

    QString manufacture() const override { return QStringLiteral("files"); }
    OvResourceList findResources() override
    {
        ++searches;
        return m_result;
    }
    OvResourcePtr checkFile(const QString &) const override { return {}; }
    OvResourcePtr createResource(OvId, const QMap<QString, QString> &) override { return {}; }

    std::atomic<int> searches{0};

private:
    const OvResourceList m_result;
};

// Records every list it receives (any thread).
class RecordingProcessor: public OvResourceProcessor
{
public:
    void processResources(const OvResourceList &resources) override
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append(resources);
    }

    QList<OvResourceList> calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    int count() const { return calls().size(); }

private:
    mutable QMutex m_mutex;
    QList<OvResourceList> m_calls;
};
