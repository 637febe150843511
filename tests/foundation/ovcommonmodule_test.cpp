/*
 * Checks the life cycle of the OvCommonModule singleton, then the names and streaming of the
 * common meta types. The first test installs a factory that returns a recording object and reads
 * the teardown order from g_events, the list its tracked objects share. The second test expects
 * the real session manager, so it depends on that factory having been cleared, and it reads a
 * warning back from a log file. The third registers the types and looks them up by name.
 */
#include <QtCore/QDataStream>
#include <QtCore/QFile>
#include <QtCore/QMetaType>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "connection/ovsessionmanager.h"
#include "devices/ovsoftwareversion.h"
#include "foundation/ovcommonmetatypes.h"
#include "foundation/ovcommonmodule.h"
#include "foundation/ovlog.h"

namespace ovtest {

// Records the order of destruction and what the module looked like then.
class Tracked: public QObject
{
    Q_OBJECT

public:
    explicit Tracked(std::vector<QByteArray> *events, QByteArray name):
        m_events(events), m_name(std::move(name))
    {
    }
    // Asks for the module at the moment of destruction, so the text shows whether the object died
    // before or after the module unregistered itself. The events vector must outlive the object.
    ~Tracked() override
    {
        m_events->push_back(m_name + (OvCommonModule::instance() ? " (module registered)" : " (module gone)"));
    }

private:
    std::vector<QByteArray> *m_events;
    QByteArray m_name;
};

// Stored objects are looked up by class name, so a second object can be stored beside the first
// only if it has a class of its own.
class OtherTracked: public Tracked
{
    Q_OBJECT

public:
    using Tracked::Tracked;
};

} // namespace ovtest

namespace {

// At file scope because the factory takes no arguments and has no other way to reach the list.
std::vector<QByteArray> g_events;

QObject *makeFakeSessionManager()
{
    return new ovtest::Tracked(&g_events, "session manager");
}

} // namespace

TEST(OvCommonModule, LifetimeOrderAndResources)
{
    int argc = 0;
    // Entries from an earlier run in the same process would break the exact comparison at the end.
    g_events.clear();
    EXPECT_EQ(OvCommonModule::instance(), nullptr);
    OvCommonModule::setSessionManagerFactory(makeFakeSessionManager);
    {
        OvCommonModule module(argc, nullptr);
        EXPECT_EQ(OvCommonModule::instance(), &module);
        ASSERT_NE(module.sessionManager(), nullptr);

        QObject *first = module.store(std::make_unique<ovtest::Tracked>(&g_events, "first"));
        QObject *second = module.store(std::make_unique<ovtest::OtherTracked>(&g_events, "second"));
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(module.storedInstance("ovtest::OtherTracked"), second);
        std::unique_ptr<QObject> duplicate = std::make_unique<ovtest::Tracked>(&g_events, "refused");
        EXPECT_EQ(module.store(std::move(duplicate)), nullptr);
        // A second object of a stored class is refused with a null return, and ownership stays
        // with the caller: std::move is just a cast, and store() has not taken the pointer. The
        // reset below then records "refused" while the module still exists.
        ASSERT_NE(duplicate, nullptr);
        duplicate.reset();

        QFile conf(QStringLiteral(":/qt/etc/qt.conf"));
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        // Qt looks for its plug-ins beside the program.
        const QByteArray text = conf.readAll();
        EXPECT_TRUE(text.startsWith("[Paths]\n")) << text.constData();
        EXPECT_TRUE(text.contains("\nPlugins = .\n")) << text.constData();
    }
    // Clearing the factory brings back the default session manager, which the next test relies on.
    OvCommonModule::setSessionManagerFactory(nullptr);
    EXPECT_EQ(OvCommonModule::instance(), nullptr);
    // The session manager goes while the module is still registered, so its destructor can reach
    // instance(). Stored objects go after that, in reverse order of storing, and see no module.
    const std::vector<QByteArray> expected{"refused (module registered)", "session manager (module registered)",
                                           "second (module gone)", "first (module gone)"};
    EXPECT_EQ(g_events, expected);
}

