import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The Style group: the style prompt with its clear button, and the style presets.
ControlsDisclosure {
    id: group
    required property ControlsPanelViewModel viewModel
    readonly property QtObject generation: viewModel.generation

    expanded: viewModel.disclosedPromptStyle
    onToggled: viewModel.disclosedPromptStyle = !viewModel.disclosedPromptStyle
    label: GroupLabel {
        title: "Style"
        symbol: "paintbrush.fill"
        helpName: "prompt"
    }

    Column {
        width: group.width
        spacing: 16
        topPadding: 20
        leftPadding: 10

        Row {
            spacing: 6
            width: parent.width - parent.leftPadding
            PromptField {
                objectName: "styleField"
                width: parent.width - clearStyle.width - 6
                placeholderText: "Type style prompt or choose preset"
                text: group.generation.stylePrompt
                onEdited: text => { if (group.generation.stylePrompt !== text) group.generation.stylePrompt = text }
            }
            AbstractButton {
                id: clearStyle
                objectName: "clearStyle"
                topPadding: 2
                rightPadding: 8
                opacity: group.viewModel.clearStyleButtonOpacity
                background: null
                contentItem: Icon { name: "x.circle.fill"; size: 17; color: palette.placeholderText }
                onClicked: group.viewModel.clearStylePrompt()
            }
        }

        Item {
            width: parent.width - parent.leftPadding
            height: presets.implicitHeight
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Style Presets:"
                font.pixelSize: 15
                color: palette.placeholderText
            }
            ComboBox {
                id: presets
                objectName: "presetPicker"
                anchors.right: parent.right
                width: Math.min(implicitWidth, parent.width * 0.6)
                flat: true
                implicitContentWidthPolicy: ComboBox.WidestText
                model: group.viewModel.presetNames
                currentIndex: group.viewModel.selectedPreset
                palette.buttonText: Theme.adb_grad2
                onActivated: index => group.viewModel.selectedPreset = index
            }
            // The panel's sheet is modal; without this the wheel would not reach the open list.
            MenuWheel {
                target: presets.popup.contentItem
                active: presets.popup.opened
            }
        }
    }
}
