/*
 * Turns a chat's full message list into rows for a view and signals as little as each change
 * allows. Three lists move together: the messages, their decorations at the same indices, and the
 * ascending message indices that have a row. Each edit updates all three between Qt's begin and
 * end calls where rows come or go; data() then goes from row to message index to message or
 * decoration. A new decorator or language recomputes the decorations, compares them with the
 * stored ones and remakes the greeting.
 */
#include "chat/chatmessagelistmodel.h"

#include "i18n/chatstrings.h"

#include <algorithm>

namespace {
bool isVisible(const ChatMessage& message)
{
    return message.role != ChatMessage::system;
}
} // namespace

ChatMessageListModel::ChatMessageListModel(QObject* parent)
    : QAbstractListModel(parent)
{
    // Fills the greeting before a decorator is set, so its styled text and verses start out empty.
    makeGreeting();
}

QList<ChatMessage> ChatMessageListModel::visibleMessages() const
{
    QList<ChatMessage> visible;
    visible.reserve(m_rows.size());
    for (qsizetype index : m_rows)
        visible.append(m_messages.at(index));
    return visible;
}

qsizetype ChatMessageListModel::indexOf(const QUuid& id) const
{
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i) {
        if (m_messages.at(i).id == id)
            return i;
    }
    return -1;
}

void ChatMessageListModel::setMessages(const QList<ChatMessage>& messages)
{
    // Taken before the reset: replacing four visible messages with another four resets the view
    // but emits no countChanged.
    const int oldCount = rowCount();
    beginResetModel();
    m_messages = messages;
    m_decorations.clear();
    m_decorations.reserve(m_messages.size());
    for (const ChatMessage& message : m_messages)
        m_decorations.append(decorate(message));
    rebuildRows();
    endResetModel();
    if (rowCount() != oldCount)
        Q_EMIT countChanged();
}

void ChatMessageListModel::append(const ChatMessage& message)
{
    // A hidden message gets no row or signal, yet still needs an empty decoration to keep both
    // lists aligned by index.
    if (!isVisible(message)) {
        m_messages.append(message);
        m_decorations.append(Decoration {});
        return;
    }
    // The new message has the highest index, so adding its row last keeps m_rows ascending.
    const int row = rowCount();
    beginInsertRows({}, row, row);
    m_messages.append(message);
    m_decorations.append(decorate(message));
    m_rows.append(m_messages.size() - 1);
    endInsertRows();
    Q_EMIT countChanged();
}

void ChatMessageListModel::replace(qsizetype index, const ChatMessage& message)
{
    Q_ASSERT(index >= 0 && index < m_messages.size());
    const ChatMessage old = m_messages.at(index);
    // A change of visibility adds or removes a row, which dataChanged can't express, so the whole
    // model is reset.
    if (isVisible(old) != isVisible(message)) {
        QList<ChatMessage> messages = m_messages;
        messages[index] = message;
        setMessages(messages);
        return;
    }
    m_messages[index] = message;
    const int row = rowOf(index);
    if (row < 0)
        return;
    QList<int> roles { MessageRole };
    if (old.id != message.id)
        roles << IdRole;
    if (old.role != message.role)
        roles << RoleRole;
    if (old.content != message.content)
        roles << ContentRole << Qt::DisplayRole;
    if (old.isStreaming != message.isStreaming)
        roles << IsStreamingRole;
    // MessageRole is always in the list, so a size of one means that no compared field differs and
    // the decorator need not run.
    if (roles.size() == 1)
        return;
    const Decoration decoration = decorate(message);
    if (decoration.styledText != m_decorations.at(index).styledText)
        roles << StyledTextRole;
    if (decoration.verses != m_decorations.at(index).verses)
        roles << VersesRole;
    m_decorations[index] = decoration;
    Q_EMIT dataChanged(this->index(row), this->index(row), roles);
}

