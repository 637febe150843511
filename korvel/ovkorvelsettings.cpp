#include "ovkorvelsettings.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ovlog.h"

namespace {

constexpr int kDefaultProxyPort = 7301;
constexpr int kDefaultCentralServerPort = 7001;
const char *const kDefaultLogin = "admin";

QMutex g_settingsMutex;

// The settings that take effect only at start: key, and whether the value
// is a secret that no log line may show.
struct StartOnlySetting
{
    const char *key;
    bool secret;
};
const StartOnlySetting kStartOnlySettings[] = {
    {"port", false},          {"login", false},      {"password", true},     {"proxyAuthKey", true},
    {"appserverHost", false}, {"companyName", false}, {"companyUrl", false}, {"supportEmail", false},
};

// A setting as korvel last read it from the store to use it, and the
// default it was read with.
struct InUse
{
    QString text;
    QVariant defaultValue;
};
// A key is missing until it has been read. Guarded by g_settingsMutex.
QHash<QString, InUse> g_inUse;

// The text korvel works with: "port" as the number it becomes.
QString effectiveText(const QString &key, const QVariant &value)
{
    return key == QLatin1String("port") ? QString::number(value.toInt()) : value.toString();
}

// A read of the store for use; under g_settingsMutex.
QVariant readForUse(QSettings &settings, const QString &key, const QVariant &defaultValue)
{
    const QVariant value = settings.value(key, defaultValue);
    if (&settings == &ovSettings())
        g_inUse.insert(key, InUse{effectiveText(key, value), defaultValue});
    return value;
}

// For a path that stat could not find: the link there, or at a folder on
// the way to it, whose target does not exist; empty when there is none (the
// file is just missing).
QString danglingLink(const QByteArray &path)
{
    QByteArray place = path;
    for (;;) {
        struct stat info = {};
        if (::lstat(place.constData(), &info) == 0) {
            // The first thing on the way that is there: a link that leads
            // somewhere leaves the file missing below it.
            if (!S_ISLNK(info.st_mode) || ::stat(place.constData(), &info) == 0)
                return QString();
            return QFile::decodeName(place);
        }
        const int slash = place.lastIndexOf('/');
        if (slash <= 0)
            return QString();
        place.truncate(slash);
    }
}

// Empty when the file is missing (*present false) or can be read; otherwise
// why it cannot.
QString unreadableReason(const QString &path, bool *present)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    *present = ::stat(name.constData(), &info) == 0;
    if (!*present) {
        if (errno == ENOENT || errno == ENOTDIR) {
            // A link to nothing is a mistake of whoever set it up; taken
            // for a missing file, korvel would start on the defaults.
            const QString link = danglingLink(name);
            if (link.isEmpty())
                return QString();
            *present = true;
            const QString target = QFile::symLinkTarget(link);
            if (link == path)
                return QStringLiteral("a symbolic link to \"%1\", which is missing").arg(target);
            return QStringLiteral("\"%1\" is a symbolic link to \"%2\", which is missing").arg(link, target);
        }
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    // A pipe or a device would hold the reader up, or feed it endlessly.
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("not a regular file");
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return QString();
}

} // namespace

QStringList ovSettingsFiles()
{
    // Qt's system scope on this platform: the folders of the generic
    // configuration location but the first, which is the user's own.
    QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    if (!folders.isEmpty())
        folders.removeFirst();
    QStringList files;
    for (const QString &folder: qAsConst(folders))
        files.append(folder + QStringLiteral("/Marrowick/Vantrel.conf"));
    for (const QString &folder: qAsConst(folders))
        files.append(folder + QStringLiteral("/Marrowick.conf"));
    return files;
}

bool ovCheckSettingsFiles(QStringList *present, QString *error)
{
    present->clear();
    for (const QString &file: ovSettingsFiles()) {
        bool there = false;
        const QString reason = unreadableReason(file, &there);
        if (!reason.isEmpty()) {
            *error = file + QStringLiteral(": ") + reason;
            return false;
        }
        if (there)
            present->append(file);
    }
    return true;
}

void ovReadSettingsAgain()
{
    QMutexLocker lock(&g_settingsMutex);
    ovSettings().sync();
}

QSettings &ovSettings()
{
    static QSettings settings(QSettings::SystemScope, QStringLiteral("Marrowick"), QStringLiteral("Vantrel"));
    return settings;
}

