import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The share control of a result: every tap counts a run; then "Save Image…" writes a PNG where
// the user chooses, and "Copy Image" puts the image on the clipboard.
Item {
    id: share
    property ResultPaneViewModel viewModel
    property var image
    property string name
    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    ToolButton {
        id: button
        objectName: "shareButton"
        padding: 2
        contentItem: Icon { name: "square.and.arrow.up"; size: 24; color: Theme.adb_grad2 }
        background: null
        ToolTip.visible: hovered && !menu.visible
        ToolTip.delay: 500
        ToolTip.text: "Save or copy the image"
        onClicked: {
            share.viewModel.shareTapped()
            menu.popup(button, 0, button.height)
        }
    }

    Menu {
        id: menu
        objectName: "shareMenu"
        MenuItem {
            objectName: "shareSave"
            text: "Save Image…"
            onTriggered: saveChooser.open(folder => share.viewModel.suggestedSaveFile(folder, share.name))
        }
        MenuItem {
            objectName: "shareCopy"
            text: "Copy Image"
            onTriggered: share.viewModel.copyImage(share.image)
        }
    }

    // What Copy Image did, for a moment beside the button.
    ToolTip {
        objectName: "shareNotice"
        parent: button
        visible: share.viewModel.shareNotice !== ""
        text: share.viewModel.shareNotice
        timeout: 2500
        onVisibleChanged: if (!visible) share.viewModel.dismissShareNotice()
    }

    // Saves go where the last one went (else Pictures or home), under the image's whole name.
    FileChooser {
        id: saveChooser
        objectName: "saveChooser"
        place: "save"
        title: "Save Image"
        saving: true
        acceptLabel: "Save"
        nameFilters: ["PNG image (*.png)"]
        defaultSuffix: "png"
        onChosen: file => share.viewModel.saveImage(share.image, file)
    }

    Dialog {
        objectName: "shareErrorAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Save Image"
        visible: share.viewModel.shareError !== ""
        standardButtons: Dialog.Ok
        Label { text: share.viewModel.shareError; wrapMode: Text.Wrap; width: 280 }
        onClosed: share.viewModel.shareError = ""
    }
}
