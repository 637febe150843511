/*
 * Runs PluginManager on folders of small test plug-ins and checks which ones it keeps, which it
 * unloads and what it logs. Most tests load in this process from one shared folder and compare the
 * pluginLoaded signals, the plug-in lists and the log lines. Loaded libraries and their counters
 * outlive a single test, so the SDK tests compare against a count read beforehand. The last group
 * starts a helper process instead, because the application directory depends on where the
 * executable lies.
 */
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>

#include <unistd.h>

#include "decoders/ovabstractvideodecoder.h"
#include "decoders/pluginmanager.h"
#include "support/testlogfile.h"

namespace {

const QString kPluginDir = QStringLiteral(OV_BRINDLE2_TEST_PLUGIN_DIR);

// For "hw" this gives the folder followed by /libbrindle2_test_hw.so. The tests look for the same
// string in the log, so it must match the path the manager writes there.
QString pluginPath(const char *kind)
{
    return kPluginDir + QStringLiteral("/libbrindle2_test_") + QLatin1String(kind) + QStringLiteral(".so");
}

typedef int (*Counter)();

// resolve() loads the library if needed, and destroying the temporary QLibrary does not unload it,
// so the pointer is still good for the call. A missing symbol fails the test and gives -1 instead
// of calling through null.
int sdkCount(const char *name)
{
    auto counter = reinterpret_cast<Counter>(QLibrary(pluginPath("sdk")).resolve(name));
    EXPECT_NE(counter, nullptr) << name;
    return counter ? counter() : -1;
}

QString classNames(const QList<QObject *> &objects)
{
    QStringList names;
    for (QObject *object: objects)
        names << QString::fromLatin1(object->metaObject()->className());
    // Sorted, so the expected string does not depend on the order in which the files were loaded.
    names.sort();
    return names.join(QLatin1Char(' '));
}

TEST(PluginManagerTest, BringsUpClientPluginsAndSkipsTheRest)
{
    // The level has to be DEBUG, because the "is not plugin" line checked below is logged at that
    // level.
    TestLogFile log(OV_LOG_DEBUG);
    PluginManager manager(kPluginDir);
    QSignalSpy loaded(&manager, &PluginManager::pluginLoaded);
    manager.loadPlugins(PluginManager::QtPlugin);

    // One signal each for hw, fakehw and clientonly; initfail, sdk and other send none.
    EXPECT_EQ(loaded.count(), 3);
    EXPECT_EQ(classNames(manager.qtPluginRoots()), QStringLiteral("ClientOnlyTestPlugin FakeHardwareTestPlugin HardwareTestPlugin"));
    EXPECT_TRUE(manager.sdkPlugins().isEmpty());
    for (const char *kind: {"hw", "fakehw", "clientonly"})
        EXPECT_EQ(log.count(QStringLiteral("(WARNING): Successfully loaded plugin ") + pluginPath(kind)), 1) << kind;
    EXPECT_EQ(log.count(QStringLiteral("(ERROR): Failed to initialize plugin ") + pluginPath("initfail")), 1);
    EXPECT_EQ(log.count(QStringLiteral("(DEBUG): Library ") + pluginPath("sdk") + QStringLiteral(" is not plugin")), 1);
    EXPECT_FALSE(log.contains(pluginPath("other"))) << "a plug-in of another interface is skipped silently";

    for (QObject *root: manager.qtPluginRoots()) {
        // className() returns a plain char pointer; the QByteArray makes this compare the text and
        // not the addresses.
        if (root->metaObject()->className() == QByteArray("HardwareTestPlugin")) {
            EXPECT_TRUE(root->property("hasLog").toBool()) << "the log comes before initialisation";
            // A lower bound, which leaves room for calls made by earlier tests in the same
            // process.
            EXPECT_GE(root->property("initializeCalls").toInt(), 1);
        }
    }

    // Found by the decoder plug-ins' interface id: the client-only plug-in
    // is not one of them.
    const QList<OvAbstractVideoDecoderPlugin *> decoders = manager.findPlugins<OvAbstractVideoDecoderPlugin>();
    ASSERT_EQ(decoders.size(), 2);
    QList<QList<int>> codecs;
    for (OvAbstractVideoDecoderPlugin *plugin: decoders)
        codecs << plugin->supportedCodecTypes();
    // The 13 comes from fakehw, so the 28 is that of hw. Only membership is checked, as the order
    // of the two is not fixed.
    EXPECT_TRUE(codecs.contains(QList<int>{28}));
    EXPECT_TRUE(codecs.contains(QList<int>{13}));

    manager.loadPlugins(PluginManager::QtPlugin);
    EXPECT_EQ(manager.qtPluginRoots().size(), 6) << "loading again adds the plug-ins again";
}

TEST(PluginManagerTest, ARejectedPluginIsUnloaded)
{
    // Nothing of a plug-in the manager does not keep stays in the host.
    TestLogFile log(OV_LOG_DEBUG);
    PluginManager manager(kPluginDir);
    manager.loadPlugins(PluginManager::QtPlugin);
    EXPECT_FALSE(QLibrary(pluginPath("initfail")).isLoaded()) << "its initialisation failed";
    EXPECT_FALSE(QLibrary(pluginPath("other")).isLoaded()) << "not a client plug-in";
    // The control for the two checks above: a plug-in that was kept does show as loaded through a
    // new QLibrary object.
    EXPECT_TRUE(QLibrary(pluginPath("hw")).isLoaded());
}

TEST(PluginManagerTest, APluginThatCannotLoadIsReportedWithTheReason)
{
    TestLogFile log(OV_LOG_DEBUG);
    const QString dir = QStringLiteral(OV_BRINDLE2_UNLOADABLE_PLUGIN_DIR);
    const QString path = dir + QStringLiteral("/libbrindle2_test_needsabsent.so");
    PluginManager manager(dir);
    manager.loadPlugins(PluginManager::QtPlugin);
    EXPECT_TRUE(manager.qtPluginRoots().isEmpty());
    // Ends before the reason, whose wording is the loader's own; of that text only the library
    // name is checked.
    const QString line = QStringLiteral("(WARNING): Failed to load plugin ") + path + QStringLiteral(": ");
    EXPECT_EQ(log.count(line), 1) << log.text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("libbrindle2_absent.so.1"))) << "the loader's reason names the library";
    // A file that fails to load must not be reported a second time as being no plug-in. The level
    // is left out, so the line is caught at whatever level it is logged.
    EXPECT_FALSE(log.contains(QStringLiteral("Library ") + path + QStringLiteral(" is not plugin")));
}

