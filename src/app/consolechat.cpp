/*
 * Runs a chat over standard input and output. Input bytes become whole lines in a queue, and the
 * queue hands them on one at a time as commands or questions. A question starts a coroutine that
 * sends it through the chat view model, and m_busy holds the rest of the queue back until that
 * coroutine ends. Meanwhile each change to the messages prints the part of the reply not yet
 * written. The queue is looked at again after new input, after an engine state change and after a
 * reply, and it quits the application once input has ended and nothing is left to do.
 */
#include "consolechat.h"

#include "appenvironment.h"
#include "chat/mockllmengine.h"
#include "i18n/applanguage.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>

#include <cstdio>
#include <unistd.h>
#include <utility>

ConsoleChat::ConsoleChat(AppEnvironment& environment, QObject* parent)
    : QObject(parent)
    , m_environment(environment)
    , m_stdinNotifier(STDIN_FILENO, QSocketNotifier::Read)
    , m_out(stdout)
    , m_terminal(::isatty(STDOUT_FILENO))
{
    connect(&m_stdinNotifier, &QSocketNotifier::activated, this, &ConsoleChat::readInput);
    connect(m_environment.chat(), &ChatViewModel::messagesChanged, this, &ConsoleChat::printGrowth);
    // A failure leaves m_loadShown set, so a later load that succeeds still prints "ready". The
    // queue runs after a failure too, since loading is the one engine state that holds it.
    connect(m_environment.chat(), &ChatViewModel::engineStateChanged, this, [this] {
        const EngineState state = m_environment.chat()->engineState();
        if (state.isFailed()) {
            endProgressLine();
            m_out << "[model] " << state.message() << '\n' << Qt::flush;
        } else if (state.isReady() && m_loadShown) {
            endProgressLine();
            m_loadShown = false;
            m_out << "[model] ready\n" << Qt::flush;
        }
        // Lines typed while the model loaded wait for it.
        processQueue();
    });
    connect(m_environment.engine(), &LLMEngine::loadProgressChanged, this, &ConsoleChat::printLoadProgress);
    connect(m_environment.updates(), &UpdateChecker::availableVersionChanged, this, [this] {
        const QString version = m_environment.updates()->availableVersion();
        if (!version.isEmpty())
            m_out << "\n[update] " << AppLanguage::current().updateAvailableText(version) << " — "
                  << m_environment.updates()->downloadURL().toString() << '\n' << Qt::flush;
    });
}

void ConsoleChat::start()
{
    m_out << "OrisonaDesk (terminal). Ask a question; /new, /history, /open N, /delete N, /quit.\n"
          << "Replies come from " << (qobject_cast<MockLLMEngine*>(m_environment.engine()) ? "the scripted engine" : "the local model")
          << "; questions asked while it loads wait for it.\n" << Qt::flush;
    // The environment asks for the model load in its own constructor, before this object can hear
    // any signal, so the progress so far is fetched by hand.
    printLoadProgress();
    // While the model loads, the next redraw of the bar would wipe a prompt off the terminal line.
    if (!m_environment.chat()->engineState().isLoading())
        prompt();
}

void ConsoleChat::prompt()
{
    m_out << "\n> " << Qt::flush;
}

// Lines typed (or piped) while a reply streams wait their turn, so a script of questions runs in
// order; the end of input quits once every queued line has been answered.
void ConsoleChat::readInput()
{
    // One read per activation: a second could block the event loop with nothing waiting, and the
    // notifier fires again while bytes remain.
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        // At end of input the descriptor stays readable, so an enabled notifier would fire without
        // pause. A last line with no newline is still queued below.
        m_stdinNotifier.setEnabled(false);
        m_inputEnded = true;
        if (!m_pending.isEmpty())
            m_queue.append(QString::fromUtf8(std::exchange(m_pending, {})));
    } else {
        // Bytes are split at newlines before they are decoded, so a UTF-8 character cut by the
        // buffer's end is whole again when its line is converted. With "a\nb\nc" pending, "a" and
        // "b" are queued and "c" waits for more.
        m_pending.append(buffer, count);
        qsizetype newline;
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            m_queue.append(QString::fromUtf8(m_pending.left(newline)));
            m_pending.remove(0, newline + 1);
        }
    }
    processQueue();
}

