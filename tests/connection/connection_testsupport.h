#pragma once

#include <QtCore/QBuffer>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <memory>

#include "connection/ovcentralservertlspolicy.h"
#include "connection/ovconnectinfo.h"
#include "connection/ovsessionmanager.h"
#include "foundation/ovcommonmodule.h"
#include "resource/ovresource.h"
#include "resource/ovresourcetype.h"
#include "support/connection_fakecentralserver.h"
#include "support/resource_testresources.h"
#include "support/waituntil.h"

// Long enough for a TLS handshake of a sanitized build on a busy machine; a
// test of stalled requests sets kTestStallTimeoutMs, which keeps it quick.
constexpr int kTestTransferTimeoutMs = 15000;
constexpr int kTestStallTimeoutMs = 1500;
// The bound of a wait for what must come however slowly it comes (requests
// over TLS, the end of a released thread) on a loaded machine with a
// sanitized build, where a thread may wait seconds for a processor. Such a
// wait ends as soon as it has come.
constexpr int kTestEventuallyMs = 60000;

// A PNG file of one colour.
inline QByteArray testPngOf(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// One delivered reply: the status, the value as a QVariant (raw replies: the
// OvHTTPRawResponse) and the handle.
struct CollectedReply
{
    int status = 0;
    QVariant value;
    int handle = 0;
};

// Receives replies in the thread it lives in, through any of the slot forms
// the connections deliver; safe to read from the test's thread.
class ReplyCollector: public QObject
{
    Q_OBJECT

public:
    QList<CollectedReply> replies() const
    {
        QMutexLocker lock(&m_mutex);
        return m_replies;
    }
    int count() const { return replies().size(); }
    bool waitFor(int count, int timeoutMs = 5000) const
    {
        return testWaitUntil([&] { return this->count() >= count; }, timeoutMs);
    }
    CollectedReply last() const
    {
        const QList<CollectedReply> all = replies();
        return all.isEmpty() ? CollectedReply() : all.last();
    }

public slots:
    void at_raw(const OvHTTPRawResponse &response, int handle)
    {
        add(response.status, QVariant::fromValue(response), handle);
    }
    void at_status(int status, int handle) { add(status, QVariant(), handle); }
    void at_variant(int status, const QVariant &value, int handle) { add(status, value, handle); }
    void at_resources(int status, const OvResourceList &value, int handle)
    {
        add(status, QVariant::fromValue(value), handle);
    }
    void at_connectInfo(int status, const OvConnectInfoPtr &value, int handle)
    {
        add(status, QVariant::fromValue(value), handle);
    }
    void at_bool(int status, bool value, int handle) { add(status, QVariant(value), handle); }
    void at_bytes(int status, const QByteArray &value, int handle) { add(status, QVariant(value), handle); }
    void at_names(int status, const QStringList &value, int handle) { add(status, QVariant(value), handle); }

private:
    void add(int status, const QVariant &value, int handle)
    {
        QMutexLocker lock(&m_mutex);
        m_replies.append(CollectedReply{status, value, handle});
    }

    mutable QMutex m_mutex;
    QList<CollectedReply> m_replies;
};

// A common module with the real session manager, started, with a short
// transfer time-out and a trust-on-first-use policy kept in memory.
class SessionTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        addServerResourceType();
        OvCentralServerTlsPolicy::configure(QString(), QString());
        int argc = 0;
        module.reset(new OvCommonModule(argc, nullptr));
        sessionManager = OvSessionManager::instance();
        ASSERT_NE(sessionManager, nullptr);
        sessionManager->setTransferTimeoutForTest(kTestTransferTimeoutMs);
        if (startClient()) {
            emit sessionManager->aboutToBeStarted();
            ASSERT_TRUE(testWaitUntil([this] { return sessionManager->isReady(); }));
        }
    }

    void TearDown() override
    {
        module.reset();
        OvCentralServerTlsPolicy::configure(QString(), QString());
    }

    virtual bool startClient() const { return true; }

    std::unique_ptr<OvCommonModule> module;
    OvSessionManager *sessionManager = nullptr;
};

// The same before aboutToBeStarted.
class UnstartedSessionTest: public SessionTest
{
protected:
    bool startClient() const override { return false; }
};
