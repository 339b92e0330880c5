#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "model/conversationstore.h"
#include "model/journalstore.h"
#include "scripture/scripturestore.h"

// The export row of the settings screen: asks the desktop for a folder, writes the export
// (ArchiveExport) into it and keeps the line that says what happened.
//
// The folder is asked for through the desktop portal's file chooser when the session bus has
// one; otherwise (or when the portal call fails) `folderDialogNeeded` asks the view to open its
// own folder dialog, which answers with exportTo(). Main thread only; the export itself is
// synchronous (a thousand chats take well under a second).
class SettingsExport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The stores (ConversationStore, JournalStore, ScriptureStore), as plain objects: the views'
    // type information knows them only as the services' singletons.
    Q_PROPERTY(QObject* conversations READ conversations WRITE setConversations NOTIFY storesChanged)
    Q_PROPERTY(QObject* journal READ journal WRITE setJournal NOTIFY storesChanged)
    Q_PROPERTY(QObject* scripture READ scripture WRITE setScripture NOTIFY storesChanged)
    Q_PROPERTY(bool choosing READ choosing NOTIFY choosingChanged)
    Q_PROPERTY(QString resultText READ resultText NOTIFY resultChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY resultChanged)

public:
    explicit SettingsExport(QObject* parent = nullptr);

    QObject* conversations() const { return m_conversations; }
    void setConversations(QObject* store) { m_conversations = qobject_cast<ConversationStore*>(store); Q_EMIT storesChanged(); }
    QObject* journal() const { return m_journal; }
    void setJournal(QObject* store) { m_journal = qobject_cast<JournalStore*>(store); Q_EMIT storesChanged(); }
    QObject* scripture() const { return m_scripture; }
    void setScripture(QObject* store) { m_scripture = qobject_cast<ScriptureStore*>(store); Q_EMIT storesChanged(); }

    bool choosing() const { return m_choosing; }
    QString resultText() const { return m_resultText; }
    bool failed() const { return m_failed; }

    // Asks for the folder (portal, else the view's dialog); the export follows the choice.
    Q_INVOKABLE void chooseFolder();
    // Writes the export into `folder` (a local file URL) and sets the result line.
    Q_INVOKABLE bool exportTo(const QUrl& folder);
    // The view's own dialog was dismissed.
    Q_INVOKABLE void cancel() { setChoosing(false); }

Q_SIGNALS:
    void storesChanged();
    void choosingChanged();
    void resultChanged();
    void folderDialogNeeded();

private Q_SLOTS:
    void portalResponse(uint response, const QVariantMap& results);

private:
    bool askPortal();
    void setChoosing(bool choosing);

    QPointer<ConversationStore> m_conversations;
    QPointer<JournalStore> m_journal;
    QPointer<ScriptureStore> m_scripture;
    bool m_choosing = false;
    QString m_resultText;
    bool m_failed = false;
    QString m_requestPath;
};
