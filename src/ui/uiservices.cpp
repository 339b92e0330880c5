/*
 * Hands the C++ services to QML and connects the chat's messages to their presentation.
 * Registering the services is process-wide and works on objects that already exist, while the
 * import path belongs to one engine and has to be set on each.
 */
#include "uiservices.h"

#include "chat/chatviewmodel.h"
#include "chatpresentation.h"
#include "model/journalstore.h"
#include "model/onboardingstate.h"
#include "model/profilestore.h"
#include "model/textsizesetting.h"
#include "scripture/scripturestore.h"
#include "services/loginitem.h"
#include "services/shortcutstatus.h"
#include "services/speechservice.h"
#include "services/updatechecker.h"

#include <QPointer>
#include <QQmlEngine>

// With a null `chat` no decorator is set. The decorator holds the scripture store through a
// QPointer, which turns null when the store is destroyed, so a later call passes null and not a
// dangling pointer.
void registerUiServices(const UiServices& s)
{
    constexpr const char* uri = "OrisonaDesk.Services";
    qmlRegisterSingletonInstance(uri, 1, 0, "ChatViewModel", s.chat);
    qmlRegisterSingletonInstance(uri, 1, 0, "OnboardingState", s.onboarding);
    qmlRegisterSingletonInstance(uri, 1, 0, "ScriptureStore", s.scripture);
    qmlRegisterSingletonInstance(uri, 1, 0, "UpdateChecker", s.updates);
    qmlRegisterSingletonInstance(uri, 1, 0, "ProfileStore", s.profile);
    qmlRegisterSingletonInstance(uri, 1, 0, "SpeechService", s.speech);
    qmlRegisterSingletonInstance(uri, 1, 0, "JournalStore", s.journal);
    qmlRegisterSingletonInstance(uri, 1, 0, "LoginItem", s.loginItem);
    qmlRegisterSingletonInstance(uri, 1, 0, "ShortcutStatus", s.shortcut);
    qmlRegisterSingletonInstance(uri, 1, 0, "TextSizeSetting", s.textSize);

    // The chat's messages carry their styled text and verse cards, computed as they change.
    if (s.chat)
        s.chat->messageModel()->setDecorator(
            [scripture = QPointer<ScriptureStore>(s.scripture)](const ChatMessage& message,
                AppLanguage language) { return ChatPresentation::decoration(message, language, scripture); });
}

void prepareUiEngine(QQmlEngine& engine)
{
    // `kPopoverRootViewUrl` lies under this same resource prefix.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}
