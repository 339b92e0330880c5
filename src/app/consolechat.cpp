#include "consolechat.h"

#include "appenvironment.h"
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
{
    connect(&m_stdinNotifier, &QSocketNotifier::activated, this, &ConsoleChat::readInput);
    connect(m_environment.chat(), &ChatViewModel::messagesChanged, this, &ConsoleChat::printGrowth);
    connect(m_environment.chat(), &ChatViewModel::engineStateChanged, this, [this] {
        const EngineState state = m_environment.chat()->engineState();
        if (state.isFailed())
            m_out << "\n[model] " << state.message() << '\n' << Qt::flush;
    });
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
          << "Replies come from the scripted engine until the local model engine is built in.\n";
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
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        m_stdinNotifier.setEnabled(false);
        m_inputEnded = true;
        if (!m_pending.isEmpty())
            m_queue.append(QString::fromUtf8(std::exchange(m_pending, {})));
    } else {
        m_pending.append(buffer, count);
        qsizetype newline;
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            m_queue.append(QString::fromUtf8(m_pending.left(newline)));
            m_pending.remove(0, newline + 1);
        }
    }
    processQueue();
}

void ConsoleChat::processQueue()
{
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
    if (m_busy || !chat->canSend()) {
        m_out << "Orisona is still getting ready; try again in a moment.";
        prompt();
        return;
    }

    chat->setDraft(line);
    m_busy = true;
    m_streamingID = {};
    m_printed = 0;
    m_out << "Orisona: " << Qt::flush;
    QPointer<ConsoleChat> self = this;
    [](QPointer<ConsoleChat> self, ChatViewModel* chat) -> QCoro::Task<> {
        co_await chat->send();
        if (!self)
            co_return;
        self->printGrowth();
        const QList<ChatMessage> visible = chat->visibleMessages();
        if (chat->hasErrorBanner())
            self->m_out << "\n[error] " << chat->errorBannerText();
        else if (!visible.isEmpty() && visible.last().role == ChatMessage::Role::assistant)
            self->printVerses(visible.last().content);
        self->m_busy = false;
        self->prompt();
        self->processQueue();
    }(self, chat);
}

void ConsoleChat::printGrowth()
{
    if (!m_busy)
        return;
    const QList<ChatMessage>& messages = m_environment.chat()->messages();
    if (messages.isEmpty() || messages.last().role != ChatMessage::Role::assistant)
        return;
    const ChatMessage& reply = messages.last();
    if (reply.id != m_streamingID) {
        m_streamingID = reply.id;
        m_printed = 0;
    }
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
