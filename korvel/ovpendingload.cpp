/*
 * Keeps the state of one load request while its answer is outstanding: the connection and handle
 * it belongs to, and the pushed messages noted meanwhile. Pushes come in through Notes, handed out
 * as a weak pointer, and the getters give back what was noted for comparison with the answer.
 * setRequest() starts a clock and a one-shot timer that logs the wait if the load still exists
 * when it fires.
 */
#include "ovpendingload.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include "foundation/ovlog.h"

OvPendingLoad::Notes::Notes(Kind kind):
    m_kind(kind)
{
}

void OvPendingLoad::Notes::note(const OvMessage &message)
{
    if (m_overflow)
        return;
    int noted = 0;
    switch (message.messageType) {
    case OvMessageType::ResourceChange:
    case OvMessageType::ResourceDelete:
        if (m_kind != Kind::Resources)
            return;
        // Changes and deletions alike leave just the id, so repeated pushes for one resource count
        // once towards the limit.
        if (message.messageType == OvMessageType::ResourceDelete)
            m_resources.insert(OvId(message.resourceId));
        else if (message.resource)
            m_resources.insert(message.resource->getId());
        noted = m_resources.size();
        break;
    case OvMessageType::BusinessRuleInsertOrUpdate:
    case OvMessageType::BusinessRuleDelete:
    case OvMessageType::BusinessRuleReset:
        if (m_kind != Kind::Rules)
            return;
        // Whole messages are kept in arrival order, so two pushes for the same rule count as two.
        m_rules.append(message);
        noted = m_rules.size();
        break;
    default:
        return;
    }
    // The push that exceeds the limit drops everything noted, and later ones are ignored. Empty
    // results therefore mean "nothing pushed" only while notedPushesComplete() is true.
    if (noted > kMaxNotedPushes) {
        m_overflow = true;
        m_resources.clear();
        m_rules.clear();
    }
}

struct OvPendingLoad::Private
{
    Kind kind = Kind::Resources;
    Purpose purpose = Purpose::FirstLoad;
    OvAppServerConnectionPtr connection;
    int handle = -1;
    // The one owner: deleting the load ends the noting.
    std::shared_ptr<Notes> notes;
    QElapsedTimer sent;
    std::unique_ptr<QTimer> waitTimer;
};

OvPendingLoad::OvPendingLoad(Kind kind, Purpose purpose):
    d(new Private)
{
    d->kind = kind;
    d->purpose = purpose;
    d->notes.reset(new Notes(kind));
}

OvPendingLoad::~OvPendingLoad() = default;

OvPendingLoad::Kind OvPendingLoad::kind() const
{
    return d->kind;
}

void OvPendingLoad::setRequest(const OvAppServerConnectionPtr &connection, int handle)
{
    d->connection = connection;
    d->handle = handle;
    d->sent.start();
    // A repeated call deletes the previous timer, which cancels its pending log line.
    d->waitTimer.reset(new QTimer());
    d->waitTimer->setSingleShot(true);
    // A coarse timer may fire a little early; the line rounds the time.
    QObject::connect(d->waitTimer.get(), &QTimer::timeout, d->waitTimer.get(), [this] { tellWait(); });
    d->waitTimer->start(kWaitToldMs);
}

OvAppServerConnectionPtr OvPendingLoad::connection() const
{
    return d->connection;
}

int OvPendingLoad::handle() const
{
    return d->handle;
}

std::weak_ptr<OvPendingLoad::Notes> OvPendingLoad::notes() const
{
    return d->notes;
}

bool OvPendingLoad::notedPushesComplete() const
{
    return !d->notes->m_overflow;
}

QSet<OvId> OvPendingLoad::pushedResources() const
{
    return d->notes->m_resources;
}

QList<OvMessage> OvPendingLoad::pushedRules() const
{
    return d->notes->m_rules;
}

void OvPendingLoad::tellWait()
{
    const QString what = d->kind == Kind::Resources ? QStringLiteral("resources") : QStringLiteral("business rules");
    const QString load = d->purpose == Purpose::FirstLoad ? QStringLiteral("the first load") : QStringLiteral("a reload");
    // Adding 500 before the division rounds to the nearest second: 4999 ms gives 5499 / 1000 = 5,
    // not 4.
    OV_LOG(QStringLiteral("Waiting for the central server's answer to the request for the %1 (%2), sent %3 s ago")
               .arg(what, load)
               .arg((d->sent.elapsed() + 500) / 1000),
           OV_LOG_INFO);
}
