import QtQuick
import QtQuick.Controls

// An alert of the start-up screens: title, message, a default button and, when `cancelText` is
// set, a cancel button that only closes it. Only the buttons close it; it holds the keyboard focus
// while it is up, so Escape cannot close the sheet under it.
Popup {
    id: alert
    property string title
    property string message
    property string confirmText: "Ok"
    property string cancelText: ""
    signal confirmed()
    signal cancelled()

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    width: Math.min(parent ? parent.width - 48 : 320, 360)
    padding: 20
    contentItem: Column {
        spacing: 12
        Text {
            objectName: "alertTitle"
            width: alert.availableWidth
            text: alert.title
            font.pixelSize: 17
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: palette.windowText
        }
        Text {
            objectName: "alertMessage"
            width: alert.availableWidth
            text: alert.message
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: palette.windowText
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            Button {
                objectName: "alertCancel"
                visible: alert.cancelText.length > 0
                text: alert.cancelText
                onClicked: alert.cancelled()
            }
            Button {
                objectName: "alertConfirm"
                text: alert.confirmText
                font.weight: Font.DemiBold
                onClicked: alert.confirmed()
            }
        }
    }
}
