#pragma once

#include <QObject>
#include <QString>

// Starting the app at login: on Linux an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<app id>.desktop) that runs the app's binary. Off by default (no
// entry). Main thread only.
//
// `enabled` reads the entry's presence (an entry with Hidden=true or X-GNOME-Autostart-enabled=
// false counts as off, as desktops treat it). Setting it writes the entry atomically or removes it;
// a failure leaves the previous state, keeps `enabled` as it is on disk and sets `errorText`.
class LoginItem : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
public:
    // `autostartDir` empty: the user's autostart folder. `program` empty: the running binary.
    explicit LoginItem(QString autostartDir = {}, QString program = {}, QObject* parent = nullptr);

    static constexpr const char* kAppId = "app.orisonadesk.OrisonaDesk";

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    QString errorText() const { return m_errorText; }
    QString entryPath() const;

    // The entry's text for `program`, quoted as desktop entries require.
    static QString entryText(const QString& program);

Q_SIGNALS:
    void enabledChanged();
    void errorTextChanged();

private:
    bool readEnabled() const;
    void setErrorText(const QString& text);

    QString m_dir;
    QString m_program;
    bool m_enabled = false;
    QString m_errorText;
};
