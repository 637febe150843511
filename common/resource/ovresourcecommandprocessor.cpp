#include "ovresourcecommandprocessor.h"

#include <atomic>

#include "resource/ovresource.h"
#include "resource/ovresourcecommand.h"

namespace {

constexpr int kCommandQueueSize = 1000;

std::atomic<OvResourceCommandProcessor *> g_processor{nullptr};
std::atomic<bool> g_processorTornDown{false};

// Stops and deletes the published processor at process exit.
struct ProcessorReaper
{
    ~ProcessorReaper()
    {
        g_processorTornDown.store(true);
        delete g_processor.exchange(nullptr);
    }
};

bool sameUniqueId(const OvAbstractDataPacketPtr &packet, const QVariant &uniqueId)
{
    const OvResourceCommandPtr command = packet.dynamicCast<OvResourceCommand>();
    if (!command || !command->getResource())
        return false;
    return command->getResource()->getUniqueId() == uniqueId.toString();
}

} // namespace

OvResourceCommandProcessor::OvResourceCommandProcessor():
    OvAbstractDataConsumer(kCommandQueueSize)
{
}

OvResourceCommandProcessor::~OvResourceCommandProcessor()
{
    stop();
}

void OvResourceCommandProcessor::putData(const OvAbstractDataPacketPtr &data)
{
    OvAbstractDataConsumer::putData(data);
}

OvResourceCommandProcessor *OvResourceCommandProcessor::instance()
{
    OvResourceCommandProcessor *current = g_processor.load(std::memory_order_acquire);
    if (current || g_processorTornDown.load())
        return current;

    static ProcessorReaper reaper;
    auto *created = new OvResourceCommandProcessor();
    if (g_processor.compare_exchange_strong(current, created, std::memory_order_acq_rel))
        return created;
    delete created;
    return current;
}

bool OvResourceCommandProcessor::processData(const OvAbstractDataPacketPtr &data)
{
    if (!data)
        return true;
    // Only commands belong in this queue; anything else is done with.
    const OvResourceCommandPtr command = data.dynamicCast<OvResourceCommand>();
    if (!command)
        return true;
    if (!command->execute() && command->getResource())
        m_dataQueue.dropMatching(&sameUniqueId, command->getResource()->getUniqueId());
    return true;
}

// The resource's asynchronous parameter operations and the static access to
// the process-wide processor.

OvResourceCommandProcessor *OvResource::commandProcessor()
{
    return OvResourceCommandProcessor::instance();
}

void OvResource::getParamAsync(const QString &name, OvDomain domain)
{
    addCommandToProc(OvResourceCommandPtr(new OvResourceGetParamCommand(toSharedPointer(), name, domain)));
}

void OvResource::setParamAsync(const QString &name, const QVariant &value, OvDomain domain)
{
    addCommandToProc(OvResourceCommandPtr(new OvResourceSetParamCommand(toSharedPointer(), name, value, domain)));
}

bool OvResource::hasUnprocessedCommands() const
{
    auto *self = const_cast<OvResource *>(this);
    self->lockConsumers();
    bool found = false;
    for (OvResourceConsumer *consumer: getAllConsumers()) {
        if (dynamic_cast<OvResourceCommand *>(consumer)) {
            found = true;
            break;
        }
    }
    self->unlockConsumers();
    return found;
}

void OvResource::startCommandProc()
{
    if (OvResourceCommandProcessor *processor = commandProcessor())
        processor->start(QThread::InheritPriority);
}

void OvResource::stopCommandProc()
{
    if (OvResourceCommandProcessor *processor = commandProcessor())
        processor->stop();
}

void OvResource::addCommandToProc(const QSharedPointer<OvResourceCommand> &command)
{
    if (OvResourceCommandProcessor *processor = commandProcessor())
        processor->putData(command);
}

int OvResource::commandProcQueueSize()
{
    OvResourceCommandProcessor *processor = commandProcessor();
    return processor ? processor->queueSize() : 0;
}
