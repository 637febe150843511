// The members of the media-server resource that need its REST connection,
// which lives in this layer.
#include <QtCore/QAbstractEventDispatcher>

#include "connection/ovmediaserverconnection.h"
#include "devices/ovmediaserverresource.h"
#include "foundation/ovlog.h"

namespace {

// Deleter of the cached API connection: the object is deleted by the event
// loop of its own thread, never by whichever thread drops the last pointer.
void deleteConnectionLater(OvMediaServerConnection *connection)
{
    if (!connection) {
        ovWarning(QStringLiteral("No object to delete."));
        return;
    }
    if (!QAbstractEventDispatcher::instance(connection->thread())) {
        ovWarning(QStringLiteral("No event loop runs in the thread of %1; it is not deleted.")
                      .arg(QLatin1String(connection->metaObject()->className())));
        return;
    }
    connection->deleteLater();
}

} // namespace

std::shared_ptr<OvMediaServerConnection> OvMediaServerResource::newApiConnection(const QUrl &apiUrl)
{
    return std::shared_ptr<OvMediaServerConnection>(new OvMediaServerConnection(apiUrl), &deleteConnectionLater);
}

QString OvMediaServerResource::getProxyHost()
{
    const std::shared_ptr<OvMediaServerConnection> connection = apiConnection();
    return connection ? connection->getProxyHost() : QString();
}

int OvMediaServerResource::getProxyPort()
{
    const std::shared_ptr<OvMediaServerConnection> connection = apiConnection();
    return connection ? connection->getProxyPort() : 0;
}
