import QtQuick

// Lets a text area's placeholder wrap onto more lines instead of being cut short: the style draws
// it as one elided line, and already sizes the area to the placeholder's height. Matters at large
// text sizes, where some languages' placeholders are wider than the field.
QtObject {
    required property Item textArea

    Component.onCompleted: {
        for (let i = 0; i < textArea.children.length; ++i) {
            const child = textArea.children[i]
            if (child.elide !== undefined && child.wrapMode !== undefined && child.text === textArea.placeholderText)
                child.wrapMode = Text.Wrap
        }
    }
}
