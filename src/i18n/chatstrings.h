#pragma once

#include "i18n/applanguage.h"

#include <QList>
#include <QString>

// The texts of the chat screens (header, banners, message list, input bar, quick prompts), one
// row per language in AppLanguage's order. Constant tables; nothing is cached per language.
namespace ChatStrings {

// The three things the header's status line can say about the engine.
enum class EngineStatus {
    loading, // idle or loading: the model is still being prepared
    ready, // ready or generating: the model runs without a network
    unavailable, // failed
};

// One quick-prompt chip. `symbol` names the chip's symbol (the same in every language);
// `prompt` is the full text sent when the chip is chosen.
struct QuickPrompt {
    QString symbol;
    QString label;
    QString prompt;
    bool operator==(const QuickPrompt&) const = default;
};

QString engineStatusText(AppLanguage language, EngineStatus status);
QString modelErrorMessage(AppLanguage language);
QString retryLabel(AppLanguage language);
QString updateLabel(AppLanguage language);
QString greeting(AppLanguage language);
QString loadingTitle(AppLanguage language);
QString privacyNote(AppLanguage language);
QString inputPlaceholder(AppLanguage language);
// The first-run screen's completing button.
QString beginLabel(AppLanguage language);
// The four chips of `language`, always in the same order (pray, peace, morning, gratitude).
QList<QuickPrompt> quickPrompts(AppLanguage language);

} // namespace ChatStrings
