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
    // The repainting controls; none hides them.
    property InpaintViewModel inpaint: null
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

    // Repainting part of the guide image: the mask, the canvas, and how the mask is applied. Made
    // only while there is a guide image to repaint.
    Loader {
        active: !!content.inpaint && content.viewModel.hasImage
        visible: active
        Layout.fillWidth: true
        sourceComponent: inpaintRow
    }
    Component {
        id: inpaintRow
        ColumnLayout {
            objectName: "inpaintRow"
            spacing: 4
            RowLayout {
                spacing: 8
                Button {
                    objectName: "paintMaskButton"
                    text: "Paint Mask"
                    enabled: content.viewModel.enabled
                    onClicked: content.inpaint.paintMask()
                }
                Button {
                    objectName: "extendButton"
                    text: "Extend"
                    enabled: content.viewModel.enabled
                    onClicked: content.inpaint.showExtend()
                }
                Text {
                    objectName: "maskState"
                    text: content.inpaint ? content.inpaint.maskState : ""
                    font.pixelSize: 12
                    color: palette.windowText
                    opacity: 0.7
                }
            }
            Text {
                objectName: "maskBlurLabel"
                text: content.inpaint ? content.inpaint.maskBlurLabel : ""
                font.pixelSize: 12
                color: palette.windowText
                opacity: 0.7
            }
            Slider {
                objectName: "maskBlurSlider"
                Layout.fillWidth: true
                from: 0
                to: 64
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: content.inpaint ? content.inpaint.maskBlur : 0
                onMoved: content.inpaint.maskBlur = value
            }
            CheckBox {
                objectName: "onlyMaskedBox"
                text: "Only masked"
                checked: !!content.inpaint && content.inpaint.onlyMasked
                onToggled: content.inpaint.onlyMasked = checked
            }
        }
    }

    // The mask editor and the canvas extension, over the whole window while open.
    // Out of the layout: the popups show over the window, not in the column.
    Loader {
        active: !!content.inpaint
        visible: false
        sourceComponent: Item {
            Popup {
                objectName: "maskEditorPopup"
                parent: Overlay.overlay
                width: parent ? parent.width : 0
                height: parent ? parent.height : 0
                modal: true
                padding: 0
                closePolicy: Popup.CloseOnEscape
                visible: content.inpaint.editorShown
                onClosed: if (content.inpaint.editorShown) content.inpaint.closeEditor(false)
                contentItem: MaskEditor {
                    viewModel: content.inpaint.maskEditor
                    onClosed: keep => content.inpaint.closeEditor(keep)
                }
            }
            Popup {
                objectName: "extendPopup"
                parent: Overlay.overlay
                width: parent ? parent.width : 0
                height: parent ? parent.height : 0
                modal: true
                padding: 0
                closePolicy: Popup.CloseOnEscape
                visible: content.inpaint.extendShown
                onClosed: if (content.inpaint.extendShown) content.inpaint.closeExtend(false)
                contentItem: ExtendCanvas {
                    viewModel: content.inpaint.extender
                    onClosed: apply => content.inpaint.closeExtend(apply)
                }
            }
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
