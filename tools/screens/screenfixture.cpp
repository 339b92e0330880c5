#include "screenfixture.h"

#include "chat/conversationcontext.h"
#include "chat/modelconfiguration.h"
#include "i18n/applanguage.h"
#include "services/speechsynthesizer.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Nothing ends speech by itself here: after speak(), isSpeaking() stays true until stop() is
// called.
class SilentSynthesizer : public SpeechSynthesizer {
public:
    void speak(const QString&, const QString&) override { m_speaking = true; }
    void stop() override { m_speaking = false; }
    bool isSpeaking() const override { return m_speaking; }

private:
    bool m_speaking = false;
};

} // namespace

FeedServer::FeedServer(QObject* parent)
    : QObject(parent)
{
    // One signal can stand for several waiting connections, so the loop drains the queue.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection())
            serve(socket);
    });
    // No port is given, so the system picks a free one. url() reads it back, which is why
    // listening must start before anyone asks for the address.
    m_server.listen(QHostAddress::LocalHost);
}

QUrl FeedServer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(m_server.serverPort()));
}

void FeedServer::respond(int status, const QString& body, int delayMs)
{
    m_status = status;
    m_body = body.toUtf8();
    m_delayMs = delayMs;
}

void FeedServer::serve(QTcpSocket* socket)
{
    // The socket frees itself on disconnect, and the read handler goes with it, releasing the
    // shared buffer.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // A request may arrive in pieces, so nothing is answered until the blank line that ends
        // the headers. Path and method are not looked at.
        if (!buffer->contains("\r\n\r\n"))
            return;
        ++m_requests;
        // The answer is fixed at this point; a respond() call during the delay affects later
        // requests only. The length counts UTF-8 bytes: {"version":"9.1.0"} gives 19.
        const QByteArray response = "HTTP/1.1 " + QByteArray::number(m_status)
            + " Status\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body;
        // With the socket as context, the timer is dropped if the client hangs up and the socket
        // is deleted first.
        QTimer::singleShot(m_delayMs, socket, [socket, response] {
            socket->write(response);
            socket->disconnectFromHost();
        });
    });
}

// Members are built in the order the class declares them, not the order of this list. Those handed
// to others as pointers or addresses, such as m_defaults, m_engine, m_store and m_profile, must be
// declared before their users.
ScreenFixture::ScreenFixture(QObject* parent)
    : QObject(parent)
    , m_defaults(
          std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat))
    , m_journalNow(Timestamp::now())
    , m_engine(std::make_unique<MockLLMEngine>(std::chrono::milliseconds(1), std::chrono::milliseconds(1)))
    , m_onboarding(std::make_unique<OnboardingState>(m_defaults.get()))
    , m_store(std::make_unique<ConversationStore>(m_dir.path()))
    , m_scripture(std::make_unique<ScriptureStore>(ScriptureStore::mainBundle()))
    , m_updates(
          std::make_unique<UpdateChecker>(&m_network, m_defaults.get(), m_feed.url(), UpdateChecker::defaultInstallerURL(),
              UpdateChecker::applicationVersion(), std::chrono::milliseconds(5000)))
    , m_profile(std::make_unique<ProfileStore>(m_defaults.get()))
    , m_speech(std::make_unique<SpeechService>(std::make_unique<SilentSynthesizer>()))
    , m_journal(std::make_unique<JournalStore>(m_dir.path(), [this] { return m_journalNow; }))
    , m_chat(std::make_unique<ChatViewModel>(m_engine.get(),
          ConversationContext { ModelConfiguration::application(), AppLanguage::current() }, m_store.get(),
          m_profile.get(), m_speech.get()))
    // The user's own autostart folder is never touched: the entry goes under the temporary
    // folder, found the way the app finds it (XDG_CONFIG_HOME).
    , m_loginItem([this] {
        // Set before LoginItem is constructed, and for the whole process.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
        return std::make_unique<LoginItem>();
    }())
    // GNOME, so that the settings screen offers its button; a gsettings that cannot start, so a
    // press changes nothing on this machine.
    , m_shortcut(std::make_unique<ShortcutStatus>(
          ShortcutStatus::Environment { .currentDesktop = QStringLiteral("GNOME"),
              .gsettings = m_dir.filePath(QStringLiteral("no-gsettings")),
              .program = QStringLiteral("orisona-desk") }))
    , m_textSize(std::make_unique<TextSizeSetting>(m_defaults.get()))
{
    m_onboarding->markOnboarded();
}

ScreenFixture::~ScreenFixture()
{
    // The handlers point at this object, so they must be unset before it goes.
    for (const QString& scheme : std::as_const(m_capturedSchemes))
        QDesktopServices::unsetUrlHandler(scheme);
}

