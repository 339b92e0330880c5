#pragma once

#include "chat/chatviewmodel.h"
#include "chat/mockllmengine.h"
#include "model/conversationstore.h"
#include "model/journalstore.h"
#include "model/onboardingstate.h"
#include "model/profilestore.h"
#include "model/textsizesetting.h"
#include "scripture/scripturestore.h"
#include "services/loginitem.h"
#include "services/shortcutstatus.h"
#include "services/speechservice.h"
#include "services/updatechecker.h"
#include "uiservices.h"

#include <QNetworkAccessManager>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

// A version feed on 127.0.0.1: answers every request with the status and body last set, after
// an optional pause (so a running check can be seen).
class FeedServer : public QObject {
    Q_OBJECT
public:
    explicit FeedServer(QObject* parent = nullptr);

    bool isListening() const { return m_server.isListening(); }
    QUrl url() const;
    int requestCount() const { return m_requests; }

    Q_INVOKABLE void respond(int status, const QString& body, int delayMs = 0);

private:
    void serve(QTcpSocket* socket);

    QTcpServer m_server;
    int m_status = 404;
    QByteArray m_body;
    int m_delayMs = 0;
    int m_requests = 0;
};

// Every service the views reach, built over a temporary folder: the real stores, the scripted
// engine (fast), a silent speech synthesizer, and an update checker that reads `feed`.
// The first-run flag is already set. Main thread only; outlives every engine that uses it.
class ScreenFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(FeedServer* feed READ feed CONSTANT)
    Q_PROPERTY(QList<QUrl> openedUrls READ openedUrls NOTIFY openedUrlsChanged)
public:
    explicit ScreenFixture(QObject* parent = nullptr);
    ~ScreenFixture() override;

    bool isValid() const { return m_dir.isValid() && m_feed.isListening(); }
    QString directory() const { return m_dir.path(); }
    UiServices services() const;

    // Seeds a saved conversation of one question and one reply; returns its id (no braces).
    Q_INVOKABLE QString addConversation(const QString& title, const QDateTime& updatedAt);
    // Seeds a journal entry dated `createdAt` (kind 0 gratitude, 1 prayer).
    Q_INVOKABLE QString addJournalEntry(
        int kind, const QString& text, const QDateTime& createdAt, bool answered);
    // What the services hold, in plain lists for QML tests.
    Q_INVOKABLE QStringList journalTexts() const;
    Q_INVOKABLE QList<bool> journalAnswered() const;
    Q_INVOKABLE int conversationCount() const { return int(m_store->conversations().size()); }
    Q_INVOKABLE QStringList chatTexts() const;
    // The id of the chat on screen; empty when it was never saved.
    Q_INVOKABLE QString currentConversationId() const;
    // Empties both stores.
    Q_INVOKABLE void clearStores();
    // The value under `key` in the user-defaults file, read afresh from disk.
    Q_INVOKABLE QVariant storedDefault(const QString& key) const;
    // From now on the desktop's handlers of these URL schemes are replaced by a recorder
    // (openedUrls), so nothing is really opened.
    Q_INVOKABLE void captureOpenedUrls(const QStringList& schemes);
    QList<QUrl> openedUrls() const { return m_openedUrls; }
    Q_INVOKABLE void clearOpenedUrls();
    // The start-at-login entry's text as stored in the temporary XDG_CONFIG_HOME; empty when
    // there is none.
    Q_INVOKABLE QString autostartEntry() const;
    // Puts a plain file where the autostart folder belongs (so no entry can be written), or
    // takes it away again.
    Q_INVOKABLE void blockAutostartFolder(bool blocked);
    // What the hot key reported: registered (an empty reason) or unavailable for `reason`.
    Q_INVOKABLE void setHotKeyUnavailable(const QString& reason);

Q_SIGNALS:
    void openedUrlsChanged();

private Q_SLOTS:
    void recordOpenedUrl(const QUrl& url);

public:
    FeedServer* feed() { return &m_feed; }
    QSettings* defaults() { return m_defaults.get(); }
    ChatViewModel* chat() const { return m_chat.get(); }
    ConversationStore* store() const { return m_store.get(); }
    JournalStore* journal() const { return m_journal.get(); }
    ProfileStore* profile() const { return m_profile.get(); }
    UpdateChecker* updates() const { return m_updates.get(); }
    LoginItem* loginItem() const { return m_loginItem.get(); }
    ShortcutStatus* shortcut() const { return m_shortcut.get(); }
    TextSizeSetting* textSize() const { return m_textSize.get(); }

private:
    QTemporaryDir m_dir;
    FeedServer m_feed;
    QNetworkAccessManager m_network;
    std::unique_ptr<QSettings> m_defaults;
    Timestamp m_journalNow;
    std::unique_ptr<MockLLMEngine> m_engine;
    std::unique_ptr<OnboardingState> m_onboarding;
    std::unique_ptr<ConversationStore> m_store;
    std::unique_ptr<ScriptureStore> m_scripture;
    std::unique_ptr<UpdateChecker> m_updates;
    std::unique_ptr<ProfileStore> m_profile;
    std::unique_ptr<SpeechService> m_speech;
    std::unique_ptr<JournalStore> m_journal;
    std::unique_ptr<ChatViewModel> m_chat;
    std::unique_ptr<LoginItem> m_loginItem;
    std::unique_ptr<ShortcutStatus> m_shortcut;
    std::unique_ptr<TextSizeSetting> m_textSize;
    QList<QUrl> m_openedUrls;
    QStringList m_capturedSchemes;
};
