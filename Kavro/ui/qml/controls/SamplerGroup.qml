import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The sampler and, for the samplers that take one, the schedule type of the next run. Hidden for
// a model whose pipeline runs its own sampler.
Column {
    id: group
    required property ControlsPanelViewModel viewModel
    visible: viewModel.samplerOffered
    spacing: 4

    component ChoiceRow: Item {
        id: choice
        property string title
        property string symbol
        property alias picker: picker
        width: group.width
        implicitHeight: Math.max(picker.implicitHeight, 32)
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Icon { name: choice.symbol; size: 15; color: palette.placeholderText }
            Text { text: choice.title; font.pixelSize: 17; color: palette.placeholderText }
        }
        ComboBox {
            id: picker
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            flat: true
            implicitContentWidthPolicy: ComboBox.WidestText
            palette.buttonText: Theme.adb_grad2
            onPressedChanged: if (pressed) Kit.endEditing()
        }
    }

    ChoiceRow {
        id: samplerChoices
        objectName: "samplerRow"
        title: "Sampler"
        symbol: "timer"
        picker.objectName: "samplerPicker"
        picker.model: group.viewModel.samplerNames
        picker.currentIndex: group.viewModel.samplerIndex
        picker.onActivated: index => group.viewModel.chooseSampler(index)
        // Each section's first entry carries the section's heading above its name.
        picker.delegate: ItemDelegate {
            id: entry
            required property int index
            required property string modelData
            readonly property var sections: group.viewModel.samplerSections
            readonly property bool opensSection: index === 0 || sections[index] !== sections[index - 1]
            objectName: "samplerChoice" + index
            width: ListView.view ? ListView.view.width : implicitWidth
            text: modelData
            highlighted: samplerChoices.picker.highlightedIndex === index
            topPadding: opensSection ? heading.implicitHeight + 10 : 8
            Text {
                id: heading
                objectName: "samplerSection" + entry.index
                visible: entry.opensSection
                x: 8
                y: 4
                width: entry.width - 16
                elide: Text.ElideRight
                text: entry.sections[entry.index] ?? ""
                font.pixelSize: 12
                font.bold: true
                color: palette.placeholderText
                // The heading names the section; it picks nothing.
                MouseArea { anchors.fill: parent }
            }
        }
    }
    ChoiceRow {
        objectName: "scheduleTypeRow"
        visible: group.viewModel.scheduleTypeOffered
        title: "Schedule type"
        symbol: "line.3.horizontal.decrease.circle"
        picker.objectName: "scheduleTypePicker"
        picker.model: group.viewModel.scheduleTypeNames
        picker.currentIndex: group.viewModel.scheduleTypeIndex
        picker.onActivated: index => group.viewModel.chooseScheduleType(index)
    }
}
