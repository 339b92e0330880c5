#include "appenvironment.h"

#include "chat/conversationcontext.h"
#include "chat/localmodel.h"
#include "chat/mlxllmengine.h"
#include "chat/mockllmengine.h"
#include "i18n/applanguage.h"
#include "orisona/compute.h"
#include "popoverwindow.h"
#include "scripturereferences.h"

#include <QCoroTask>
#include <QPointer>

namespace {

std::unique_ptr<LLMEngine> makeEngine(AppEnvironment::EngineKind kind, const ModelConfiguration& configuration)
{
    if (kind == AppEnvironment::EngineKind::Scripted)
        return std::make_unique<MockLLMEngine>();
    // The process's one pool of compute threads (every core), shared by the model load and the
    // session; the models folder is computed at the first load.
    LocalModel::Options options;
    options.compute = std::make_shared<orisona::ComputeContext>();
    // Lookup decoding drafts quotations from the Bible replies cite in the answer language
    // (fixed at launch, as the conversation context's): the Reina-Valera 1909 for Spanish.
    // Languages without a Bible of their own keep the KJV's n-gram drafts and read no
    // references: their quotations are not in its words.
    const AppLanguage language = AppLanguage::current();
    if (language == AppLanguage::spanish)
        options.lookupText = QStringLiteral(":/orisona/resources/bible_es_rv1909.json");
    if (language == AppLanguage::english || language == AppLanguage::spanish)
        options.verseReferences = std::make_shared<ScriptureReferences>(language);
    return std::make_unique<MLXLLMEngine>(configuration, LocalModel::loader(std::move(options)));
}

QCoro::Task<> checkForUpdates(QPointer<UpdateChecker> updates)
{
    if (updates)
        co_await updates->checkAutomatically();
}

} // namespace

AppEnvironment::AppEnvironment(EngineKind engineKind)
    : configuration(ModelConfiguration::application())
    , m_defaults(QStringLiteral("OrisonaDesk"), QStringLiteral("OrisonaDesk"))
    , m_engine(makeEngine(engineKind, configuration))
    , m_onboarding(std::make_unique<OnboardingState>(&m_defaults))
    , m_store(std::make_unique<ConversationStore>())
    , m_scripture(std::make_unique<ScriptureStore>(ScriptureStore::mainBundle()))
    , m_updates(std::make_unique<UpdateChecker>(&m_networkAccess, &m_defaults, UpdateChecker::defaultFeedURL(),
          UpdateChecker::defaultInstallerURL(), UpdateChecker::applicationVersion()))
    , m_network(std::make_unique<NetworkMonitor>())
    , m_profile(std::make_unique<ProfileStore>(&m_defaults))
    , m_speech(std::make_unique<SpeechService>())
    , m_journal(std::make_unique<JournalStore>())
    , m_chat(std::make_unique<ChatViewModel>(m_engine.get(),
          ConversationContext { configuration, AppLanguage::current() }, m_store.get(), m_profile.get(),
          m_speech.get()))
    , m_modelLoads(std::make_unique<ModelLoadPolicy>(m_chat.get()))
    , m_loginItem(std::make_unique<LoginItem>())
    , m_shortcut(std::make_unique<ShortcutStatus>())
    , m_textSize(std::make_unique<TextSizeSetting>(&m_defaults))
{
    QPointer<ModelLoadPolicy> modelLoads = m_modelLoads.get();
    m_network->setOnReconnect([modelLoads] {
        if (modelLoads)
            modelLoads->load();
    });
    m_modelLoads->load();
    checkForUpdates(m_updates.get());
}

AppEnvironment::~AppEnvironment() = default;

void AppEnvironment::watchPopover(PopoverWindow& popover)
{
    QObject::connect(
        &popover, &PopoverWindow::popoverOpened, m_modelLoads.get(), &ModelLoadPolicy::popoverShown);
}

UiServices AppEnvironment::uiServices() const
{
    return UiServices { .chat = m_chat.get(),
        .onboarding = m_onboarding.get(),
        .scripture = m_scripture.get(),
        .updates = m_updates.get(),
        .profile = m_profile.get(),
        .speech = m_speech.get(),
        .journal = m_journal.get(),
        .loginItem = m_loginItem.get(),
        .shortcut = m_shortcut.get(),
        .textSize = m_textSize.get() };
}
