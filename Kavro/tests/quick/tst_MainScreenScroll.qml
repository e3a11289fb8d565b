import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/main"

Item {
    id: page
    width: 390
    height: 650

    TextToImage {
        id: screen
        anchors.fill: parent
        generation: QtObject {
            id: prompts
            property string positivePrompt: "a cat"
            property string stylePrompt: ""
        }
    }

    TestCase {
        name: "MainScreenScroll"
        when: windowShown

        function test_tenLinesTurnScrollingOn() {
            const scroll = findChild(screen, "mainScroll")
            tryCompare(screen.viewModel, "fitInScreen", true)
            compare(scroll.interactive, false, "short content does not scroll")

            prompts.positivePrompt = "line\n".repeat(12)
            tryCompare(screen.viewModel, "fitInScreen", false)
            compare(scroll.interactive, true, "a prompt grown to 10 lines scrolls the screen")
            verify(findChild(screen, "promptField").text.length === 60, "the whole prompt is kept")

            prompts.positivePrompt = ""
            tryCompare(screen.viewModel, "fitInScreen", true)
        }

        function test_clearAndSettingsButtons() {
            prompts.positivePrompt = "a cat"
            mouseClick(findChild(screen, "clearPrompt"))
            compare(prompts.positivePrompt, "")
            mouseClick(findChild(screen, "clearPrompt"))
            compare(prompts.positivePrompt, "", "clearing an empty prompt")

            mouseClick(findChild(screen, "settingsButton"))
            compare(screen.viewModel.showControls, true)
            tryCompare(findChild(screen, "controlsSheet"), "opened", true)
            const panel = findChild(screen, "controlsPanel")
            verify(panel && panel.viewModel, "the sheet holds a new controls panel")
            compare(panel.viewModel.presenter, screen.viewModel)
            findChild(screen, "controlsSheet").close()
            tryCompare(screen.viewModel, "showControls", false)
        }

        // Closing from code lowers the flag, the sheet closes and its close handler writes false
        // again: nothing may loop.
        function test_closingThePanelFromCodeLogsNothing() {
            failOnWarning(/./)
            const sheet = findChild(screen, "controlsSheet")
            for (let round = 0; round < 2; ++round) {
                screen.viewModel.showControls = true
                tryCompare(sheet, "opened", true)
                screen.viewModel.showControls = false
                tryCompare(sheet, "visible", false)
                compare(screen.viewModel.showControls, false)
            }
        }
    }
}
