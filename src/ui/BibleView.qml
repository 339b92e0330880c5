import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The Bible at hand: a chapter with the cited verses marked (the reader), or the search over the
// Bible of the interface language. The title bar leads back to the chat, and in the reader to
// the previous and next chapter and to the search. Escape goes back to the chat.
Rectangle {
    id: root
    required property BibleScreenModel bible
    // The search shows instead of the chapter.
    property bool searching: false
    signal close()

    color: SystemColors.material

    // Shows the chapter the model holds, its first marked verse at the top, the keyboard on the
    // verse list.
    function showReader() {
        searching = false
        positionReader.restart()
    }
    // Once the list has the chapter's rows.
    Timer {
        id: positionReader
        interval: 0
        onTriggered: {
            verseList.positionViewAtIndex(Math.max(0, root.bible.firstMarkedIndex), ListView.Beginning)
            verseList.currentIndex = Math.max(0, root.bible.firstMarkedIndex)
            verseList.forceActiveFocus()
        }
    }
    // The keyboard on what is shown: the search field, or the chapter's verses.
    function focusContent() {
        if (searching)
            searchField.forceActiveFocus()
        else
            verseList.forceActiveFocus()
    }
    function showSearch() {
        searching = true
        searchField.forceActiveFocus()
        searchField.selectAll()
    }
    function openResult(row) {
        if (root.bible.openResult(row))
            showReader()
    }

    Keys.onEscapePressed: root.close()

    Connections {
        target: root.bible
        function onChapterChanged() {
            if (!root.searching)
                root.showReader()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Metrics.barPadding - 4
            Layout.rightMargin: Metrics.barPadding
            Layout.topMargin: Metrics.titleBarVerticalPadding
            Layout.bottomMargin: Metrics.titleBarVerticalPadding
            spacing: 6
            SymbolButton {
                objectName: "bibleBackButton"
                symbol: "chevron.left"
                symbolSize: Metrics.titleBarSymbolSize
                focusPolicy: Qt.TabFocus
                help: "Back to the chat"
                onClicked: root.close()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                ScreenTitleText {
                    objectName: "bibleTitle"
                    Layout.fillWidth: true
                    text: root.searching || !root.bible.hasChapter ? root.bible.searchPlaceholder : root.bible.title
                    // Larger text: a long title takes a second line.
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "bibleTranslation"
                    visible: !root.searching && root.bible.hasChapter
                    text: root.bible.translation
                    font.pixelSize: Metrics.caption2Size
                    color: SystemColors.secondary
                    Accessible.ignored: true
                }
            }
            SymbolButton {
                objectName: "previousChapterButton"
                visible: !root.searching
                enabled: root.bible.hasPrevious
                symbol: "arrow.left"
                symbolSize: Metrics.titleBarSymbolSize
                focusPolicy: Qt.TabFocus
                help: "Previous chapter"
                onClicked: root.bible.previousChapter()
            }
            SymbolButton {
                objectName: "nextChapterButton"
                visible: !root.searching
                enabled: root.bible.hasNext
                symbol: "arrow.right"
                symbolSize: Metrics.titleBarSymbolSize
                focusPolicy: Qt.TabFocus
                help: "Next chapter"
                onClicked: root.bible.nextChapter()
            }
            SymbolButton {
                objectName: "bibleSearchButton"
                visible: !root.searching
                symbol: "magnifyingglass"
                symbolSize: Metrics.titleBarSymbolSize
                focusPolicy: Qt.TabFocus
                help: "Search the Bible"
                onClicked: root.showSearch()
            }
            SymbolButton {
                objectName: "bibleReaderButton"
                visible: root.searching && root.bible.hasChapter
                symbol: "book"
                symbolSize: Metrics.titleBarSymbolSize
                focusPolicy: Qt.TabFocus
                help: "Back to the chapter"
                onClicked: root.showReader()
            }
        }

        TextField {
            id: searchField
            objectName: "bibleSearchField"
            visible: root.searching
            Layout.fillWidth: true
            Layout.leftMargin: Metrics.barPadding
            Layout.rightMargin: Metrics.barPadding
            Layout.bottomMargin: 8
            placeholderText: root.bible.searchPlaceholder
            Accessible.name: "Search the Bible"
            font.pixelSize: Metrics.calloutSize
            selectByMouse: true
            text: root.bible.query
            onTextEdited: root.bible.query = text
            onAccepted: root.openResult(0)
            Keys.onDownPressed: resultList.forceActiveFocus()
        }

        Divider { Layout.fillWidth: true }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: verseList
                objectName: "verseList"
                anchors.fill: parent
                visible: !root.searching
                clip: true
                model: root.bible.verses
                activeFocusOnTab: true
                keyNavigationEnabled: true
                highlightFollowsCurrentItem: false
                topMargin: 8
                bottomMargin: 12
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: root.bible.title
                // This file's ids are used inside the inline component, as QML allows; qmllint wants
                // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
                // qmllint disable unqualified
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    objectName: "verseRow"
                    width: ListView.view.width
                    implicitHeight: verseText.implicitHeight + 6
                    color: modelData.marked ? Ui.Palette.goldFaint : "transparent"
                    border.width: verseList.activeFocus && ListView.isCurrentItem ? 2 : 0
                    border.color: Ui.Palette.gold
                    Accessible.role: Accessible.ListItem
                    Accessible.name: modelData.accessibleName
                    Rectangle {
                        visible: parent.modelData.marked
                        width: 3
                        height: parent.height
                        color: Ui.Palette.gold
                    }
                    Text {
                        id: verseText
                        x: Metrics.listSideMargin
                        y: 3
                        width: parent.width - 2 * Metrics.listSideMargin
                        textFormat: Text.StyledText
                        wrapMode: Text.Wrap
                        text: "<font color=\"" + Ui.Palette.gold + "\"><b>" + parent.modelData.number + "</b></font>&nbsp;"
                            + parent.modelData.html
                        color: Ui.Palette.primary
                        font.family: Fonts.serif
                        font.pixelSize: Metrics.replySize
                        lineHeight: 1.1
                        Accessible.ignored: true
                    }
                }
                // qmllint enable unqualified
            }

            Text {
                objectName: "bibleSearchStatus"
                anchors.centerIn: parent
                width: parent.width - 2 * Metrics.barPadding
                visible: root.searching && root.bible.query.trim() !== "" && resultList.count === 0
                text: root.bible.indexing ? root.bible.indexingText : root.bible.noResultsText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Metrics.calloutSize
                color: SystemColors.secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ListView {
                id: resultList
                objectName: "resultList"
                anchors.fill: parent
                visible: root.searching
                clip: true
                model: root.bible.results
                activeFocusOnTab: true
                keyNavigationEnabled: true
                spacing: 2
                bottomMargin: 12
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: root.bible.resultsAnnouncement
                Keys.onReturnPressed: root.openResult(currentIndex)
                Keys.onEnterPressed: root.openResult(currentIndex)
                Keys.onSpacePressed: root.openResult(currentIndex)

                section.property: "testament"
                section.criteria: ViewSection.FullString
                // qmllint disable unqualified
                section.delegate: Text {
                    required property string section
                    objectName: "bibleSectionLabel"
                    Accessible.role: Accessible.Heading
                    Accessible.name: section
                    width: ListView.view ? ListView.view.width : 0
                    text: section
                    leftPadding: Metrics.listSideMargin
                    rightPadding: Metrics.listSideMargin
                    topPadding: 10
                    bottomPadding: 4
                    font.pixelSize: Metrics.captionSize
                    font.weight: Font.DemiBold
                    color: SystemColors.secondary
                }
                delegate: Rectangle {
                    id: resultRow
                    required property int index
                    required property string reference
                    required property string markedText
                    required property string accessibleText
                    objectName: "resultRow"
                    width: ListView.view.width
                    implicitHeight: resultColumn.implicitHeight + 10
                    color: resultArea.containsMouse ? SystemColors.hover : "transparent"
                    border.width: resultList.activeFocus && ListView.isCurrentItem ? 2 : 0
                    border.color: Ui.Palette.gold
                    Accessible.role: Accessible.ListItem
                    Accessible.name: accessibleText
                    Accessible.onPressAction: root.openResult(index)
                    Column {
                        id: resultColumn
                        x: Metrics.listSideMargin
                        y: 5
                        width: parent.width - 2 * Metrics.listSideMargin
                        spacing: 2
                        Text {
                            text: resultRow.reference
                            font.pixelSize: Metrics.captionSize
                            font.weight: Font.DemiBold
                            color: Ui.Palette.gold
                            Accessible.ignored: true
                        }
                        Text {
                            width: parent.width
                            text: resultRow.markedText
                            textFormat: Text.RichText
                            wrapMode: Text.Wrap
                            color: Ui.Palette.primary
                            font.family: Fonts.serif
                            font.pixelSize: Metrics.bodySize + 1
                            Accessible.ignored: true
                        }
                    }
                    MouseArea {
                        id: resultArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.openResult(resultRow.index)
                    }
                }
                footer: Text {
                    objectName: "bibleMoreText"
                    width: ListView.view ? ListView.view.width : 0
                    visible: root.bible.moreCount > 0
                    height: visible ? implicitHeight : 0
                    text: root.bible.moreText
                    horizontalAlignment: Text.AlignHCenter
                    topPadding: 8
                    font.pixelSize: Metrics.captionSize
                    color: SystemColors.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                // qmllint enable unqualified
            }
        }
    }

    // The results' count for screen readers, announced afresh each time it changes.
    Item {
        id: announcer
        objectName: "bibleResultsAnnouncement"
        width: 1
        height: 1
        visible: false
        Accessible.role: Accessible.Notification
        Accessible.name: root.bible.resultsAnnouncement
    }
    Connections {
        target: root.bible
        function onResultsChanged() {
            announcer.visible = false
            announcer.visible = root.searching && root.bible.resultsAnnouncement !== ""
        }
    }
}
