#pragma once

#include "chat/modelconfiguration.h"
#include "i18n/applanguage.h"
#include "model/chatmessage.h"

#include <QList>
#include <QString>

#include <optional>

// What the chat controller needs to turn a chat into a request: the model configuration (for the
// history budget) and the language the assistant answers in, fixed for the whole run.
struct ConversationContext {
    ModelConfiguration configuration;
    AppLanguage language;

    // A few words about the user for the system prompt: "Their name is <name>." and/or the about
    // text, both trimmed, joined by a space; none when both are blank.
    static std::optional<QString> profileSummary(const QString& name, const QString& about);

    // The system prompt for `language`, with the profile block when `profileSummary` is present
    // and not empty.
    static QString systemPrompt(AppLanguage language, const std::optional<QString>& profileSummary);

    // Estimated tokens of `text`: user-perceived characters / 4, rounded up, at least 1.
    static int estimateTokens(const QString& text);

    // The request: one system message, then the newest non-system messages of `history` that fit
    // the budget (max(maxContextTokens - maxOutputTokens, 256) minus the prompt's cost), oldest
    // first. The newest message is always included, however long.
    QList<ChatMessage> buildMessages(
        const QList<ChatMessage>& history, const std::optional<QString>& profileSummary) const;

    friend bool operator==(const ConversationContext&, const ConversationContext&) = default;
};
