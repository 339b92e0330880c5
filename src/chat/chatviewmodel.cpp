#include "chat/chatviewmodel.h"

#include "i18n/applanguage.h"

#include <QSignalBlocker>

#include <algorithm>
#include <utility>

ChatViewModel::ChatViewModel(LLMEngine* engine, ConversationContext context, ConversationStore* store,
    ProfileStore* profile, SpeechService* speech, Clock clock, QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_context(std::move(context))
    , m_store(store)
    , m_profile(profile)
    , m_speech(speech)
    , m_clock(clock ? std::move(clock) : Clock(&Timestamp::now))
{
    m_canSend = canSend();
    m_canSendDraft = canSendDraft();
    // engineState is the engine's own; its changes also decide canSend.
    if (m_engine)
        connect(m_engine, &LLMEngine::stateChanged, this, &ChatViewModel::onEngineStateChanged);
    // The engine prepares the system prompt ahead of the first question, and again after a
    // profile edit.
    if (m_profile) {
        connect(m_profile, &ProfileStore::nameChanged, this, &ChatViewModel::updateSystemPrompt);
        connect(m_profile, &ProfileStore::aboutChanged, this, &ChatViewModel::updateSystemPrompt);
    }
    updateSystemPrompt();
    m_draftPrefetch.setSingleShot(true);
    m_draftPrefetch.setInterval(draftPrefetchInterval);
    connect(&m_draftPrefetch, &QTimer::timeout, this, &ChatViewModel::prepareDraftRequest);
}

ChatViewModel::~ChatViewModel()
{
    // The running send() never resumes once the app quits: the question and the answer so far
    // would be lost.
    if (hasStreamingReply()) {
        const QSignalBlocker quiet(this); // nobody observes a controller that is going
        save(true);
    }
}

void ChatViewModel::updateSystemPrompt()
{
    if (!m_engine)
        return;
    const std::optional<QString> summary = m_profile
        ? ConversationContext::profileSummary(m_profile->name(), m_profile->about())
        : std::nullopt;
    m_engine->setSystemPrompt(ConversationContext::systemPrompt(m_context.language, summary));
}

QList<ChatMessage> ChatViewModel::requestFor(const QList<ChatMessage>& history) const
{
    const std::optional<QString> summary = m_profile
        ? ConversationContext::profileSummary(m_profile->name(), m_profile->about())
        : std::nullopt;
    return m_context.buildMessages(history, summary);
}

void ChatViewModel::prepareDraftRequest()
{
    const QString text = m_draft.trimmed();
    if (!m_engine || text.isEmpty() || !canSend())
        return;
    QList<ChatMessage> history = messages();
    history.append(ChatMessage(ChatMessage::user, text, false));
    m_engine->prepareRequest(requestFor(history));
}

void ChatViewModel::warmUp()
{
    if (m_engine)
        m_engine->warmUp();
}

bool ChatViewModel::canSend() const
{
    const EngineState state = engineState();
    return !state.isLoading() && !state.isGenerating();
}

bool ChatViewModel::canSendDraft() const
{
    return canSend() && !m_draft.trimmed().isEmpty();
}

void ChatViewModel::setDraft(const QString& draft)
{
    if (m_draft == draft)
        return;
    // The first keystroke of a question: a request follows soon.
    if (m_draft.isEmpty())
        warmUp();
    m_draft = draft;
    Q_EMIT draftChanged();
    updateDerived();
    // A throttle, not a debounce: a fast typist who never pauses still gets a prefetch.
    if (m_draft.trimmed().isEmpty())
        m_draftPrefetch.stop();
    else if (!m_draftPrefetch.isActive())
        m_draftPrefetch.start();
}

QCoro::Task<> ChatViewModel::send()
{
    const QString text = m_draft.trimmed();
    if (text.isEmpty())
        co_return;
    if (!canSend())
        co_return;

    setErrorBanner(std::nullopt);
    appendMessage(ChatMessage(ChatMessage::user, text, false));
    setDraft(QString());
    ChatMessage reply(ChatMessage::assistant, QString(), true);
    appendMessage(reply);
    const quint64 chat = m_chatGeneration;

    QList<ChatMessage> history = messages();
    history.removeLast();
    const QList<ChatMessage> request = requestFor(history);

    // The controller may be destroyed while the reply streams; `this` is only used after
    // checking `self`.
    QPointer<ChatViewModel> self(this);
    GenerationStream stream = m_engine ? m_engine->generate(request) : GenerationStream();
    auto isCurrentChat = [&] { return self->m_chatGeneration == chat; };
    auto writeReply = [&] {
        const qsizetype index = m_messageModel.indexOf(reply.id);
        if (index < 0)
            return;
        m_messageModel.replace(index, reply);
        Q_EMIT messagesChanged();
    };

    while (const std::optional<QString> piece = co_await stream.next()) {
        if (!self)
            co_return;
        if (isCurrentChat()) {
            reply.content += *piece;
            writeReply();
        }
    }
    if (!self)
        co_return;

    if (!isCurrentChat())
        co_return;
    if (const std::optional<EngineError> error = stream.error())
        setErrorBanner(error->message());

    reply.isStreaming = false;
    if (!reply.content.isEmpty()) {
        writeReply();
        if (m_profile && m_profile->autoSpeak() && m_speech)
            m_speech->speak(reply.content, reply.id, m_context.language);
    } else if (const qsizetype index = m_messageModel.indexOf(reply.id); index >= 0) {
        m_messageModel.removeAt(index);
        Q_EMIT messagesChanged();
    }
    saveConversation();
    if (!reply.content.isEmpty())
        Q_EMIT replyFinished(reply.content);
}

void ChatViewModel::sendDraft()
{
    send();
}

bool ChatViewModel::sendQuickPrompt(const QString& prompt)
{
    if (!canSend())
        return false;
    setDraft(prompt);
    sendDraft();
    return true;
}

void ChatViewModel::stopGenerating()
{
    if (m_engine)
        m_engine->cancel();
}

std::optional<Conversation> ChatViewModel::leaveChat(bool keep)
{
    if (m_engine)
        m_engine->cancel();
    // The cancelled request's end is dropped with the chat: what it has answered is saved now.
    if (keep && hasStreamingReply())
        return save(true);
    return std::nullopt;
}

bool ChatViewModel::hasStreamingReply() const
{
    return std::any_of(messages().begin(), messages().end(), [](const ChatMessage& m) { return m.isStreaming; });
}

void ChatViewModel::newConversation()
{
    leaveChat(true);
    replaceChat({});
    setErrorBanner(std::nullopt);
    setCurrent(std::nullopt, std::nullopt);
}

void ChatViewModel::openConversation(const Conversation& given)
{
    // `given` may be the store's own record, which the save of the chat left replaces.
    const Conversation conversation = given;
    const std::optional<Conversation> saved = leaveChat(true);
    // The chat on screen opened again: the record just saved is newer than the one given.
    const Conversation& opened = saved && saved->id == conversation.id ? *saved : conversation;
    replaceChat(opened.messages);
    setErrorBanner(std::nullopt);
    setCurrent(opened.id, opened.createdAt);
}

void ChatViewModel::deleteConversation(const QUuid& id)
{
    if (m_currentID && *m_currentID == id) {
        leaveChat(false);
        replaceChat({});
        setErrorBanner(std::nullopt);
        setCurrent(std::nullopt, std::nullopt);
    }
    if (m_store)
        m_store->remove(id);
}

void ChatViewModel::toggleSpeech(const QString& content, const QVariant& id)
{
    const QUuid uuid = id.metaType() == QMetaType::fromType<QUuid>() ? id.value<QUuid>()
                                                                     : QUuid::fromString(id.toString());
    if (m_speech)
        m_speech->toggle(content, uuid, m_messageModel.appLanguage());
}

void ChatViewModel::retryModelLoad()
{
    Q_EMIT loadRetryRequested();
}

void ChatViewModel::saveConversation()
{
    save(false);
}

std::optional<Conversation> ChatViewModel::save(bool cutShort)
{
    QList<ChatMessage> kept;
    for (ChatMessage message : messages()) {
        if (message.role == ChatMessage::system || message.content.isEmpty())
            continue;
        // `isStreaming` in a saved record marks a reply cut short. A reply still streaming for
        // another request of this chat is saved again when it ends: unmarked until then.
        message.isStreaming = m_cutShort.contains(message.id) || (cutShort && message.isStreaming);
        kept.append(message);
    }
    if (kept.isEmpty())
        return std::nullopt;

    const Timestamp now = m_clock();
    const QUuid id = m_currentID.value_or(QUuid::createUuid());
    const Timestamp createdAt = m_currentCreatedAt.value_or(now);
    setCurrent(id, createdAt);
    const Conversation conversation(id, Conversation::makeTitle(kept), createdAt, now, kept);
    if (m_store)
        m_store->upsert(conversation);
    return conversation;
}

void ChatViewModel::onEngineStateChanged()
{
    Q_EMIT engineStateChanged();
    updateDerived();
}

void ChatViewModel::setErrorBanner(const std::optional<QString>& banner)
{
    if (m_errorBanner == banner)
        return;
    m_errorBanner = banner;
    Q_EMIT errorBannerChanged();
}

void ChatViewModel::setCurrent(const std::optional<QUuid>& id, const std::optional<Timestamp>& createdAt)
{
    const bool idChanged = m_currentID != id;
    const bool createdAtChanged = m_currentCreatedAt != createdAt;
    m_currentID = id;
    m_currentCreatedAt = createdAt;
    if (idChanged)
        Q_EMIT currentIDChanged();
    if (createdAtChanged)
        Q_EMIT currentCreatedAtChanged();
}

void ChatViewModel::replaceChat(QList<ChatMessage> messages)
{
    ++m_chatGeneration;
    // No request of this controller runs for these messages: one saved still streaming was cut
    // short, and is shown finished.
    m_cutShort.clear();
    for (ChatMessage& message : messages)
        if (std::exchange(message.isStreaming, false))
            m_cutShort.insert(message.id);
    if (messages == this->messages())
        return;
    m_messageModel.setMessages(messages);
    Q_EMIT messagesChanged();
}

void ChatViewModel::appendMessage(const ChatMessage& message)
{
    m_messageModel.append(message);
    Q_EMIT messagesChanged();
}

void ChatViewModel::updateDerived()
{
    const bool canSendNow = canSend();
    const bool canSendDraftNow = canSendDraft();
    if (m_canSend != canSendNow) {
        m_canSend = canSendNow;
        Q_EMIT canSendChanged();
    }
    if (m_canSendDraft != canSendDraftNow) {
        m_canSendDraft = canSendDraftNow;
        Q_EMIT canSendDraftChanged();
    }
}
