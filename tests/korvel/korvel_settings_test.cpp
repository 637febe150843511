/*
 * Tests how korvel's settings are read and reported, and how a software version text is split into
 * parts. The first tests share one process-wide store in a temporary folder: they write through a
 * QSettings object of their own, then ask the ov functions what they see, so each sets the keys it
 * depends on before it checks anything. The tests of settings paths and of the connection hint
 * point XDG_CONFIG_DIRS at a fresh folder instead, and the URL test passes in its own INI file.
 * storeFolder() has to run before anything in the process calls ovSettings().
 */
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <functional>

#include "ovkorvelsettings.h"
#include "devices/ovsoftwareversion.h"
#include "support/testlogfile.h"

namespace {

// The process-wide store keeps the folder of its first use, so one folder
// serves every test of it in the process.
QString storeFolder()
{
    // Made at the first call and deleted when the process ends. setPath() affects only QSettings
    // objects created after it, so a test calls this before it builds its writer. An empty result
    // means the folder could not be made, and the callers stop on it.
    static QTemporaryDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir.path());
    return dir.isValid() ? dir.path() : QString();
}

// Nothing here calls ovReadSettingsAgain() between a write and a read, unlike the next test:
// ovProxyPort() has to pick up the new value by itself.
TEST(KorvelSettings, ProxyPortIsReadAgainEachTimeAndFallsBackTo7301)
{
    ASSERT_FALSE(storeFolder().isEmpty());
    QSettings writer(QSettings::SystemScope, QStringLiteral("Marrowick"), QStringLiteral("Vantrel"));
    // Both must mean the same file, or the values written below would never reach the code under
    // test.
    ASSERT_EQ(writer.fileName(), ovSettings().fileName());
    // The store is shared with other tests, so the absent case has to be set up, not assumed.
    writer.remove(QStringLiteral("proxyPort"));
    writer.sync();

    TestLogFile log(OV_LOG_WARNING);
    ASSERT_TRUE(log.isValid());
    EXPECT_EQ(ovProxyPort(), 7301); // absent
    const struct
    {
        // A QVariant, so that a port can be stored as a number or as text; 8000 and "9000" must
        // both work.
        QVariant stored;
        int expected;
        // Zero falls back to 7301 silently, like an absent key; other unusable values also log a
        // warning.
        bool warns;
    } cases[] = {
        {8000, 8000, false}, {0, 7301, false}, {QStringLiteral("abc"), 7301, true}, {-5, 7301, true},
        {70000, 7301, true}, {QStringLiteral("9000"), 9000, false}, {65535, 65535, false},
        // Written as they stand, not filled with what follows them.
        {QStringLiteral("%1"), 7301, true}, {QStringLiteral("%2%1"), 7301, true},
    };
    for (const auto &c: cases) {
        const QString text = c.stored.toString();
        writer.setValue(QStringLiteral("proxyPort"), c.stored);
        writer.sync();
        EXPECT_EQ(ovProxyPort(), c.expected) << text.toStdString();
        // The warning quotes the stored text, which differs from case to case, so a count of 1
        // belongs to this case alone. For -5 it reads: Setting "proxyPort" is "-5", and so on.
        const QString warning = QStringLiteral("Setting \"proxyPort\" is \"%1\", not a port from 1 to 65535; using 7301").arg(text);
        EXPECT_EQ(log.count(warning), c.warns ? 1 : 0) << text.toStdString();
    }
    // The total of the cases that warn: abc, -5, 70000, %1 and %2%1. A warning for the absent key
    // or for an accepted value would raise it.
    EXPECT_EQ(log.count(QStringLiteral("proxyPort")), 5);
}

