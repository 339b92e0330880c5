pragma Singleton
import QtQuick
import OrisonaDesk.Services

// Sizes shared by the views, in device-independent pixels (the popover's points). Text and
// symbol sizes follow the user's text size (textScale); paddings, radii and the popover's size
// stay, so larger text makes rows taller, never the popover larger.
QtObject {
    readonly property real textScale: TextSizeSetting.scale
    function scaled(size: real): int {
        return Math.round(size * textScale)
    }

    readonly property int popoverWidth: 380
    readonly property int popoverHeight: 550
    readonly property int popoverMinHeight: 360

    // Text sizes of the platform's text styles. Title 2 sizes the large symbols (send, add, the
    // empty lists' symbols).
    readonly property int title2Size: scaled(22)
    readonly property int bodySize: scaled(13)
    readonly property int calloutSize: scaled(13)
    readonly property int captionSize: scaled(11)
    readonly property int caption2Size: scaled(10)
    // Serif texts: replies, verses and journal entries, the header title, the screens' titles,
    // the first-run title.
    readonly property int replySize: scaled(15)
    readonly property int headerTitleSize: scaled(16)
    readonly property int loadingTitleSize: scaled(16)
    readonly property int screenTitleSize: scaled(18)
    readonly property int onboardingTitleSize: scaled(30)
    readonly property int onboardingSymbolSize: scaled(44)

    // Header and banners.
    readonly property int barPadding: 14
    readonly property int headerVerticalPadding: 10
    readonly property int errorBannerVerticalPadding: 8
    readonly property int updateBannerVerticalPadding: 7
    readonly property int statusDotSize: 7
    // Symbols of the header's and bars' borderless buttons, of the error banner and of the
    // journal's prayer marks.
    readonly property int buttonSymbolSize: scaled(17)
    readonly property int bannerSymbolSize: scaled(15)
    readonly property int markSymbolSize: scaled(18)
    // Title bars of the history drawer, journal and settings: 14 left and right (barPadding), 12
    // above and below; their buttons' symbols are a little larger than the header's.
    readonly property int titleBarVerticalPadding: 12
    readonly property int titleBarSymbolSize: scaled(19)
    readonly property int drawerWidth: 262

    // Message list and bubbles.
    readonly property int listSideMargin: 14
    readonly property int listVerticalMargin: 4
    readonly property int rowSpacing: 10
    readonly property int bubbleHorizontalPadding: 12
    readonly property int bubbleVerticalPadding: 8
    readonly property int bubbleRadius: 14
    readonly property int bubbleFreeSide: 36
    readonly property int cardHorizontalPadding: 12
    readonly property int cardVerticalPadding: 9
    readonly property int loadingTopPadding: 60
    readonly property int greetingTopPadding: 28

    // Input bar and quick prompts.
    readonly property int fieldHorizontalPadding: 10
    readonly property int fieldVerticalPadding: 8
    readonly property int fieldRadius: 12
    readonly property int fieldMaxLines: 3
    readonly property int chipHorizontalPadding: 11
    readonly property int chipVerticalPadding: 6
    readonly property int chipRowVerticalPadding: 6

    // Durations (ms).
    readonly property int drawerDuration: 220
    readonly property int scrollDuration: 150
}
