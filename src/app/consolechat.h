#pragma once

#include "chat/engineloadprogress.h"

#include <QObject>
#include <QByteArray>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QUuid>

class AppEnvironment;

// A terminal front end over the app's services, used until the tray popover exists: reads one
// question per line from standard input, streams the reply as it grows, then prints the verified
// verse cards; shows the model load's progress. Commands: /new, /history, /open N, /delete N, /quit.
class ConsoleChat : public QObject {
    Q_OBJECT
public:
    explicit ConsoleChat(AppEnvironment& environment, QObject* parent = nullptr);

    void start();

private:
    void readInput();
    void processQueue();
    void handle(const QString& line);
    void printGrowth();
    void printVerses(const QString& reply);
    void printHistory();
    void prompt();
    // Shows the model load's phase and bytes: a redrawn bar on a terminal, plain lines otherwise.
    void printLoadProgress();
    void endProgressLine();

    AppEnvironment& m_environment;
    QSocketNotifier m_stdinNotifier;
    QTextStream m_out;
    QByteArray m_pending; // bytes read from stdin, not yet a whole line
    QStringList m_queue; // whole lines waiting until the current reply ends
    bool m_inputEnded = false;
    QUuid m_streamingID;
    qsizetype m_printed = 0;
    bool m_busy = false;
    bool m_terminal = false;
    bool m_progressShown = false; // a bar is drawn on the current terminal line
    bool m_loadShown = false; // the running load has been shown
    EngineLoadProgress::Phase m_lastPhase = EngineLoadProgress::Phase::None;
    int m_lastPercent = -1;
};
