import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// Enlarges the shown result to 2048 pixels on its long side, or undoes the enlargement. Pulses
// yellow while the upscaler works; with the upscaler setting "OFF" a tap offers the two bundled
// models and those the user added.
Item {
    id: upscale
    property ResultPaneViewModel viewModel
    readonly property string look: viewModel.upscaleLook
    property real animatedOpacity: 0
    implicitWidth: 28
    implicitHeight: 28

    ToolButton {
        id: button
        objectName: "upscaleButton"
        anchors.fill: parent
        padding: 0
        enabled: upscale.viewModel.upscaleEnabled
        background: null
        ToolTip.visible: hovered
        ToolTip.delay: 500
        ToolTip.text: upscale.look === "undo" ? "Undo the upscale" : upscale.look === "upscaling" ? "Upscaling… (Esc stops)" : "Upscale"
        contentItem: Icon {
            objectName: "upscaleSymbol"
            name: "arrow.up.left.and.arrow.down.right"
            size: 24
            color: upscale.look === "upscaling" ? Theme.pauseYellow
                 : upscale.look === "undo" ? Theme.tripPositiveGreen : palette.placeholderText
            opacity: upscale.look === "upscaling" ? upscale.animatedOpacity
                   : upscale.look === "disabled" ? 0.5 : 1
        }
        onClicked: upscale.viewModel.upscaleTapped()
    }

    // The pulse: flipped at once (0 becomes 0.6), then back and forth every 0.5 s while upscaling.
    property real pulseStart: 0.6
    property real pulseEnd: 1.0
    property bool completed: false
    onLookChanged: if (completed) look === "upscaling" ? startPulse() : pulse.stop()
    Component.onCompleted: {
        completed = true
        if (look === "upscaling")
            startPulse()
    }
    function startPulse() {
        pulseStart = animatedOpacity === 0.6 ? 1.0 : 0.6
        pulseEnd = pulseStart === 0.6 ? 1.0 : 0.6
        animatedOpacity = pulseStart
        if (Kit.animationsEnabled)
            pulse.restart()
    }
    // The pulse steps between its two ends twice a second rather than fading: while the upscaler
    // works, every frame would be drawn by the CPU it needs.
    Timer {
        id: pulse
        interval: 500
        repeat: true
        running: false
        onTriggered: upscale.animatedOpacity = upscale.animatedOpacity === upscale.pulseStart ? upscale.pulseEnd
                                                                                             : upscale.pulseStart
    }

    Popup {
        id: options
        objectName: "upscaleOptions"
        parent: Overlay.overlay
        modal: true
        visible: upscale.viewModel.showUpscaleOptions
        width: Math.min(parent ? parent.width - 32 : 360, 360)
        // Room for the two bundled models at least, more with those added.
        height: Math.max(232, optionsColumn.implicitHeight + topPadding + bottomPadding)
        // Placed where the button is when it opens (the screen may have scrolled): above it, or
        // below it where there is no room above; the desktop also keeps it beside the button.
        function place() {
            if (!parent)
                return
            const at = button.mapToItem(parent, 0, 0)
            x = Kit.isMacCatalystApp
                ? Math.max(8, Math.min(parent.width - width - 8, at.x + button.width / 2 - width / 2))
                : (parent.width - width) / 2
            const above = at.y - height - 8
            y = above >= 8 || !Kit.isMacCatalystApp ? Math.max(8, above)
                : Math.max(8, Math.min(parent.height - height - 8, at.y + button.height + 8))
        }
        onAboutToShow: place()
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // It takes the keyboard while open, so Escape closes it.
        focus: true
        onClosed: upscale.viewModel.showUpscaleOptions = false
        topPadding: 24
        bottomPadding: 24

        HelpButton {
            objectName: "upscaleHelp"
            helpName: "upscalingModels"
            anchors.right: parent.right
            anchors.rightMargin: 16 - options.rightPadding
            anchors.top: parent.top
            anchors.topMargin: -options.topPadding + 8
        }

        Column {
            id: optionsColumn
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 64
            spacing: 0
            Text {
                objectName: "upscaleOptionsTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Select Upscaling Model:"
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: palette.windowText
            }
            Item { width: 1; height: 12 }
            Repeater {
                model: upscale.viewModel.upscaleModels
                Item {
                    width: parent.width
                    // Ten pixels between two buttons, none after the last.
                    height: modelButton.implicitHeight + (index === 0 ? 4 : 6)
                            + (index > 0 && index < upscale.viewModel.upscaleModels.length - 1 ? 4 : 0)
                    Button {
                        id: modelButton
                        objectName: "upscaleOption" + index
                        y: index >= 1 ? 6 : 0
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 200
                        topPadding: 6
                        bottomPadding: 6
                        text: modelData
                        onClicked: upscale.viewModel.upscaleOptionChosen(modelData)
                    }
                }
            }
            Text {
                objectName: "upscaleOptionsHint"
                width: parent.width
                topPadding: 12
                horizontalAlignment: Text.AlignHCenter
                text: Kit.worded("Tap and hold the image to zoom in.\nDouble-tap to exit.")
                maximumLineCount: 2
                font.pixelSize: 13
                color: palette.placeholderText
            }
        }
    }
}
