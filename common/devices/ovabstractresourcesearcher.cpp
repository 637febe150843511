/*
 * Holds the flags and the path list that concrete searchers share, and starts their searches.
 * search() runs the subclass's findResources() in the calling thread, while pleaseStop() merely
 * raises a flag from any thread, so a search ends early only if findResources() polls
 * shouldStop().
 */
#include "devices/ovabstractresourcesearcher.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

OvAbstractResourceSearcher::OvAbstractResourceSearcher():
    m_shouldBeUsed(true), m_isLocal(false), m_shouldStop(false)
{
}

OvAbstractResourceSearcher::~OvAbstractResourceSearcher() = default;

void OvAbstractResourceSearcher::pleaseStop()
{
    m_shouldStop = true;
}

bool OvAbstractResourceSearcher::isResourceTypeSupported(OvId resourceTypeId) const
{
    const OvResourceTypePtr type = OvResourceTypePool::instance()->getResourceType(resourceTypeId);
    if (!type)
        return false;
    return type->getManufacture() == manufacture();
}

OvResourceList OvAbstractResourceSearcher::search()
{
    // The flag stays raised after a stopped search, so without this reset the next one would see
    // the old request. A stop asked for before this line is dropped as well.
    m_shouldStop = false;
    return findResources();
}

bool OvAbstractResourceSearcher::shouldBeUsed() const
{
    return m_shouldBeUsed;
}

void OvAbstractResourceSearcher::setShouldBeUsed(bool value)
{
    m_shouldBeUsed = value;
}

bool OvAbstractResourceSearcher::isLocal() const
{
    return m_isLocal;
}

void OvAbstractResourceSearcher::setLocal(bool value)
{
    m_isLocal = value;
}

bool OvAbstractResourceSearcher::shouldStop() const
{
    return m_shouldStop;
}

struct OvAbstractFileResourceSearcher::Private
{
    mutable QMutex mutex;
    QStringList pathCheckList;
};

OvAbstractFileResourceSearcher::OvAbstractFileResourceSearcher(): d(new Private) {}
OvAbstractFileResourceSearcher::~OvAbstractFileResourceSearcher() = default;

QStringList OvAbstractFileResourceSearcher::getPathCheckList() const
{
    QMutexLocker lock(&d->mutex);
    // The copy is made under the lock, so a caller can walk its list while another thread sets a
    // new one.
    return d->pathCheckList;
}

void OvAbstractFileResourceSearcher::setPathCheckList(const QStringList &paths)
{
    QMutexLocker lock(&d->mutex);
    d->pathCheckList = paths;
}

OvResourceList OvAbstractFileResourceSearcher::checkFiles(const QStringList &files) const
{
    OvResourceList result;
    for (const QString &file: files) {
        // Runs without the mutex, and the path check list plays no part here.
        OvResourcePtr resource = checkFile(file);
        if (resource)
            result.append(resource);
    }
    return result;
}
