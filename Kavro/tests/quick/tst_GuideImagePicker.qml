import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/controls"

// The guide image's file dialog inside a real controls panel: its image filter holds when it
// opens, and a panel that closes with the dialog open takes the dialog with it.
Item {
    id: page
    width: 390
    height: 844

    MainScreenViewModel { id: presenter }
    Component {
        id: panelComponent
        ControlsPanel {
            id: panel
            anchors.fill: parent
            viewModel: ControlsPanels.create(presenter, panel)
        }
    }

    TestCase {
        name: "GuideImagePicker"
        when: windowShown

        function test_filterHoldsAndTheDialogGoesWithThePanel() {
            let panel = createTemporaryObject(panelComponent, page)
            const section = panel.viewModel.startingImage
            const picker = section.picker
            verify(picker, "the fixture's file-dialog picker")
            section.openPicker()
            const loader = findChild(panel, "imageFileDialogLoader")
            tryVerify(() => loader.item && loader.item.dialog.visible)
            verify(loader.item.nameFilters.length > 0)
            const dialog = loader.item.dialog
            verify(dialog.nameFilters[dialog.selectedNameFilter.index].indexOf("*.png") >= 0, "the image filter is chosen")

            panel.destroy()
            tryCompare(picker, "dialogShown", false)
            panel = createTemporaryObject(panelComponent, page)
            wait(0)
            compare(findChild(panel, "imageFileDialogLoader").active, false, "the next panel does not open it")
        }
    }
}
