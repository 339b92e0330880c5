/*
 * Supplies the views' texts by looking them up for one stored language, `m_language`. Nothing is
 * cached: a getter reads its table at each call, so a language change only has to replace the
 * member and emit one signal for bindings to read again. The setters and `refresh` all pass
 * through `setAppLanguage`. The texts that name the machine or its keys are chosen at compile time
 * instead and ignore the language.
 */
#include "uistrings.h"

#include "chatpresentation.h"
#include "i18n/chatstrings.h"

using namespace Qt::StringLiterals;

UiStrings::UiStrings(QObject* parent)
    : QObject(parent)
    , m_language(AppLanguage::current())
{
}

void UiStrings::setLanguage(const QString& rawValue)
{
    // An unknown raw value gives an empty optional, which leaves the language as it was and emits
    // nothing.
    if (const auto language = AppLanguage::fromRawValue(rawValue))
        setAppLanguage(*language);
}

void UiStrings::setAppLanguage(AppLanguage language)
{
    // Without this check each `refresh` would make QML evaluate every bound text again, even with
    // the language unchanged.
    if (language == m_language)
        return;
    // Stored before the signal, because handlers call the getters at once and must see the new
    // language.
    m_language = language;
    Q_EMIT languageChanged();
}

void UiStrings::refresh()
{
    // This also replaces a language set earlier by `setLanguage`.
    setAppLanguage(AppLanguage::current());
}

QString UiStrings::greeting() const
{
    return ChatStrings::greeting(m_language);
}
QString UiStrings::loadingTitle() const
{
    return ChatStrings::loadingTitle(m_language);
}
QString UiStrings::privacyNote() const
{
    return ChatStrings::privacyNote(m_language);
}
QString UiStrings::onboardingFooter()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("Runs entirely on your Mac. No account, no tracking.");
#else
    return QStringLiteral("Runs entirely on your computer. No account, no tracking.");
#endif
}
QString UiStrings::settingsPrivacyText()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("All AI runs privately, on-device. Your conversations never leave your Mac.");
#else
    return QStringLiteral("All AI runs privately, on-device. Your conversations never leave your computer.");
#endif
}
QString UiStrings::shortcutText()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("⌃⌥B");
#else
    return QStringLiteral("Ctrl+Alt+B");
#endif
}
QString UiStrings::modelErrorMessage() const
{
    return ChatStrings::modelErrorMessage(m_language);
}
QString UiStrings::retryLabel() const
{
    return ChatStrings::retryLabel(m_language);
}
QString UiStrings::updateLabel() const
{
    return ChatStrings::updateLabel(m_language);
}
QString UiStrings::inputPlaceholder() const
{
    return ChatStrings::inputPlaceholder(m_language);
}
QString UiStrings::namePrompt() const
{
    return m_language.journalStrings().namePrompt;
}

QString UiStrings::beginLabel() const
{
    return ChatStrings::beginLabel(m_language);
}

QVariantList UiStrings::quickPrompts() const
{
    // QML reads the entries by these string keys, so renaming one breaks the views that use it
    // without a compile error.
    QVariantList list;
    for (const auto& prompt : ChatStrings::quickPrompts(m_language))
        list.append(QVariantMap { { u"symbol"_s, prompt.symbol }, { u"label"_s, prompt.label },
            { u"prompt"_s, prompt.prompt } });
    return list;
}

QString UiStrings::engineStatusText(const EngineState& state) const
{
    return ChatStrings::engineStatusText(m_language, ChatPresentation::engineStatus(state));
}

QString UiStrings::updateAvailableText(const QString& version) const
{
    return m_language.updateAvailableText(version);
}

QString UiStrings::engineStatusText(const EngineState& state, const QString& language) const
{
    // The language given applies to this call alone; `m_language` is only the fallback and does
    // not change.
    const AppLanguage chosen = AppLanguage::fromRawValue(language).value_or(m_language);
    return ChatStrings::engineStatusText(chosen, ChatPresentation::engineStatus(state));
}

QString UiStrings::updateAvailableText(const QString& version, const QString& language) const
{
    return AppLanguage::fromRawValue(language).value_or(m_language).updateAvailableText(version);
}
