import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The Size group: width and height (the model's own size and common ratios one click away), and
// the hires fix's switch and settings.
ControlsDisclosure {
    id: group
    required property ImageSizeViewModel viewModel

    expanded: viewModel.disclosed
    onToggled: viewModel.disclosed = !viewModel.disclosed
    label: Item {
        width: group.width - 20  // beside the chevron
        implicitHeight: 32
        Row {
            id: titleRow
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Icon { name: "arrow.up.left.and.arrow.down.right"; size: 15; color: palette.placeholderText }
            Text { objectName: "title"; text: "Size"; font.pixelSize: 17; color: palette.placeholderText }
        }
        Text {
            objectName: "summary"
            anchors.left: titleRow.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideRight
            text: group.viewModel.headerSummary
            font.pixelSize: 17
            color: palette.placeholderText
        }
    }

    Text {
        objectName: "guideImageNote"
        visible: text !== ""
        width: group.width
        topPadding: 8
        wrapMode: Text.Wrap
        text: group.viewModel.guideImageNote
        font.pixelSize: 13
        color: palette.windowText
    }
    Flow {
        objectName: "sizePresets"
        width: group.width
        spacing: 6
        topPadding: 8
        Repeater {
            model: group.viewModel.presets
            Button {
                objectName: "sizePreset" + index
                required property var modelData
                required property int index
                text: modelData.label
                checkable: false
                highlighted: modelData.width === group.viewModel.width && modelData.height === group.viewModel.height
                onClicked: group.viewModel.choosePreset(index)
            }
        }
    }
    GridLayout {
        width: group.width
        columns: 2
        rowSpacing: 4
        Text { text: "Width"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        SpinBox {
            objectName: "widthBox"
            Layout.fillWidth: true
            textFromValue: (v, locale) => group.viewModel.sideText(v)
            valueFromText: (text, locale) => group.viewModel.sideValue(text)
            from: group.viewModel.minimumSide
            to: group.viewModel.maximumWidth
            stepSize: group.viewModel.sideStep
            editable: true
            enabled: group.viewModel.adjustable
            value: group.viewModel.width
            onValueModified: group.viewModel.setSize(value, group.viewModel.height)
        }
        Text { text: "Height"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        SpinBox {
            objectName: "heightBox"
            Layout.fillWidth: true
            textFromValue: (v, locale) => group.viewModel.sideText(v)
            valueFromText: (text, locale) => group.viewModel.sideValue(text)
            from: group.viewModel.minimumSide
            to: group.viewModel.maximumHeight
            stepSize: group.viewModel.sideStep
            editable: true
            enabled: group.viewModel.adjustable
            value: group.viewModel.height
            onValueModified: group.viewModel.setSize(group.viewModel.width, value)
        }
    }
    RowLayout {
        width: group.width
        Text { text: "Hires fix"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        PanelSwitch {
            objectName: "hiresSwitch"
            implicitWidth: 50
            on: group.viewModel.hiresFix
            onChangedByUser: value => group.viewModel.hiresFix = value
        }
    }
    GridLayout {
        objectName: "hiresSettings"
        visible: group.viewModel.hiresFix
        width: group.width
        columns: 2
        rowSpacing: 4
        Text { text: "Upscale by"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        SpinBox {
            objectName: "hiresUpscaleBox"
            Layout.fillWidth: true
            from: 100
            to: 400
            stepSize: 25
            value: Math.round(group.viewModel.hiresUpscale * 100)
            textFromValue: (v, locale) => (v / 100).toFixed(2)
            valueFromText: (text, locale) => Math.round(parseFloat(text) * 100)
            onValueModified: group.viewModel.hiresUpscale = value / 100
        }
        Text { text: "Hires steps"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        SpinBox {
            objectName: "hiresStepsBox"
            Layout.fillWidth: true
            from: 0
            to: 150
            value: group.viewModel.hiresSteps
            onValueModified: group.viewModel.hiresSteps = value
        }
        Text { text: "Denoising"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        // The strength's number beside its slider, as the other numbers show theirs.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Slider {
                objectName: "hiresStrengthSlider"
                Layout.fillWidth: true
                from: 0.01
                to: 1
                stepSize: 0.01
                value: group.viewModel.hiresDenoisingStrength
                onMoved: group.viewModel.hiresDenoisingStrength = value
            }
            Text {
                objectName: "hiresStrengthValue"
                text: group.viewModel.hiresDenoisingStrength.toFixed(2)
                font.pixelSize: 15
                color: palette.windowText
            }
        }
        Text { text: "Upscaler"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        ComboBox {
            objectName: "hiresUpscalerBox"
            Layout.fillWidth: true
            model: group.viewModel.hiresUpscalers
            currentIndex: group.viewModel.hiresUpscalers.indexOf(group.viewModel.hiresUpscaler)
            onActivated: index => group.viewModel.hiresUpscaler = group.viewModel.hiresUpscalers[index]
        }
        Text { text: "Second pass"; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        Text {
            objectName: "hiresTarget"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: group.viewModel.hiresTargetText
            font.pixelSize: 15
            color: group.viewModel.hiresTargetFits ? palette.windowText : "red"
        }
    }
}
