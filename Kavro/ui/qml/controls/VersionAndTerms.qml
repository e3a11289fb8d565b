import QtQuick
import QtQuick.Controls
import Kavro

// The closing block: the product name, the version line and the terms link.
Column {
    id: block
    property PanelOptionsViewModel viewModel

    objectName: "versionAndTerms"
    spacing: 0

    Rectangle { width: block.width; height: 1; color: palette.mid; opacity: 0.5 }
    Item { width: 1; height: 32 }
    Text {
        objectName: "versionAndTerms.product"
        width: block.width
        text: block.viewModel.productName
        font.pixelSize: 13
        font.bold: true
        color: palette.windowText
        opacity: 0.6
        horizontalAlignment: Text.AlignHCenter
    }
    Text {
        objectName: "versionAndTerms.version"
        width: block.width
        bottomPadding: 16
        text: block.viewModel.versionLine
        font.pixelSize: 13
        color: palette.windowText
        opacity: 0.6
        horizontalAlignment: Text.AlignHCenter
    }
    AbstractButton {
        objectName: "versionAndTerms.terms"
        anchors.horizontalCenter: parent.horizontalCenter
        background: null
        contentItem: Text {
            text: "Terms & Privacy Policy"
            font.pixelSize: 13
            font.underline: true
            color: palette.windowText
            opacity: 0.7
            horizontalAlignment: Text.AlignHCenter
        }
        onClicked: Kit.openUrl(block.viewModel.termsAddress)
    }
    Item { width: 1; height: 58 }
}