// After a re-read, each setting that korvel takes only at start and whose
// value now differs from the one in use is named; secrets without values.
TEST(KorvelSettings, ARereadNamesTheChangedSettingsThatWaitForARestart)
{
    ASSERT_FALSE(storeFolder().isEmpty());
    QSettings writer(QSettings::SystemScope, QStringLiteral("Marrowick"), QStringLiteral("Vantrel"));
    ASSERT_EQ(writer.fileName(), ovSettings().fileName());
    writer.clear();
    // supportEmail is left out on purpose: it is added later, to show a setting whose value in use
    // is empty.
    const QList<QPair<QString, QString>> started{
        {QStringLiteral("port"), QStringLiteral("7100")},           {QStringLiteral("login"), QStringLiteral("op")},
        {QStringLiteral("password"), QStringLiteral("Old-Pw-1")},    {QStringLiteral("proxyAuthKey"), QStringLiteral("Key-1")},
        {QStringLiteral("appserverHost"), QStringLiteral("h1")},     {QStringLiteral("companyUrl"), QStringLiteral("u1")},
        {QStringLiteral("proxyPort"), QStringLiteral("8000")},
    };
    for (const auto &setting: started)
        writer.setValue(setting.first, setting.second);
    writer.sync();
    // Drops what earlier reads in this process may have left, so that the values just written are
    // the ones taken into use.
    ovReadSettingsAgain();
    // What the start-up and the connect phase read.
    auto readAsKorvelDoes = [] {
        ovCentralServerUrl(ovSettings());
        ovProxyAuthKey();
        ovAppserverHost();
        ovMailBranding();
    };
    // One line a text, for a readable failure.
    auto waiting = [] { return ovSettingsAwaitingRestart().join(QLatin1Char('\n')); };
    // Reading a setting for use is what makes its value the one in use; later changes are compared
    // with it.
    readAsKorvelDoes();
    EXPECT_EQ(waiting(), QString());

    writer.setValue(QStringLiteral("port"), 7200);
    writer.setValue(QStringLiteral("password"), QStringLiteral("New-Pw-2"));
    // The placeholders must come out in the message as they are, not be filled with the old value
    // "h1".
    writer.setValue(QStringLiteral("appserverHost"), QStringLiteral("h%1%2"));
    // A removed key counts as a change to the empty text.
    writer.remove(QStringLiteral("companyUrl"));
    writer.setValue(QStringLiteral("supportEmail"), QStringLiteral("ops@example.com"));
    writer.setValue(QStringLiteral("proxyPort"), 8001); // taken at once
    writer.sync();
    ovReadSettingsAgain();
    // The joined texts are compared whole, so the order counts too. login and proxyAuthKey did not
    // change and must not appear, nor may proxyPort, which needs no restart.
    const QStringList expected{
        QStringLiteral("Setting \"port\" is now \"7200\"; \"7100\" stays in use until korvel is restarted"),
        QStringLiteral("Setting \"password\" has changed; the value in use stays until korvel is restarted"),
        QStringLiteral("Setting \"appserverHost\" is now \"h%1%2\"; \"h1\" stays in use until korvel is restarted"),
        QStringLiteral("Setting \"companyUrl\" is now \"\"; \"u1\" stays in use until korvel is restarted"),
        QStringLiteral("Setting \"supportEmail\" is now \"ops@example.com\"; \"\" stays in use until korvel is "
                       "restarted"),
    };
    EXPECT_EQ(waiting(), expected.join(QLatin1Char('\n')));

    // Set back, a setting waits no more; once read for use, none does.
    writer.setValue(QStringLiteral("port"), QStringLiteral("7100"));
    writer.sync();
    ovReadSettingsAgain();
    // mid(1) drops the first text, the one for port: 7100 is again what is in use. The others
    // still wait.
    EXPECT_EQ(waiting(), expected.mid(1).join(QLatin1Char('\n')));
    readAsKorvelDoes();
    EXPECT_EQ(waiting(), QString());
    // Leaves the shared store empty for whichever test uses it next.
    writer.clear();
    writer.sync();
    ovReadSettingsAgain();
}

// The settings files are looked for in XDG_CONFIG_DIRS, set to one folder
// while this lives.
class ConfigDirs
{
public:
    // Keep the object in a named variable: an unnamed one would put the old value back at the end
    // of its own statement. Declared after the temporary folder, it is destroyed first, so the
    // variable stops naming the folder before that is deleted.
    explicit ConfigDirs(const QString &folder): m_saved(qgetenv("XDG_CONFIG_DIRS"))
    {
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(folder));
    }
    ~ConfigDirs() { qputenv("XDG_CONFIG_DIRS", m_saved); }

