/*
 * Turns message and engine state into what the chat screens show and read out. Nothing is kept
 * between calls except constant lookup tables and a colour, built on first use. The engine checks
 * go through engineStatus(), and decoration() reuses showsControls(), so verses are attached under
 * the same condition that shows a reply's controls. Message ids may arrive from QML as a QUuid or
 * as text; toUuid() brings both to one form before they are compared.
 */
#include "chatpresentation.h"

#include "scripture/scripturestore.h"
#include "styledreply.h"

#include <QColor>
#include <QHash>

using namespace Qt::StringLiterals;

ChatPresentation::ChatPresentation(QObject* parent)
    : QObject(parent)
{
}

ChatPresentation::Screen ChatPresentation::screen(bool hasOnboarded, bool showSettings, bool showJournal)
{
    // The order of the tests is the priority: with all three arguments true the result is
    // Settings, and while hasOnboarded is false the other two are not looked at.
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
    // There is no default case, so a compiler that checks enum switches can report a Kind added
    // later. The return after the switch covers a value matching no case and treats it as still
    // loading.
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
    // A streaming reply that already has text gets neither these controls nor the indicator of
    // showsStreamingIndicator(), which needs empty content.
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
    // The text is styled on each call, even mid-stream, but the verse lookup waits for the
    // finished reply, so a half-written reference is not looked up. A null scripture leaves a
    // reply styled but without verses. The role is passed as an int because isUser() reads it with
    // toInt().
    if (!scripture || !showsControls(int(message.role), message.isStreaming, message.content))
        return decoration;
    for (const VerifiedVerse& verse : scripture->verifiedVerses(message.content, language))
        decoration.verses.append(QVariantMap {
            { u"id"_s, verse.id.toString(QUuid::WithoutBraces) },
            { u"reference"_s, verse.reference },
            { u"text"_s, verse.text },
            { u"translation"_s, verse.translation },
            { u"caption"_s, verseCaption(verse.reference, verse.translation) },
        });
    return decoration;
}

QString ChatPresentation::accessibleMessage(const QVariant& role, bool isStreaming, const QString& content)
{
    // The user test comes first, so an empty user message still reads as "You: ". A finished reply
    // without text is read as the speaker's name alone.
    if (isUser(role))
        return u"You: "_s + content;
    if (content.isEmpty())
        return isStreaming ? u"Orisona is writing a reply"_s : u"Orisona"_s;
    return u"Orisona: "_s + content;
}

QString ChatPresentation::accessibleVerse(const QString& caption, const QString& text)
{
    return u"Verified verse, "_s + caption + u": "_s + text;
}

QString ChatPresentation::verseCaption(const QString& reference, const QString& translation)
{
    return reference + u" · "_s + translation;
}

namespace {

QUuid toUuid(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QUuid>())
        return value.value<QUuid>();
    // Text that is not a valid UUID, and an invalid QVariant, both end up as the null QUuid.
    return QUuid::fromString(value.toString());
}

} // namespace

bool ChatPresentation::isBeingRead(const QVariant& speakingMessageID, const QVariant& id)
{
    const QUuid speaking = toUuid(speakingMessageID);
    // Without the null test, a null id would equal the null speaking id while nothing is read.
    // Testing one side is enough, since a null id cannot equal a non-null one.
    return !speaking.isNull() && speaking == toUuid(id);
}

QString ChatPresentation::symbolGlyph(const QString& name)
{
    static const QHash<QString, QString> glyphs {
        { u"heart.text.square"_s, u"edit_note"_s },
        { u"clock.arrow.circlepath"_s, u"history"_s },
        { u"gearshape"_s, u"settings"_s },
        { u"wifi.exclamationmark"_s, u"signal_wifi_bad"_s },
        { u"arrow.down.circle.fill"_s, u"arrow_circle_down"_s },
        { u"doc.on.doc"_s, u"content_copy"_s },
        { u"speaker.wave.2"_s, u"volume_up"_s },
        { u"stop.circle"_s, u"stop_circle"_s },
        { u"stop.circle.fill"_s, u"stop_circle"_s },
        { u"arrow.up.circle.fill"_s, u"arrow_circle_up"_s },
        { u"checkmark.seal.fill"_s, u"verified"_s },
        { u"lock.fill"_s, u"lock"_s },
        { u"hands.and.sparkles.fill"_s, u"volunteer_activism"_s },
        { u"sun.max.fill"_s, u"light_mode"_s },
        { u"heart.fill"_s, u"favorite"_s },
        { u"heart"_s, u"favorite_border"_s },
        { u"hands.and.sparkles"_s, u"volunteer_activism"_s },
        { u"square.and.pencil"_s, u"edit_note"_s },
        { u"chevron.left"_s, u"chevron_left"_s },
        { u"chevron.right"_s, u"chevron_right"_s },
        { u"arrow.left"_s, u"arrow_back"_s },
        { u"arrow.right"_s, u"arrow_forward"_s },
        { u"magnifyingglass"_s, u"search"_s },
        { u"book"_s, u"book"_s },
        { u"clock"_s, u"schedule"_s },
        { u"checkmark.circle.fill"_s, u"check_circle"_s },
        { u"circle"_s, u"radio_button_unchecked"_s },
        { u"leaf.fill"_s, u"eco"_s },
    };
    // A name missing from the table gives an empty string. The names in symbolImage() are absent
    // here, so at most one of the two functions answers for a name.
    return glyphs.value(name);
}

QString ChatPresentation::symbolImage(const QString& name)
{
    static const QHash<QString, QString> images {
        { u"cross.fill"_s, u"icons/cross.svg"_s },
        { u"dove.fill"_s, u"icons/dove.svg"_s },
    };
    return images.value(name);
}
