import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/controls"

Item {
    id: page
    width: 390
    height: 844

    MainScreenViewModel { id: presenter }

    ControlsPanel {
        id: panel
        anchors.fill: parent
        viewModel: ControlsPanels.create(presenter, panel)
    }

    TestCase {
        name: "ControlsPanel"
        when: windowShown

        function test_sectionsInOrder() {
            const sections = findChild(panel, "sections")
            const names = []
            for (let i = 0; i < sections.children.length; ++i)
                if (sections.children[i].objectName !== "")
                    names.push(sections.children[i].objectName)
            compare(names, ["promptsBlock", "divider", "guideImageSection", "divider", "upscalingRow", "divider",
                            "modelSection", "divider", "processingUnitsSection", "processingUnitsDivider", "clipSkipRow", "divider",
                            "singleModelInstallRow", "divider", "safetySection", "divider",
                            "rememberLastPromptRow", "divider", "promptWeightingRow", "divider", "embeddingsBlock",
                            "divider", "faqLink", "divider", "discordLink", "versionBlock"])

            const block = findChild(panel, "groups")
            const groups = []
            for (let i = 0; i < block.children.length; ++i) {
                const name = block.children[i].objectName
                if (name !== "" && name !== "divider")
                    groups.push(name)
            }
            compare(groups, ["controlsLabel", "styleGroup", "avoidGroup", "stepsGroup", "guidanceGroup", "samplerGroup",
                             "imageSizeGroup", "seedGroup"])
        }

        function test_chevronAndLabelBothToggle() {
            const group = findChild(panel, "stepsGroup")
            const content = findChild(group, "content")
            verify(panel.viewModel.disclosedSteps)
            tryCompare(content, "visible", true)

            mouseClick(findChild(group, "chevron"))
            compare(panel.viewModel.disclosedSteps, false, "the chevron closes the group")
            tryCompare(content, "visible", false)
            compare(findChild(group, "summary").visible, true, "the summary replaces the help button")

            mouseClick(findChild(group, "label"), 120, 10)
            compare(panel.viewModel.disclosedSteps, true, "a tap on the label opens it")
            tryCompare(content, "visible", true)

            const avoid = findChild(panel, "avoidGroup")
            compare(panel.viewModel.disclosedPromptNeg, false)
            mouseClick(findChild(avoid, "label"), 120, 10)
            compare(panel.viewModel.disclosedPromptNeg, true)
            mouseClick(findChild(avoid, "chevron"))
            compare(panel.viewModel.disclosedPromptNeg, false)
            verify(testDoubles.textEditing.endEditingCalls >= 4, "toggling a group ends text editing")
        }

        function test_seedFieldShowsOnlyWhatTheFilterKeeps() {
            const generation = panel.viewModel.generation
            generation.seed = 42
            const field = findChild(panel, "seedField")
            tryCompare(field, "visible", true)
            const ended = testDoubles.textEditing.endEditingCalls
            mouseClick(field)
            compare(testDoubles.textEditing.endEditingCalls, ended, "a tap into the field keeps editing")
            field.selectAll()
            keyClick(Qt.Key_1)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_2)
            compare(generation.seed, 12)
            compare(field.text, "12", "the letter is dropped from the field")
            field.selectAll()
            keyClick(Qt.Key_Backspace)
            compare(generation.seed, 12, "an empty field leaves the seed")
            compare(field.text, "")
            const before = testDoubles.textEditing.endEditingCalls
            mouseClick(findChild(findChild(panel, "stepsGroup"), "valueLabel"))
            compare(testDoubles.textEditing.endEditingCalls, before + 1, "a tap on a free spot ends editing")

            mouseClick(findChild(panel, "shuffleButton"))
            compare(generation.seed, -1)
            tryCompare(findChild(panel, "randomSeedText"), "visible", true)
        }
    }
}
