#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

#include "ovproxylistener.h"

// The relay of one connection under /proxy/: takes the target host and port
// from the first request line ("/proxy/<host>[:port]/rest", "proxy/...", or an
// absolute URL naming the target), rewrites that line to the plain path, and
// when the target is an allowed address (OvProxyMessageProcessor) connects to
// it and copies bytes both ways until either side is done. Nothing is ever
// answered to the client: a refusal or failure closes the connection.
class OvProxyConnectionProcessor: public OvConnectionRunner
{
public:
    // Takes ownership of the client socket descriptor; clientRequest holds the
    // bytes already read from it (the first head and whatever followed).
    OvProxyConnectionProcessor(int clientSocket, const QByteArray &clientRequest);
    ~OvProxyConnectionProcessor() override;

    void run() override;
    // Thread-safe; makes run() return promptly and close both sides.
    void pleaseStop() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// "http" 80, "https" 443, "rtsp" 554 (exact, on the lower-cased name), else -1.
int ovDefaultPortForProtocol(const QString &protocol);
