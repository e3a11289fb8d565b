import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro

// "Extend": the enlarged canvas previewed, a button for each side and the step of 64, 128 or 256
// pixels.
Rectangle {
    id: extend
    property ExtendCanvasViewModel viewModel
    signal closed(bool apply)

    objectName: "extendCanvas"
    color: palette.window

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Text { text: "Extend"; font.pixelSize: 17; font.bold: true; color: palette.windowText }

        Image {
            objectName: "extendCanvas.preview"
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: extend.viewModel.previewUrl
            fillMode: Image.PreserveAspectFit
            asynchronous: false
            cache: false
        }
        Text {
            objectName: "extendCanvas.size"
            Layout.alignment: Qt.AlignHCenter
            text: extend.viewModel.canvasSizeText
            color: palette.windowText
            font.pixelSize: 12
            opacity: 0.7
        }

        Flow {
            objectName: "extendCanvas.sides"
            Layout.fillWidth: true
            spacing: 8
            Button { objectName: "extendCanvas.left"; text: "Left"; checkable: true; checked: extend.viewModel.left; onToggled: extend.viewModel.left = checked }
            Button { objectName: "extendCanvas.top"; text: "Top"; checkable: true; checked: extend.viewModel.top; onToggled: extend.viewModel.top = checked }
            Button { objectName: "extendCanvas.right"; text: "Right"; checkable: true; checked: extend.viewModel.right; onToggled: extend.viewModel.right = checked }
            Button { objectName: "extendCanvas.bottom"; text: "Bottom"; checkable: true; checked: extend.viewModel.bottom; onToggled: extend.viewModel.bottom = checked }
        }
        Flow {
            objectName: "extendCanvas.steps"
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: extend.viewModel.steps
                Button {
                    required property int modelData
                    objectName: "extendCanvas.step" + modelData
                    text: modelData + " px"
                    highlighted: extend.viewModel.step === modelData
                    onClicked: extend.viewModel.step = modelData
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Button { objectName: "extendCanvas.cancel"; text: "Cancel"; onClicked: extend.closed(false) }
            Button {
                objectName: "extendCanvas.apply"
                text: "Extend"
                highlighted: true
                enabled: extend.viewModel.canExtend
                onClicked: extend.closed(true)
            }
        }
    }
}
