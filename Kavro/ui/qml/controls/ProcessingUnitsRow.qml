import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The desktop's advanced option: the processing units the models run with, and where the
// processor has them, a switch for 8-bit products. The model rows' notice sends the user here for
// SDXL and SD3 models.
Column {
    id: section
    required property ProcessingUnitsViewModel viewModel
    spacing: 4

    Text {
        objectName: "advancedTitle"
        text: "Advanced"
        font.pixelSize: 13
        font.bold: true
        color: palette.placeholderText
    }
    // The label and the picker on one line where both fit; in a narrow panel the picker goes
    // under the label rather than over it.
    Item {
        id: unitsRow
        readonly property bool oneLine: label.implicitWidth + 8 + picker.implicitWidth - 8 <= width
        width: parent.width
        implicitHeight: oneLine ? Math.max(picker.implicitHeight, 32) : 32 + picker.implicitHeight
        Row {
            id: label
            objectName: "processingUnitsLabel"
            y: (32 - height) / 2 + (unitsRow.oneLine ? (unitsRow.height - 32) / 2 : 0)
            spacing: 6
            Icon { name: "cpu"; size: 15; color: palette.placeholderText; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "Processing Units"; font.pixelSize: 17; color: palette.placeholderText }
        }
        ComboBox {
            id: picker
            objectName: "processingUnitsPicker"
            anchors.right: parent.right
            anchors.rightMargin: -8
            y: unitsRow.oneLine ? (unitsRow.height - height) / 2 : 32
            width: Math.min(implicitWidth, unitsRow.width + 8)
            flat: true
            implicitContentWidthPolicy: ComboBox.WidestText
            model: section.viewModel.names
            currentIndex: section.viewModel.selectedIndex
            palette.buttonText: Theme.adb_grad2
            onActivated: index => section.viewModel.selectedIndex = index
            onPressedChanged: if (pressed) Kit.endEditing()
            // The closed field is as wide as the longest short name, so a name stands where the
            // last one stood; the list opens wide enough for each name with what it runs.
            popup.width: Math.max(picker.width, 300)
            popup.x: picker.width - Math.max(picker.width, 300)
            // Each entry whole: its name, and under it what it runs on this processor.
            delegate: ItemDelegate {
                id: entry
                required property int index
                required property string modelData
                objectName: "processingUnitsEntry" + index
                width: ListView.view ? ListView.view.width : implicitWidth
                highlighted: picker.highlightedIndex === index
                contentItem: Column {
                    spacing: 2
                    Text {
                        width: parent.width
                        text: entry.modelData
                        wrapMode: Text.Wrap
                        font: picker.font
                        color: palette.windowText
                    }
                    Text {
                        objectName: "detail"
                        visible: text !== ""
                        width: parent.width
                        text: section.viewModel.details[entry.index] || ""
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: palette.placeholderText
                    }
                }
            }
        }
    }
    Text {
        objectName: "processingUnitsNote"
        visible: text !== ""
        width: parent.width
        horizontalAlignment: Text.AlignRight
        text: section.viewModel.precisionNote
        font.pixelSize: 12
        color: palette.placeholderText
        wrapMode: Text.Wrap
    }
    // Where Vulkan found a device: where the models compute, each device by its name.
    Loader {
        active: section.viewModel.devicesShown
        visible: active
        width: parent.width
        sourceComponent: Column {
            spacing: 4
            Item {
                id: deviceRow
                readonly property bool oneLine: deviceLabel.implicitWidth + devicePicker.implicitWidth - 8 <= width
                width: parent.width
                implicitHeight: oneLine ? Math.max(devicePicker.implicitHeight, 32) : 32 + devicePicker.implicitHeight
                Row {
                    id: deviceLabel
                    y: (32 - height) / 2 + (deviceRow.oneLine ? (deviceRow.height - 32) / 2 : 0)
                    spacing: 6
                    Icon { name: "gpu"; size: 15; color: palette.placeholderText; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: "Device"; font.pixelSize: 17; color: palette.placeholderText }
                }
                ComboBox {
                    id: devicePicker
                    objectName: "devicePicker"
                    anchors.right: parent.right
                    anchors.rightMargin: -8
                    y: deviceRow.oneLine ? (deviceRow.height - height) / 2 : 32
                    width: Math.min(implicitWidth, deviceRow.width + 8)
                    flat: true
                    implicitContentWidthPolicy: ComboBox.WidestText
                    model: section.viewModel.deviceNames
                    currentIndex: section.viewModel.deviceIndex
                    palette.buttonText: Theme.adb_grad2
                    onActivated: index => section.viewModel.deviceIndex = index
                    onPressedChanged: if (pressed) Kit.endEditing()
                    popup.width: Math.max(devicePicker.width, 300)
                    popup.x: devicePicker.width - Math.max(devicePicker.width, 300)
                    delegate: ItemDelegate {
                        id: deviceEntry
                        required property int index
                        required property string modelData
                        objectName: "deviceEntry" + index
                        width: ListView.view ? ListView.view.width : implicitWidth
                        highlighted: devicePicker.highlightedIndex === index
                        contentItem: Column {
                            spacing: 2
                            Text {
                                width: parent.width
                                text: deviceEntry.modelData
                                wrapMode: Text.Wrap
                                font: devicePicker.font
                                color: palette.windowText
                            }
                            Text {
                                objectName: "detail"
                                visible: text !== ""
                                width: parent.width
                                text: section.viewModel.deviceDetails[deviceEntry.index] || ""
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                                color: palette.placeholderText
                            }
                        }
                    }
                }
            }
            Text {
                objectName: "deviceInUse"
                visible: text !== ""
                width: parent.width
                horizontalAlignment: Text.AlignRight
                text: section.viewModel.deviceInUse
                font.pixelSize: 12
                color: palette.placeholderText
                wrapMode: Text.Wrap
            }
        }
    }
    // Where the processor runs 8-bit products: the switch that keeps the models from them.
    Loader {
        active: section.viewModel.eightBitProductsShown
        visible: active
        width: parent.width
        sourceComponent: RowLayout {
            objectName: "eightBitProductsRow"
            spacing: 0
            Icon { name: "bolt.fill"; size: 15; color: palette.placeholderText }
            Text { text: "8-bit Products"; leftPadding: 6; font.pixelSize: 17; color: palette.placeholderText }
            Item { Layout.fillWidth: true }
            PanelSwitch {
                objectName: "eightBitProductsSwitch"
                implicitWidth: 50
                on: section.viewModel.eightBitProducts
                onChangedByUser: value => section.viewModel.eightBitProducts = value
            }
            HelpButton {
                objectName: "eightBitProductsHelp"
                Layout.leftMargin: 8
                helpName: "eightBitProducts"
            }
        }
    }
    Text {
        visible: text !== ""
        width: parent.width
        horizontalAlignment: Text.AlignRight
        text: section.viewModel.nextLoadNote
        font.pixelSize: 12
        color: palette.placeholderText
        wrapMode: Text.Wrap
    }
}
