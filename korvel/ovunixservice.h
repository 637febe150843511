#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

#include "ovsinglecoreapplication.h"

// The service wrapper of korvel on Unix. exec() reads the service verb from
// the command line:
//   -e, exec           run in the foreground (also when no verb is given);
//   -t, terminate      ask the running instance to stop;
//   -p, pause / -r, resume
//   -c, command N      pass command code N to the running instance;
//   -i, install / -u, uninstall
//                      report that the system's service manager runs it here;
//   -h, help / -v, version
// Nothing ever forks into the background: a service manager starts "-e".
// Verbs for the running instance travel over its local control socket.
//
// Arguments that are not verbs must be the program's options
// (programOptions()); any other argument, or an option without its value,
// ends exec() with a message and status 2 before anything starts.
class OvServiceBase
{
public:
    OvServiceBase(int argc, char **argv, const QString &name);
    virtual ~OvServiceBase();

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString &description);

    // Performs the verb; for exec runs the application until it quits.
    // Returns the process exit code.
    int exec();

    // Id of the single-instance lock and control socket, derived from the name.
    static QString serviceId(const QString &name);

protected:
    // Called once the application exists, from its running event loop.
    virtual void start() = 0;
    // Default: quits the application's event loop.
    virtual void stop();
    // Defaults answer the sender that the service does not support them (its
    // verb then ends non-zero); a service that does overrides them.
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);
    // Version printed by the version verb.
    virtual QString serviceVersion() const { return QString(); }

    // An option of the program beside the verbs: "--name value" or
    // "--name=value"; the value is required.
    struct ProgramOption
    {
        QString name;
        QString valueName;
        QString description;
    };
    virtual QList<ProgramOption> programOptions() const { return {}; }

    virtual void createApplication(int &argc, char **argv) = 0;
    // Runs the application's event loop; the default returns its exec().
    virtual int executeApplication();

    OvSingleCoreApplication *application() const;
    void setApplication(std::unique_ptr<OvSingleCoreApplication> &&application);

private:
    // The verb (with the code of "command"); an empty error when the
    // command line is sound.
    QStringList parseCommandLine(QString *error) const;
    int runVerb(const QStringList &verb);
    int runForeground();
    int sendToRunning(const QString &message);
    void at_messageReceived(const QString &message);

    struct Private;
    std::unique_ptr<Private> d;
};

// The wrapper over a given application class (constructible from argc, argv
// and the service id, derived from OvSingleCoreApplication).
template <class Application>
class OvService: public OvServiceBase
{
public:
    using OvServiceBase::OvServiceBase;

protected:
    Application *application() const { return static_cast<Application *>(OvServiceBase::application()); }

    void createApplication(int &argc, char **argv) override
    {
        setApplication(std::unique_ptr<OvSingleCoreApplication>(new Application(argc, argv, serviceId(serviceName()))));
    }
};
