import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/result"

// The result pane's picture and controls button, as the pane builds them.
Item {
    id: page
    width: 390
    height: 844

    SquareImage {
        id: picture
        width: 300
        pressable: true
        source: Theme.placeholder
    }

    ControlsButton {
        id: controls
        y: 320
        width: 358
    }

    TestCase {
        name: "ResultPaneGestures"
        when: windowShown

        function init() {
            picture.showZoomImage = false
            controls.sheetPresenter.showControls = false
        }

        function test_pressOpensTheZoom_data() {
            return [
                { tag: "0.5 s opens the zoom", hold: 500, opens: true },
                { tag: "0.3 s does not", hold: 300, opens: false },
            ]
        }

        function test_pressShowsTheShadowAtFullStrength() {
            const press = findChild(picture, "imagePress")
            const shadow = findChild(picture, "pressShadow")
            compare(shadow.opacity, 0)
            mousePress(press, 100, 100)
            tryVerify(() => Math.abs(shadow.opacity - 0.4) < 0.01, 3000, "0.4 while pressed")
            mouseRelease(press, 100, 100, Qt.LeftButton, Qt.NoModifier, 100)
            tryVerify(() => shadow.opacity < 0.01, 3000)
        }

        function test_pressOpensTheZoom(data) {
            const press = findChild(picture, "imagePress")
            const impacts = testDoubles.haptics.heavyImpacts
            mousePress(press, 100, 100)
            mouseRelease(press, 100, 100, Qt.LeftButton, Qt.NoModifier, data.hold)
            compare(picture.showZoomImage, data.opens)
            compare(testDoubles.haptics.heavyImpacts, impacts + (data.opens ? 1 : 0))
            const edits = testDoubles.textEditing.endEditingCalls
            if (!data.opens)
                verify(edits > 0, "a short press is a tap, which ends editing")
        }

        // Built without the main screen, the button presents a real controls panel of its own,
        // a new one each time, and closing it from code or with Escape logs nothing.
        function test_controlsButtonOpensClosesAndOpensAgain() {
            failOnWarning(/./)
            const button = findChild(controls, "controlsButton")
            const sheet = findChild(controls, "controlsButtonSheet")
            mouseClick(button)
            tryCompare(sheet, "opened", true)
            compare(controls.showControls, true)
            const panel = findChild(sheet.contentItem, "controlsPanel")
            verify(panel && panel.viewModel, "the sheet holds a controls panel")
            verify(findChild(panel, "sections"), "with its sections")
            const first = panel.viewModel
            keyClick(Qt.Key_Escape)
            tryCompare(controls, "showControls", false)
            tryCompare(sheet, "visible", false)

            mouseClick(button)
            tryCompare(sheet, "opened", true)
            compare(controls.showControls, true)
            const second = findChild(sheet.contentItem, "controlsPanel")
            verify(second && second.viewModel && second.viewModel !== first, "a new panel each time")
            controls.sheetPresenter.showControls = false
            tryCompare(sheet, "visible", false)
        }
    }
}
