import QtQuick
import QtQuick.Controls
import Kavro

// The installation's progress; closing it never stops the preparation.
StartupSheet {
    id: sheet
    objectName: "installProgressSheet"
    required property QtObject controller

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(360, parent.width)
        spacing: 6
        Text {
            objectName: "preparationPhase"
            anchors.horizontalCenter: parent.horizontalCenter
            text: sheet.controller.preparationPhase
            font.pixelSize: 16
            color: palette.placeholderText
        }
        ProgressBar {
            objectName: "downloadProgress"
            width: parent.width
            from: 0
            to: 1
            value: sheet.controller.downloadProgress
            palette.dark: Kit.isDark ? "#ffffff" : "#000000"
        }
    }
    SheetText {
        objectName: "defaultModelNote"
        visible: text.length > 0
        text: sheet.controller.defaultModelNote
        extraLineSpacing: 2
    }
    SheetText {
        text: Kit.worded("Kavro for iOS is the \"pocket\" version of the macOS app. For advanced features and more powerful models, download Kavro from the Mac App Store.")
        font.pixelSize: 13
        font.bold: true
        color: palette.windowText
    }
    SheetButton {
        objectName: "gotIt"
        label: "Got it"
        tint: Theme.adb_grad2
        stretched: true
        onClicked: sheet.controller.showInitialDownloadView = false
    }
}