void ConsoleChat::printLoadProgress()
{
    const EngineLoadProgress progress = m_environment.engine()->loadProgress();
    if (progress.phase() == EngineLoadProgress::Phase::None || progress.phase() == EngineLoadProgress::Phase::Done)
        return;
    const char* phase = "";
    switch (progress.phase()) {
    case EngineLoadProgress::Phase::Listing:
        phase = "asking the model hub";
        break;
    case EngineLoadProgress::Phase::Downloading:
        phase = "downloading";
        break;
    case EngineLoadProgress::Phase::Verifying:
        phase = "verifying";
        break;
    case EngineLoadProgress::Phase::Loading:
        phase = "loading into memory";
        break;
    default:
        break;
    }
    // Both conversions truncate: a fraction of 0.99 shows 99 % and fills 23 of the 24 cells, and
    // the bar is full only at 1.0. The megabytes are millions of bytes.
    const int percent = int(progress.fraction() * 100.0);
    QString line = QStringLiteral("[model] %1").arg(QLatin1String(phase));
    if (progress.bytesTotal() > 0) {
        constexpr int width = 24;
        const int filled = int(progress.fraction() * width);
        line += QStringLiteral(" [%1%2] %3 % of %4 MB")
                    .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char(' ')))
                    .arg(percent)
                    .arg(double(progress.bytesTotal()) / 1e6, 0, 'f', 1);
    }
    m_loadShown = true;
    if (m_terminal) {
        // Returns to the first column and clears the line, so a shorter text leaves no remains of
        // a longer one. No newline follows; endProgressLine() supplies it before other output.
        m_out << "\r\033[K" << line << Qt::flush;
        m_progressShown = true;
    } else if (progress.phase() != m_lastPhase || percent / 10 != m_lastPercent / 10) {
        // Not a terminal: a line per phase and per tenth of the bytes.
        m_out << line << '\n' << Qt::flush;
    }
    // Kept for the next call's comparison: going from 39 to 40 percent changes the tenth from 3 to
    // 4 and prints a line, going from 40 to 49 does not.
    m_lastPhase = progress.phase();
    m_lastPercent = percent;
}

void ConsoleChat::endProgressLine()
{
    if (m_terminal && m_progressShown)
        m_out << "\n";
    m_progressShown = false;
}

// Commands leave m_busy false, so several can run in one pass, while a question normally raises it
// and ends the loop. The early return also keeps piped input from quitting the application before
// the model has loaded.
void ConsoleChat::processQueue()
{
    if (m_environment.chat()->engineState().isLoading())
        return; // lines wait until the model has loaded (or failed)
    while (!m_busy && !m_queue.isEmpty())
        handle(m_queue.takeFirst().trimmed());
    if (!m_busy && m_queue.isEmpty() && m_inputEnded)
        QCoreApplication::quit();
}

