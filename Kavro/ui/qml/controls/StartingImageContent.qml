import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The Guide Image section's content: the image row (a spacer as wide as the buttons, the well or
// its placeholder, the button column), which is also the drop target, and the strength row.
ColumnLayout {
    id: content
    property StartingImageViewModel viewModel
    readonly property color outline: viewModel.outlineColorName === "tripPositiveGreen" ? Theme.tripPositiveGreen
                                                                                        : palette.mid

    objectName: "startingImageContent"
    spacing: 12

    // The whole image row takes drops: image data, or else the first dropped address.
    Item {
        objectName: "startingImageRow"
        Layout.fillWidth: true
        implicitHeight: imageRow.implicitHeight

        DropArea {
            anchors.fill: parent
            onEntered: content.viewModel.isTargeted = true
            onExited: content.viewModel.isTargeted = false
            onDropped: drop => {
                content.viewModel.isTargeted = false
                const format = drop.formats.find(f => f.startsWith("image/"))
                const data = format !== undefined ? drop.getDataAsArrayBuffer(format) : new ArrayBuffer(0)
                drop.accepted = content.viewModel.performImageDrop(drop.hasUrls ? drop.urls : [], data)
            }
        }

        RowLayout {
            id: imageRow
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 16

            Item { Layout.preferredWidth: buttons.implicitWidth; Layout.preferredHeight: 1 }

            ColumnLayout {
                spacing: 10
                Layout.alignment: Qt.AlignVCenter

                // The well: the image, blurred with the strength, and a picker over it.
                Item {
                    objectName: "startingImageWell"
                    visible: content.viewModel.hasImage
                    Layout.preferredWidth: 256
                    Layout.preferredHeight: 256
                    Layout.minimumWidth: 128
                    Layout.minimumHeight: 128
                    Image {
                        objectName: "startingImage"
                        anchors.fill: parent
                        source: content.viewModel.imageUrl
                        sourceSize: Qt.size(256, 256)
                        fillMode: Image.PreserveAspectFit
                        asynchronous: false
                        cache: false
                    }
                    Rectangle {
                        anchors.fill: parent
                        color: "transparent"
                        radius: 5
                        border.width: 1
                        border.color: content.outline
                    }
                    AbstractButton {
                        objectName: "startingImageWell.picker"
                        anchors.fill: parent
                        background: null
                        onClicked: content.viewModel.openPicker()
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        running: content.viewModel.loading
                        visible: running
                        palette.dark: "white"
                    }
                }

                // The placeholder while there is no image.
                Item {
                    objectName: "startingImagePlaceholder"
                    visible: !content.viewModel.hasImage
                    Layout.preferredWidth: 128
                    Layout.preferredHeight: 128
                    Layout.alignment: Qt.AlignHCenter
                    Rectangle {
                        objectName: "startingImagePlaceholder.outline"
                        anchors.fill: parent
                        color: "transparent"
                        radius: 5
                        border.width: 1
                        border.color: content.outline
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        running: content.viewModel.loading
                        visible: running
                    }
                    Column {
                        anchors.centerIn: parent
                        spacing: 8
                        visible: !content.viewModel.loading
                        Icon {
                            objectName: "startingImagePlaceholder.plus"
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: "plus.circle"
                            size: 26
                            color: content.viewModel.enabled ? Theme.adb_grad2 : palette.windowText
                            opacity: content.viewModel.enabled ? 1 : 0.6
                        }
                        Text {
                            objectName: "startingImagePlaceholder.text"
                            width: 120
                            text: Kit.worded(content.viewModel.placeholderText)
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.bold: true
                            lineHeight: 1.2
                            wrapMode: Text.WordWrap
                            horizontalAlignment: Text.AlignHCenter
                            color: palette.windowText
                            opacity: content.viewModel.placeholderOpacity
                        }
                    }
                    AbstractButton {
                        objectName: "startingImagePlaceholder.picker"
                        anchors.fill: parent
                        enabled: content.viewModel.enabled
                        background: null
                        onClicked: content.viewModel.openPicker()
                    }
                }

                RowLayout {
                    objectName: "photoLibraryFailure"
                    visible: content.viewModel.showPhotoLibraryFailureAlert
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 4
                    Icon { name: "exclamationmark.triangle"; size: 12; color: Theme.errorRed }
                    Text {
                        text: content.viewModel.failureNotice
                        font.pixelSize: 12
                        color: palette.windowText
                        opacity: 0.7
                    }
                }
            }

            ColumnLayout {
                id: buttons
                objectName: "startingImageButtons"
                spacing: 28
                Layout.alignment: Qt.AlignVCenter
                ToolButton {
                    objectName: "viewerImageButton"
                    enabled: content.viewModel.viewerImageEnabled
                    contentItem: Icon { name: "arrow.triangle.branch"; size: 24; color: palette.windowText; opacity: parent.enabled ? 0.6 : 0.25 }
                    background: null
                    onClicked: content.viewModel.useViewerImageAsStartingImage()
                }
                ToolButton {
                    objectName: "photoPickerButton"
                    enabled: content.viewModel.enabled
                    contentItem: Icon { name: "photo.stack"; size: 24; color: palette.windowText; opacity: parent.enabled ? 0.6 : 0.45 * 0.6 }
                    background: null
                    onClicked: content.viewModel.openPicker()
                }
                ToolButton {
                    objectName: "removeImageButton"
                    enabled: content.viewModel.enabled
                    contentItem: Icon { name: "trash"; size: 24; color: palette.windowText; opacity: parent.enabled ? 0.6 : 0.25 }
                    background: null
                    onClicked: content.viewModel.removeStartingImage()
                }
            }
        }

    }

    ColumnLayout {
        objectName: "strengthRow"
        Layout.fillWidth: true
        spacing: 2
        Text {
            objectName: "strengthLabel"
            text: content.viewModel.strengthLabel
            font.pixelSize: 12
            color: palette.windowText
            opacity: 0.7
        }
        Slider {
            objectName: "strengthSlider"
            Layout.fillWidth: true
            from: 0.05
            to: 1.0
            stepSize: 0.05
            snapMode: Slider.SnapAlways
            value: content.viewModel.sliderValue
            onMoved: content.viewModel.sliderValue = value
        }
    }

    // The desktop's picker: a file dialog, made only while it is shown.
    Loader {
        objectName: "imageFileDialogLoader"
        active: !!content.viewModel.picker && content.viewModel.picker.dialogShown !== undefined
                && content.viewModel.picker.dialogShown
        sourceComponent: ImageFileDialog { picker: content.viewModel.picker }
    }
}