TEST(PluginManagerTest, SdkPluginsAreMadeAndReleased)
{
    TestLogFile log(OV_LOG_DEBUG);
    // The counter lives in the library and runs on across tests, so only its growth from here is
    // meaningful. Reading it also loads the SDK library before the manager does.
    const int releasedBefore = sdkCount("testSdkReleasedCount");
    {
        // The inner scope ends the manager's life before the last check: the count must stand
        // still while the manager lives and rise by one once it is destroyed.
        PluginManager manager(kPluginDir);
        QSignalSpy loaded(&manager, &PluginManager::pluginLoaded);
        manager.loadPlugins(PluginManager::SdkPlugin);
        EXPECT_EQ(loaded.count(), 1);
        EXPECT_EQ(manager.sdkPlugins().size(), 1);
        EXPECT_TRUE(manager.qtPluginRoots().isEmpty());
        EXPECT_EQ(log.count(QStringLiteral("(WARNING): Successfully loaded JV plugin ") + pluginPath("sdk")), 1);
        EXPECT_FALSE(log.contains(QStringLiteral("is not plugin"))) << "files are tried only as SDK plug-ins";
        for (const char *kind: {"initfail", "other"})
            EXPECT_FALSE(QLibrary(pluginPath(kind)).isLoaded()) << kind << " makes no SDK object, so is not kept";
        EXPECT_EQ(sdkCount("testSdkReleasedCount"), releasedBefore);
    }
    EXPECT_EQ(sdkCount("testSdkReleasedCount"), releasedBefore + 1);
}

TEST(PluginManagerTest, BothFlagsTryEachFileBothWays)
{
    TestLogFile log(OV_LOG_DEBUG);
    const int createdBefore = sdkCount("testSdkCreatedCount");
    PluginManager manager(kPluginDir);
    QSignalSpy loaded(&manager, &PluginManager::pluginLoaded);
    manager.loadPlugins(PluginManager::QtPlugin | PluginManager::SdkPlugin);
    // Three Qt plug-ins and one SDK plug-in make four signals.
    EXPECT_EQ(loaded.count(), 4);
    EXPECT_EQ(manager.qtPluginRoots().size(), 3);
    EXPECT_EQ(manager.sdkPlugins().size(), 1);
    EXPECT_EQ(sdkCount("testSdkCreatedCount"), createdBefore + 1);
    // The file is kept as an SDK plug-in, yet its failed try as a Qt plug-in is still logged.
    EXPECT_EQ(log.count(QStringLiteral("Library ") + pluginPath("sdk") + QStringLiteral(" is not plugin")), 1);
}

