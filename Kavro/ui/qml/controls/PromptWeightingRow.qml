import QtQuick
import Kavro

// The Prompt Weights switch: weights, BREAK and prompts beyond 75 tokens; the hub stores each change.
PanelSwitchRow {
    property PanelOptionsViewModel viewModel

    objectName: "promptWeightingRow"
    title: "Prompt Weights"
    symbol: "character.cursor.ibeam"
    helpName: "promptWeighting"
    on: viewModel.promptWeighting
    onChangedByUser: value => viewModel.promptWeighting = value
}
