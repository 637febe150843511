#pragma once

#include <QtCore/QList>
#include <QtCore/QRecursiveMutex>

#include "foundation/ovlongrunnable.h"
#include "resource/ovabstractdatapacket.h"
#include "resource/ovresourceconsumer.h"

struct AVCodecContext;
class OvAbstractDataConsumer;

// A worker thread bound to one resource that produces packets and hands each
// to its data processors. Concrete providers supply run() and the reading.
// The processors are not owned; each must outlive its registration.
// Disconnecting the resource stops the thread.
class OvAbstractStreamDataProvider: public OvLongRunnable, public OvResourceConsumer
{
    Q_OBJECT

public:
    explicit OvAbstractStreamDataProvider(const OvResourcePtr &resource);
    ~OvAbstractStreamDataProvider() override;

    // Appends unless already registered.
    void addDataProcessor(OvAbstractDataConsumer *processor);
    void removeDataProcessor(OvAbstractDataConsumer *processor);

    // False as soon as one processor cannot accept data; true without any.
    virtual bool dataCanBeAccepted() const;
    virtual bool isReverseMode() const;
    // OvResource::ConnectionRole; stored only.
    virtual void setRole(int role);
    // Hands the packet to every processor in order; a null packet to none.
    virtual void putData(const OvAbstractDataPacketPtr &data);

    void pauseDataProcessors();
    void resumeDataProcessors();

    void beforeDisconnectFromResource() override;
    void disconnectFromResource() override;

signals:
    void videoParamsChanged(AVCodecContext *codec);
    void slowSourceHint();

protected:
    int role() const { return m_role; }

    // Guards the processor list and what subclasses keep under it.
    mutable QRecursiveMutex m_mutex;
    QList<OvAbstractDataConsumer *> m_dataprocessors;

private:
    int m_role = 0;
};