TEST(PluginManagerTest, AReceiverOfPluginLoadedMayAskForPlugins)
{
    PluginManager manager(kPluginDir);
    QList<int> seen;
    // The lambda runs inside loadPlugins, at the moment the signal is sent, and calls back into
    // the manager. A non-recursive lock held during the signal would hang here.
    QObject::connect(&manager, &PluginManager::pluginLoaded,
                     [&] { seen << manager.findPlugins<OvAbstractVideoDecoderPlugin>().size(); });
    manager.loadPlugins(PluginManager::QtPlugin);
    // Must stop the test on failure, since last() needs a list that is not empty. Earlier entries
    // depend on the load order and are not checked.
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen.last(), 2);
}

TEST(PluginManagerTest, TheInstanceIsCreatedOnce)
{
    PluginManager *first = PluginManager::instance(kPluginDir);
    // A different folder does not make a second manager; the caller gets the first one.
    EXPECT_EQ(PluginManager::instance(QStringLiteral("/elsewhere")), first);
}

// The application directory is the helper's: a copy of it beside one test
// plug-in in a folder of their own.
class ApplicationDirTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const QString helper = QStringLiteral(OV_TEST_HELPER_DIR "/brindle2_decoders_helper");
        // Qt takes the application directory from the running executable's real path, so a
        // symbolic link would lead back to the helper's own folder.
        m_helper = m_dir.filePath(QStringLiteral("brindle2_decoders_helper"));
        // A hard link keeps the helper's folder out of the way; a copy will do.
        if (::link(QFile::encodeName(helper).constData(), QFile::encodeName(m_helper).constData()) != 0) {
            ASSERT_TRUE(QFile::copy(helper, m_helper));
        }
        ASSERT_TRUE(QFile::copy(pluginPath("hw"), m_dir.filePath(QStringLiteral("libbrindle2_test_hw.so"))));
    }

    // Starts the helper on pluginDir and returns its trimmed standard output, such as "loaded 1 qt
    // 1 sdk 0", with the log handed back through logText. The run number in the log's name keeps
    // the lines of one run out of the counts of the next.
    QString run(const QString &pluginDir, QString *logText)
    {
        QProcess process;
        const QString logBase = m_dir.filePath(QStringLiteral("helper-%1").arg(++m_runs));
        process.start(m_helper, {QStringLiteral("plugins"), pluginDir, QStringLiteral("1"), logBase});
        EXPECT_TRUE(process.waitForFinished(30000));
        QFile log(logBase + QStringLiteral(".log"));
        if (log.open(QIODevice::ReadOnly))
            *logText = QString::fromUtf8(log.readAll());
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // Hard links cannot cross file systems, so where this folder lies decides whether SetUp links
    // or copies. It is removed together with the fixture.
    QTemporaryDir m_dir{QDir::current().filePath(QStringLiteral("plugin-appdir-XXXXXX"))};
    QString m_helper;
    int m_runs = 0;
};

TEST_F(ApplicationDirTest, TheApplicationDirectoryIsSearchedOnce)
{
    const QString own = m_dir.filePath(QStringLiteral("libbrindle2_test_hw.so"));
    QString log;
    // With no plug-in folder given, the one plug-in found is the copy beside the helper.
    EXPECT_EQ(run(QString(), &log), QStringLiteral("loaded 1 qt 1 sdk 0"));
    EXPECT_EQ(log.count(QStringLiteral("Successfully loaded plugin ") + own), 1) << log.toStdString();

    EXPECT_EQ(run(m_dir.path(), &log), QStringLiteral("loaded 1 qt 1 sdk 0")) << "the same folder counts once";
    EXPECT_EQ(log.count(QStringLiteral("Successfully loaded plugin ") + own), 1);

    // Three from the shared folder and one beside the helper. The hw plug-in counts twice because
    // its two files have different paths; only a repeated folder is skipped.
    EXPECT_EQ(run(kPluginDir, &log), QStringLiteral("loaded 4 qt 4 sdk 0"));
    EXPECT_EQ(log.count(QStringLiteral("Successfully loaded plugin ") + own), 1);
    EXPECT_EQ(log.count(QStringLiteral("Successfully loaded plugin ") + pluginPath("hw")), 1);
}

} // namespace
