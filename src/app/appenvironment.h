#pragma once

#include "chat/chatviewmodel.h"
#include "chat/llmengine.h"
#include "chat/modelconfiguration.h"
#include "chat/modelloadpolicy.h"
#include "model/conversationstore.h"
#include "model/journalstore.h"
#include "model/onboardingstate.h"
#include "model/profilestore.h"
#include "model/textsizesetting.h"
#include "scripture/scripturestore.h"
#include "services/loginitem.h"
#include "services/networkmonitor.h"
#include "services/shortcutstatus.h"
#include "services/speechservice.h"
#include "services/updatechecker.h"
#include "uiservices.h"

#include <QNetworkAccessManager>
#include <QSettings>

#include <memory>

class PopoverWindow;

// Builds every long-lived service exactly once, wires them together and starts the launch work
// (model load, update check). Holds the one policy of when the model loads (ModelLoadPolicy): at
// launch, when the network returns, when the user retries, and at the popover's first showing once
// watchPopover() has been called. Created on the main thread after the application object exists;
// lives until the process ends. The only place services are created.
class AppEnvironment {
public:
    enum class EngineKind {
        // The local model engine (downloads and runs the model): what the app runs.
        LocalModel,
        // The scripted engine (canned replies, no model): for trying the app without a model.
        Scripted,
    };

    explicit AppEnvironment(EngineKind engineKind = EngineKind::LocalModel);
    ~AppEnvironment();
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    const ModelConfiguration configuration;
    LLMEngine* engine() const { return m_engine.get(); }
    OnboardingState* onboarding() const { return m_onboarding.get(); }
    ConversationStore* store() const { return m_store.get(); }
    ScriptureStore* scripture() const { return m_scripture.get(); }
    UpdateChecker* updates() const { return m_updates.get(); }
    NetworkMonitor* network() const { return m_network.get(); }
    ProfileStore* profile() const { return m_profile.get(); }
    SpeechService* speech() const { return m_speech.get(); }
    JournalStore* journal() const { return m_journal.get(); }
    ChatViewModel* chat() const { return m_chat.get(); }
    LoginItem* loginItem() const { return m_loginItem.get(); }
    ShortcutStatus* shortcut() const { return m_shortcut.get(); }
    TextSizeSetting* textSize() const { return m_textSize.get(); }

    // The nine services the view tree reaches (the conversation store and the network monitor
    // are reached only through the services that hold them).
    UiServices uiServices() const;

    // The popover's first showing loads the model too. `popover` must outlive the environment's
    // use of it (both live until the process ends).
    void watchPopover(PopoverWindow& popover);

private:
    // Declaration order is construction order; destruction runs in reverse, so the controller
    // goes before the services it holds.
    QSettings m_defaults;
    QNetworkAccessManager m_networkAccess;
    std::unique_ptr<LLMEngine> m_engine;
    std::unique_ptr<OnboardingState> m_onboarding;
    std::unique_ptr<ConversationStore> m_store;
    std::unique_ptr<ScriptureStore> m_scripture;
    std::unique_ptr<UpdateChecker> m_updates;
    std::unique_ptr<NetworkMonitor> m_network;
    std::unique_ptr<ProfileStore> m_profile;
    std::unique_ptr<SpeechService> m_speech;
    std::unique_ptr<JournalStore> m_journal;
    std::unique_ptr<ChatViewModel> m_chat;
    std::unique_ptr<ModelLoadPolicy> m_modelLoads;
    std::unique_ptr<LoginItem> m_loginItem;
    std::unique_ptr<ShortcutStatus> m_shortcut;
    std::unique_ptr<TextSizeSetting> m_textSize;
};
