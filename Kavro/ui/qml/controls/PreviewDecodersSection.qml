import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The preview decoders added through the model import, each with the models it draws for and its
// Remove (asked first); and the fast final decode switch with what it does for the loaded model.
// The view model holds every rule.
Column {
    id: section
    required property PreviewDecodersViewModel viewModel
    spacing: 6

    Text { text: "Preview Decoders"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
    Text {
        objectName: "previewDecodersEmpty"
        visible: section.viewModel.count === 0
        width: parent.width
        text: "None added. A TAESD, TAESDXL or TAESD3 file given to the model import draws step previews that look like the picture."
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: palette.windowText
        opacity: 0.6
    }
    Repeater {
        model: section.viewModel
        RowLayout {
            required property string name
            required property string details
            required property bool used
            objectName: "previewDecoderRow." + name
            width: section.width
            Column {
                Layout.fillWidth: true
                Text {
                    width: parent.width
                    text: parent.parent.name + (parent.parent.used ? "  ·  in use" : "")
                    elide: Text.ElideRight
                    font.pixelSize: 15
                    color: palette.windowText
                }
                Text {
                    width: parent.width
                    text: parent.parent.details
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: palette.windowText
                    opacity: 0.6
                }
            }
            Button {
                objectName: "previewDecoderRow." + parent.name + ".remove"
                text: "Remove"
                onClicked: {
                    removeAlert.decoderName = parent.name
                    removeAlert.open()
                }
            }
        }
    }
    RowLayout {
        width: parent.width
        Text { text: "Fast final decode"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        PanelSwitch {
            objectName: "fastFinalDecodeSwitch"
            implicitWidth: 50
            on: section.viewModel.fastFinalDecode
            onChangedByUser: value => section.viewModel.fastFinalDecode = value
        }
    }
    Text {
        objectName: "fastFinalDecodeNote"
        width: parent.width
        text: section.viewModel.fastFinalDecodeNote
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: palette.windowText
        opacity: 0.6
    }

    Dialog {
        id: removeAlert
        objectName: "previewDecoderRemoveAlert"
        property string decoderName
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Remove \u201c" + decoderName + "\u201d?"
        Label { text: "The preview decoder is removed from Kavro. This cannot be undone." }
        footer: DialogButtonBox {
            Button { objectName: "previewDecoderRemoveCancel"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "previewDecoderRemoveConfirm"
                text: "Remove"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    section.viewModel.remove(removeAlert.decoderName)
                    removeAlert.close()
                }
            }
        }
    }
}
