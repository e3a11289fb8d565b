import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro

// The Single Model Install switch with its confirmation alert. Turning it on asks first; turning
// it off stores at once.
PanelSwitchRow {
    id: row
    property PanelOptionsViewModel viewModel

    objectName: "singleModelInstallRow"
    title: "Single Model Install"
    symbol: viewModel.singleModelInstallSymbol
    helpName: "singleModelInstall"
    on: viewModel.deleteOtherModelsBeforeInstall
    onChangedByUser: value => viewModel.deleteOtherModelsBeforeInstall = value

    Popup {
        id: alert
        objectName: "singleModelInstallAlert"
        parent: Overlay.overlay
        width: Math.min(320, parent ? parent.width - 32 : 320)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? Math.max(16, (parent.height - height) / 2) : 0
        modal: true
        focus: true
        padding: 20
        // Esc stands for cancel; a press outside does nothing, as with any alert.
        closePolicy: Popup.CloseOnEscape
        visible: row.viewModel.showSingleModelInstallAlert
        onClosed: if (row.viewModel.showSingleModelInstallAlert) row.viewModel.cancelSingleModelInstall()
        background: Rectangle { color: palette.window; radius: 12; border.color: Qt.rgba(0, 0, 0, 0.15) }

        contentItem: Column {
            spacing: 12
            Text {
                objectName: "singleModelInstallAlert.title"
                width: alert.availableWidth
                text: row.viewModel.singleModelInstallAlertTitle
                font.pixelSize: 17
                font.bold: true
                color: palette.windowText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
            Text {
                objectName: "singleModelInstallAlert.message"
                width: alert.availableWidth
                text: Kit.wordedWithin(row.viewModel.singleModelInstallAlertMessage)
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                color: palette.windowText
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                Button {
                    objectName: "singleModelInstallAlert.cancel"
                    text: "Cancel"
                    onClicked: row.viewModel.cancelSingleModelInstall()
                }
                Button {
                    objectName: "singleModelInstallAlert.enable"
                    text: "Enable"
                    highlighted: true
                    onClicked: row.viewModel.enableSingleModelInstall()
                }
            }
        }
    }
}
