import QtQuick
import QtQuick.Controls

// A multi-line field that grows with its text up to `maxLines` lines and then scrolls inside.
// Any text is kept as typed; `edited` reports every change of the text (the owner writes it
// back only when it differs from the setting).
ScrollView {
    id: view
    property alias text: field.text
    property alias placeholderText: field.placeholderText
    property int maxLines: 5
    property alias field: field
    signal edited(string text)
    function moveFocus(forward, event) {
        event.accepted = true
        const next = field.nextItemInFocusChain(forward)
        if (next)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    FontMetrics { id: metrics; font: field.font }
    implicitHeight: Math.min(field.implicitHeight, maxLines * metrics.height + field.topPadding + field.bottomPadding)
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    TextArea {
        id: field
        objectName: "field"
        wrapMode: TextEdit.Wrap
        font.pixelSize: 17
        leftPadding: 0
        background: null
        onTextChanged: view.edited(text)
        // Tab and Shift+Tab move on to the next control: the field takes no tab characters.
        Keys.onTabPressed: event => view.moveFocus(true, event)
        Keys.onBacktabPressed: event => view.moveFocus(false, event)
    }
}
