#pragma once

#include <QObject>
#include <QSettings>

// Whether the first-run screen has been completed: "user.hasOnboarded" in the user defaults.
// Main thread only. Reads the flag once at construction and writes nothing then; the flag
// only goes from false to true, through markOnboarded().
class OnboardingState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasOnboarded READ hasOnboarded NOTIFY hasOnboardedChanged)

public:
    static constexpr QLatin1String onboardedKey { "user.hasOnboarded" };

    // `defaults` is not owned and must outlive this object.
    explicit OnboardingState(QSettings* defaults, QObject* parent = nullptr);

    bool hasOnboarded() const { return m_hasOnboarded; }

    // Writes true through to the settings file (every call), then notifies if the flag changed.
    Q_INVOKABLE void markOnboarded();

Q_SIGNALS:
    void hasOnboardedChanged();

private:
    QSettings* m_defaults;
    bool m_hasOnboarded = false;
};
