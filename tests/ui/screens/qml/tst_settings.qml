import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui
import OrisonaDesk.TestFixture

Item {
    id: root
    width: 380
    height: 550

    TestCase {
        id: testCase
        // TestCase itself is invisible: views are created in the visible root.
        name: "Settings"
        when: windowShown

        Component {
            id: settingsComponent
            SettingsView {
                width: 380
                height: 550
            }
        }

        function makeSettings() {
            const view = createTemporaryObject(settingsComponent, root)
            verify(view)
            waitForRendering(view)
            return view
        }

        // Each keystroke is stored at once; there is no save button.
        function test_nameIsStoredOnEveryKeystroke() {
            ProfileStore.name = ""
            const view = makeSettings()
            const field = findChild(view, "settingsNameField")
            compare(field.text, "")
            compare(field.placeholderText, "What should I call you?")
            mouseClick(field)
            keyClick("J")
            compare(ProfileStore.name, "J")
            compare(Fixture.storedDefault("profile.name"), "J")
            keyClick("o")
            compare(ProfileStore.name, "Jo")
            compare(Fixture.storedDefault("profile.name"), "Jo")
            // A new settings screen shows the stored name.
            const again = makeSettings()
            compare(findChild(again, "settingsNameField").text, "Jo")
        }

        function test_aboutAndAutoSpeak() {
            ProfileStore.about = ""
            ProfileStore.autoSpeak = false
            const view = makeSettings()
            const about = findChild(view, "settingsAboutField")
            compare(about.placeholderText, "A little about you (optional)")
            about.forceActiveFocus()
            about.insert(0, "Teacher")
            compare(ProfileStore.about, "Teacher")
            compare(Fixture.storedDefault("profile.about"), "Teacher")
            const box = about.parent.parent.parent
            const oneLine = box.height
            about.insert(about.length, "\ntwo\nthree")
            waitForRendering(view)
            const threeLines = box.height
            verify(threeLines > oneLine)
            about.insert(about.length, "\nfour\nfive")
            waitForRendering(view)
            compare(box.height, threeLines, "the field stops growing at three lines")

            const toggle = findChild(view, "settingsAutoSpeak")
            compare(toggle.text, "Read replies aloud automatically")
            verify(!toggle.checked)
            mouseClick(toggle)
            verify(ProfileStore.autoSpeak)
            compare(String(Fixture.storedDefault("profile.autoSpeak")), "true")
            mouseClick(toggle)
            verify(!ProfileStore.autoSpeak)
        }

        // Off by default; the switch writes the autostart entry (found through XDG_CONFIG_HOME,
        // the fixture's temporary folder) and removes it. A folder that cannot be written keeps
        // the switch off and says why under it.
        function test_startAtLogin() {
            compare(Fixture.autostartEntry(), "")
            let view = makeSettings()
            const toggle = findChild(view, "settingsStartAtLogin")
            const error = findChild(view, "settingsStartAtLoginError")
            compare(toggle.text, "Start at login")
            verify(!toggle.checked)
            verify(!error.visible)

            mouseClick(toggle)
            verify(LoginItem.enabled)
            verify(toggle.checked)
            const entry = Fixture.autostartEntry()
            verify(entry.startsWith("[Desktop Entry]\n"), entry)
            verify(/\nExec=".*tst_screens_qml"\n/.test(entry), entry)
            // A new settings screen reads the entry from disk.
            view = makeSettings()
            verify(findChild(view, "settingsStartAtLogin").checked)

            mouseClick(findChild(view, "settingsStartAtLogin"))
            verify(!LoginItem.enabled)
            compare(Fixture.autostartEntry(), "")
            verify(!findChild(view, "settingsStartAtLogin").checked)

            Fixture.blockAutostartFolder(true)
            const blocked = findChild(view, "settingsStartAtLogin")
            const blockedError = findChild(view, "settingsStartAtLoginError")
            mouseClick(blocked)
            verify(!LoginItem.enabled)
            verify(!blocked.checked, "the switch shows the entry that is on disk")
            verify(blockedError.visible)
            verify(blockedError.text.indexOf("autostart") >= 0, blockedError.text)
            waitForRendering(view)
            verify(blockedError.height > 0)

            Fixture.blockAutostartFolder(false)
            mouseClick(blocked)
            verify(LoginItem.enabled)
            verify(blocked.checked)
            verify(!blockedError.visible)
            mouseClick(blocked)
            compare(Fixture.autostartEntry(), "")
        }

        // On by default; the switch writes the user default at once and a new screen shows it.
        function test_checkAutomatically() {
            let view = makeSettings()
            let toggle = findChild(view, "settingsCheckAutomatically")
            compare(toggle.text, "Check for updates automatically")
            verify(UpdateChecker.checksAutomatically)
            verify(toggle.checked)
            mouseClick(toggle)
            verify(!UpdateChecker.checksAutomatically)
            compare(String(Fixture.storedDefault("updates.checkAutomatically")), "false")
            view = makeSettings()
            toggle = findChild(view, "settingsCheckAutomatically")
            verify(!toggle.checked)
            mouseClick(toggle)
            verify(UpdateChecker.checksAutomatically)
            compare(String(Fixture.storedDefault("updates.checkAutomatically")), "true")
        }

        // The four steps in English; a click scales every text size at once, is stored at once,
        // and a new screen shows the choice.
        function test_textSize() {
            let view = makeSettings()
            const sizes = findChild(view, "settingsTextSize")
            compare(sizes.labels, ["Small", "Default", "Large", "Larger"])
            compare(TextSizeSetting.step, TextSizeSetting.Default)
            compare(sizes.currentIndex, 1)
            const privacy = findChild(view, "settingsPrivacy")
            const defaultBody = Metrics.bodySize
            const defaultPrivacySize = privacy.font.pixelSize

            mouseClick(findChild(sizes, "segment3"))
            compare(TextSizeSetting.step, TextSizeSetting.Larger)
            compare(Fixture.storedDefault("appearance.textSize"), "larger")
            compare(Metrics.bodySize, Math.round(defaultBody * 1.3))
            verify(privacy.font.pixelSize > defaultPrivacySize)

            mouseClick(findChild(sizes, "segment0"))
            compare(Fixture.storedDefault("appearance.textSize"), "small")
            verify(Metrics.bodySize < defaultBody)
            view = makeSettings()
            compare(findChild(view, "settingsTextSize").currentIndex, 0)

            mouseClick(findChild(findChild(view, "settingsTextSize"), "segment1"))
            compare(Fixture.storedDefault("appearance.textSize"), "default")
            compare(Metrics.bodySize, defaultBody)
        }

        function test_fixedTexts() {
            const view = makeSettings()
            verify(/^\d+(\.\d+)* \(\d+\)$/.test(findChild(view, "settingsVersion").text))
            const privacy = findChild(view, "settingsPrivacy").text
            verify(privacy.startsWith("All AI runs privately, on-device. Your conversations never leave your "))
            compare(privacy, UiStrings.settingsPrivacyText)
            compare(findChild(view, "settingsShortcut").text, UiStrings.shortcutText)
        }

        // The shortcut row claims the key only while it works. Unavailable: one line with the
        // reason and the command to bind; on GNOME a button that adds it (here without gsettings,
        // so the press reports that it could not).
        function test_shortcutRowTellsWhetherTheKeyWorks() {
            Fixture.setHotKeyUnavailable("")
            const view = makeSettings()
            const value = findChild(view, "settingsShortcut")
            const line = findChild(view, "settingsShortcutUnavailable")
            const button = findChild(view, "settingsAddShortcutButton")
            compare(value.text, UiStrings.shortcutText)
            verify(!line.visible)
            verify(!button.visible)

            Fixture.setHotKeyUnavailable("the desktop has no GlobalShortcuts portal")
            compare(value.text, "Not available")
            verify(line.visible)
            compare(line.text, "Ctrl+Alt+B is not available (the desktop has no GlobalShortcuts portal). "
                + "Bind “orisona-desk --toggle” to a key in your desktop’s keyboard shortcuts to open OrisonaDesk.")
            verify(button.visible)
            compare(button.text, "Add Shortcut to GNOME Settings")
            const result = findChild(view, "settingsAddShortcutResult")
            verify(!result.visible)
            mouseClick(button)
            verify(result.visible)
            compare(result.text, "Couldn't add the shortcut: gsettings could not be started")

            Fixture.setHotKeyUnavailable("")
            verify(!line.visible)
            verify(!button.visible)
            compare(value.text, UiStrings.shortcutText)
        }

        // The whole update row against the local feed: busy button, "Up to date", then a newer
        // version with its download button; settings shown again start without a result line unless
        // a newer version is known. (One function: the checker keeps a found version for the run.)
        function test_updateCheck() {
            const current = UpdateChecker.currentVersion
            Fixture.feed.respond(200, JSON.stringify({ version: current }), 400)
            let view = makeSettings()
            const button = findChild(view, "settingsCheckButton")
            const result = findChild(view, "settingsResult")
            compare(button.text, "Check for Updates")
            verify(!result.visible)
            verify(!findChild(view, "settingsDownloadButton").visible)

            mouseClick(button)
            compare(button.text, "Checking…")
            verify(!button.enabled)
            tryCompare(button, "text", "Check for Updates", 10000)
            verify(button.enabled)
            verify(result.visible)
            compare(result.text, "Up to date")
            compare(String(result.color), String(SystemColors.secondary))
            verify(!findChild(view, "settingsDownloadButton").visible)

            // Settings shown again: no result line until the next check.
            view.destroy()
            view = makeSettings()
            verify(!findChild(view, "settingsResult").visible)

            Fixture.feed.respond(200, JSON.stringify({ version: "999.0" }), 0)
            mouseClick(findChild(view, "settingsCheckButton"))
            tryCompare(findChild(view, "settingsResult"), "text", "v999.0 available", 10000)
            compare(String(findChild(view, "settingsResult").color), String(Ui.Palette.gold))
            const download = findChild(view, "settingsDownloadButton")
            verify(download.visible)
            Fixture.clearOpenedUrls()
            mouseClick(download)
            compare(Fixture.openedUrls.length, 1)
            compare(String(Fixture.openedUrls[0]), String(UpdateChecker.downloadURL))
            verify(String(UpdateChecker.downloadURL).startsWith("https://"))

            // A newer version known before the screen opens shows at once.
            view.destroy()
            view = makeSettings()
            compare(findChild(view, "settingsResult").text, "v999.0 available")
            verify(findChild(view, "settingsDownloadButton").visible)
        }
    }
}
