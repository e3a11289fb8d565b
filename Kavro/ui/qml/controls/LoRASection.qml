import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The LoRAs: "Add LoRA…" (a file dialog, or a file dropped on the section), then one row per
// LoRA with its switch and weight; those that do not fit the loaded model are dimmed with the
// reason. A row's context menu deletes it, once the user confirms. The list view model holds every rule.
Column {
    id: section
    required property QtObject viewModel

    spacing: 10

    RowLayout {
        width: parent.width
        Text { text: "LoRAs"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "addLoRAButton"
            text: "Add LoRA…"
            onClicked: fileDialog.open()
        }
    }

    Text {
        objectName: "loraAddError"
        visible: section.viewModel.addError !== ""
        width: parent.width
        text: section.viewModel.addError
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: "#d0453a"
    }

    Repeater {
        model: section.viewModel
        delegate: Item {
            id: row
            required property string name
            required property string details
            required property string triggerWords
            required property bool enabled
            required property double weight
            required property bool fits
            required property string reason

            objectName: "loraRow." + name
            width: section.width
            height: rowColumn.height
            opacity: fits ? 1.0 : 0.45

            Column {
                id: rowColumn
                width: parent.width
                spacing: 2
                RowLayout {
                    width: parent.width
                    Text { text: row.name; font.pixelSize: 15; color: palette.windowText; elide: Text.ElideRight; Layout.fillWidth: true }
                    PanelSwitch {
                        objectName: "loraRow." + row.name + ".switch"
                        implicitWidth: 50
                        on: row.enabled
                        enabled: row.fits
                        onChangedByUser: value => section.viewModel.setEnabled(row.name, value)
                    }
                }
                Text {
                    visible: row.details !== ""
                    text: row.details
                    font.pixelSize: 12
                    color: palette.windowText
                    opacity: 0.6
                }
                Text {
                    visible: row.triggerWords !== ""
                    width: parent.width
                    text: "Trigger words: " + row.triggerWords
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: palette.windowText
                    opacity: 0.6
                }
                Text {
                    objectName: "loraRow." + row.name + ".reason"
                    visible: !row.fits
                    width: parent.width
                    text: row.reason
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: palette.windowText
                }
                RowLayout {
                    width: parent.width
                    visible: row.fits
                    Slider {
                        objectName: "loraRow." + row.name + ".weight"
                        Layout.fillWidth: true
                        from: -2
                        to: 2
                        stepSize: 0.05
                        value: row.weight
                        onMoved: section.viewModel.setWeight(row.name, value)
                    }
                    Text { text: row.weight.toFixed(2); font.pixelSize: 13; color: palette.windowText }
                }
            }
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: rowMenu.popup()
            }
            Menu {
                id: rowMenu
                MenuItem {
                    objectName: "loraRow." + row.name + ".delete"
                    text: "Delete…"
                    onTriggered: {
                        deleteAlert.loraName = row.name
                        deleteAlert.open()
                    }
                }
            }
        }
    }

    // Deleting removes the LoRA's file: it asks first.
    Dialog {
        id: deleteAlert
        objectName: "loraDeleteAlert"
        property string loraName
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Delete \u201c" + loraName + "\u201d?"
        Label { text: "The LoRA's file is removed from Kavro. This cannot be undone." }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "loraDeleteConfirm"
                text: "Delete"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    section.viewModel.remove(deleteAlert.loraName)
                    deleteAlert.close()
                }
            }
        }
    }

    DropArea {
        objectName: "loraDropZone"
        width: parent.width
        height: 24
        onDropped: drop => {
            if (drop.hasUrls && drop.urls.length > 0)
                section.viewModel.add(drop.urls[0])
        }
        Text {
            anchors.centerIn: parent
            text: "Drop a LoRA file here"
            font.pixelSize: 12
            color: palette.windowText
            opacity: 0.4
        }
    }

    FileChooser {
        id: fileDialog
        place: "lora"
        preselect: false
        patterns: ["*.safetensors", "*.pt", "*.ckpt", "*.pth", "*.bin"]
        title: "Add LoRA"
        nameFilters: ["LoRA files (*.safetensors *.pt *.ckpt *.pth *.bin)"]
        onChosen: file => section.viewModel.add(file)
    }
}
