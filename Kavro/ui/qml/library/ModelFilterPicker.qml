import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// One row of five items, one per catalogue filter option; the selected one is filled. A tap
// sets the option on `filteredModels`; hovering shows the option's name. The rules are in
// FilterPickerStyle.
Item {
    id: picker
    // The environment objects: FilteredModels, RemoteGenSettings, RemoteWorkerSettings.
    required property QtObject filteredModels
    required property QtObject remoteGenSettings
    required property QtObject remoteWorkerSettings
    property bool isMacCatalystApp: Kit.isMacCatalystApp
    property bool isPadIdiom: Kit.isPadIdiom
    property bool isDark: Kit.isDark

    FilterPickerStyle {
        id: rules
        isMacCatalystApp: picker.isMacCatalystApp
        isPadIdiom: picker.isPadIdiom
        isDark: picker.isDark
        useRemoteGen: picker.remoteGenSettings.useRemoteGen
        remoteWorkerModeIsOn: picker.remoteWorkerSettings.remoteWorkerModeIsOn
    }

    implicitWidth: 280
    implicitHeight: rules.itemHeight

    Rectangle {
        objectName: "filterPicker.background"
        anchors.fill: parent
        radius: rules.rowRadius
        color: rules.rowBackground
    }

    Row {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: rules.options

            Item {
                id: item
                required property int index
                required property string modelData
                readonly property bool selected: picker.filteredModels.modelFilterOption === modelData
                readonly property string helpText: modelData
                readonly property bool tipShown: ToolTip.visible
                objectName: "filterPicker.item" + index
                width: picker.width / rules.options.length
                height: rules.itemHeight

                Rectangle {
                    objectName: "filterPicker.fill" + item.index
                    anchors.fill: parent
                    anchors.margins: rules.itemMargin
                    radius: rules.itemRadius
                    color: Theme.adb_grad3
                    opacity: rules.backgroundOpacity(item.selected)
                }

                Text {
                    objectName: "filterPicker.text" + item.index
                    visible: rules.labels[item.index] !== ""
                    anchors.centerIn: parent
                    text: rules.labels[item.index]
                    font.pixelSize: rules.fontSize
                    topPadding: rules.labelMargin
                    bottomPadding: rules.labelMargin
                    color: item.selected ? rules.selectedLabelColor : rules.unselectedLabelColor
                }

                Icon {
                    objectName: "filterPicker.symbol" + item.index
                    visible: rules.symbols[item.index] !== ""
                    anchors.centerIn: parent
                    name: rules.symbols[item.index]
                    size: rules.fontSize
                    topPadding: rules.labelMargin
                    bottomPadding: rules.labelMargin
                    color: item.selected ? rules.selectedLabelColor : rules.unselectedLabelColor
                }

                TapHandler {
                    onTapped: picker.filteredModels.modelFilterOption = item.modelData
                }
                HoverHandler {
                    id: hover
                }
                ToolTip.visible: hover.hovered
                ToolTip.text: item.helpText
                ToolTip.delay: 500
            }
        }
    }
}
