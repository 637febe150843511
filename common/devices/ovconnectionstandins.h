#pragma once

// Stand-in for the media-server REST client of the server connections, which
// is not there yet: only what the media-server resource uses of it (the
// construction on the API URL and the proxy it reads back). When the real
// class lands, include it instead and drop this file.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

class OvMediaServerConnection: public QObject
{
    Q_OBJECT
public:
    explicit OvMediaServerConnection(const QUrl &url, QObject *parent = nullptr);
    ~OvMediaServerConnection() override;

    QUrl url() const { return m_url; }
    // Empty and 0 until a proxy is set.
    QString getProxyHost() const { return m_proxyHost; }
    int getProxyPort() const { return m_proxyPort; }

private:
    QUrl m_url;
    QString m_proxyHost;
    int m_proxyPort = 0;
};
