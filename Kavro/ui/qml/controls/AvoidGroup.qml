import QtQuick
import QtQuick.Controls
import Kavro

// The Avoid group: the negative prompt.
ControlsDisclosure {
    id: group
    required property ControlsPanelViewModel viewModel
    readonly property QtObject generation: viewModel.generation

    expanded: viewModel.disclosedPromptNeg
    onToggled: viewModel.disclosedPromptNeg = !viewModel.disclosedPromptNeg
    label: GroupLabel {
        title: "Avoid"
        symbol: "nosign"
        helpName: "negativePrompt"
    }

    Column {
        width: group.width
        topPadding: 20
        leftPadding: 10
        PromptField {
            objectName: "negativeField"
            width: parent.width - parent.leftPadding
            placeholderText: "List what you want to avoid…"
            text: group.generation.negativePrompt
            onEdited: text => { if (group.generation.negativePrompt !== text) group.generation.negativePrompt = text }
        }
    }
}
