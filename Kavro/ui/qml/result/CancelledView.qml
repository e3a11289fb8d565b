import QtQuick
import QtQuick.Controls
import Kavro

// The pane after a cancelled or dismissed run: the last image again (or the placeholder), and,
// when there is a last image, the steps and guidance of the last stored image with a reduced
// action row: seed, guide image and sharing. The controls button closes it.
Column {
    id: cancelled
    property ResultPaneViewModel viewModel
    property real side: width
    property MainScreenViewModel presenter: null
    spacing: 16

    SquareImage {
        objectName: "cancelledImage"
        x: (cancelled.width - width) / 2
        width: cancelled.side
        pressable: true
        source: cancelled.viewModel.hasLastGeneratedImage ? Kit.imageUrl(cancelled.viewModel.lastGeneratedImage)
                                                          : Theme.placeholder
        pictureOpacity: cancelled.viewModel.isImageFaded ? 0.15 : 1
    }

    Text {
        objectName: "cancelledCaption"
        visible: cancelled.viewModel.hasLastGeneratedImage
        width: cancelled.width
        leftPadding: 16
        text: cancelled.viewModel.cancelledCaption
        font.pixelSize: 10
        font.weight: Font.Light
        color: palette.placeholderText
    }

    Row {
        id: actions
        objectName: "cancelledActions"
        visible: cancelled.viewModel.hasLastGeneratedImage
        width: cancelled.width
        leftPadding: 16
        rightPadding: 16
        spacing: 8
        SeedToggle {
            objectName: "cancelledSeedToggle"
            anchors.verticalCenter: parent.verticalCenter
            look: cancelled.viewModel.cancelledSeedToggle
            tint: Theme.adb_grad2
            onClicked: cancelled.viewModel.cancelledSeedToggleTapped()
        }
        Text {
            id: seedText
            objectName: "cancelledSeedText"
            anchors.verticalCenter: parent.verticalCenter
            text: cancelled.viewModel.seedText
            font.weight: Font.Light
            color: palette.placeholderText
        }
        Item {
            height: 1
            width: Math.max(0, actions.width - actions.leftPadding - actions.rightPadding - seedText.width
                                - trailing.width - (actions.children[0].visible ? actions.children[0].width + 8 : 0) - 24)
        }
        Row {
            id: trailing
            spacing: 12
            anchors.verticalCenter: parent.verticalCenter
            GuideImageButton {
                objectName: "cancelledGuideButton"
                viewModel: cancelled.viewModel
            }
            ShareButtons {
                objectName: "cancelledShare"
                viewModel: cancelled.viewModel
                image: cancelled.viewModel.lastGeneratedImage
                name: cancelled.viewModel.cancelledShareName
            }
        }
    }

    Item {
        visible: !cancelled.viewModel.hasLastGeneratedImage
        width: 1
        height: 1
    }

    ControlsButton {
        objectName: "cancelledControls"
        width: cancelled.width
        height: implicitHeight + 24
        presenter: cancelled.presenter
    }
}
