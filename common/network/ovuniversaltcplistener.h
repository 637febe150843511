#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>

#include "network/ovtcpconnectionprocessor.h"
#include "network/ovtcplistener.h"

class OvUniversalRequestProcessorPrivate;

// A listener that serves several kinds of connection on one port. Each
// accepted connection gets an OvUniversalRequestProcessor, which reads the
// first request and hands the connection (OvAcceptedConnection) to the
// processor of the entry its protocol and path select.
//
// Entries are added before the listener starts and are not changed after.
class OvUniversalTcpListener: public OvTcpListener
{
    Q_OBJECT

public:
    using Factory = std::function<std::unique_ptr<OvTCPConnectionProcessor>(
        OvAcceptedConnection &&connection, OvTcpListener *owner)>;

    struct HandlerRecord
    {
        // Upper case as before the '/' of the request's version, or "*".
        QByteArray protocol;
        // Path prefix without the leading '/', or "*".
        QString path;
        Factory factory;
        // Tells the entries' processor classes apart (see chooses).
        const void *kind = nullptr;
    };

    OvUniversalTcpListener(const QHostAddress &address, int port, int maxConnections);
    ~OvUniversalTcpListener() override;

    // Appends an entry whose factory creates T(connection, owner).
    template <class T>
    void addHandler(const QByteArray &protocol, const QString &path)
    {
        HandlerRecord record;
        record.protocol = protocol;
        record.path = path;
        record.factory = [](OvAcceptedConnection &&connection, OvTcpListener *owner) {
            return std::unique_ptr<OvTCPConnectionProcessor>(new T(std::move(connection), owner));
        };
        record.kind = kindOf<T>();
        m_handlers.append(record);
    }

    // The entry that createHandlerProcessor would choose is one of T's.
    // Any thread, once the entries are added.
    template <class T>
    bool chooses(const QByteArray &protocol, const QString &path) const
    {
        const HandlerRecord *winner = choose(protocol, path);
        return winner && winner->kind == kindOf<T>();
    }

    // First an entry of the protocol whose path is a prefix of path, then
    // one of the protocol with path "*", then the "*"/"*" entry; its
    // processor takes the connection. Null when none matches (the
    // connection is then closed).
    std::unique_ptr<OvTCPConnectionProcessor> createHandlerProcessor(
        OvAcceptedConnection &&connection, const QByteArray &protocol, const QString &path);

protected:
    std::unique_ptr<OvTCPConnectionProcessor> createRequestProcessor(
        std::unique_ptr<TCPSocket> &&socket, OvTcpListener *owner) override;

private:
    template <class T>
    static const void *kindOf()
    {
        static const char kind = 0;
        return &kind;
    }
    const HandlerRecord *choose(const QByteArray &protocol, const QString &path) const;

    QList<HandlerRecord> m_handlers;
};

// Reads the first request of a connection, chooses the handler's processor,
// hands the connection over and runs that processor in this thread. A head
// refused for its size or its number of fields is answered 431 here, before
// it is known where the connection would go.
class OvUniversalRequestProcessor: public OvTCPConnectionProcessor
{
    Q_OBJECT

public:
    OvUniversalRequestProcessor(std::unique_ptr<TCPSocket> &&socket, OvUniversalTcpListener *owner);
    ~OvUniversalRequestProcessor() override;

    // Also stops the chosen processor while it runs.
    void pleaseStop() override;

    // Reads the head on the accepting thread when it has come already, and
    // goes on there with a chosen processor that serves on it too.
    bool servesOnAcceptingThread() const override { return true; }

protected:
    void run() override;

private:
    OvUniversalRequestProcessorPrivate *dd() const;
};
