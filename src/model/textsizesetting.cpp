/*
 * Holds the table that ties each text-size step to its stored text, label and scale, and keeps the
 * step in memory in line with the settings store.
 */
#include "model/textsizesetting.h"

#include "model/userdefaults.h"

#include <array>

namespace {

// The entries stand in the order of the Step enum: scaleOf() and rawValue() use the enum's number
// as the index, and fromRawValue() casts the index back.
struct StepInfo {
    QLatin1String raw;
    const char* label;
    qreal scale;
};

// Larger is the largest step whose text still fits every screen of the 380-point popover in all
// seven languages; Small keeps the smallest captions at 9 pixels.
constexpr std::array<StepInfo, 4> kSteps { {
    { QLatin1String("small"), "Small", 0.9 },
    { QLatin1String("default"), "Default", 1.0 },
    { QLatin1String("large"), "Large", 1.15 },
    { QLatin1String("larger"), "Larger", 1.3 },
} };

} // namespace

TextSizeSetting::TextSizeSetting(QSettings* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_step(fromRawValue(UserDefaults::stringValue(*defaults, textSizeKey)).value_or(Default))
{
}

void TextSizeSetting::setStep(Step step)
{
    // A number cast to Step from outside the enum would make at() in rawValue() throw.
    if (step < Small || step > Larger)
        return;
    // Written even when the step is unchanged, so choosing Default also replaces an unknown stored
    // text.
    m_defaults->setValue(textSizeKey, rawValue(step));
    m_defaults->sync();
    if (step == m_step)
        return;
    m_step = step;
    Q_EMIT stepChanged();
}

qreal TextSizeSetting::scaleOf(Step step)
{
    return kSteps.at(std::size_t(step)).scale;
}

QString TextSizeSetting::rawValue(Step step)
{
    return kSteps.at(std::size_t(step)).raw;
}

std::optional<TextSizeSetting::Step> TextSizeSetting::fromRawValue(const QString& raw)
{
    for (std::size_t i = 0; i < kSteps.size(); ++i) {
        if (raw == kSteps[i].raw)
            return Step(i);
    }
    return std::nullopt;
}

QStringList TextSizeSetting::labels()
{
    QStringList labels;
    for (const StepInfo& step : kSteps)
        labels.append(QString::fromLatin1(step.label));
    return labels;
}
