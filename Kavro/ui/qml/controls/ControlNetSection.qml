import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The ControlNets: "Add ControlNet…" (a file dialog, or a file dropped on the section) imports one
// with its progress and a cancel; then one row per ControlNet with its family, switch, weight,
// start and end, its control image (chosen, dropped, pasted or the current result), its
// preprocessor and a preview of the control image a run takes. Those for another family than the
// loaded model's are dimmed with the reason. A row's context menu deletes it, once the user
// confirms. The list view model holds every rule.
Column {
    id: section
    required property QtObject viewModel

    spacing: 10

    RowLayout {
        width: parent.width
        Text { text: "ControlNets"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "addControlNetButton"
            text: "Add ControlNet…"
            enabled: !section.viewModel.adding
            onClicked: fileDialog.open()
        }
    }

    // The import in progress.
    RowLayout {
        objectName: "controlNetAdding"
        visible: section.viewModel.adding
        width: parent.width
        Text {
            text: "Adding " + section.viewModel.addingName + "…"
            font.pixelSize: 13
            color: palette.windowText
            elide: Text.ElideRight
            Layout.maximumWidth: parent.width / 2
        }
        ProgressBar { Layout.fillWidth: true; from: 0; to: 1; value: section.viewModel.addProgress }
        Button {
            objectName: "cancelControlNetAdd"
            text: "Cancel"
            onClicked: section.viewModel.cancelAdd()
        }
    }

    Text {
        objectName: "controlNetAddError"
        visible: section.viewModel.addError !== ""
        width: parent.width
        text: section.viewModel.addError
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: "#d0453a"
    }
    Text {
        objectName: "controlNetAddNote"
        visible: section.viewModel.addNote !== ""
        width: parent.width
        text: section.viewModel.addNote
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: "#8a8a8a"
    }
    Text {
        objectName: "controlNetImageError"
        visible: section.viewModel.imageError !== ""
        width: parent.width
        text: section.viewModel.imageError
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: "#d0453a"
    }

    Repeater {
        model: section.viewModel
        delegate: Item {
            id: row
            required property string name
            required property string family
            required property bool enabled
            required property double weight
            required property double guidanceStart
            required property double guidanceEnd
            required property string preprocessor
            required property int lowThreshold
            required property int highThreshold
            required property string resizeMode
            required property bool hasControlImage
            required property url preview
            required property bool fits
            required property string reason

            objectName: "controlNetRow." + name
            width: section.width
            height: rowColumn.height
            opacity: fits ? 1.0 : 0.45

            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: rowMenu.popup()
            }

            Column {
                id: rowColumn
                width: parent.width
                spacing: 4
                RowLayout {
                    width: parent.width
                    Text { text: row.name; font.pixelSize: 15; color: palette.windowText; elide: Text.ElideRight; Layout.fillWidth: true }
                    PanelSwitch {
                        objectName: "controlNetRow." + row.name + ".switch"
                        implicitWidth: 50
                        on: row.enabled
                        enabled: row.fits
                        onChangedByUser: value => section.viewModel.setEnabled(row.name, value)
                    }
                }
                Text {
                    visible: row.family !== ""
                    text: row.family
                    font.pixelSize: 12
                    color: palette.windowText
                    opacity: 0.6
                }
                Text {
                    visible: !row.fits
                    width: parent.width
                    text: row.reason
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: palette.windowText
                }

                GridLayout {
                    visible: row.fits
                    width: parent.width
                    columns: 3
                    columnSpacing: 8
                    rowSpacing: 0
                    Text { text: "Weight"; font.pixelSize: 13; color: palette.windowText }
                    Slider {
                        objectName: "controlNetRow." + row.name + ".weight"
                        Layout.fillWidth: true
                        from: 0; to: 2; stepSize: 0.05
                        value: row.weight
                        onMoved: section.viewModel.setWeight(row.name, value)
                    }
                    Text { text: row.weight.toFixed(2); font.pixelSize: 13; color: palette.windowText }
                    Text { text: "Start"; font.pixelSize: 13; color: palette.windowText }
                    Slider {
                        objectName: "controlNetRow." + row.name + ".start"
                        Layout.fillWidth: true
                        from: 0; to: 1; stepSize: 0.05
                        value: row.guidanceStart
                        onMoved: section.viewModel.setStart(row.name, value)
                    }
                    Text { text: row.guidanceStart.toFixed(2); font.pixelSize: 13; color: palette.windowText }
                    Text { text: "End"; font.pixelSize: 13; color: palette.windowText }
                    Slider {
                        objectName: "controlNetRow." + row.name + ".end"
                        Layout.fillWidth: true
                        from: 0; to: 1; stepSize: 0.05
                        value: row.guidanceEnd
                        onMoved: section.viewModel.setEnd(row.name, value)
                    }
                    Text { text: row.guidanceEnd.toFixed(2); font.pixelSize: 13; color: palette.windowText }
                }

                RowLayout {
                    visible: row.fits
                    width: parent.width
                    Text { text: "Preprocessor"; font.pixelSize: 13; color: palette.windowText }
                    ComboBox {
                        objectName: "controlNetRow." + row.name + ".preprocessor"
                        Layout.fillWidth: true
                        model: section.viewModel.preprocessors
                        currentIndex: section.viewModel.preprocessors.indexOf(row.preprocessor)
                        onActivated: index => section.viewModel.setPreprocessor(row.name, section.viewModel.preprocessors[index])
                    }
                }
                GridLayout {
                    visible: row.fits && row.preprocessor === "Canny"
                    width: parent.width
                    columns: 3
                    columnSpacing: 8
                    rowSpacing: 0
                    Text { text: "Low"; font.pixelSize: 13; color: palette.windowText }
                    Slider {
                        objectName: "controlNetRow." + row.name + ".low"
                        Layout.fillWidth: true
                        from: 1; to: 255; stepSize: 1
                        value: row.lowThreshold
                        onMoved: section.viewModel.setLowThreshold(row.name, value)
                    }
                    Text { text: row.lowThreshold; font.pixelSize: 13; color: palette.windowText }
                    Text { text: "High"; font.pixelSize: 13; color: palette.windowText }
                    Slider {
                        objectName: "controlNetRow." + row.name + ".high"
                        Layout.fillWidth: true
                        from: 1; to: 255; stepSize: 1
                        value: row.highThreshold
                        onMoved: section.viewModel.setHighThreshold(row.name, value)
                    }
                    Text { text: row.highThreshold; font.pixelSize: 13; color: palette.windowText }
                }
                RowLayout {
                    visible: row.fits
                    width: parent.width
                    Text { text: "Resize"; font.pixelSize: 13; color: palette.windowText }
                    ComboBox {
                        objectName: "controlNetRow." + row.name + ".resizeMode"
                        Layout.fillWidth: true
                        model: section.viewModel.resizeModes
                        currentIndex: section.viewModel.resizeModes.indexOf(row.resizeMode)
                        onActivated: index => section.viewModel.setResizeMode(row.name, section.viewModel.resizeModes[index])
                    }
                }

                // The control image: its preview (as the run takes it) doubles as the drop target.
                RowLayout {
                    visible: row.fits
                    width: parent.width
                    spacing: 8
                    Rectangle {
                        objectName: "controlNetRow." + row.name + ".preview"
                        Layout.preferredWidth: 96
                        Layout.preferredHeight: 96
                        color: "transparent"
                        border.color: palette.mid
                        border.width: 1
                        radius: 4
                        Image {
                            anchors.fill: parent
                            anchors.margins: 2
                            visible: row.hasControlImage
                            source: row.preview
                            fillMode: Image.PreserveAspectFit
                            asynchronous: false
                            cache: false
                        }
                        Text {
                            visible: !row.hasControlImage
                            anchors.fill: parent
                            anchors.margins: 6
                            text: "Drop a control image here"
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            font.pixelSize: 11
                            color: palette.windowText
                            opacity: 0.5
                        }
                        DropArea {
                            anchors.fill: parent
                            onDropped: drop => {
                                if (drop.hasUrls && drop.urls.length > 0)
                                    section.viewModel.chooseControlImage(row.name, drop.urls[0])
                            }
                        }
                    }
                    ColumnLayout {
                        Layout.alignment: Qt.AlignTop | Qt.AlignLeft
                        spacing: 2
                        Button {
                            Layout.alignment: Qt.AlignLeft
                            objectName: "controlNetRow." + row.name + ".chooseImage"
                            text: "Choose Image…"
                            onClicked: {
                                imageDialog.controlNetName = row.name
                                imageDialog.open()
                            }
                        }
                        RowLayout {
                            Layout.alignment: Qt.AlignLeft
                            spacing: 4
                            Button {
                                objectName: "controlNetRow." + row.name + ".paste"
                                text: "Paste"
                                onClicked: section.viewModel.pasteControlImage(row.name)
                            }
                            Button {
                                objectName: "controlNetRow." + row.name + ".useResult"
                                text: "Use Result"
                                enabled: section.viewModel.hasResult
                                onClicked: section.viewModel.useResult(row.name)
                            }
                        }
                    }
                    Item { Layout.fillWidth: true }  // the buttons stay beside the preview
                }
            }
            Menu {
                id: rowMenu
                MenuItem {
                    objectName: "controlNetRow." + row.name + ".delete"
                    text: "Delete…"
                    onTriggered: {
                        deleteAlert.controlNetName = row.name
                        deleteAlert.open()
                    }
                }
            }
        }
    }

    // Deleting removes the imported ControlNet: it asks first.
    Dialog {
        id: deleteAlert
        objectName: "controlNetDeleteAlert"
        property string controlNetName
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Delete \u201c" + controlNetName + "\u201d?"
        Label { text: "The ControlNet is removed from Kavro. This cannot be undone." }
        footer: DialogButtonBox {
            Button { objectName: "controlNetDeleteCancel"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "controlNetDeleteConfirm"
                text: "Delete"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    section.viewModel.remove(deleteAlert.controlNetName)
                    deleteAlert.close()
                }
            }
        }
    }

    DropArea {
        width: parent.width
        height: 24
        onDropped: drop => {
            if (drop.hasUrls && drop.urls.length > 0)
                section.viewModel.add(drop.urls[0])
        }
        Text {
            anchors.centerIn: parent
            text: "Drop a ControlNet file here"
            font.pixelSize: 12
            color: palette.windowText
            opacity: 0.4
        }
    }

    FileChooser {
        id: fileDialog
        place: "controlnet"
        preselect: false
        patterns: ["*.safetensors", "*.pth", "*.ckpt", "*.pt", "config.json"]
        title: "Add ControlNet"
        // A ControlNet folder is chosen by its config.json (or its weight file): named after the folder.
        nameFilters: ["ControlNet files (*.safetensors *.pth *.ckpt *.pt)", "ControlNet folders (config.json)"]
        onChosen: file => section.viewModel.add(file)
    }
    FileChooser {
        id: imageDialog
        property string controlNetName
        place: "controlImage"
        title: "Choose Control Image"
        nameFilters: ["Images (*.png *.jpg *.jpeg *.webp *.bmp)"]
        onChosen: file => section.viewModel.chooseControlImage(controlNetName, file)
    }
}
