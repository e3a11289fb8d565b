import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The result pane under the status row: it follows the generation state through its view model
// and shows the placeholder, the waiting view, the step counter with "Cancel", the result, the
// missing-image and failed notices, or the cancelled view. Every view but the running ones ends
// with the controls button.
Item {
    id: pane
    property ResultPaneViewModel viewModel
    // The main screen, whose controls sheet the controls buttons open (none: a sheet of their own).
    property MainScreenViewModel presenter: null
    // The height the pane may take without scrolling (the desktop's main screen sets it): the
    // picture shrinks, down to half its size, so the controls button under it stays in the window.
    property real heightLimit: Infinity
    // What the views put under the picture at most: the result's caption and actions and the
    // controls button; the same for every view, so the picture keeps its size between them.
    readonly property real belowPicture: 16 + 14 + 16 + 32 + 16 + 100
    readonly property real side: Math.min(width, 512, Math.max(256, heightLimit - belowPicture))
    readonly property url lastImageSource: viewModel.hasLastGeneratedImage ? Kit.imageUrl(viewModel.lastGeneratedImage)
                                                                          : Theme.placeholder
    implicitHeight: view.item ? view.item.implicitHeight : 0

    // Escape stops an upscale started from the result.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: pane.viewModel.mode === "result" && pane.viewModel.upscaleLook === "upscaling"
        onActivated: pane.viewModel.cancelTapped()
    }

    Loader {
        id: view
        objectName: "resultPaneView"
        width: pane.width
        sourceComponent: {
            switch (pane.viewModel.mode) {
            case "waiting": return waiting
            case "progress": return progress
            case "result": return result
            case "missingImage": return notice
            case "failed": return notice
            case "cancelled": return cancelled
            }
            return placeholder
        }
    }

    Component {
        id: placeholder
        Column {
            objectName: "placeholderView"
            spacing: 16
            // The last result, kept across restarts, else the placeholder picture.
            SquareImage {
                objectName: "placeholderImage"
                x: (parent.width - width) / 2
                width: pane.side
                pressable: true
                source: pane.lastImageSource
            }
            ControlsButton { objectName: "placeholderControls"; width: parent.width; presenter: pane.presenter }
        }
    }

    Component {
        id: waiting
        Item {
            objectName: "waitingView"
            implicitHeight: pane.side
            SquareImage {
                objectName: "waitingImage"
                x: (parent.width - width) / 2
                width: pane.side
                source: pane.lastImageSource
                pictureOpacity: pane.viewModel.isImageFaded ? 0.35 : 1
                frameAspect: pane.viewModel.isImageFaded ? pane.viewModel.runAspect : 0
            }
            LowRateSpinner {
                objectName: "waitingSpinner"
                anchors.centerIn: parent
                anchors.verticalCenterOffset: -36
            }
            // What the wait is (a model checked on this computer, or the cancel under way) and
            // the Cancel button, which Escape also presses.
            Column {
                anchors.top: parent.verticalCenter
                anchors.topMargin: 16
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, pane.side) - 24
                spacing: 8
                Text {
                    objectName: "waitingText"
                    width: parent.width
                    visible: text !== ""
                    text: pane.viewModel.isCancelling ? pane.viewModel.counterText : pane.viewModel.preparingText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 15
                    color: palette.windowText
                }
                // A preparation that takes minutes shows how far it has come, part by part.
                ProgressBar {
                    objectName: "preparingBar"
                    width: parent.width
                    visible: !pane.viewModel.isCancelling && pane.viewModel.preparingText !== ""
                    from: 0
                    to: 1
                    value: Math.max(0, pane.viewModel.preparingFraction)
                    indeterminate: pane.viewModel.preparingFraction < 0
                }
                Text {
                    objectName: "waitingDetail"
                    width: parent.width
                    visible: text !== ""
                    text: pane.viewModel.isCancelling ? "" : pane.viewModel.preparingDetail
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: palette.windowText
                }
                Button {
                    objectName: "waitingCancel"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Cancel"
                    font.pixelSize: 15
                    enabled: !pane.viewModel.isCancelling
                    onClicked: pane.viewModel.cancelTapped()
                }
            }
            // Escape stops a run also before its first step.
            Shortcut { sequence: StandardKey.Cancel; onActivated: pane.viewModel.cancelTapped() }
            TapHandler { onTapped: Kit.endEditing() }
        }
    }

    Component {
        id: progress
        Item {
            objectName: "progressView"
            implicitHeight: pane.side
            // The running step's preview as it comes, else the last result faded.
            SquareImage {
                objectName: "progressImage"
                x: (parent.width - width) / 2
                width: pane.side
                source: pane.viewModel.hasPreviewImage ? Kit.imageUrl(pane.viewModel.previewImage) : pane.lastImageSource
                pictureOpacity: pane.viewModel.hasPreviewImage ? 1 : 0.35
                frameAspect: pane.viewModel.hasPreviewImage ? 0 : pane.viewModel.runAspect
            }
            TapHandler { onTapped: Kit.endEditing() }
            Rectangle {
                objectName: "progressBox"
                x: (parent.width - width) / 2
                width: pane.side
                height: box.implicitHeight
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 8
                radius: 10
                color: Kit.material("regular")
                clip: true
                Column {
                    id: box
                    width: parent.width
                    spacing: 6
                    Item {
                        width: parent.width
                        height: 44
                        Row {
                            x: 12
                            spacing: 6
                            anchors.verticalCenter: parent.verticalCenter
                            Icon { name: "shoeprints.fill"; size: 15; color: palette.windowText }
                            Text {
                                objectName: "stepCounter"
                                text: pane.viewModel.counterText
                                font.pixelSize: 15
                                color: palette.windowText
                            }
                        }
                        Button {
                            objectName: "cancelButton"
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Cancel"
                            font.pixelSize: 15
                            // Asked once: the counter says it is cancelling until the run stops.
                            enabled: !pane.viewModel.isCancelling
                            onClicked: pane.viewModel.cancelTapped()
                        }
                        Shortcut { sequence: StandardKey.Cancel; onActivated: pane.viewModel.cancelTapped() }
                    }
                    // A model checked on this computer (the decoder's first call, say).
                    Text {
                        objectName: "progressPreparing"
                        x: 12
                        width: parent.width - 24
                        visible: text !== ""
                        text: pane.viewModel.preparingText === "" ? ""
                            : pane.viewModel.preparingText + "\n" + pane.viewModel.preparingDetail
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: palette.windowText
                    }
                    ProgressBar {
                        objectName: "stepProgress"
                        x: 1
                        width: parent.width - 2
                        height: 4
                        from: 0
                        to: 1
                        value: pane.viewModel.progressFraction
                        palette.dark: Theme.progessBarColor
                    }
                }
            }
        }
    }

    Component {
        id: result
        ResultView { objectName: "resultView"; viewModel: pane.viewModel; side: pane.side; presenter: pane.presenter }
    }

    Component {
        id: notice
        Column {
            objectName: pane.viewModel.mode === "failed" ? "failedPanel" : "missingImagePanel"
            spacing: 16
            Item {
                width: parent.width
                height: pane.side
                TapHandler { onTapped: Kit.endEditing() }
                ErrorViewer {
                    objectName: "errorViewer"
                    x: (parent.width - width) / 2
                    width: pane.side
                    errmessage: pane.viewModel.noticeMessage
                    showSafetyIcon: pane.viewModel.showSafetyIcon
                    backdropSource: pane.viewModel.hasLastGeneratedImage ? Kit.imageUrl(pane.viewModel.lastGeneratedImage) : ""
                }
                Button {
                    objectName: "dismissButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.verticalCenterOffset: 74 + height / 2
                    text: pane.viewModel.dismissTitle
                    // Shown as written: the "&" of "Dismiss & Remove Guide Image" is no shortcut mark.
                    contentItem: Text {
                        objectName: "dismissTitle"
                        text: parent.text
                        textFormat: Text.PlainText
                        font: parent.font
                        color: parent.palette.buttonText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: pane.viewModel.mode === "failed" ? pane.viewModel.dismissFailure()
                                                                : pane.viewModel.dismissMissingImage()
                }
            }
            ControlsButton { objectName: "noticeControls"; width: parent.width; presenter: pane.presenter }
        }
    }

    Component {
        id: cancelled
        CancelledView { objectName: "cancelledView"; viewModel: pane.viewModel; side: pane.side; presenter: pane.presenter }
    }
}
