#include <gtest/gtest.h>

#include <QtCore/QThread>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "business/ovbusinesseventconnector.h"
#include "devices/ovcameraconnections.h"
#include "foundation/ovcommonmetatypes.h"
#include "ovconnectorthread.h"
#include "support/camera_testcamera.h"
#include "support/testlogfile.h"
#include "support/waituntil.h"

namespace {

// The connector is made in one thread and detached; the worker pulls it in,
// and a camera's input signal from the test's thread is handled there.
TEST(KorvelConnectorThread, PullsTheDetachedConnectorAndRunsItsSlotsThere)
{
    ovRegisterCommonMetaTypes();
    TestLogFile log(OV_LOG_WARNING);
    ASSERT_TRUE(log.isValid());
    std::unique_ptr<OvBusinessEventConnector> connector(new OvBusinessEventConnector());
    OvBusinessEventConnector::initStaticInstance(connector.get());
    ovSetBusinessEventConnector(connector.get());
    connector->moveToThread(nullptr);

    OvConnectorThread worker;
    worker.start();
    ASSERT_TRUE(testWaitUntil([&] { return connector->thread() == &worker; }));

    std::atomic<QThread *> ranIn{nullptr};
    std::atomic<qulonglong> workerTid{0};
    // The id first: once ranIn is seen, so is the id stored before it.
    QMetaObject::invokeMethod(connector.get(), [&] {
        workerTid = qulonglong(::syscall(SYS_gettid));
        ranIn = QThread::currentThread();
    });
    ASSERT_TRUE(testWaitUntil([&] { return ranIn.load() != nullptr; }));
    EXPECT_EQ(ranIn.load(), &worker);

    // Made after the connector exists, so connected to it; no rule
    // processor runs here, so the event is dropped with a warning, written
    // by the worker.
    CameraTestCameraPtr camera(new CameraTestCamera());
    camera->setId(OvId(5));
    emit camera->cameraInput(camera, QStringLiteral("1"), true, 1000);
    const QString dropped = QStringLiteral("Thread %1 (WARNING): Business event dropped: no rule processor yet")
                                .arg(QString::number(workerTid.load(), 16));
    EXPECT_TRUE(testWaitUntil([&] { return log.contains(dropped); })) << log.text().toStdString();

    worker.quit();
    worker.wait();
    ovSetBusinessEventConnector(nullptr);
    OvBusinessEventConnector::initStaticInstance(nullptr);
    // The connector now belongs to a finished thread; deleting it from here
    // is safe, nothing runs there.
    connector.reset();
}

} // namespace
