#pragma once

// Real services over a temporary folder, driven by a staged engine, for the chat screens' QML
// tests and the screenshot tool. Register them with registerUiServices() once per process.

#include "chat/chatviewmodel.h"
#include "chat/conversationcontext.h"
#include "chat/engineerror.h"
#include "chat/llmengine.h"
#include "chat/modelconfiguration.h"
#include "model/conversationstore.h"
#include "model/journalstore.h"
#include "model/onboardingstate.h"
#include "model/profilestore.h"
#include "model/textsizesetting.h"
#include "scripture/scripturestore.h"
#include "services/loginitem.h"
#include "services/shortcutstatus.h"
#include "services/speechservice.h"
#include "services/speechsynthesizer.h"
#include "services/updatechecker.h"
#include "uiservices.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <memory>

// An engine whose state the test sets, which reports download progress through the optional
// properties the loading notice reads, and which streams `reply` word by word.
class StagedEngine : public LLMEngine {
    Q_OBJECT
    Q_PROPERTY(qint64 downloadedBytes READ downloadedBytes NOTIFY loadProgressChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY loadProgressChanged)

public:
    using LLMEngine::LLMEngine;

    qint64 downloadedBytes() const { return m_downloaded; }
    qint64 totalBytes() const { return m_total; }
    void setProgress(qint64 downloaded, qint64 total)
    {
        m_downloaded = downloaded;
        m_total = total;
        Q_EMIT loadProgressChanged();
    }
    void stage(const EngineState& state) { setState(state); }

    // Counted so tests see the start-up task and the retry button ask for a load.
    int loads = 0;
    // The next load's outcome; none leaves the state as it is.
    std::optional<EngineState> loadOutcome;
    QString reply;
    // When set, a request ends with this error after its pieces.
    QString failure;
    std::chrono::milliseconds pieceDelay { 0 };
    // When set, a reply stops after its pieces are written and waits for release().
    bool holdOpen = false;

    QCoro::Task<> loadModel() override
    {
        ++loads;
        if (loadOutcome)
            setState(*loadOutcome);
        co_return;
    }

    GenerationStream generate(const QList<ChatMessage>&) override
    {
        auto [stream, writer] = GenerationStream::create();
        auto task = std::make_shared<GenerationTask>();
        setGenerationTask(task);
        m_writer = writer;
        play(QPointer<StagedEngine>(this), task, writer, reply.isEmpty() ? QStringList() : reply.split(u' '),
            pieceDelay, holdOpen, failure);
        return stream;
    }

    void cancel() override
    {
        LLMEngine::cancel();
        m_writer.finish();
    }

    // Ends a reply held open.
    Q_INVOKABLE void release()
    {
        if (state().isGenerating())
            setState(EngineState::ready());
        m_writer.finish();
    }

Q_SIGNALS:
    void loadProgressChanged();

private:
    static QCoro::Task<> play(QPointer<StagedEngine> self, std::shared_ptr<GenerationTask> task,
        StreamWriter writer, QStringList words, std::chrono::milliseconds delay, bool hold, QString failure)
    {
        co_await engine_await::NextTurn();
        if (!self || task->isCancelled())
            co_return writer.finish();
        self->setState(EngineState::generating());
        for (qsizetype i = 0; i < words.size(); ++i) {
            if (delay.count() > 0) {
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(delay);
                co_await timer;
            }
            if (!self || task->isCancelled())
                co_return writer.finish();
            writer.write(words[i] + (i + 1 < words.size() ? u" "_qs : QString()));
        }
        if (hold)
            co_return;
        if (self && self->state().isGenerating())
            self->setState(EngineState::ready());
        if (!failure.isEmpty())
            writer.fail(EngineError::notReady(failure));
        else
            writer.finish();
    }

    StreamWriter m_writer;
    qint64 m_downloaded = 0;
    qint64 m_total = 0;
};

class SilentSynthesizer : public SpeechSynthesizer {
public:
    void speak(const QString& text, const QString&) override { spoken << text; }
    void stop() override { }
    bool isSpeaking() const override { return false; }
    QStringList spoken;
};

// Answers every request with one fixed version feed (HTTP/1.0, 200).
class FeedServer : public QTcpServer {
public:
    explicit FeedServer(QByteArray body)
        : m_body(std::move(body))
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const { return QUrl(u"http://127.0.0.1:%1/version.json"_qs.arg(serverPort())); }

private:
    QByteArray m_body;
};

struct UiFixture {
    UiFixture()
        : defaults(dir.filePath(u"defaults.ini"_qs), QSettings::IniFormat)
        , feed(R"({"version":"9.9.0","url":"https://example.invalid/OrisonaDesk.dmg"})")
        , onboarding(&defaults)
        , store(dir.path())
        , scripture(ScriptureStore::mainBundle())
        , updates(&network, &defaults, feed.url(), QUrl(u"https://example.invalid/OrisonaDesk.dmg"_qs), u"1.0"_qs)
        , profile(&defaults)
        , speech(std::unique_ptr<SpeechSynthesizer>(new SilentSynthesizer))
        , journal(dir.path())
        , chat(&engine, ConversationContext { ModelConfiguration::application(), AppLanguage::english },
              &store, &profile, &speech)
        , loginItem(dir.filePath(u"autostart"_qs))
        , textSize(&defaults)
    {
    }

    UiServices services()
    {
        return { &chat, &onboarding, &scripture, &updates, &profile, &speech, &journal, &loginItem,
            &shortcut, &textSize };
    }

    QTemporaryDir dir;
    QSettings defaults;
    QNetworkAccessManager network;
    FeedServer feed;
    StagedEngine engine;
    OnboardingState onboarding;
    ConversationStore store;
    ScriptureStore scripture;
    UpdateChecker updates;
    ProfileStore profile;
    SpeechService speech;
    JournalStore journal;
    ChatViewModel chat;
    LoginItem loginItem;
    ShortcutStatus shortcut { ShortcutStatus::Environment {} };
    TextSizeSetting textSize;
};
