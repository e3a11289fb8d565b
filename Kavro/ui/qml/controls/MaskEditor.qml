import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro

// "Paint Mask": the guide image with the mask as a tinted overlay, painted with the mouse, a pen or
// a finger; the tools below it. Strokes reach the view model in the picture's own 0...1
// coordinates, so the picture may be shown at any size.
Rectangle {
    id: editor
    property MaskEditorViewModel viewModel
    signal closed(bool keep)

    objectName: "maskEditor"
    color: palette.window

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Text {
            objectName: "maskEditor.title"
            text: "Paint Mask"
            font.pixelSize: 17
            font.bold: true
            color: palette.windowText
        }

        // The picture, as large as fits, with the overlay and the painting area exactly over it.
        Item {
            id: stage
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property real scale: editor.viewModel.imageWidth > 0
                                          ? Math.min(width / editor.viewModel.imageWidth, height / editor.viewModel.imageHeight) : 1
            Item {
                id: picture
                objectName: "maskEditor.picture"
                width: editor.viewModel.imageWidth * stage.scale
                height: editor.viewModel.imageHeight * stage.scale
                anchors.centerIn: parent
                Image {
                    anchors.fill: parent
                    source: editor.viewModel.guideUrl
                    fillMode: Image.Stretch
                    asynchronous: false
                    cache: false
                }
                Image {
                    objectName: "maskEditor.overlay"
                    anchors.fill: parent
                    source: editor.viewModel.overlayUrl
                    fillMode: Image.Stretch
                    asynchronous: false
                    cache: false
                }
                // Mouse, pen and touch all arrive as presses and moves here.
                MouseArea {
                    objectName: "maskEditor.canvas"
                    anchors.fill: parent
                    preventStealing: true
                    cursorShape: Qt.CrossCursor
                    onPressed: mouse => editor.viewModel.beginStroke(mouse.x / width, mouse.y / height)
                    onPositionChanged: mouse => editor.viewModel.strokeTo(mouse.x / width, mouse.y / height)
                    onReleased: editor.viewModel.endStroke()
                    onCanceled: editor.viewModel.endStroke()
                }
            }
        }

        GridLayout {
            objectName: "maskEditor.brush"
            Layout.fillWidth: true
            columns: editor.width > 600 ? 4 : 2
            columnSpacing: 12
            Text { text: editor.viewModel.brushLabel; color: palette.windowText; font.pixelSize: 12; opacity: 0.7 }
            Slider {
                objectName: "maskEditor.size"
                Layout.fillWidth: true
                from: 1; to: 256; stepSize: 1
                value: editor.viewModel.brushSize
                onMoved: editor.viewModel.brushSize = value
            }
            Text { text: "Hardness"; color: palette.windowText; font.pixelSize: 12; opacity: 0.7 }
            Slider {
                objectName: "maskEditor.hardness"
                Layout.fillWidth: true
                from: 0; to: 1; stepSize: 0.05
                value: editor.viewModel.hardness
                onMoved: editor.viewModel.hardness = value
            }
        }

        Flow {
            objectName: "maskEditor.tools"
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "maskEditor.eraser"
                text: "Eraser"
                checkable: true
                checked: editor.viewModel.erasing
                onToggled: editor.viewModel.erasing = checked
            }
            Button { objectName: "maskEditor.undo"; text: "Undo"; enabled: editor.viewModel.canUndo; onClicked: editor.viewModel.undo() }
            Button { objectName: "maskEditor.clear"; text: "Clear"; onClicked: editor.viewModel.clear() }
            Button { objectName: "maskEditor.invert"; text: "Invert"; onClicked: editor.viewModel.invert() }
            Button { objectName: "maskEditor.cancel"; text: "Cancel"; onClicked: editor.closed(false) }
            Button { objectName: "maskEditor.done"; text: "Done"; highlighted: true; onClicked: editor.closed(true) }
        }
    }
}
