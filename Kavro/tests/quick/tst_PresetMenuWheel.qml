import QtQuick
import QtQuick.Controls
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/controls"

// The style presets menu inside the panel's sheet, as the main screen shows it on the desktop.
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
        contentItem: ControlsPanel {
            id: panel
            viewModel: ControlsPanels.create(presenter, panel)
        }
    }

    TestCase {
        name: "PresetMenuWheel"
        when: windowShown

        function test_theWheelScrollsTheOpenMenu() {
            const picker = findChild(panel, "presetPicker")
            verify(picker)
            mouseClick(picker)
            tryCompare(picker.popup, "opened", true)
            const list = picker.popup.contentItem
            verify(list.contentHeight > list.height, "the presets do not fit: " + list.contentHeight + " " + list.height)
            const before = list.contentY
            mouseWheel(list, list.width / 2, list.height / 2, 0, -360)
            tryVerify(() => list.contentY > before + 20, 2000, "the wheel scrolls the menu")
            verify(picker.popup.opened, "and leaves it open")
        }
    }
}
