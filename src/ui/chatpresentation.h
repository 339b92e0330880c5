#pragma once

#include "chat/chatmessagelistmodel.h"
#include "chat/enginestate.h"
#include "i18n/chatstrings.h"
#include "model/chatmessage.h"
#include "scripture/scripturestore.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The decisions the chat screens make from the services' state: which screen shows, what the
// engine state means for each control, what a bubble shows, and the symbols. Stateless; every
// answer is computed from its arguments, so QML bindings re-evaluate when those change.
class ChatPresentation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum Screen { Onboarding, Settings, Journal, Chat };
    Q_ENUM(Screen)

    explicit ChatPresentation(QObject* parent = nullptr);

    // First match wins: first run not completed, settings, journal, the chat column.
    Q_INVOKABLE static Screen screen(bool hasOnboarded, bool showSettings, bool showJournal);

    static ChatStrings::EngineStatus engineStatus(const EngineState& state);
    // Idle and loading both mean the model is still being prepared.
    Q_INVOKABLE static bool isModelLoading(const EngineState& state);
    // Ready and generating: the status dot is green.
    Q_INVOKABLE static bool isStatusReady(const EngineState& state);

    // `role` is a ChatMessage::Role value.
    Q_INVOKABLE static bool isUser(const QVariant& role);
    // Copy and read-aloud controls (and verse cards) belong to finished, non-empty replies.
    Q_INVOKABLE static bool showsControls(const QVariant& role, bool isStreaming, const QString& content);
    // The small progress mark of a reply that has not received its first piece.
    Q_INVOKABLE static bool showsStreamingIndicator(bool isStreaming, const QString& content);
    // What the message list shows for `message` besides its words (installed as the chat's
    // decorator by registerUiServices): a reply as styled rich text (see StyledReply) with the
    // palette's gold for references, and, once it shows controls, the verses it cites in the Bible
    // of `language`, each {id, reference, text, translation, caption}.
    static ChatMessageListModel::Decoration decoration(
        const ChatMessage& message, AppLanguage language, ScriptureStore* scripture);
    // What a screen reader reads for a message: who speaks, then the words ("You: …",
    // "Orisona: …"); "Orisona is writing a reply" while a reply has no text yet. English chrome.
    Q_INVOKABLE static QString accessibleMessage(const QVariant& role, bool isStreaming, const QString& content);
    // What a screen reader reads for a verse card: "Verified verse, John 3:16 · KJV: For God …".
    Q_INVOKABLE static QString accessibleVerse(const QString& caption, const QString& text);
    // "John 3:16 · KJV".
    Q_INVOKABLE static QString verseCaption(const QString& reference, const QString& translation);
    // Whether `id` is the message whose reading was last started. A null id is never read.
    Q_INVOKABLE static bool isBeingRead(const QVariant& speakingMessageID, const QVariant& id);

    // The Material Icons ligature drawing a named symbol; empty when the symbol is one of our
    // own images (symbolImage) or unknown.
    Q_INVOKABLE static QString symbolGlyph(const QString& name);
    // The image of the symbols the icon font lacks, relative to the module ("icons/dove.svg").
    Q_INVOKABLE static QString symbolImage(const QString& name);
};
