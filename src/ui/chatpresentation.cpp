#include "chatpresentation.h"

#include "scripture/scripturestore.h"
#include "styledreply.h"

#include <QColor>
#include <QHash>

ChatPresentation::ChatPresentation(QObject* parent)
    : QObject(parent)
{
}

ChatPresentation::Screen ChatPresentation::screen(bool hasOnboarded, bool showSettings, bool showJournal)
{
    if (!hasOnboarded)
        return Onboarding;
    if (showSettings)
        return Settings;
    if (showJournal)
        return Journal;
    return Chat;
}

ChatStrings::EngineStatus ChatPresentation::engineStatus(const EngineState& state)
{
    switch (state.kind()) {
    case EngineState::Kind::Idle:
    case EngineState::Kind::Loading:
        return ChatStrings::EngineStatus::loading;
    case EngineState::Kind::Ready:
    case EngineState::Kind::Generating:
        return ChatStrings::EngineStatus::ready;
    case EngineState::Kind::Failed:
        return ChatStrings::EngineStatus::unavailable;
    }
    return ChatStrings::EngineStatus::loading;
}

bool ChatPresentation::isModelLoading(const EngineState& state)
{
    return engineStatus(state) == ChatStrings::EngineStatus::loading;
}

bool ChatPresentation::isStatusReady(const EngineState& state)
{
    return engineStatus(state) == ChatStrings::EngineStatus::ready;
}

bool ChatPresentation::isUser(const QVariant& role)
{
    return role.toInt() == ChatMessage::user;
}

bool ChatPresentation::showsControls(const QVariant& role, bool isStreaming, const QString& content)
{
    return !isUser(role) && !isStreaming && !content.isEmpty();
}

bool ChatPresentation::showsStreamingIndicator(bool isStreaming, const QString& content)
{
    return isStreaming && content.isEmpty();
}

ChatMessageListModel::Decoration ChatPresentation::decoration(
    const ChatMessage& message, AppLanguage language, ScriptureStore* scripture)
{
    ChatMessageListModel::Decoration decoration;
    if (message.role == ChatMessage::user)
        return decoration;
    // Palette.gold.
    static const QColor referenceColor = QColor::fromRgbF(0.79f, 0.63f, 0.29f);
    decoration.styledText = StyledReply::toHtml(message.content, referenceColor);
    if (!scripture || !showsControls(int(message.role), message.isStreaming, message.content))
        return decoration;
    for (const VerifiedVerse& verse : scripture->verifiedVerses(message.content, language))
        decoration.verses.append(QVariantMap {
            { u"id"_qs, verse.id.toString(QUuid::WithoutBraces) },
            { u"reference"_qs, verse.reference },
            { u"text"_qs, verse.text },
            { u"translation"_qs, verse.translation },
            { u"caption"_qs, verseCaption(verse.reference, verse.translation) },
        });
    return decoration;
}

QString ChatPresentation::accessibleMessage(const QVariant& role, bool isStreaming, const QString& content)
{
    if (isUser(role))
        return u"You: "_qs + content;
    if (content.isEmpty())
        return isStreaming ? u"Orisona is writing a reply"_qs : u"Orisona"_qs;
    return u"Orisona: "_qs + content;
}

QString ChatPresentation::accessibleVerse(const QString& caption, const QString& text)
{
    return u"Verified verse, "_qs + caption + u": "_qs + text;
}

QString ChatPresentation::verseCaption(const QString& reference, const QString& translation)
{
    return reference + u" · "_qs + translation;
}

namespace {

QUuid toUuid(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QUuid>())
        return value.value<QUuid>();
    return QUuid::fromString(value.toString());
}

} // namespace

bool ChatPresentation::isBeingRead(const QVariant& speakingMessageID, const QVariant& id)
{
    const QUuid speaking = toUuid(speakingMessageID);
    return !speaking.isNull() && speaking == toUuid(id);
}

QString ChatPresentation::symbolGlyph(const QString& name)
{
    static const QHash<QString, QString> glyphs {
        { u"heart.text.square"_qs, u"edit_note"_qs },
        { u"clock.arrow.circlepath"_qs, u"history"_qs },
        { u"gearshape"_qs, u"settings"_qs },
        { u"wifi.exclamationmark"_qs, u"signal_wifi_bad"_qs },
        { u"arrow.down.circle.fill"_qs, u"arrow_circle_down"_qs },
        { u"doc.on.doc"_qs, u"content_copy"_qs },
        { u"speaker.wave.2"_qs, u"volume_up"_qs },
        { u"stop.circle"_qs, u"stop_circle"_qs },
        { u"stop.circle.fill"_qs, u"stop_circle"_qs },
        { u"arrow.up.circle.fill"_qs, u"arrow_circle_up"_qs },
        { u"checkmark.seal.fill"_qs, u"verified"_qs },
        { u"lock.fill"_qs, u"lock"_qs },
        { u"hands.and.sparkles.fill"_qs, u"volunteer_activism"_qs },
        { u"sun.max.fill"_qs, u"light_mode"_qs },
        { u"heart.fill"_qs, u"favorite"_qs },
        { u"heart"_qs, u"favorite_border"_qs },
        { u"hands.and.sparkles"_qs, u"volunteer_activism"_qs },
        { u"square.and.pencil"_qs, u"edit_note"_qs },
        { u"chevron.left"_qs, u"chevron_left"_qs },
        { u"chevron.right"_qs, u"chevron_right"_qs },
        { u"arrow.left"_qs, u"arrow_back"_qs },
        { u"arrow.right"_qs, u"arrow_forward"_qs },
        { u"magnifyingglass"_qs, u"search"_qs },
        { u"book"_qs, u"book"_qs },
        { u"clock"_qs, u"schedule"_qs },
        { u"checkmark.circle.fill"_qs, u"check_circle"_qs },
        { u"circle"_qs, u"radio_button_unchecked"_qs },
        { u"leaf.fill"_qs, u"eco"_qs },
    };
    return glyphs.value(name);
}

QString ChatPresentation::symbolImage(const QString& name)
{
    static const QHash<QString, QString> images {
        { u"cross.fill"_qs, u"icons/cross.svg"_qs },
        { u"dove.fill"_qs, u"icons/dove.svg"_qs },
    };
    return images.value(name);
}
