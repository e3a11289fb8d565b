import QtQuick
import QtQuick.Controls
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/controls"

// Popups that open above the controls panel's modal sheet, as the main screen shows it on the
// desktop: the style presets menu and a help popover scroll with the wheel.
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
        name: "PopupWheel"
        when: windowShown

        // Each case starts with no popup above the sheet, also after one that failed.
        function init() {
            const help = findChild(findChild(panel, "styleGroup"), "helpButton")
            help.showHelp = false
            findChild(panel, "presetPicker").popup.close()
            tryCompare(findChild(help, "helpPopover"), "visible", false)
        }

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
            panelList.contentY = 0
        }

        function test_theWheelScrollsALongHelpText() {
            const help = findChild(findChild(panel, "styleGroup"), "helpButton")
            mouseClick(help)
            const popover = findChild(help, "helpPopover")
            tryCompare(popover, "opened", true)
            const text = popover.contentItem.contentItem
            verify(text.contentHeight > text.height, "the help fits: " + text.contentHeight + " " + text.height)
            mouseWheel(popover.contentItem, popover.width / 2, popover.height / 2, 0, -240)
            tryVerify(() => text.contentY > 20 && !text.moving, 3000, "the wheel scrolls the help")
            help.showHelp = false
            tryCompare(popover, "visible", false)
        }
    }
}