private:
    QByteArray m_saved;
};

// Creates missing parent folders and replaces an existing file. True only if the whole text was
// accepted; a folder that could not be made shows up as a failed open.
bool writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// What is at a settings path: a file, nothing, or something that must stop
// korvel before it reads the store (which would take the defaults for it).
TEST(KorvelSettings, WhatCannotBeReadAtASettingsPathIsNamed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ConfigDirs dirs(dir.path());
    const QString folder = dir.filePath(QStringLiteral("Marrowick"));
    const QString file = folder + QStringLiteral("/Vantrel.conf");
    // Never created, so that links to it dangle.
    const QString gone = dir.filePath(QStringLiteral("gone"));
    const QString real = dir.filePath(QStringLiteral("real.conf"));
    ASSERT_TRUE(writeFile(real, "[General]\nport=7100\n"));
    const QString realFolder = dir.filePath(QStringLiteral("real-folder"));
    ASSERT_TRUE(QDir().mkpath(realFolder));

    const struct
    {
        const char *name;
        // Puts the case's object at the path and tells whether that worked, so a failed set-up is
        // not taken for a wrong result.
        std::function<bool()> place;
        // Whether the path must be listed as present; looked at only when no error is expected.
        bool present;
        QString error; // empty: readable
    } cases[] = {
        {"nothing", [] { return true; }, false, QString()},
        {"a file", [&] { return QDir().mkpath(folder) && QFile::copy(real, file); }, true, QString()},
        {"a link to a file", [&] { return QDir().mkpath(folder) && QFile::link(real, file); }, true, QString()},
        {"a folder link to a folder without the file", [&] { return QFile::link(realFolder, folder); }, false,
         QString()},
        {"a folder", [&] { return QDir().mkpath(file); }, false, file + QStringLiteral(": not a regular file")},
        {"a link to nothing", [&] { return QDir().mkpath(folder) && QFile::link(gone, file); }, false,
         file + QStringLiteral(": a symbolic link to \"") + gone + QStringLiteral("\", which is missing")},
        {"a folder link to nothing", [&] { return QFile::link(gone, folder); }, false,
         file + QStringLiteral(": \"") + folder + QStringLiteral("\" is a symbolic link to \"") + gone
             + QStringLiteral("\", which is missing")},
        {"a link to itself", [&] { return QDir().mkpath(folder) && QFile::link(file, file); }, false,
         file + QStringLiteral(": Too many levels of symbolic links")},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        // Whatever the case before left at the path goes.
        QFile::remove(folder);
        // The order matters. If the folder is a link, the remove() above has already taken away
        // the link itself; otherwise this would empty the folder it points to. A real folder is
        // not deleted by remove() and goes here.
        QDir(folder).removeRecursively();
        ASSERT_TRUE(c.place());
        QStringList present;
        QString error;
        EXPECT_EQ(ovCheckSettingsFiles(&present, &error), c.error.isEmpty());
        EXPECT_EQ(error.toStdString(), c.error.toStdString());
        if (c.error.isEmpty()) {
            // A link to a file is listed under the settings path, not under its target.
            EXPECT_EQ(present, c.present ? QStringList{file} : QStringList());
        }
    }
}

