#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>

#include <memory>

// Delivers C signals into the event loop. The handler only writes the signal
// number into a pipe (async-signal-safe); a notifier in the creating thread
// reads it and emits signalReceived there.
class OvSignalPipe: public QObject
{
    Q_OBJECT

public:
    // Only one instance may exist at a time; it installs the handlers of the
    // given signals. They stay when it is destroyed, and from then on drop
    // what comes: the process is ending by then, and the default action of
    // a late SIGHUP or second SIGTERM would cut its end short, with a status
    // of that signal.
    explicit OvSignalPipe(const QList<int> &signalNumbers, QObject *parent = nullptr);
    ~OvSignalPipe() override;

    bool isValid() const;

signals:
    void signalReceived(int signalNumber);

private slots:
    void at_activated();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
