import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// Makes the shown image the guide image of the next runs, or removes it; green while a guide
// image is set. The first use explains itself in an alert; removing always asks.
Item {
    id: guide
    property ResultPaneViewModel viewModel
    implicitWidth: 24
    implicitHeight: 24

    ToolButton {
        id: button
        objectName: "guideImageButton"
        anchors.fill: parent
        padding: 0
        enabled: guide.enabled
        contentItem: Icon {
            name: "arrow.triangle.branch"
            size: 24
            color: guide.viewModel.hasGuideImage ? Theme.tripPositiveGreen : palette.placeholderText
            opacity: guide.enabled ? 1 : 0.5
        }
        background: null
        onClicked: guide.viewModel.guideImageButtonTapped()
        ToolTip.visible: hovered
        ToolTip.delay: 500
        ToolTip.text: guide.viewModel.hasGuideImage ? "Remove the guide image" : "Use as the guide image"
    }

    Dialog {
        id: alert
        objectName: "guideImageAlert"
        parent: Overlay.overlay
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        width: 320
        modal: true
        // Decided when the alert opens, so setting the image while it closes does not flip it.
        property bool offersRemoval: false
        onAboutToShow: offersRemoval = guide.viewModel.hasGuideImage
        visible: guide.viewModel.showStaringImageAlert
        title: offersRemoval ? "Remove Guide Image?" : "Set as Guide Image"
        onClosed: guide.viewModel.showStaringImageAlert = false

        contentItem: Column {
            spacing: 16
            Label {
                objectName: "guideImageAlertMessage"
                width: 320 - alert.leftPadding - alert.rightPadding
                visible: !alert.offersRemoval
                text: Kit.wordedWithin(guide.viewModel.guideImageAlertMessage)
                wrapMode: Text.Wrap
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                Button {
                    objectName: "guideImageCancel"
                    visible: alert.offersRemoval
                    text: "Cancel"
                    onClicked: alert.close()
                }
                Button {
                    objectName: "guideImageRemove"
                    visible: alert.offersRemoval
                    text: "Remove"
                    palette.buttonText: Theme.errorRed
                    onClicked: { guide.viewModel.toggleGuideImage(); alert.close() }
                }
                Button {
                    objectName: "guideImageGotIt"
                    visible: !alert.offersRemoval
                    text: "Got it"
                    onClicked: { guide.viewModel.confirmGuideImageAlert(); alert.close() }
                }
            }
        }
    }
}
