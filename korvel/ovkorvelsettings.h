#pragma once

#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include "business/ovemailbranding.h"

// The central server's own settings store on this machine (system scope,
// "Marrowick"/"Vantrel"); korvel only reads it. Created on first use and kept
// until exit. Read it through the functions below: they take one lock, so the
// application's thread (command 1) and the main object's thread never use the
// object at the same time.
QSettings &ovSettings();

// The files the store reads, in this order: "Marrowick/Vantrel.conf" in
// each folder of XDG_CONFIG_DIRS ("/etc/xdg" when it is not set), then
// "Marrowick.conf" in each; a key counts from the first file that holds it.
QStringList ovSettingsFiles();

// Which of the settings files are there (empty: korvel runs on the
// defaults). False when one is there but cannot be read (not a regular file,
// no permission, a symbolic link to nothing, also a folder on the way to it
// that is one): *error then names the file and the reason, and the store
// must not read them. Opens nothing that could block.
bool ovCheckSettingsFiles(QStringList *present, QString *error);

// The store reads its files again now, for what is read from it next.
void ovReadSettingsAgain();

// "proxyPort" re-read from the store; 0, absent or not a number gives 7301,
// and a value that is there but no port (not a number, outside 1..65535) is
// reported with a warning.
int ovProxyPort();

// The central server's URL: https://<login>:<password>@localhost:<port>.
QUrl ovCentralServerUrl(QSettings &settings);

// A text setting; defaultValue when absent.
QString ovSettingText(QSettings &settings, const QString &key, const QString &defaultValue = QString());

// The settings korvel takes only at start ("port", "login", "password",
// "proxyAuthKey", "appserverHost" and the mail branding) whose value in the
// store now differs from the one korvel read to use: one line each, the
// values of "password" and "proxyAuthKey" left out. A setting not read yet is
// not among them (it is read as it is when korvel gets there). For the log
// after a re-read.
QStringList ovSettingsAwaitingRestart();

// Which settings files hold "port" and "login", which say where korvel
// connects ("… in <file>"); a key that none holds is named with the file
// looked for first and its default. For the first failure to connect.
QString ovCentralServerSettingsHint();

// "appserverHost": the name that must resolve before the event channel opens;
// "127.0.0.1" when absent.
QString ovAppserverHost(QSettings &settings = ovSettings());
// "proxyAuthKey": sent with every central-server request and the event
// stream; empty when absent. Never logged.
QString ovProxyAuthKey(QSettings &settings = ovSettings());
// "centralServerCertificate": a PEM file with the central server's
// certificate or its CA; empty (trust on first use) when absent.
QString ovCentralServerCertificate(QSettings &settings = ovSettings());

// The branding of the mails the rule engine sends: "companyName",
// "companyUrl", "supportEmail"; each empty when absent.
OvEmailBranding ovMailBranding(QSettings &settings = ovSettings());
