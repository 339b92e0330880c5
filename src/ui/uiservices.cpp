#include "uiservices.h"

#include "chat/chatviewmodel.h"
#include "model/journalstore.h"
#include "model/onboardingstate.h"
#include "model/profilestore.h"
#include "model/textsizesetting.h"
#include "scripture/scripturestore.h"
#include "services/loginitem.h"
#include "services/shortcutstatus.h"
#include "services/speechservice.h"
#include "services/updatechecker.h"

#include <QQmlEngine>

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
}

void prepareUiEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}