QVariant ScreenFixture::storedDefault(const QString& key) const
{
    // Flushes pending changes so that the second QSettings sees them; a missing key gives an
    // invalid QVariant.
    m_defaults->sync();
    const QSettings file(m_defaults->fileName(), QSettings::IniFormat);
    return file.value(key);
}

void ScreenFixture::captureOpenedUrls(const QStringList& schemes)
{
    for (const QString& scheme : schemes) {
        // The slot is found by name at run time, so renaming recordOpenedUrl means changing this
        // string too.
        QDesktopServices::setUrlHandler(scheme, this, "recordOpenedUrl");
        m_capturedSchemes.append(scheme);
    }
}

void ScreenFixture::clearOpenedUrls()
{
    m_openedUrls.clear();
    Q_EMIT openedUrlsChanged();
}

void ScreenFixture::recordOpenedUrl(const QUrl& url)
{
    m_openedUrls.append(url);
    Q_EMIT openedUrlsChanged();
}

UiServices ScreenFixture::services() const
{
    // Borrowed pointers, matched by position: the fixture must outlive the UI that uses them.
    return { m_chat.get(), m_onboarding.get(), m_scripture.get(), m_updates.get(), m_profile.get(),
        m_speech.get(), m_journal.get(), m_loginItem.get(), m_shortcut.get(), m_textSize.get() };
}

void ScreenFixture::setHotKeyUnavailable(const QString& reason)
{
    if (reason.isEmpty())
        m_shortcut->setHotKeyRegistered();
    else
        m_shortcut->setHotKeyUnavailable(reason);
}

QString ScreenFixture::autostartEntry() const
{
    QFile file(m_dir.filePath(
        QStringLiteral("config/autostart/") + QLatin1String(LoginItem::kAppId) + QStringLiteral(".desktop")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void ScreenFixture::blockAutostartFolder(bool blocked)
{
    const QString folder = m_dir.filePath(QStringLiteral("config/autostart"));
    if (blocked) {
        // A plain file takes the folder's place, so no entry can be created inside it. Existing
        // entries are deleted, and unblocking does not bring them back.
        QDir(folder).removeRecursively();
        QDir().mkpath(m_dir.filePath(QStringLiteral("config")));
        QFile file(folder);
        file.open(QIODevice::WriteOnly);
    } else {
        QFile::remove(folder);
    }
}

QString ScreenFixture::addConversation(const QString& title, const QDateTime& updatedAt)
{
    const Timestamp at = Timestamp::fromDateTime(updatedAt);
    Conversation conversation(QUuid::createUuid(), title, at, at,
        { ChatMessage(ChatMessage::user, title),
            ChatMessage(ChatMessage::assistant, MockLLMEngine::generalReply()) });
    m_store->upsert(conversation);
    return conversation.id.toString(QUuid::WithoutBraces);
}

QString ScreenFixture::addJournalEntry(
    int kind, const QString& text, const QDateTime& createdAt, bool answered)
{
    // The journal's clock returns m_journalNow, so moving it to createdAt backdates the entry. It
    // is reset before toggleAnswered(), which therefore runs at the present time.
    m_journalNow = Timestamp::fromDateTime(createdAt);
    m_journal->add(kind == 1 ? JournalEntry::prayer : JournalEntry::gratitude, text);
    m_journalNow = Timestamp::now();
    // Counts on add() placing the new entry first. With an empty journal the result is the
    // all-zero id, not an empty string.
    const QUuid id = m_journal->entries().isEmpty() ? QUuid() : m_journal->entries().front().id;
    if (answered && !id.isNull())
        m_journal->toggleAnswered(id);
    return id.toString(QUuid::WithoutBraces);
}

QStringList ScreenFixture::journalTexts() const
{
    QStringList texts;
    for (const JournalEntry& entry : m_journal->entries())
        texts << entry.text;
    return texts;
}

QList<bool> ScreenFixture::journalAnswered() const
{
    QList<bool> answered;
    for (const JournalEntry& entry : m_journal->entries())
        answered << entry.answered;
    return answered;
}

QStringList ScreenFixture::chatTexts() const
{
    QStringList texts;
    for (const ChatMessage& message : m_chat->visibleMessages())
        texts << message.content;
    return texts;
}

QString ScreenFixture::currentConversationId() const
{
    const std::optional<QUuid> id = m_chat->currentID();
    return id ? id->toString(QUuid::WithoutBraces) : QString();
}

void ScreenFixture::clearStores()
{
    // The loops walk local copies, since each deletion changes the store's own list.
    const QList<Conversation> conversations = m_store->conversations();
    for (const Conversation& conversation : conversations)
        m_chat->deleteConversation(conversation.id);
    const QList<JournalEntry> entries = m_journal->entries();
    for (const JournalEntry& entry : entries)
        m_journal->remove(entry.id);
}
