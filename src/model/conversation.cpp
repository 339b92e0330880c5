/*
 * Builds the plain conversation value and derives its title from the message list, preferring a
 * user turn and counting graphemes so that a cut does not split an emoji or accented letter.
 */
#include "model/conversation.h"

#include <QTextBoundaryFinder>

#include <algorithm>

Conversation::Conversation(
    QUuid id, QString title, Timestamp createdAt, Timestamp updatedAt, QList<ChatMessage> messages)
    : id(id)
    , title(std::move(title))
    , createdAt(createdAt)
    , updatedAt(updatedAt)
    , messages(std::move(messages))
{
}

QString Conversation::makeTitle(const QList<ChatMessage>& messages)
{
    if (messages.isEmpty())
        return QStringLiteral("Conversation");

    const auto firstUser = std::find_if(
        messages.cbegin(), messages.cend(), [](const ChatMessage& m) { return m.role == ChatMessage::user; });
    QString text = (firstUser != messages.cend() ? *firstUser : messages.first()).content;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // QString::trimmed removes exactly the Unicode White_Space characters (line breaks included).
    text = text.trimmed();

    constexpr int keptCharacters = 42;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype cut = -1;
    int count = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
        ++count;
        // Remembers where the 42nd grapheme ends, but the cut is made only once a 43rd is found:
        // 42 characters return whole, 43 become the first 42 plus the ellipsis.
        if (count == keptCharacters)
            cut = at;
        if (count > keptCharacters)
            return text.left(cut) + QChar(0x2026);
    }
    return text;
}
