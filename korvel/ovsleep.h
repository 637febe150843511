/*
 * Forwards to QThread's static sleeps, which block the calling thread, so its event loop stands
 * still meanwhile.
 */
#pragma once

#include <QtCore/QThread>

// QThread's sleeps, callable from anywhere.
class OvSleep: public QThread
{
public:
    static void msleep(unsigned long ms) { QThread::msleep(ms); }
    static void sleep(unsigned long s) { QThread::sleep(s); }
    static void usleep(unsigned long us) { QThread::usleep(us); }
};
