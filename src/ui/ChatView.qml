import QtQuick
import QtQuick.Controls
import OrisonaDesk.Ui

// The message list: the greeting or the loading notice while the chat is empty, one bubble per
// message, the last request's error, and an invisible last row. New messages and growing replies
// scroll the list to its end.
Item {
    id: root
    // The chat's visible messages as a list model (roles messageId, role, content, isStreaming,
    // styledText, verses).
    required property var messages
    // Empty when there is no error.
    required property string errorBanner
    required property bool isLoadingModel
    // The objectName of the invisible last row, the scroll target.
    required property string bottomAnchor

    readonly property alias listView: list

    // A verse card under a reply was activated ({reference, text, translation, caption}).
    signal verseActivated(var verse)

    // Set by the latest scroll request; while `follow` runs, content that grows (a reply's
    // text, its verse cards laid out a frame later) keeps the end in view.
    property bool followAnimated: false

    function requestScroll(animated) {
        followAnimated = animated;
        follow.restart();
        Qt.callLater(scrollToEnd, animated);
    }
    function scrollToEnd(animated) {
        list.forceLayout();
        const from = list.contentY;
        scrollAnimation.stop();
        // Builds the last rows so the content height is exact, then includes the bottom margin.
        list.positionViewAtEnd();
        const to = Math.max(list.originY - list.topMargin,
                            list.originY + list.contentHeight + list.bottomMargin - list.height);
        list.contentY = to;
        if (!animated || Math.abs(to - from) < 1)
            return;
        list.contentY = from;
        scrollAnimation.from = from;
        scrollAnimation.to = to;
        scrollAnimation.start();
    }

    Timer {
        id: follow
        interval: 400
    }

    ListView {
        id: list
        objectName: "messageList"
        anchors.fill: parent
        clip: true
        model: root.messages
        spacing: Metrics.rowSpacing
        topMargin: Metrics.listVerticalMargin
        bottomMargin: Metrics.listVerticalMargin
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: false

        // This file's ids are used inside the inline component, as QML allows; qmllint wants
        // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
        // qmllint disable unqualified
        header: Item {
            width: list.width
            height: list.count === 0 ? placeholder.y + placeholder.height : 0
            visible: list.count === 0
            Loader {
                id: placeholder
                objectName: "placeholder"
                x: Metrics.listSideMargin
                y: root.isLoadingModel ? Metrics.loadingTopPadding : Metrics.greetingTopPadding
                width: list.width - 2 * Metrics.listSideMargin
                active: list.count === 0
                sourceComponent: root.isLoadingModel ? loadingComponent : emptyComponent
            }
        }
        // qmllint enable unqualified

        // This file's ids are used inside the inline component, as QML allows; qmllint wants
        // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
        // qmllint disable unqualified
        delegate: Item {
            id: row
            required property var messageId
            required property var role
            required property string content
            required property bool isStreaming
            required property string styledText
            required property var verses
            width: list.width
            height: bubble.implicitHeight
            MessageBubbleView {
                id: bubble
                x: Metrics.listSideMargin
                width: parent.width - 2 * Metrics.listSideMargin
                messageId: row.messageId
                role: row.role
                content: row.content
                isStreaming: row.isStreaming
                styledText: row.styledText
                verses: row.verses
                onVerseActivated: verse => root.verseActivated(verse)
            }
        }
        // qmllint enable unqualified

        // This file's ids are used inside the inline component, as QML allows; qmllint wants
        // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
        // qmllint disable unqualified
        footer: Column {
            width: list.width
            topPadding: Metrics.rowSpacing
            spacing: Metrics.rowSpacing
            Text {
                objectName: "errorText"
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                visible: root.errorBanner !== ""
                x: Metrics.listSideMargin
                width: list.width - 2 * Metrics.listSideMargin
                text: root.errorBanner
                wrapMode: Text.Wrap
                color: SystemColors.red
                font.pixelSize: Metrics.captionSize
            }
            Item {
                objectName: root.bottomAnchor
                width: list.width
                height: 1
            }
        }
        // qmllint enable unqualified

        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        onContentHeightChanged: if (follow.running) root.scrollToEnd(root.followAnimated)
        // A list showing its end keeps showing it when a banner above makes it shorter.
        property bool wasAtEnd: true
        onContentYChanged: wasAtEnd = originY + contentHeight + bottomMargin - (contentY + height) < 2
        onHeightChanged: if (wasAtEnd) endKeeper.restart()
        onCountChanged: root.requestScroll(true)
        Component.onCompleted: root.requestScroll(false)

        // Scrolls once the layout has settled (several height changes in a row scroll once).
        Timer {
            id: endKeeper
            interval: 0
            onTriggered: root.scrollToEnd(false)
        }

        NumberAnimation {
            id: scrollAnimation
            target: list
            property: "contentY"
            duration: Metrics.scrollDuration
            easing.type: Easing.OutQuad
        }
    }

    Connections {
        target: root.messages
        ignoreUnknownSignals: true
        function onDataChanged(topLeft, bottomRight) {
            if (bottomRight.row >= list.count - 1)
                root.requestScroll(true);
        }
        function onModelReset() {
            root.requestScroll(true);
        }
    }

    Component {
        id: loadingComponent
        ModelLoadingView {}
    }
    Component {
        id: emptyComponent
        EmptyStateView {}
    }
}
