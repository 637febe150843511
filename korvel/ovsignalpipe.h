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
    // Only one instance may exist at a time; it owns the handlers of the given
    // signals and restores the previous ones when destroyed.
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
