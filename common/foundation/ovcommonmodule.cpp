#include "ovcommonmodule.h"

#include "ovcommonmetatypes.h"

namespace {

OvCommonModule::SessionManagerFactory g_sessionManagerFactory = nullptr;

} // namespace

// Q_INIT_RESOURCE declares the set's function in the enclosing namespace,
// which must be the global one.
static void registerCompiledInResources()
{
    Q_INIT_RESOURCE(ov_common);
}

OvInstanceStorage::OvInstanceStorage() = default;

OvInstanceStorage::~OvInstanceStorage()
{
    while (!m_instances.isEmpty()) {
        QObject *instance = m_instances.takeLast();
        m_instancesByClassName.remove(m_instancesByClassName.key(instance));
        delete instance;
    }
}

QObject *OvInstanceStorage::store(std::unique_ptr<QObject> &&instance)
{
    if (!instance)
        return nullptr;
    const QByteArray className = instance->metaObject()->className();
    if (m_instancesByClassName.contains(className))
        return nullptr;
    QObject *stored = instance.release();
    m_instancesByClassName.insert(className, stored);
    m_instances.append(stored);
    return stored;
}

QObject *OvInstanceStorage::storedInstance(const QByteArray &className) const
{
    return m_instancesByClassName.value(className);
}

OvCommonModule::OvCommonModule(int &argc, char **argv, QObject *parent): QObject(parent)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    registerCompiledInResources();
    ovRegisterCommonMetaTypes();
    m_sessionManager = g_sessionManagerFactory ? g_sessionManagerFactory() : ovCreateSessionManager();
}

OvCommonModule::~OvCommonModule()
{
    // The session manager's thread may still reach shared state; it goes
    // first, before the registration and the stored instances.
    delete m_sessionManager;
    m_sessionManager = nullptr;
}

void OvCommonModule::setSessionManagerFactory(SessionManagerFactory factory)
{
    g_sessionManagerFactory = factory;
}
