import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"
import "../controls"

// The large button under the result pane's views: eight symbols, one per section of the
// generation controls panel, and a tap that opens the panel as a sheet. Closing the sheet lowers
// `showControls`, so the next tap opens it again. On the main screen (`presenter` set) the button
// opens the screen's own controls sheet, so there is one panel whichever button opened it; built
// without one, the button presents the same panel in a sheet of its own.
Item {
    id: controls
    property MainScreenViewModel presenter: null
    readonly property MainScreenViewModel sheetPresenter: presenter ? presenter : ownPresenter
    readonly property bool showControls: sheetPresenter.showControls
    // Docked beside the picture, the panel needs no button.
    visible: !presenter || !presenter.controlsDocked
    implicitHeight: button.implicitHeight + 10 + 16

    MainScreenViewModel { id: ownPresenter }

    Button {
        id: button
        objectName: "controlsButton"
        y: 10
        width: controls.width
        implicitHeight: 50
        onClicked: controls.sheetPresenter.settingsTapped()
        // The symbols alone do not say it: the controls, the model picker and the import are here.
        ToolTip.visible: hovered
        ToolTip.delay: 500
        ToolTip.text: "Controls: style, prompts, steps, guidance, seed, guide image, upscaling and the model (Import Model…)"
        Accessible.name: "Controls"
        background: Rectangle {
            radius: 10
            color: button.down ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.16)
                               : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.08)
        }
        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: 16
                Text {
                    objectName: "controlsButtonLabel"
                    text: "Controls"
                    font.pixelSize: 15
                    font.weight: Font.Medium
                    color: palette.windowText
                    anchors.verticalCenter: parent.verticalCenter
                }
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

    // The sheet of a button built without the main screen: a new controls panel each time.
    Popup {
        id: sheet
        objectName: "controlsButtonSheet"
        parent: Overlay.overlay
        modal: true
        focus: true
        visible: !controls.presenter && ownPresenter.showControls
        x: 0
        y: parent ? parent.height * 0.08 : 0
        width: parent ? parent.width : 0
        height: parent ? parent.height - y : 0
        padding: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: ownPresenter.showControls = false
        background: Rectangle { color: palette.window; radius: 12 }
        contentItem: Loader {
            active: sheet.visible
            sourceComponent: ControlsPanel {
                id: panel
                objectName: "controlsPanel"
                viewModel: ControlsPanels.create(ownPresenter, panel)
            }
        }
    }
}
