import QtQuick
import QtQuick.Controls
import Kavro

// A failed installation: the explanation, the retry and, for a model that is not quantized, the
// 6-bit recommendation over it.
StartupSheet {
    id: sheet
    objectName: "installErrorSheet"
    required property QtObject controller
    // Where a user can import a checkpoint they have (the desktop): offered beside the retry.
    property bool importOffered: false
    signal importChosen()

    SheetText {
        objectName: "installErrorTitle"
        text: "Couldn't Install the AI Model."
        font.pixelSize: 20
        extraLineSpacing: 4
        color: Theme.errorRed
    }
    SheetText {
        objectName: "errorFirstText"
        // The connection advice, or the cause when the failure was not the connection's.
        text: sheet.controller.errorExplanationText
        maxWidth: 400 - 72
        bottomPadding: 36
    }
    SheetButton {
        objectName: "retryDownload"
        visible: sheet.controller.offersRetry
        label: sheet.controller.retryButtonText
        symbol: "arrow.down.circle"
        symbolFirst: false
        tint: palette.windowText
        prominent: false
        onClicked: sheet.controller.retryDownload()
    }
    SheetButton {
        objectName: "errorImport"
        visible: sheet.importOffered
        label: "Import a model you have…"
        symbol: "square.and.arrow.down.fill"
        tint: Theme.adb_grad2
        prominent: !sheet.controller.offersRetry
        onClicked: sheet.importChosen()
    }
    // The address is read when Kavro starts: the explanation says to start it again with one.
    SheetButton {
        objectName: "quitKavro"
        visible: !sheet.controller.offersRetry
        label: "Quit Kavro"
        symbol: "xmark"
        symbolFirst: false
        tint: palette.windowText
        prominent: false
        onClicked: Qt.quit()
    }
    SheetText {
        text: Kit.worded("To speed up installation, keep your device plugged into an outlet and close unnecessary background apps.")
        font.pixelSize: 12
    }

    StartupAlert {
        objectName: "quantizedModelAlert"
        visible: sheet.opened && sheet.controller.showBetterQuantizedAlert
        title: "6-Bit Model Recommended"
        message: Kit.worded("A 6-bit version of this Core ML model is available. It is one-third the size of the original model and will improve the performance of Kavro on your device.")
        confirmText: "Use 6-Bit Model"
        cancelText: "Cancel"
        onConfirmed: {
            sheet.controller.showBetterQuantizedAlert = false
            sheet.controller.switchToBetterQuantizedModel()
        }
        onCancelled: sheet.controller.showBetterQuantizedAlert = false
    }
}
