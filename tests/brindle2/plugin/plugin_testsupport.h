#pragma once

// The plug-in as an outside host sees it: a child process
// (tests/helpers/brindle2_plugin_host) that loads the shipped plug-in or the
// test plug-in (the same objects over the fake Media SDK and device
// backends, plus a control function) and answers one line per command; the
// folder the host runs from, which holds its configuration file; streams
// handed to the host and the pictures it hands back.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include "../decoders/decoder_testsupport.h"
#include "support/devices_printers.h"

namespace plugintest {

QString shippedPlugin();
QString testPlugin();
// The host program beside the shipped "hw_decoding_conf.xml".
QString defaultHostProgram();

// A folder of its own with the host program and the configuration file
// given (none when conf is null).
class HostFolder
{
public:
    explicit HostFolder(const QByteArray &conf);

    bool isValid() const { return !m_program.isEmpty(); }
    QString path() const { return m_dir.path(); }
    QString program() const { return m_program; }
    QString confPath() const { return m_dir.path() + QStringLiteral("/hw_decoding_conf.xml"); }

private:
    QTemporaryDir m_dir;
    QString m_program;
};

class PluginHost
{
public:
    // Starts the host over the plug-in; its log goes to a file of its own.
    explicit PluginHost(const QString &plugin, const QString &program = defaultHostProgram());
    // Asks the host to quit and waits for it; kills it when it does not.
    ~PluginHost();
    PluginHost(const PluginHost &) = delete;
    PluginHost &operator=(const PluginHost &) = delete;

    bool isReady() const { return m_ready; }
    // The answer line, or an empty text when none came in time.
    QString command(const QString &line);
    // command in two halves, so that several hosts work at once: send
    // writes the line, answer waits for the next answer line.
    void send(const QString &line);
    QString answer();
    // The host's log file as it is now.
    QString log() const;
    int logCount(const QString &part) const { return log().count(part); }
    qint64 pid() const { return m_process.processId(); }
    // Ends the host with SIGKILL and waits for it.
    void kill();

    // A temporary file path in the host's folder.
    QString filePath(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }

private:
    QString readLine(int timeoutMs);

    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_ready = false;
};

// The test plug-in in a host, loaded, given the host's log, with the usage
// records under the key given; not initialised.
void startTestPlugin(PluginHost &host, const QString &usageKey);

// A stream for the host's "stream" command.
void writeFrames(const QString &path, const QList<dectest::Unit> &units);
// The pictures a host appended to a file.
QList<dectest::Picture> readPictures(const QString &path);

// The frames of an x264 stream of the lavfi source (see dectest::x264),
// indexed from firstIndex.
QList<dectest::Unit> x264Units(const QString &name, const QString &source, const QStringList &arguments,
                               int firstIndex = 0);

} // namespace plugintest