void ConsoleChat::handle(const QString& line)
{
    ChatViewModel* chat = m_environment.chat();
    if (line.isEmpty()) {
        prompt();
        return;
    }
    if (line == QLatin1String("/quit")) {
        // Nothing quits here: with the queue empty and the input marked as ended, the test at the
        // end of processQueue() does it.
        m_queue.clear();
        m_inputEnded = true;
        return;
    }
    if (line == QLatin1String("/new")) {
        chat->newConversation();
        m_out << "(new conversation)";
        prompt();
        return;
    }
    if (line == QLatin1String("/history")) {
        printHistory();
        prompt();
        return;
    }
    if (line.startsWith(QLatin1String("/open ")) || line.startsWith(QLatin1String("/delete "))) {
        bool ok = false;
        // Numbers count from 1 as /history prints them: "/open 3" gives index 2. "/open 0" gives
        // -1 and is refused, and text that is not a number clears ok.
        const int index = line.section(QLatin1Char(' '), 1).toInt(&ok) - 1;
        const auto& conversations = m_environment.store()->conversations();
        if (!ok || index < 0 || index >= conversations.size()) {
            m_out << "No conversation with that number; /history lists them.";
        } else if (line.startsWith(QLatin1String("/open "))) {
            chat->openConversation(conversations.at(index));
            for (const ChatMessage& message : chat->visibleMessages())
                m_out << (message.role == ChatMessage::Role::user ? "you: " : "Orisona: ") << message.content
                      << "\n";
        } else {
            chat->deleteConversation(conversations.at(index).id);
            m_out << "(deleted)";
        }
        prompt();
        return;
    }
    // The line has already left the queue, so a question refused here has to be typed again.
    if (m_busy || !chat->canSend()) {
        m_out << "Orisona is still getting ready; try again in a moment.";
        prompt();
        return;
    }

    chat->setDraft(line);
    // Set before the coroutine starts, because it runs at once up to its first suspension and
    // printGrowth() ignores changes while m_busy is false.
    m_busy = true;
    m_streamingID = {};
    m_printed = 0;
    m_out << "Orisona: " << Qt::flush;
    QPointer<ConsoleChat> self = this;
    // The pointers are passed as parameters, which are copied into the coroutine's frame. Captures
    // would live in the temporary lambda object, which is gone by the time send() resumes.
    [](QPointer<ConsoleChat> self, ChatViewModel* chat) -> QCoro::Task<> {
        co_await chat->send();
        if (!self)
            co_return;
        // Prints whatever is left of the reply; it must come before m_busy is cleared, or
        // printGrowth() would return at once.
        self->printGrowth();
        const QList<ChatMessage> visible = chat->visibleMessages();
        if (chat->hasErrorBanner())
            self->m_out << "\n[error] " << chat->errorBannerText();
        else if (!visible.isEmpty() && visible.last().role == ChatMessage::Role::assistant)
            self->printVerses(visible.last().content);
        // Cleared before processQueue(), which takes no further line while it is set.
        self->m_busy = false;
        self->prompt();
        self->processQueue();
    }(self, chat);
}

void ConsoleChat::printGrowth()
{
    // Messages also change when a conversation is opened or started, and /open prints those
    // itself.
    if (!m_busy)
        return;
    const QList<ChatMessage>& messages = m_environment.chat()->messages();
    if (messages.isEmpty() || messages.last().role != ChatMessage::Role::assistant)
        return;
    const ChatMessage& reply = messages.last();
    // A different message starts again from its first character; the null id set in handle() makes
    // the first reply take this path.
    if (reply.id != m_streamingID) {
        m_streamingID = reply.id;
        m_printed = 0;
    }
    // Relies on the text only growing at its end: with 5 characters printed and "Hello world" now
    // held, " world" is written. A change to text already printed is not shown.
    if (reply.content.size() > m_printed) {
        m_out << QStringView(reply.content).mid(m_printed) << Qt::flush;
        m_printed = reply.content.size();
    }
}

void ConsoleChat::printVerses(const QString& reply)
{
    const QList<VerifiedVerse> verses = m_environment.scripture()->verifiedVerses(reply, AppLanguage::current());
    for (const VerifiedVerse& verse : verses)
        m_out << "\n  ✓ " << verse.reference << " (" << verse.translation << "): " << verse.text;
    m_out << '\n';
}

void ConsoleChat::printHistory()
{
    const auto& conversations = m_environment.store()->conversations();
    if (conversations.isEmpty()) {
        m_out << "No saved conversations yet.";
        return;
    }
    int number = 1;
    for (const Conversation& conversation : conversations)
        m_out << number++ << ". " << conversation.title << "\n";
}
