#pragma once

#include <QObject>
#include <QSettings>
#include <QStringList>

#include <optional>

// The size of the text on every screen, in four steps, kept in the user defaults under
// "appearance.textSize" as the step's raw value ("small", "default", "large", "larger").
//
// Main thread only. Reads the value once at construction (absent or unknown: `Default`) and
// writes nothing then; every assignment writes through to the settings file at once. `scale`
// multiplies the views' text and symbol sizes; paddings and the popover's size stay.
class TextSizeSetting : public QObject {
    Q_OBJECT
    Q_PROPERTY(Step step READ step WRITE setStep NOTIFY stepChanged)
    Q_PROPERTY(qreal scale READ scale NOTIFY stepChanged)
    Q_PROPERTY(QStringList labels READ labels CONSTANT)

public:
    enum Step { Small, Default, Large, Larger };
    Q_ENUM(Step)

    static constexpr QLatin1String textSizeKey { "appearance.textSize" };

    // `defaults` is not owned and must outlive this object.
    explicit TextSizeSetting(QSettings* defaults, QObject* parent = nullptr);

    Step step() const { return m_step; }
    void setStep(Step step);
    qreal scale() const { return scaleOf(m_step); }

    static qreal scaleOf(Step step);
    static QString rawValue(Step step);
    static std::optional<Step> fromRawValue(const QString& raw);
    // The steps' names in order, as the settings screen shows them (English).
    static QStringList labels();

Q_SIGNALS:
    void stepChanged();

private:
    QSettings* m_defaults;
    Step m_step = Default;
};
