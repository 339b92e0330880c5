#pragma once

#include <QObject>
#include <QString>

// What the settings screen says about the key that opens the popover. Until the hot key has
// registered or failed nothing is claimed; once it has failed, one line says why and how to bind
// `orisona-desk --toggle` instead. On GNOME the app can add that custom shortcut through GNOME's
// own settings (gsettings, the media-keys plugin's custom keybindings), but only when the user
// presses the button: nothing here changes the desktop's settings by itself. Main thread only.
class ShortcutStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hotKeyUnavailable READ isHotKeyUnavailable NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
    Q_PROPERTY(bool canAddDesktopShortcut READ canAddDesktopShortcut NOTIFY changed)
    Q_PROPERTY(QString desktopShortcutText READ desktopShortcutText NOTIFY changed)
    Q_PROPERTY(bool desktopShortcutFailed READ desktopShortcutFailed NOTIFY changed)
public:
    struct Environment {
        // XDG_CURRENT_DESKTOP: a colon-separated list ("ubuntu:GNOME").
        QString currentDesktop;
        // The gsettings tool; empty when it is not installed.
        QString gsettings;
        // The command a custom shortcut runs, without `--toggle`.
        QString program;
        // From the process's environment and PATH; `program` is the running binary, by its
        // name when PATH finds that same file.
        static Environment system();
    };

    explicit ShortcutStatus(Environment environment = Environment::system(), QObject* parent = nullptr);

    // The custom keybinding's path in GNOME's settings, and the key it is bound to.
    static constexpr const char* kGnomeKeybindingPath
        = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/orisona-desk/";
    static constexpr const char* kGnomeBinding = "<Control><Alt>b";

    void setHotKeyRegistered();
    void setHotKeyUnavailable(const QString& reason);

    bool isHotKeyUnavailable() const { return m_unavailable; }
    QString unavailableText() const;
    // GNOME with gsettings, while the hot key is unavailable and the shortcut not yet added.
    bool canAddDesktopShortcut() const;
    QString desktopShortcutText() const { return m_desktopShortcutText; }
    bool desktopShortcutFailed() const { return m_desktopShortcutFailed; }
    // The command to bind, quoted for a shell where needed.
    QString toggleCommand() const;

    // Adds (or updates) the custom shortcut Control-Alt-B → `toggleCommand()` in GNOME's settings,
    // keeping every other custom shortcut; sets `desktopShortcutText` to the outcome.
    Q_INVOKABLE void addDesktopShortcut();

Q_SIGNALS:
    void changed();

private:
    bool isGnome() const;
    // Runs gsettings with `arguments`; false with `error` set when it fails.
    bool gsettings(const QStringList& arguments, QString* output, QString* error) const;

    Environment m_environment;
    bool m_unavailable = false;
    QString m_reason;
    bool m_desktopShortcutAdded = false;
    bool m_desktopShortcutFailed = false;
    QString m_desktopShortcutText;
};
