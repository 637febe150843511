/*
 * Delivers packets to a list of consumers and ties the worker thread to its resource. m_mutex
 * guards the list; delivery holds it throughout, while pausing and resuming work on a copy.
 * beforeDisconnectFromResource() only asks the thread to stop, and disconnectFromResource() stops
 * it before letting go of the resource.
 */
#include "ovabstractstreamdataprovider.h"

#include <QtCore/QMutexLocker>

#include "foundation/ovlog.h"
#include "resource/ovabstractdataconsumer.h"
#include "resource/ovresource.h"

OvAbstractStreamDataProvider::OvAbstractStreamDataProvider(const OvResourcePtr &resource):
    OvResourceConsumer(resource)
{
}

OvAbstractStreamDataProvider::~OvAbstractStreamDataProvider()
{
    stop();
}

void OvAbstractStreamDataProvider::addDataProcessor(OvAbstractDataConsumer *processor)
{
    QMutexLocker lock(&m_mutex);
    if (!m_dataprocessors.contains(processor))
        m_dataprocessors.append(processor);
}

void OvAbstractStreamDataProvider::removeDataProcessor(OvAbstractDataConsumer *processor)
{
    QMutexLocker lock(&m_mutex);
    // addDataProcessor() admits no duplicates, so removing one entry is enough; an unknown pointer
    // changes nothing.
    m_dataprocessors.removeOne(processor);
}

bool OvAbstractStreamDataProvider::dataCanBeAccepted() const
{
    QMutexLocker lock(&m_mutex);
    for (const OvAbstractDataConsumer *processor: m_dataprocessors) {
        if (!processor->canAcceptData())
            return false;
    }
    return true;
}

bool OvAbstractStreamDataProvider::isReverseMode() const
{
    return false;
}

void OvAbstractStreamDataProvider::setRole(int role)
{
    m_role = role;
}

void OvAbstractStreamDataProvider::putData(const OvAbstractDataPacketPtr &data)
{
    if (!data)
        return;
    // Held during delivery, so removeDataProcessor() called from another thread waits until the
    // current packet has been handed out.
    QMutexLocker lock(&m_mutex);
    for (OvAbstractDataConsumer *processor: m_dataprocessors)
        processor->putData(data);
}

void OvAbstractStreamDataProvider::pauseDataProcessors()
{
    // The copy lets pause() run without m_mutex, so other threads can still take the mutex while a
    // processor is pausing.
    QList<OvAbstractDataConsumer *> processors;
    {
        QMutexLocker lock(&m_mutex);
        processors = m_dataprocessors;
    }
    for (OvAbstractDataConsumer *processor: processors)
        processor->pause();
}

void OvAbstractStreamDataProvider::resumeDataProcessors()
{
    QList<OvAbstractDataConsumer *> processors;
    {
        QMutexLocker lock(&m_mutex);
        processors = m_dataprocessors;
    }
    for (OvAbstractDataConsumer *processor: processors)
        processor->resume();
}

void OvAbstractStreamDataProvider::beforeDisconnectFromResource()
{
    pleaseStop();
}

void OvAbstractStreamDataProvider::disconnectFromResource()
{
    // The thread has to end while the resource is still attached, hence before the base call.
    stop();
    OvResourceConsumer::disconnectFromResource();
}

OvAbstractStreamDataProvider *OvResource::createDataProvider(ConnectionRole role)
{
    OvAbstractStreamDataProvider *provider = createDataProviderInternal(role);
    // A mismatch is only logged; the provider is returned all the same, and null passes through.
    if (provider && provider->getResource().data() != this) {
        ovCritical(QStringLiteral("createDataProviderInternal() returned a data provider that is not associated with current resource."));
    }
    return provider;
}
