#pragma once

#include "chat/enginestate.h"
#include "i18n/applanguage.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The screens' texts in the language in force, for the views. The language is read from
// the system when the object is made and again on refresh() (the root calls it each time the
// popover is shown); a host or test may also set it by raw value ("turkish"). Every text
// property changes with `language`.
class UiStrings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The raw value of the language in force ("english" … "turkish"); unknown values are ignored.
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString greeting READ greeting NOTIFY languageChanged)
    Q_PROPERTY(QString loadingTitle READ loadingTitle NOTIFY languageChanged)
    Q_PROPERTY(QString privacyNote READ privacyNote NOTIFY languageChanged)
    Q_PROPERTY(QString modelErrorMessage READ modelErrorMessage NOTIFY languageChanged)
    Q_PROPERTY(QString retryLabel READ retryLabel NOTIFY languageChanged)
    Q_PROPERTY(QString updateLabel READ updateLabel NOTIFY languageChanged)
    Q_PROPERTY(QString inputPlaceholder READ inputPlaceholder NOTIFY languageChanged)
    Q_PROPERTY(QString namePrompt READ namePrompt NOTIFY languageChanged)
    Q_PROPERTY(QString beginLabel READ beginLabel NOTIFY languageChanged)
    // The journal screen's.
    Q_PROPERTY(QString journalTitle READ journalTitle NOTIFY languageChanged)
    Q_PROPERTY(QString gratitudeLabel READ gratitudeLabel NOTIFY languageChanged)
    Q_PROPERTY(QString prayersLabel READ prayersLabel NOTIFY languageChanged)
    Q_PROPERTY(QString gratitudePlaceholder READ gratitudePlaceholder NOTIFY languageChanged)
    Q_PROPERTY(QString prayerPlaceholder READ prayerPlaceholder NOTIFY languageChanged)
    Q_PROPERTY(QString answeredLabel READ answeredLabel NOTIFY languageChanged)
    Q_PROPERTY(QString journalEmptyText READ journalEmptyText NOTIFY languageChanged)
    // Texts that name the machine ("computer" on Linux where the Mac build says "Mac") or its
    // keys, English in every language: the first-run screen's footer, the settings screen's
    // privacy line, the hot key in the platform's usual notation.
    Q_PROPERTY(QString onboardingFooter READ onboardingFooter CONSTANT)
    Q_PROPERTY(QString settingsPrivacyText READ settingsPrivacyText CONSTANT)
    Q_PROPERTY(QString shortcutText READ shortcutText CONSTANT)
    // The four chips, each {symbol, label, prompt}, in table order.
    Q_PROPERTY(QVariantList quickPrompts READ quickPrompts NOTIFY languageChanged)

public:
    explicit UiStrings(QObject* parent = nullptr);

    AppLanguage appLanguage() const { return m_language; }
    QString language() const { return m_language.rawValue(); }
    void setLanguage(const QString& rawValue);
    void setAppLanguage(AppLanguage language);

    QString greeting() const;
    QString loadingTitle() const;
    QString privacyNote() const;
    QString modelErrorMessage() const;
    QString retryLabel() const;
    QString updateLabel() const;
    QString inputPlaceholder() const;
    QString namePrompt() const;
    QString beginLabel() const;
    QString journalTitle() const { return m_language.journalStrings().title; }
    QString gratitudeLabel() const { return m_language.journalStrings().gratitude; }
    QString prayersLabel() const { return m_language.journalStrings().prayers; }
    QString gratitudePlaceholder() const { return m_language.journalStrings().gratitudePlaceholder; }
    QString prayerPlaceholder() const { return m_language.journalStrings().prayerPlaceholder; }
    QString answeredLabel() const { return m_language.journalStrings().answered; }
    QString journalEmptyText() const { return m_language.journalStrings().empty; }
    static QString onboardingFooter();
    static QString settingsPrivacyText();
    static QString shortcutText();
    QVariantList quickPrompts() const;

    // The header's status line for `state`. From QML pass `UiStrings.language` as `language` so
    // the binding follows it; an unknown language means the one in force.
    QString engineStatusText(const EngineState& state) const;
    Q_INVOKABLE QString engineStatusText(const EngineState& state, const QString& language) const;
    // The update banner's sentence for `version` (QML: pass `UiStrings.language` likewise).
    QString updateAvailableText(const QString& version) const;
    Q_INVOKABLE QString updateAvailableText(const QString& version, const QString& language) const;
    // Reads the system's language again.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void languageChanged();

private:
    AppLanguage m_language;
};