// The first failure to connect names the settings files that say where
// korvel connects, or the one it looks for first.
TEST(KorvelSettings, TheHintNamesTheFilesThatHoldPortAndLogin)
{
    const struct
    {
        const char *name;
        // Null and empty differ: only a null text leaves the file out.
        QByteArray vantrel; // null: no such file
        QByteArray marrowick;
        // In "one in each" both files hold a port, and the hint names Vantrel.conf for it, the
        // file looked at first. In "only the later file" Marrowick.conf is named although it sets
        // neither key, because it is the one that exists.
        const char *hint; // %1: Vantrel.conf, %2: Marrowick.conf
    } cases[] = {
        {"no file", QByteArray(), QByteArray(),
         "\"port\" and \"login\" in %1 say where korvel connects (neither is set: 7001 and admin)"},
        {"both in one", "[General]\nport=7100\nlogin=op\n", QByteArray(),
         "\"port\" and \"login\" in %1 say where korvel connects"},
        {"only the port", "[General]\nport=7100\nproxyPort=8000\n", QByteArray(),
         "\"port\" and \"login\" in %1 say where korvel connects (\"login\" is not set: admin)"},
        {"one in each", "[General]\nport=7100\n", "[General]\nlogin=op\nport=7200\n",
         "\"port\" in %1 and \"login\" in %2 say where korvel connects"},
        {"only the later file", QByteArray(), "[General]\nproxyPort=8000\n",
         "\"port\" and \"login\" in %2 say where korvel connects (neither is set: 7001 and admin)"},
    };
    for (const auto &c: cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no file of the case before can be found. The hint
        // therefore has to follow XDG_CONFIG_DIRS at each call.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const ConfigDirs dirs(dir.path());
        const QString vantrel = dir.filePath(QStringLiteral("Marrowick/Vantrel.conf"));
        const QString marrowick = dir.filePath(QStringLiteral("Marrowick.conf"));
        ASSERT_TRUE(c.vantrel.isNull() || writeFile(vantrel, c.vantrel));
        ASSERT_TRUE(c.marrowick.isNull() || writeFile(marrowick, c.marrowick));
        EXPECT_EQ(ovCentralServerSettingsHint().toStdString(),
                  QString::fromLatin1(c.hint).replace(QLatin1String("%1"), vantrel).replace(QLatin1String("%2"), marrowick).toStdString());
    }
}

TEST(KorvelSettings, CentralServerUrlDefaultsAndValues)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    // The file does not exist yet, so these are the defaults.
    QUrl url = ovCentralServerUrl(settings);
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.host(), QStringLiteral("localhost"));
    EXPECT_EQ(url.port(), 7001);
    EXPECT_EQ(url.userName(), QStringLiteral("admin"));
    EXPECT_TRUE(url.password().isEmpty());

    settings.setValue(QStringLiteral("port"), 7100);
    settings.setValue(QStringLiteral("login"), QStringLiteral("op"));
    // Holds characters that separate the parts of a URL. Pasted in unescaped, the slash would end
    // the host part early; the password must come back whole.
    settings.setValue(QStringLiteral("password"), QStringLiteral("p@ss:w/rd"));
    url = ovCentralServerUrl(settings);
    EXPECT_EQ(url.port(), 7100);
    EXPECT_EQ(url.userName(), QStringLiteral("op"));
    EXPECT_EQ(url.password(), QStringLiteral("p@ss:w/rd"));
}

// Missing parts are 0 and a fifth is ignored. An unreadable part becomes 0 but keeps its place:
// "1.x.3" gives 1, 0, 3, 0, not 1, 3, 0, 0.
TEST(KorvelSettings, SoftwareVersionReadsUpToFourParts)
{
    const struct
    {
        const char *text;
        int parts[4];
    } cases[] = {
        {"2.1.0.5225", {2, 1, 0, 5225}}, {"2.1", {2, 1, 0, 0}}, {"", {0, 0, 0, 0}},
        {"1.x.3", {1, 0, 3, 0}}, {"1.2.3.4.5", {1, 2, 3, 4}},
    };
    for (const auto &c: cases) {
        const OvSoftwareVersion v(QString::fromLatin1(c.text));
        EXPECT_EQ(v.major(), c.parts[0]) << c.text;
        EXPECT_EQ(v.minor(), c.parts[1]) << c.text;
        EXPECT_EQ(v.bugfix(), c.parts[2]) << c.text;
        EXPECT_EQ(v.build(), c.parts[3]) << c.text;
    }
    EXPECT_EQ(OvSoftwareVersion(QStringLiteral("2.1.0.5225")).toString(), QStringLiteral("2.1.0.5225"));
}

} // namespace