int ovProxyPort()
{
    QMutexLocker lock(&g_settingsMutex);
    QSettings &settings = ovSettings();
    // The central server writes the store behind our back; the port must be
    // the one on disk now, not the one cached at start.
    settings.sync();
    const QVariant value = settings.value(QStringLiteral("proxyPort"));
    bool ok = false;
    const int port = value.toInt(&ok);
    if (ok && port >= 1 && port <= 65535)
        return port;
    // Absent or 0 is the default; anything else is a mistake worth telling.
    if (value.isValid() && !(ok && port == 0)) {
        OV_LOG(QStringLiteral("Setting \"proxyPort\" is \"%1\", not a port from 1 to 65535; using %2")
                   .arg(value.toString(), QString::number(kDefaultProxyPort)),
            OV_LOG_WARNING);
    }
    return kDefaultProxyPort;
}

QUrl ovCentralServerUrl(QSettings &settings)
{
    QMutexLocker lock(&g_settingsMutex);
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("localhost"));
    url.setPort(readForUse(settings, QStringLiteral("port"), kDefaultCentralServerPort).toInt());
    url.setUserName(readForUse(settings, QStringLiteral("login"), QLatin1String(kDefaultLogin)).toString());
    url.setPassword(readForUse(settings, QStringLiteral("password"), QString()).toString());
    return url;
}

QString ovSettingText(QSettings &settings, const QString &key, const QString &defaultValue)
{
    QMutexLocker lock(&g_settingsMutex);
    return readForUse(settings, key, defaultValue).toString();
}

QStringList ovSettingsAwaitingRestart()
{
    QMutexLocker lock(&g_settingsMutex);
    QSettings &settings = ovSettings();
    QStringList lines;
    for (const StartOnlySetting &setting: kStartOnlySettings) {
        const QString key = QLatin1String(setting.key);
        const auto used = g_inUse.constFind(key);
        if (used == g_inUse.constEnd())
            continue; // not read yet: it is read as it is when korvel gets there
        const QString now = effectiveText(key, settings.value(key, used->defaultValue));
        if (now == used->text)
            continue;
        if (setting.secret) {
            lines << QStringLiteral("Setting \"%1\" has changed; the value in use stays until korvel is restarted")
                         .arg(key);
        } else {
            lines << QStringLiteral("Setting \"%1\" is now \"%2\"; \"%3\" stays in use until korvel is restarted")
                         .arg(key, now, used->text);
        }
    }
    return lines;
}

QString ovCentralServerSettingsHint()
{
    QStringList present;
    QString error;
    // A file that cannot be read now is left out: this only points the way.
    ovCheckSettingsFiles(&present, &error);
    const QString firstFile = present.isEmpty() ? ovSettingsFiles().value(0) : present.first();
    struct Where
    {
        const char *key;
        QString defaultValue;
        QString file;
        bool set;
    };
    Where where[] = {{"port", QString::number(kDefaultCentralServerPort), QString(), false},
                     {"login", QLatin1String(kDefaultLogin), QString(), false}};
    {
        QMutexLocker lock(&g_settingsMutex);
        for (Where &w: where) {
            for (const QString &file: qAsConst(present)) {
                // The store's own format on this platform.
                const QSettings one(file, QSettings::IniFormat);
                if (one.contains(QLatin1String(w.key))) {
                    w.file = file;
                    w.set = true;
                    break;
                }
            }
            if (!w.set)
                w.file = firstFile;
        }
    }
    QString text = where[0].file == where[1].file
        ? QStringLiteral("\"port\" and \"login\" in %1").arg(where[0].file)
        : QStringLiteral("\"port\" in %1 and \"login\" in %2").arg(where[0].file, where[1].file);
    text += QStringLiteral(" say where korvel connects");
    if (!where[0].set && !where[1].set)
        return text + QStringLiteral(" (neither is set: %1 and %2)").arg(where[0].defaultValue, where[1].defaultValue);
    for (const Where &w: where) {
        if (!w.set)
            text += QStringLiteral(" (\"%1\" is not set: %2)").arg(QLatin1String(w.key), w.defaultValue);
    }
    return text;
}

QString ovAppserverHost(QSettings &settings)
{
    return ovSettingText(settings, QStringLiteral("appserverHost"), QStringLiteral("127.0.0.1"));
}

QString ovProxyAuthKey(QSettings &settings)
{
    return ovSettingText(settings, QStringLiteral("proxyAuthKey"));
}

QString ovCentralServerCertificate(QSettings &settings)
{
    return ovSettingText(settings, QStringLiteral("centralServerCertificate"));
}

OvEmailBranding ovMailBranding(QSettings &settings)
{
    OvEmailBranding branding;
    branding.companyName = ovSettingText(settings, QStringLiteral("companyName"));
    branding.companyUrl = ovSettingText(settings, QStringLiteral("companyUrl"));
    branding.supportEmail = ovSettingText(settings, QStringLiteral("supportEmail"));
    return branding;
}
