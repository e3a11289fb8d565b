import QtQuick
import Kavro

// The Steps group: the number of inference steps.
ControlsDisclosure {
    id: group
    required property ControlsPanelViewModel viewModel

    expanded: viewModel.disclosedSteps
    onToggled: viewModel.disclosedSteps = !viewModel.disclosedSteps
    label: GroupLabel {
        title: "Steps"
        symbol: "shoeprints.fill"
        helpName: "steps"
        showSummary: !group.expanded
        summary: group.viewModel.stepsSummary
    }

    ValueSlider {
        objectName: "stepsRow"
        width: group.width
        valueText: group.viewModel.stepsValueText
        labelWidth: group.viewModel.stepsLabelWidth
        from: 1
        to: group.viewModel.stepsMaximum
        stepSize: 1
        value: group.viewModel.generation.steps
        tint: Theme.color(group.viewModel.sliderTint)
        onMoved: value => group.viewModel.stepsMoved(value)
    }
}
