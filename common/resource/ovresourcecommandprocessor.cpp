/*
 * Carries asynchronous parameter work from the calling thread to one worker: getParamAsync() and
 * setParamAsync() wrap the request in a command and queue it, and processData() executes it on the
 * processor's thread. Queued commands wait until that thread is started, here by
 * startCommandProc(). The start, stop, add and queue-size helpers test for a null processor, which
 * is what they get during process exit.
 */
#include "ovresourcecommandprocessor.h"

#include "foundation/ovprocessinstance.h"
#include "resource/ovresource.h"
#include "resource/ovresourcecommand.h"

namespace {

constexpr int kCommandQueueSize = 1000;

// Stopped and deleted at process exit.
OvProcessInstance<OvResourceCommandProcessor> s_processor;

// Predicate for dropMatching(): it compares unique ids rather than pointers, so commands that hold
// another object of the same id match too. A packet that is no command, or has no resource, does
// not match.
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
    // Stops here rather than leaving it to the base destructor, because by then the processData()
    // override would be gone.
    stop();
}

void OvResourceCommandProcessor::putData(const OvAbstractDataPacketPtr &data)
{
    OvAbstractDataConsumer::putData(data);
}

OvResourceCommandProcessor *OvResourceCommandProcessor::instance()
{
    return s_processor.get();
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
    // Held over the whole scan, not just the copy: the set contains plain pointers, and a command
    // must not leave it and be destroyed while dynamic_cast looks at it.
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
