import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The embeddings the user added, with the kind of model each fits: "Add Embedding…" copies a
// checked file in; a row's context menu deletes it.
ColumnLayout {
    id: block
    property EmbeddingsViewModel viewModel

    objectName: "embeddingsBlock"
    spacing: 6
    RowLayout {
        Layout.fillWidth: true
        Text { text: "Embeddings"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "addEmbedding"
            text: "Add Embedding…"
            onClicked: embeddingDialog.open()
        }
    }
    Repeater {
        model: block.viewModel
        delegate: Item {
            id: embeddingRow
            required property string name
            required property string architecture
            objectName: "embeddingRow"
            Layout.fillWidth: true
            implicitHeight: 24
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: parent.name + "  ·  " + parent.architecture
                font.pixelSize: 14
                color: palette.windowText
            }
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: rowMenu.popup()
            }
            Menu {
                id: rowMenu
                MenuItem { text: "Delete"; onTriggered: block.viewModel.deleteEmbedding(embeddingRow.name) }
            }
        }
    }
    Text {
        objectName: "embeddingsNotice"
        Layout.fillWidth: true
        visible: block.viewModel && block.viewModel.notice !== ""
        text: block.viewModel ? block.viewModel.notice : ""
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: "#d9534f"
    }
    FileChooser {
        id: embeddingDialog
        place: "embedding"
        preselect: false
        patterns: ["*.safetensors", "*.pt", "*.bin"]
        title: "Add an Embedding"
        nameFilters: ["Embeddings (*.safetensors *.pt *.bin)"]
        onChosen: file => block.viewModel.addEmbedding(file)
    }
}
