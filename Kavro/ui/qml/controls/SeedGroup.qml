import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The Seed group: the shuffle button and the seed field ("Random Seed" while the seed is random).
ControlsDisclosure {
    id: group
    required property ControlsPanelViewModel viewModel

    expanded: viewModel.disclosedSeed
    onToggled: viewModel.disclosedSeed = !viewModel.disclosedSeed
    label: GroupLabel {
        title: "Seed"
        symbol: "leaf"
        helpName: "seed"
        showSummary: !group.expanded
        summary: group.viewModel.seedSummary
    }

    Row {
        width: group.width
        topPadding: 16
        spacing: 8

        Button {
            id: shuffle
            objectName: "shuffleButton"
            anchors.verticalCenter: seedArea.verticalCenter
            implicitWidth: 48
            implicitHeight: 48
            readonly property color tint: group.viewModel.seedIsRandom ? Theme.adb_grad2 : palette.placeholderText
            background: Rectangle { radius: 10; color: Qt.rgba(shuffle.tint.r, shuffle.tint.g, shuffle.tint.b, 0.15) }
            contentItem: Icon { name: "shuffle"; size: 20; color: shuffle.tint }
            onClicked: group.viewModel.toggleRandomSeed()
        }

        Rectangle {
            id: seedArea
            objectName: "seedArea"
            width: group.width - shuffle.width - 8 - 10
            x: 10
            height: 48
            radius: 14
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.5)

            Text {
                objectName: "randomSeedText"
                visible: group.viewModel.seedIsRandom
                anchors.verticalCenter: parent.verticalCenter
                x: 12
                text: "Random Seed"
                font.pixelSize: 17
                color: palette.placeholderText
            }
            TextField {
                id: seedField
                objectName: "seedField"
                visible: !group.viewModel.seedIsRandom
                anchors.fill: parent
                leftPadding: 12
                background: null
                font.pixelSize: 17
                placeholderText: "Enter seed number"
                inputMethodHints: Qt.ImhDigitsOnly
                text: group.viewModel.seedText
                // What was typed goes through the filter; once it sets the seed the field shows
                // the seed again (only its digits). An empty field is left empty while editing.
                onTextEdited: if (group.viewModel.filterSeedDigits(text)) text = Qt.binding(() => group.viewModel.seedText)
                onEditingFinished: text = Qt.binding(() => group.viewModel.seedText)
            }
        }
    }
}
