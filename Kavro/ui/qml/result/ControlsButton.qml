import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The large button under the result pane's views: eight symbols, one per section of the
// generation controls panel, and a tap that opens the panel as a sheet. Closing the sheet lowers
// `showControls`, so the next tap opens it again. On the main screen (`presenter` set) the button
// opens the screen's own controls sheet, so there is one panel whichever button opened it.
Item {
    id: controls
    property bool showControls: false
    property MainScreenViewModel presenter: null
    implicitHeight: button.implicitHeight + 10 + 16

    Button {
        id: button
        objectName: "controlsButton"
        y: 10
        width: controls.width
        implicitHeight: 50
        onClicked: controls.presenter ? controls.presenter.settingsTapped() : (controls.showControls = !controls.showControls)
        background: Rectangle {
            radius: 10
            color: button.down ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.16)
                               : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.08)
        }
        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: 16
                Repeater {
                    model: [
                        { name: "paintbrush.fill", size: 12 }, { name: "nosign", size: 13 },
                        { name: "shoeprints.fill", size: 13 }, { name: "aqi.medium", size: 13 },
                        { name: "leaf", size: 13 }, { name: "arrow.triangle.branch", size: 13 },
                        { name: "arrow.up.left.and.arrow.down.right", size: 13 }, { name: "cube.transparent", size: 13 }
                    ]
                    Icon { name: modelData.name; size: modelData.size + 4; color: palette.windowText }
                }
            }
        }
    }

    // The generation controls panel's sheet; the panel itself is the controls panel's own screen.
    Popup {
        id: sheet
        objectName: "controlsButtonSheet"
        parent: Overlay.overlay
        modal: true
        focus: true
        visible: !controls.presenter && controls.showControls
        x: 0
        y: parent ? parent.height * 0.08 : 0
        width: parent ? parent.width : 0
        height: parent ? parent.height - y : 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: controls.showControls = false
    }
}
