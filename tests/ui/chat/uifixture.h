/*
 * Builds the services on one another in the order the members are declared: the folder and
 * settings first, then the stores, then the chat controller over engine, stores and speech. A
 * small local server answers the update checker, so no outside network is needed for the version
 * feed. Tests steer the engine and the controller directly, while services() hands the rest of the
 * program pointers into the same fixture.
 */
#pragma once

// Real services over a temporary folder, driven by a staged engine, for the chat screens' QML
// tests and the screenshot tool. Register them with registerUiServices() once per process. The
// model loads only when a test asks (no launch load): through the policy's triggers, which the
// error banner's Retry reaches as in the app.

#include "chat/chatviewmodel.h"
#include "chat/conversationcontext.h"
#include "chat/engineerror.h"
#include "chat/llmengine.h"
#include "chat/modelconfiguration.h"
#include "chat/modelloadpolicy.h"
#include "fakeengines.h"
#include "fakesynthesizer.h"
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

// Answers every request with one fixed version feed (HTTP/1.0, 200).
class FeedServer : public QTcpServer {
public:
    // Starts listening at once, because url() needs the port number.
    explicit FeedServer(QByteArray body)
        : m_body(std::move(body))
    {
        // No port is given, so the system picks a free one and fixtures can exist side by side.
        listen(QHostAddress::LocalHost);
        // One signal may stand for several waiting connections, hence the loop.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
                    // Closes only after the pending bytes are written; the socket then deletes
                    // itself on disconnected.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(serverPort())); }

private:
    QByteArray m_body;
};

struct UiFixture {
    // Members are initialised in declaration order, whatever the order here. Moving updates above
    // feed, or chat above engine, would use an object before it exists.
    UiFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat)
        , feed(R"({"version":"9.9.0","url":"https://example.invalid/OrisonaDesk.dmg"})")
        , onboarding(&defaults)
        , store(dir.path())
        , scripture(ScriptureStore::mainBundle())
        , updates(&network, &defaults, feed.url(), QUrl(QStringLiteral("https://example.invalid/OrisonaDesk.dmg")), QStringLiteral("1.0"))
        , profile(&defaults)
        , speech(std::unique_ptr<SpeechSynthesizer>(new FakeSynthesizer))
        , journal(dir.path())
        , chat(&engine, ConversationContext { ModelConfiguration::application(), AppLanguage::english },
              &store, &profile, &speech)
        , modelLoads(&chat)
        , loginItem(dir.filePath(QStringLiteral("autostart")))
        , textSize(&defaults)
    {
    }

    // The pointers refer to members of this fixture, which must outlive whatever receives them.
    // Their order has to match the fields of UiServices.
    UiServices services()
    {
        return { &chat, &onboarding, &scripture, &updates, &profile, &speech, &journal, &loginItem,
            &shortcut, &textSize };
    }

    // Declared first and so destroyed last: the folder is removed only after the services using
    // its files are gone.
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
    ModelLoadPolicy modelLoads;
    LoginItem loginItem;
    ShortcutStatus shortcut { ShortcutStatus::Environment {} };
    TextSizeSetting textSize;
};