TEST(OvCommonModule, SecondModuleWarnsAndLeavesFirstRegistered)
{
    QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/m");
    // The log file and message handler are set up before any module exists, so the warning from
    // the second one lands in the file.
    ASSERT_TRUE(OvLog::instance()->create(base, 1 << 20, 5, OV_LOG_INFO));
    ovInstallLogMessageHandler();

    int argc = 0;
    {
        OvCommonModule first(argc, nullptr);
        EXPECT_NE(qobject_cast<OvSessionManager *>(first.sessionManager()), nullptr)
            << "without a factory of its own the module makes the real session manager";
        EXPECT_EQ(OvSessionManager::instance(), first.sessionManager());
        {
            OvCommonModule second(argc, nullptr);
            EXPECT_EQ(OvCommonModule::instance(), &first);
        }
        // Destroying the refused second module must not clear the registration that belongs to the
        // first.
        EXPECT_EQ(OvCommonModule::instance(), &first);
    }
    EXPECT_EQ(OvCommonModule::instance(), nullptr);

    QFile f(base + QStringLiteral(".log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    // Exactly one warning: creating the first module and destroying both must add none.
    EXPECT_EQ(log.count("(WARNING): "), 1);
    EXPECT_TRUE(log.contains("Instance of OvCommonModule already exists.\r\n")) << log.constData();
}

TEST(OvCommonMetaTypes, RegistrationIsIdempotentAndAliasesShareIds)
{
    ovRegisterCommonMetaTypes();
    const int pairs = QMetaType::type("OvStringBoolPairList");
    // An unregistered name gives UnknownType, so without this check two unknown names would
    // compare as equal ids.
    ASSERT_NE(pairs, QMetaType::UnknownType);
    EXPECT_EQ(QMetaType::type("QList<QPair<QString,bool> >"), pairs);
    EXPECT_EQ(QMetaType::type("OvStringVariantPairList"), QMetaType::type("QList<QPair<QString,QVariant> >"));
    const int params = QMetaType::type("OvRequestParamList");
    ASSERT_NE(params, QMetaType::UnknownType);
    EXPECT_EQ(QMetaType::type("OvRequestHeaderList"), params);
    for (const char *name: {"QUuid", "QHostAddress", "QAuthenticator", "Qt::ConnectionType", "OvResourcePtr",
                             "OvResourceList", "OvId", "OvKvPairs", "OvLayoutItemData", "OvTimePeriodList",
                             "OvResource::Status", "OvAbstractDataPacketPtr", "OvMediaServerResourcePtr",
                             "OvCameraHistoryList", "DewarpingParams", "OvConnectInfoPtr", "OvBusinessEventRulePtr",
                             "OvBusinessEventRuleList", "OvAbstractBusinessActionPtr", "OvAbstractBusinessActionList",
                             "OvBusinessActionDataListPtr", "OvHTTPRawResponse", "OvReplyHeaderList"})
        EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;

    ovRegisterCommonMetaTypes();
    // Registering again must keep the id, since ids already held by callers would otherwise stop
    // matching.
    EXPECT_EQ(QMetaType::type("OvStringBoolPairList"), pairs);

    // A software version survives a data stream inside a QVariant.
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // QVariant writes a custom type by name and calls its registered stream operators, so this
        // needs more than the type's registration alone.
        out << QVariant::fromValue(OvSoftwareVersion(2, 1, 7, 4242));
    }
    QVariant back;
    QDataStream in(bytes);
    in >> back;
    EXPECT_EQ(in.status(), QDataStream::Ok);
    // Stops the test here on a wrong type, because value() would otherwise return a default
    // version and hide the cause.
    ASSERT_EQ(back.userType(), QMetaType::type("OvSoftwareVersion"));
    EXPECT_EQ(back.value<OvSoftwareVersion>(), OvSoftwareVersion(2, 1, 7, 4242));

    // A queued signal can carry the registered types by name.
    const int id = QMetaType::type("QHostAddress");
    // Default-constructs a value from the id alone; destroy() must get the same id to run the
    // matching destructor.
    void *copy = QMetaType::create(id);
    EXPECT_NE(copy, nullptr);
    QMetaType::destroy(id, copy);
}

#include "ovcommonmodule_test.moc"
