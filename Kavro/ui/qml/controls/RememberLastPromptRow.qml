import QtQuick
import Kavro

// The Remember Last Prompt switch; the hub stores each change.
PanelSwitchRow {
    property PanelOptionsViewModel viewModel

    objectName: "rememberLastPromptRow"
    title: "Remember Last Prompt"
    symbol: "bookmark"
    helpName: "rememberLastPrompt"
    on: viewModel.rememberLastPrompt
    onChangedByUser: value => viewModel.rememberLastPrompt = value
}
