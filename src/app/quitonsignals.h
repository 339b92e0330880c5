#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <initializer_list>

// Turns the signals that ask a process to end (SIGTERM from `kill` or systemd stopping the
// session, SIGHUP when the terminal or the session goes, SIGINT from Ctrl-C) into the app's
// normal quit, so that what the quit saves is saved. The handler only writes the signal's number
// into a socket pair; the event loop reads it and quits. Each handler runs once: a second signal
// of the same kind ends the process the default way, should the quit itself hang. A signal that
// was ignored when the process started is left ignored.
// One per process, made on the main thread before the event loop runs.
class QuitOnSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitOnSignals(std::initializer_list<int> signals, QObject* parent = nullptr);
    ~QuitOnSignals() override;

    // False when the socket pair or a handler could not be set up (errorText() says why); the
    // signals then end the process the default way.
    bool isActive() const { return m_notifier != nullptr; }
    QString errorText() const { return m_error; }

Q_SIGNALS:
    // Just before the quit is asked for.
    void received(int signalNumber);

private:
    void readSignal();

    QSocketNotifier* m_notifier = nullptr;
    QString m_error;
};
