import QtQuick
import QtQuick.Controls
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/controls"

// The style presets menu inside the panel's modal sheet, as the main screen shows it on the desktop.
Item {
    id: page
    width: 1280
    height: 800

    MainScreenViewModel { id: presenter }

    Popup {
        id: sheet
        parent: Overlay.overlay
        modal: true
        focus: true
        visible: true
        y: page.height * 0.08
        width: page.width
        height: page.height - y
        padding: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        contentItem: ControlsPanel {
            id: panel
            viewModel: ControlsPanels.create(presenter, panel)
        }
    }

    TestCase {
        name: "PresetMenuWheel"
        when: windowShown

        function test_theWheelScrollsTheOpenMenuAndOnlyIt() {
            const picker = findChild(panel, "presetPicker")
            const panelList = findChild(panel, "panelScroll").contentItem
            verify(picker)
            mouseClick(picker)
            tryCompare(picker.popup, "opened", true)
            const list = picker.popup.contentItem
            verify(list.contentHeight > list.height, "the presets do not fit: " + list.contentHeight + " " + list.height)

            const top = list.contentY
            mouseWheel(list, list.width / 2, list.height / 2, 0, -360)
            tryVerify(() => list.contentY > top + 20 && !list.moving, 3000, "the wheel scrolls the menu down")
            const down = list.contentY
            mouseWheel(list, list.width / 2, list.height / 2, 0, 120)
            tryVerify(() => list.contentY < down - 10 && !list.moving, 3000, "and back up")
            verify(picker.popup.opened, "the menu stays open")
            verify(sheet.opened, "and so does the sheet")
            compare(panelList.contentY, 0, "the panel under the menu keeps its place")

            // Once the menu is closed the wheel is the panel's again.
            keyClick(Qt.Key_Escape)
            tryCompare(picker.popup, "visible", false)
            verify(sheet.opened, "Escape closed only the menu")
            mouseWheel(panelList, panelList.width / 2, 200, 0, -120)
            tryVerify(() => panelList.contentY > 0, 3000, "the wheel scrolls the panel")
        }
    }
}
