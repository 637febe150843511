#pragma once

#include <atomic>
#include <memory>

#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QAuthenticator>

#include "resource/ovresourcefactory.h"
#include "resource/ovresource.h"
#include "resource/ovresourcetype.h"

// Base of the searchers that find the devices of one manufacturer. The flags
// are set by the discovery manager's thread and by whoever asks a search to
// stop, and read by the searching thread; they are atomic.
class OvAbstractResourceSearcher: public OvResourceFactory
{
public:
    OvAbstractResourceSearcher();
    ~OvAbstractResourceSearcher() override;

    virtual void pleaseStop();

    // True when the type exists and its manufacturer equals manufacture()
    // exactly (case-sensitive).
    virtual bool isResourceTypeSupported(OvId resourceTypeId) const;

    // The manufacturer text this searcher serves.
    virtual QString manufacture() const = 0;

    // Clears the stop flag, then runs findResources().
    OvResourceList search();

    bool shouldBeUsed() const;
    void setShouldBeUsed(bool value);
    bool isLocal() const;
    void setLocal(bool value);

    // The actual search; polls shouldStop().
    virtual OvResourceList findResources() = 0;

    // Whether a stop was requested since the current search began.
    bool shouldStop() const;

private:
    std::atomic<bool> m_shouldBeUsed;
    std::atomic<bool> m_isLocal;
    std::atomic<bool> m_shouldStop;
};

// A searcher that recognises resources among local files.
class OvAbstractFileResourceSearcher: public OvAbstractResourceSearcher
{
public:
    OvAbstractFileResourceSearcher();
    ~OvAbstractFileResourceSearcher() override;

    // Null when the file is not one of this searcher's resources.
    virtual OvResourcePtr checkFile(const QString &filename) const = 0;

    QStringList getPathCheckList() const;
    void setPathCheckList(const QStringList &paths);

    // The recognised resources of the given files, in list order.
    OvResourceList checkFiles(const QStringList &files) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// What a searcher offers besides OvAbstractResourceSearcher when it can check
// one address; the discovery reaches it by a dynamic cast of the searcher.
// Called from several threads at once for different hosts.
class OvAbstractNetworkResourceSearcher
{
public:
    virtual ~OvAbstractNetworkResourceSearcher() = default;

    // The resources found at the address, empty when none. fullCheck is true
    // from a manual search and false from the periodic re-check of registered
    // cameras.
    virtual OvResourceList checkHost(const QUrl &url, const QAuthenticator &auth, bool fullCheck) = 0;
};
