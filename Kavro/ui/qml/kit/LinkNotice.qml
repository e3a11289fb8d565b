import QtQuick
import QtQuick.Controls
import Kavro

// Says so when a link could not be opened (no browser, or an address the app does not open), with
// the address to copy by hand. One per window, over every sheet.
Popup {
    id: notice
    objectName: "linkNotice"
    parent: Overlay.overlay
    z: 1000
    modal: false
    closePolicy: Popup.NoAutoClose
    visible: Kit.unopenedLink !== ""
    onClosed: Kit.dismissUnopenedLink()
    width: Math.min(420, parent ? parent.width - 32 : 420)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    padding: 16
    background: Rectangle {
        color: palette.window
        radius: 12
        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.25)
    }

    contentItem: Column {
        spacing: 8
        Text {
            objectName: "linkNotice.title"
            width: notice.availableWidth
            text: "The link could not be opened."
            font.pixelSize: 14
            font.bold: true
            color: palette.windowText
            wrapMode: Text.Wrap
        }
        TextEdit {
            objectName: "linkNotice.address"
            width: notice.availableWidth
            text: Kit.unopenedLink
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.pixelSize: 13
            color: palette.windowText
        }
        Button {
            objectName: "linkNotice.ok"
            anchors.right: parent.right
            text: "OK"
            onClicked: notice.close()
        }
    }
}
