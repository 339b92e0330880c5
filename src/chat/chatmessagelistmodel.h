#pragma once

#include "i18n/applanguage.h"
#include "model/chatmessage.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

// The chat on screen as a list model for the chat view. It holds every message of the chat but
// presents only the visible ones (no `system` messages), so a row is a visible message and
// row(index) maps a message index to its row. Growing a reply emits dataChanged for that one row
// and only for the roles that changed, so the view redraws one bubble.
//
// Besides the message, each row carries what its bubble shows: the words as styled rich text and
// the verses they cite. A decorator the views install computes both when a message arrives or
// changes and again when the language changes, never while the bubble draws; without one both
// are empty.
class ChatMessageListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // The raw value of the language the messages are shown in ("english" … "turkish"): verse
    // cards quote its Bible. Unknown values are ignored.
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    // The empty chat's greeting in that language, drawn like a finished reply: the row's roles
    // (messageId, role, content, isStreaming, styledText, verses), with a fresh id each time it
    // is made again.
    Q_PROPERTY(QVariantMap greeting READ greeting NOTIFY greetingChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        RoleRole,
        ContentRole,
        IsStreamingRole,
        MessageRole,
        StyledTextRole,
        VersesRole
    };
    Q_ENUM(Role)

    // What a bubble shows besides the message itself.
    struct Decoration {
        // The words as rich text; empty for the user's own words, which show as typed.
        QString styledText;
        // The verses cited, each a map the verse card reads.
        QVariantList verses;
        bool operator==(const Decoration&) const = default;
    };
    using Decorator = std::function<Decoration(const ChatMessage&, AppLanguage)>;

    explicit ChatMessageListModel(QObject* parent = nullptr);

    const QList<ChatMessage>& messages() const { return m_messages; }
    QList<ChatMessage> visibleMessages() const;

    // Index of the message with this id, searching from the newest; -1 when absent.
    qsizetype indexOf(const QUuid& id) const;

    void setMessages(const QList<ChatMessage>& messages);
    void append(const ChatMessage& message);
    void replace(qsizetype index, const ChatMessage& message);
    void removeAt(qsizetype index);

    // Decorates every message anew with `decorator` (and each later one).
    void setDecorator(Decorator decorator);
    AppLanguage appLanguage() const { return m_language; }
    QString language() const { return m_language.rawValue(); }
    void setLanguage(const QString& rawValue);
    QVariantMap greeting() const { return m_greeting; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();
    void languageChanged();
    void greetingChanged();

private:
    // The row showing the message at `index`, or -1 for a hidden message.
    int rowOf(qsizetype index) const;
    void rebuildRows();
    Decoration decorate(const ChatMessage& message) const;
    // Decorates every message and the greeting again; signals the rows whose decoration changed.
    void redecorate();
    void makeGreeting();

    QList<ChatMessage> m_messages;
    // The decoration of each message, index for index.
    QList<Decoration> m_decorations;
    // Message index of each row, ascending.
    QList<qsizetype> m_rows;
    Decorator m_decorator;
    AppLanguage m_language;
    QVariantMap m_greeting;
};
