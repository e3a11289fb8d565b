import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// A finished result: the image (press and hold to zoom), the caption with the time, steps and
// guidance, the action row (seed, upscaling, guide image, sharing) and the controls button.
Column {
    id: result
    property ResultPaneViewModel viewModel
    property real side: width
    property MainScreenViewModel presenter: null
    spacing: 16

    SquareImage {
        objectName: "resultImage"
        x: (result.width - width) / 2
        width: result.side
        pressable: true
        source: Kit.imageUrl(result.viewModel.resultImage)
        pictureOpacity: result.viewModel.isImageFaded ? 0.15 : upscaleBusy.visible ? 0.35 : 1

        // An upscale takes seconds on the desktop: the image itself shows that it is at work.
        Column {
            id: upscaleBusy
            objectName: "upscaleBusy"
            anchors.centerIn: parent
            visible: Kit.isMacCatalystApp && result.viewModel.upscaleBusyText !== ""
            spacing: 8
            LowRateSpinner {
                objectName: "upscaleSpinner"
                anchors.horizontalCenter: parent.horizontalCenter
                running: upscaleBusy.visible
            }
            Text {
                objectName: "upscaleBusyText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: result.viewModel.upscaleBusyText
                font.pixelSize: 15
                color: palette.windowText
            }
            ProgressBar {
                objectName: "upscaleProgress"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 160
                height: 4
                from: 0
                to: 1
                value: result.viewModel.upscaleFraction
                palette.dark: Theme.progessBarColor
            }
        }
    }

    Text {
        objectName: "resultCaption"
        width: result.width
        leftPadding: 16
        text: result.viewModel.resultCaption
        font.pixelSize: 10
        font.weight: Font.Light
        color: palette.placeholderText

        // The picture's size, at the line's end.
        Text {
            objectName: "resultSize"
            anchors.right: parent.right
            anchors.rightMargin: 16
            text: result.viewModel.resultSizeText
            font.pixelSize: 10
            font.weight: Font.Light
            color: palette.placeholderText
        }
    }

    Item {
        id: actions
        objectName: "resultActions"
        width: result.width
        height: 32

        Row {
            x: 5
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            SeedToggle {
                objectName: "resultSeedToggle"
                anchors.verticalCenter: parent.verticalCenter
                look: result.viewModel.resultSeedToggle
                tint: Theme.adb_grad3
                onClicked: result.viewModel.resultSeedToggleTapped()
            }
            Text {
                objectName: "resultSeedText"
                anchors.verticalCenter: parent.verticalCenter
                text: result.viewModel.seedText
                font.pixelSize: 12
                font.weight: Font.Light
                color: palette.placeholderText
            }
        }

        Row {
            anchors.right: parent.right
            anchors.rightMargin: 5
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            UpscaleButton {
                objectName: "upscaleControl"
                viewModel: result.viewModel
            }
            GuideImageButton {
                objectName: "resultGuideButton"
                viewModel: result.viewModel
                enabled: result.viewModel.startupModelSupportsEncoder
            }
            // "Inpaint This": the result becomes the guide image and the mask editor opens.
            ToolButton {
                objectName: "inpaintThisButton"
                width: 24
                height: 24
                padding: 0
                enabled: result.viewModel.canInpaint
                text: "Inpaint This"
                display: AbstractButton.IconOnly
                ToolTip.visible: hovered
                ToolTip.text: text
                contentItem: Icon { name: "paintbrush.fill"; size: 22; color: palette.placeholderText; opacity: parent.enabled ? 1 : 0.5 }
                background: null
                onClicked: {
                    // The mask editor is the controls panel's: an undocked panel opens for it first.
                    if (result.presenter)
                        result.presenter.maskEditorRequested()
                    result.viewModel.inpaintThis()
                }
            }
            ShareButtons {
                objectName: "resultShare"
                viewModel: result.viewModel
                image: result.viewModel.resultImage
                name: result.viewModel.resultShareName
            }
        }
    }

    ControlsButton {
        objectName: "resultControls"
        width: result.width
        height: implicitHeight + 24
        presenter: result.presenter
    }
}