void ChatMessageListModel::removeAt(qsizetype index)
{
    Q_ASSERT(index >= 0 && index < m_messages.size());
    const int row = rowOf(index);
    // Must come before the lists change, as Qt requires.
    if (row >= 0)
        beginRemoveRows({}, row, row);
    m_messages.removeAt(index);
    m_decorations.removeAt(index);
    // Indices above the removed one drop by one. With m_rows [1, 2, 3], removing message 2 gives
    // [1, 2, 2], then dropping its row 1 gives [1, 2]. Removing hidden message 0 gives [0, 1, 2]
    // with no signal.
    auto later = std::upper_bound(m_rows.begin(), m_rows.end(), index);
    for (auto it = later; it != m_rows.end(); ++it)
        --*it;
    if (row >= 0) {
        m_rows.removeAt(row);
        endRemoveRows();
        Q_EMIT countChanged();
    }
}

void ChatMessageListModel::setDecorator(Decorator decorator)
{
    m_decorator = std::move(decorator);
    redecorate();
}

void ChatMessageListModel::setLanguage(const QString& rawValue)
{
    const std::optional<AppLanguage> language = AppLanguage::fromRawValue(rawValue);
    if (!language || *language == m_language)
        return;
    // Set before redecorating, since decorate() and makeGreeting() read it.
    m_language = *language;
    redecorate();
    Q_EMIT languageChanged();
}

int ChatMessageListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children, so a valid parent has none to count.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatMessageListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const qsizetype at = m_rows.at(index.row());
    const ChatMessage& message = m_messages.at(at);
    switch (role) {
    case IdRole:
        return message.id;
    case RoleRole:
        return QVariant::fromValue(message.role);
    case Qt::DisplayRole:
    case ContentRole:
        return message.content;
    case IsStreamingRole:
        return message.isStreaming;
    case MessageRole:
        return QVariant::fromValue(message);
    case StyledTextRole:
        return m_decorations.at(at).styledText;
    case VersesRole:
        return m_decorations.at(at).verses;
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessageListModel::roleNames() const
{
    return {
        { IdRole, "messageId" },
        { RoleRole, "role" },
        { ContentRole, "content" },
        { IsStreamingRole, "isStreaming" },
        { MessageRole, "message" },
        { StyledTextRole, "styledText" },
        { VersesRole, "verses" },
    };
}

int ChatMessageListModel::rowOf(qsizetype index) const
{
    // Binary search relies on m_rows being ascending. With [1, 3], index 3 gives row 1; hidden
    // index 2 also lands on 3, fails the equality test and gives -1.
    const auto it = std::lower_bound(m_rows.begin(), m_rows.end(), index);
    return (it != m_rows.end() && *it == index) ? int(it - m_rows.begin()) : -1;
}

void ChatMessageListModel::rebuildRows()
{
    m_rows.clear();
    for (qsizetype i = 0; i < m_messages.size(); ++i) {
        if (isVisible(m_messages.at(i)))
            m_rows.append(i);
    }
}

ChatMessageListModel::Decoration ChatMessageListModel::decorate(const ChatMessage& message) const
{
    if (!m_decorator || !isVisible(message))
        return {};
    return m_decorator(message, m_language);
}

void ChatMessageListModel::redecorate()
{
    // Hidden messages are skipped because their decorations stay empty.
    for (int row = 0; row < rowCount(); ++row) {
        const qsizetype index = m_rows.at(row);
        const Decoration decoration = decorate(m_messages.at(index));
        QList<int> roles;
        if (decoration.styledText != m_decorations.at(index).styledText)
            roles << StyledTextRole;
        if (decoration.verses != m_decorations.at(index).verses)
            roles << VersesRole;
        // Stored before the signal, so a view that reads data() in response gets the new
        // decoration.
        m_decorations[index] = decoration;
        if (!roles.isEmpty())
            Q_EMIT dataChanged(this->index(row), this->index(row), roles);
    }
    makeGreeting();
    Q_EMIT greetingChanged();
}

void ChatMessageListModel::makeGreeting()
{
    const ChatMessage greeting(ChatMessage::assistant, ChatStrings::greeting(m_language));
    const Decoration decoration = decorate(greeting);
    // The keys repeat the names in roleNames(), except "message"; a renamed role must be renamed
    // here too.
    m_greeting = QVariantMap {
        { QStringLiteral("messageId"), greeting.id },
        { QStringLiteral("role"), QVariant::fromValue(greeting.role) },
        { QStringLiteral("content"), greeting.content },
        { QStringLiteral("isStreaming"), greeting.isStreaming },
        { QStringLiteral("styledText"), decoration.styledText },
        { QStringLiteral("verses"), decoration.verses },
    };
}
