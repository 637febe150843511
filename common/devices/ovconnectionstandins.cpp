/*
 * Builds a QObject that just records its URL; constructing it sends no request.
 */
#include "devices/ovconnectionstandins.h"

OvMediaServerConnection::OvMediaServerConnection(const QUrl &url, QObject *parent):
    QObject(parent),
    m_url(url)
{
}

OvMediaServerConnection::~OvMediaServerConnection() = default;
