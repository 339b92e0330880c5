/*
 * Keeps the stored first-run flag in memory, so later outside edits to the settings go unnoticed.
 */
#include "model/onboardingstate.h"

#include "model/userdefaults.h"

OnboardingState::OnboardingState(QSettings* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_hasOnboarded(UserDefaults::boolValue(*defaults, onboardedKey))
{
}

void OnboardingState::markOnboarded()
{
    m_defaults->setValue(onboardedKey, true);
    m_defaults->sync();
    if (m_hasOnboarded)
        return;
    // Set before the signal, so a slot that reads hasOnboarded() sees true.
    m_hasOnboarded = true;
    Q_EMIT hasOnboardedChanged();
}
