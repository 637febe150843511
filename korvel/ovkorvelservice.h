#pragma once

#include <QtCore/QString>

#include <memory>

#include "ovmain.h"
#include "ovunixservice.h"

class OvCommonModule;
class OvSignalPipe;

// The korvel service: start-up of the process, the main object, and the stop
// and command paths (control socket, SIGINT/SIGTERM/SIGABRT, SIGHUP as
// command 1).
class OvKorvelService: public OvService<OvSingleCoreApplication>
{
public:
    OvKorvelService(int argc, char **argv);
    ~OvKorvelService() override;

protected:
    void start() override;
    void stop() override;
    void processCommand(int code) override;
    QString serviceVersion() const override;
    QList<ProgramOption> programOptions() const override;
    // Runs the event loop, then tears the main object down and deletes the
    // common module while the application object still exists.
    int executeApplication() override;

private:
    OvMain m_main;
    std::unique_ptr<OvCommonModule> m_module;
    int m_argc;
    char **m_argv;
    OvSignalPipe *m_signals = nullptr; // child of the application
    // Set by the first stop; the application's thread only.
    bool m_stopping = false;
};

// "Marrowick Korvel": the service's name and description.
QString ovServiceName();
extern const char *const kOvKorvelVersion;

enum class OvStartupResult
{
    Ready,
    // The application has been asked to end with status 1 in both cases.
    LogNotOpened,
    SettingsNotReadable
};

// Prepares the process: stop handlers, application identity, working folder,
// log (its lines also on the standard error stream, at the chosen level),
// command line ("--log-level", removed from argv), the Qt message hook (Qt's
// messages reach the log only, so the console shows them at the log's
// level), the settings files (which are read, or which one cannot be).
// Updates argc/argv in place.
OvStartupResult ovStartup(int &argc, char **argv);
