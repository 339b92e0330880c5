#pragma once

#include <QtQml/qqmlextensionplugin.h>

class ChatViewModel;
class OnboardingState;
class ScriptureStore;
class UpdateChecker;
class ProfileStore;
class SpeechService;
class JournalStore;
class LoginItem;
class ShortcutStatus;
class TextSizeSetting;
class QQmlEngine;

// The services the view tree reaches. None is owned here; all must outlive every QML engine
// that uses them.
struct UiServices {
    ChatViewModel* chat = nullptr;
    OnboardingState* onboarding = nullptr;
    ScriptureStore* scripture = nullptr;
    UpdateChecker* updates = nullptr;
    ProfileStore* profile = nullptr;
    SpeechService* speech = nullptr;
    JournalStore* journal = nullptr;
    LoginItem* loginItem = nullptr;
    ShortcutStatus* shortcut = nullptr;
    TextSizeSetting* textSize = nullptr;
};

// Makes the services QML singletons of the module `OrisonaDesk.Services` 1.0, named after their
// types (`ChatViewModel`, `OnboardingState`, `ScriptureStore`, `UpdateChecker`, `ProfileStore`,
// `SpeechService`, `JournalStore`, `LoginItem`, `ShortcutStatus`, `TextSizeSetting`), and gives the
// chat's message model its decorator (ChatPresentation::decoration over the scripture). Call once
// per process, before the first engine loads a view.
void registerUiServices(const UiServices& services);

// Lets `engine` find the module's QML in the binary's resources; call on every engine that
// loads a view, before loading it.
void prepareUiEngine(QQmlEngine& engine);

// The root view every host loads into its window (an Item that fills it).
inline constexpr const char* kPopoverRootViewUrl = "qrc:/qt/qml/OrisonaDesk/Ui/PopoverRootView.qml";

// Links the static QML module's plugin into the binary; use once at file scope in each executable
// that loads the views.
#define ORISONA_IMPORT_UI_MODULE() Q_IMPORT_QML_PLUGIN(OrisonaDesk_UiPlugin)
