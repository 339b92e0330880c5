#pragma once

#include "chat/chatmessagelistmodel.h"
#include "chat/conversationcontext.h"
#include "chat/enginestate.h"
#include "chat/llmengine.h"
#include "model/chatmessage.h"
#include "model/conversation.h"
#include "model/conversationstore.h"
#include "model/profilestore.h"
#include "model/timestamp.h"
#include "services/speechservice.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

// The chat session controller: owns the chat on screen and runs each request from the user's
// question to the finished, saved reply; starts, reopens and deletes chats; stops a reply; and
// mirrors the engine's state for the views.
//
// Main thread only. Every observable property notifies only when its value changes. The chat is
// available both as the plain `messages` value and as `messageModel`, a list model that signals
// the one row that grew while a reply streams.
//
// A request writes its pieces and its completion to its own reply message (found by id) and only
// while the chat it was sent in is still on screen: once newConversation, openConversation or
// deleting the current conversation has replaced the chat, the old request's pieces, completion,
// error and save are dropped.
//
// A chat left while a reply streams (a new or another conversation, or the controller going when
// the app quits) is saved as it stands: the question and the text answered so far, the reply
// marked as cut short by keeping `isStreaming` set in the saved record. Opened again, such a
// reply is shown finished, and later saves of the chat keep the mark. Deleting the chat on screen
// saves nothing.
//
// While a question is typed, the engine is handed the request its sending would make, at most
// every draftPrefetchInterval, so that it can compute it ahead of the send.
class ChatViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<ChatMessage> messages READ messages NOTIFY messagesChanged)
    Q_PROPERTY(QList<ChatMessage> visibleMessages READ visibleMessages NOTIFY messagesChanged)
    Q_PROPERTY(ChatMessageListModel* messageModel READ messageModel CONSTANT)
    Q_PROPERTY(EngineState engineState READ engineState NOTIFY engineStateChanged)
    // Empty when there is no banner.
    Q_PROPERTY(QString errorBanner READ errorBannerText NOTIFY errorBannerChanged)
    Q_PROPERTY(bool hasErrorBanner READ hasErrorBanner NOTIFY errorBannerChanged)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    // Null when the chat has never been saved.
    Q_PROPERTY(QUuid currentID READ currentIDOrNull NOTIFY currentIDChanged)
    // Invalid when the chat has never been saved.
    Q_PROPERTY(QDateTime currentCreatedAt READ currentCreatedAtDateTime NOTIFY currentCreatedAtChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(bool canSendDraft READ canSendDraft NOTIFY canSendDraftChanged)
    Q_PROPERTY(LLMEngine* engine READ engine CONSTANT)
    Q_PROPERTY(ConversationStore* store READ store CONSTANT)
    Q_PROPERTY(ProfileStore* profile READ profile CONSTANT)
    Q_PROPERTY(SpeechService* speech READ speech CONSTANT)

public:
    static constexpr std::chrono::milliseconds draftPrefetchInterval { 300 };

    using Clock = std::function<Timestamp()>;

    // The collaborators are not owned and must outlive the controller. `clock` gives the current
    // time for saved conversations (the wall clock by default).
    ChatViewModel(LLMEngine* engine, ConversationContext context, ConversationStore* store,
        ProfileStore* profile, SpeechService* speech, Clock clock = {}, QObject* parent = nullptr);
    // Saves the chat when a reply is still streaming (quitting cuts it short).
    ~ChatViewModel() override;

    const QList<ChatMessage>& messages() const { return m_messageModel.messages(); }
    QList<ChatMessage> visibleMessages() const { return m_messageModel.visibleMessages(); }
    ChatMessageListModel* messageModel() { return &m_messageModel; }
    // Read from the engine each time (idle without one); engineStateChanged follows the engine's
    // stateChanged.
    EngineState engineState() const { return m_engine ? m_engine->state() : EngineState(); }
    std::optional<QString> errorBanner() const { return m_errorBanner; }
    QString errorBannerText() const { return m_errorBanner.value_or(QString()); }
    bool hasErrorBanner() const { return m_errorBanner.has_value(); }
    QString draft() const { return m_draft; }
    void setDraft(const QString& draft);
    std::optional<QUuid> currentID() const { return m_currentID; }
    QUuid currentIDOrNull() const { return m_currentID.value_or(QUuid()); }
    std::optional<Timestamp> currentCreatedAt() const { return m_currentCreatedAt; }
    QDateTime currentCreatedAtDateTime() const
    {
        return m_currentCreatedAt ? m_currentCreatedAt->toDateTime() : QDateTime();
    }

    LLMEngine* engine() const { return m_engine; }
    const ConversationContext& context() const { return m_context; }
    ConversationStore* store() const { return m_store; }
    ProfileStore* profile() const { return m_profile; }
    SpeechService* speech() const { return m_speech; }

    // `engineState` is neither loading nor generating.
    bool canSend() const;
    // canSend, and the draft has more than white space and line breaks.
    bool canSendDraft() const;

    // Sends the trimmed draft and streams the reply into the chat. Completes once the reply has
    // ended (normally, stopped or failed) and the chat is saved; never throws: a failure ends up
    // in errorBanner. Does nothing for a blank draft or while the engine is loading or generating.
    QCoro::Task<> send();
    // send() for callers that do not wait for it (QML, quick prompts).
    Q_INVOKABLE void sendDraft();
    // A chosen quick prompt: when the controller can send, the prompt becomes the draft and is
    // sent; otherwise nothing happens (the draft stays). Returns whether it was sent.
    Q_INVOKABLE bool sendQuickPrompt(const QString& prompt);
    Q_INVOKABLE void stopGenerating();
    // Asks the engine to bring the model back into memory: a question is about to come. Also
    // done when the draft stops being empty.
    Q_INVOKABLE void warmUp();
    Q_INVOKABLE void newConversation();
    Q_INVOKABLE void openConversation(const Conversation& conversation);
    Q_INVOKABLE void deleteConversation(const QUuid& id);
    // Starts reading `content` aloud, in the language the messages are shown in, as the message
    // `id` (a QUuid or its text); stops instead when that message is the one being read.
    Q_INVOKABLE void toggleSpeech(const QString& content, const QVariant& id);
    // The user asks to load the model again after a failed load (the error banner's Retry). The
    // controller only passes the wish on as loadRetryRequested; when to load is decided by the
    // one load policy the application wires to it.
    Q_INVOKABLE void retryModelLoad();
    // Saves the chat's non-empty user and assistant messages under currentID (a new id and
    // creation time the first time). Does nothing when there is nothing to save.
    void saveConversation();

Q_SIGNALS:
    void messagesChanged();
    void engineStateChanged();
    void errorBannerChanged();
    void draftChanged();
    void currentIDChanged();
    void currentCreatedAtChanged();
    void canSendChanged();
    void canSendDraftChanged();
    // A reply of the current chat has ended (finished, stopped or cut short by an error) with
    // this text; not emitted for a reply that ended empty or whose chat was replaced meanwhile.
    // The moment screen readers announce it.
    void replyFinished(const QString& text);
    // retryModelLoad() was called.
    void loadRetryRequested();

private:
    void onEngineStateChanged();
    void setErrorBanner(const std::optional<QString>& banner);
    void setCurrent(const std::optional<QUuid>& id, const std::optional<Timestamp>& createdAt);
    // Replaces the whole chat; requests still running for the old one are detached from it.
    // Replies saved as cut short are shown finished and remembered as cut short.
    void replaceChat(QList<ChatMessage> messages);
    // Cancels the engine and, unless `keep` is false, saves the chat on screen when a reply of
    // it is still streaming, marked as cut short. Returns the record saved, if any.
    std::optional<Conversation> leaveChat(bool keep);
    bool hasStreamingReply() const;
    // saveConversation(); with `cutShort`, replies still streaming are saved marked as cut short.
    std::optional<Conversation> save(bool cutShort);
    void appendMessage(const ChatMessage& message);
    void updateDerived();
    // Hands the engine the system prompt of the language and the current profile.
    void updateSystemPrompt();
    // The request that sends `history` (ending with the user's question).
    QList<ChatMessage> requestFor(const QList<ChatMessage>& history) const;
    // Hands the engine the request the current draft would make.
    void prepareDraftRequest();

    QPointer<LLMEngine> m_engine;
    ConversationContext m_context;
    QPointer<ConversationStore> m_store;
    QPointer<ProfileStore> m_profile;
    QPointer<SpeechService> m_speech;
    Clock m_clock;

    ChatMessageListModel m_messageModel;
    std::optional<QString> m_errorBanner;
    QString m_draft;
    std::optional<QUuid> m_currentID;
    std::optional<Timestamp> m_currentCreatedAt;
    bool m_canSend = true;
    bool m_canSendDraft = false;
    QTimer m_draftPrefetch;
    // Bumped whenever the chat on screen is replaced; a request only touches the chat it was sent in.
    quint64 m_chatGeneration = 0;
    // Replies of the chat on screen that were saved cut short: every save keeps them marked.
    QSet<QUuid> m_cutShort;
};
