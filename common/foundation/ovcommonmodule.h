#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>

#include <memory>

#include "singleton.h"

// Owns process-wide instances, one per run-time class name, and deletes them
// when destroyed, the last stored first.
class OvInstanceStorage
{
public:
    OvInstanceStorage();
    virtual ~OvInstanceStorage();

    OvInstanceStorage(const OvInstanceStorage &) = delete;
    OvInstanceStorage &operator=(const OvInstanceStorage &) = delete;

    // Takes ownership and returns the stored object; refused (null returned,
    // ownership stays with the caller) when an instance of the same class is
    // stored already.
    QObject *store(std::unique_ptr<QObject> &&instance);
    // The stored instance of that run-time class name, or null.
    QObject *storedInstance(const QByteArray &className) const;

private:
    QHash<QByteArray, QObject *> m_instancesByClassName;
    QList<QObject *> m_instances;
};

// Makes the server connections' session manager, without parent; defined
// there (connection/ovsessionmanager.cpp), as every program that brings the
// shared code to life links all of it.
QObject *ovCreateSessionManager();

// Brings the shared code to life in a process: registers the compiled-in
// resources and the shared meta types and creates the HTTP session manager,
// which it owns and deletes first when destroyed. One per process, from
// program start to the end of the application object; construct and destroy
// it on the main thread before and after the worker threads, and destroy it
// before the application object starts to go (from then on Qt delivers no
// event to the session manager's thread, whose end needs them).
class OvCommonModule: public QObject, public OvInstanceStorage, public Singleton<OvCommonModule>
{
    Q_OBJECT

public:
    // argc and argv are not read.
    OvCommonModule(int &argc, char **argv, QObject *parent = nullptr);
    ~OvCommonModule() override;

    // The session manager: an OvSessionManager of the server connections,
    // or what a test's factory made (possibly null).
    QObject *sessionManager() const { return m_sessionManager; }

    // Replaces how the module makes its session manager; the module takes
    // ownership of what the factory returns. Null restores the server
    // connections' own (ovCreateSessionManager). Set before the module is
    // built.
    using SessionManagerFactory = QObject *(*)();
    static void setSessionManagerFactory(SessionManagerFactory factory);

private:
    QObject *m_sessionManager = nullptr;
};
