import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The restore panel of a library sample: the title, "Restore all settings", then one row per
// setting. The owner sets `viewModel` (a SettingsRestorer for its cell) and the width; the panel
// brings its own spacing and padding, and grows to its content's height.
Column {
    id: popup
    property SettingsRestorer viewModel

    readonly property real textSize: viewModel ? viewModel.textSize : 16
    readonly property real buttonSide: viewModel ? viewModel.buttonSide : 32
    readonly property color primaryColor: palette.windowText
    readonly property color secondaryColor: palette.placeholderText

    spacing: viewModel ? viewModel.panelSpacing : 24
    padding: viewModel ? viewModel.panelPadding : 16

    Text {
        objectName: "restoreTitle"
        width: popup.width - 2 * popup.padding
        text: popup.viewModel ? popup.viewModel.title : ""
        textFormat: Text.PlainText
        font.pixelSize: popup.viewModel ? popup.viewModel.titleSize : 22
        font.bold: true
        color: popup.primaryColor
        wrapMode: Text.Wrap
        bottomPadding: 16
    }

    RowLayout {
        objectName: "restoreAllRow"
        width: popup.width - 2 * popup.padding
        spacing: 8

        BlackButton {
            id: restoreAllButton
            objectName: "restoreAllButton"
            Layout.alignment: Qt.AlignBaseline
            Layout.preferredWidth: popup.buttonSide
            Layout.preferredHeight: popup.buttonSide
            padding: 0
            radius: popup.viewModel ? popup.viewModel.buttonRadius : 16
            color: Theme.adb_grad3
            colorBorder: "transparent"
            forceFullOpacity: false
            opacityBack: 1
            enabled: popup.viewModel ? !popup.viewModel.restoreAllBlocked : false
            opacity: popup.viewModel ? popup.viewModel.restoreAllOpacity : 0.3
            contentItem: Icon {
                name: "slider.horizontal.2.gobackward"
                size: 16
                color: "white"
            }
            onClicked: popup.viewModel.restoreAllTapped()
        }
        Text {
            objectName: "restoreAllText"
            Layout.alignment: Qt.AlignBaseline
            Layout.fillWidth: true
            text: "Restore all settings"
            font.pixelSize: popup.textSize
            font.bold: true
            color: popup.primaryColor
            wrapMode: Text.Wrap
        }
    }

    Repeater {
        model: popup.viewModel ? popup.viewModel.rows : null

        RowLayout {
            id: settingRow
            required property int index
            required property string symbol
            required property string label
            required property int gapWidth
            required property string valueText
            required property bool promptStyle
            required property bool hasButton
            required property string buttonSymbol
            required property bool buttonEnabled
            required property real buttonOpacity

            objectName: "settingRow" + index
            width: popup.width - 2 * popup.padding
            spacing: 8

            BlackButton {
                objectName: "settingButton" + settingRow.index
                visible: settingRow.hasButton
                Layout.alignment: Qt.AlignBaseline
                Layout.preferredWidth: popup.buttonSide
                Layout.preferredHeight: popup.buttonSide
                padding: 2
                radius: popup.viewModel ? popup.viewModel.buttonRadius : 16
                color: Theme.adb_grad3
                colorBorder: "transparent"
                forceFullOpacity: false
                opacityBack: 1
                enabled: settingRow.buttonEnabled
                opacity: settingRow.buttonOpacity
                contentItem: Icon {
                    objectName: "settingButtonIcon" + settingRow.index
                    name: settingRow.buttonSymbol
                    size: popup.viewModel ? popup.viewModel.rowSymbolSize : 14
                    color: "white"
                }
                onClicked: popup.viewModel.applyRow(settingRow.index)
            }
            // The Model row has no button; the spacer keeps its symbol in line with the others.
            Item {
                visible: !settingRow.hasButton
                Layout.alignment: Qt.AlignBaseline
                Layout.preferredWidth: popup.buttonSide
                Layout.preferredHeight: 10
                baselineOffset: height  // a shape sits on the baseline
            }
            Icon {
                Layout.alignment: Qt.AlignBaseline
                Layout.preferredWidth: 16
                name: settingRow.symbol
                size: popup.textSize
                color: popup.primaryColor
            }
            Text {
                objectName: "settingLabel" + settingRow.index
                Layout.alignment: Qt.AlignBaseline
                text: settingRow.label
                font.pixelSize: popup.textSize
                font.bold: true
                color: popup.primaryColor
            }
            Item {
                visible: settingRow.gapWidth > 0
                Layout.alignment: Qt.AlignBaseline
                Layout.preferredWidth: settingRow.gapWidth
                Layout.preferredHeight: 16
                baselineOffset: height
            }
            TextEdit {
                objectName: "settingValue" + settingRow.index
                Layout.alignment: Qt.AlignBaseline
                Layout.fillWidth: true
                text: settingRow.valueText
                font.pixelSize: popup.textSize
                color: settingRow.promptStyle ? popup.primaryColor : popup.secondaryColor
                opacity: settingRow.promptStyle ? 0.75 : 1
                readOnly: true
                selectByMouse: settingRow.promptStyle
                activeFocusOnPress: settingRow.promptStyle
                wrapMode: TextEdit.Wrap
            }
        }
    }
}
