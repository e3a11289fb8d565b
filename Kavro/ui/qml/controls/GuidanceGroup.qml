import QtQuick
import Kavro

// The Guidance Scale group.
ControlsDisclosure {
    id: group
    required property ControlsPanelViewModel viewModel

    expanded: viewModel.disclosedGuidance
    onToggled: viewModel.disclosedGuidance = !viewModel.disclosedGuidance
    label: GroupLabel {
        title: "Guidance Scale"
        symbol: "aqi.medium"
        helpName: "guidance"
        showSummary: !group.expanded
        summary: group.viewModel.guidanceSummary
    }

    ValueSlider {
        objectName: "guidanceRow"
        width: group.width
        valueText: group.viewModel.guidanceText
        labelWidth: group.viewModel.guidanceLabelWidth
        from: 0.1
        to: group.viewModel.guidanceMaximum
        stepSize: group.viewModel.guidanceStep
        value: group.viewModel.generation.guidanceScale
        tint: Theme.color(group.viewModel.sliderTint)
        onMoved: value => group.viewModel.guidanceMoved(value)
    }
}
