#pragma once

#include <QtCore/QThread>

// The worker of the business event connector. The start-up makes the
// connector in the application's thread and leaves it without a thread
// (moveToThread(nullptr)): a thread can push its own objects away but never
// pull them from another. This thread pulls it in before its event loop
// runs, so the connector's slots (cameras' input signals, the "onEvent"
// handler) run here. Made, started and joined by the main object's thread.
class OvConnectorThread: public QThread
{
    Q_OBJECT

protected:
    void run() override;
};
