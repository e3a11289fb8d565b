import QtQuick
import QtQuick.Controls
import Kavro

// The first-run download offer, with the minimum-requirements warning over it.
StartupSheet {
    id: sheet
    objectName: "initialDownloadView"
    required property QtObject controller
    // Where a user can import a checkpoint they have (the desktop): the sheet offers that too.
    property bool importOffered: false
    signal importChosen()

    SheetText {
        objectName: "initialDownloadTitle"
        // Without a download address nothing is installed here: the sheet offers the import.
        text: sheet.importLeads ? "Import a Stable Diffusion Model" : Kit.worded("Default Stable Diffusion\nCore ML Model Installation")
        font.pixelSize: 20
        extraLineSpacing: 4
        color: palette.windowText
    }
    SheetText {
        text: "This process must be completed\nbefore you can start generating images."
        extraLineSpacing: 2
    }
    // Without a download address the import leads, and one line says why.
    readonly property bool importLeads: sheet.importOffered && sheet.controller.downloadOffered === false
    SheetText {
        objectName: "noDownloadLine"
        visible: sheet.importLeads
        text: "No model download address is configured in this copy of Kavro, so nothing can be downloaded: import a model file you have."
    }
    SheetText {
        visible: !sheet.importLeads
        text: Kit.worded("Ensure you're connected to Wi-Fi, then tap the button to start the installation.")
    }
    SheetButton {
        objectName: "importFirst"
        visible: sheet.importLeads
        label: "Import a model you have…"
        symbol: "square.and.arrow.down.fill"
        tint: Theme.adb_grad2
        onClicked: sheet.importChosen()
    }
    SheetButton {
        objectName: "acceptDownload"
        visible: !sheet.importLeads
        label: sheet.controller.downloadButtonText
        symbol: "arrow.down.circle"
        tint: Theme.adb_grad2
        onClicked: sheet.controller.acceptModelDownload()
    }
    SheetButton {
        objectName: "importInstead"
        visible: sheet.importOffered && !sheet.importLeads
        label: "Import a model you have…"
        symbol: "square.and.arrow.down.fill"
        tint: Theme.adb_grad2
        prominent: false
        onClicked: sheet.importChosen()
    }
    SheetText {
        visible: !sheet.importLeads
        text: Kit.worded("To expedite installation, keep your device plugged in and close unnecessary background apps.")
        font.pixelSize: 12
        font.weight: Font.Light
    }
    SheetText {
        text: Kit.worded("Kavro for iOS is the \"pocket\" version of the macOS app. For advanced features and more powerful models, download Kavro from the Mac App Store.")
        font.pixelSize: 13
        font.bold: true
        color: palette.windowText
    }

    StartupAlert {
        objectName: "minimumRequirementsAlert"
        visible: sheet.opened && sheet.controller.showMinimumRequirementsAlert
        title: "Minimum Requirements Warning"
        message: Kit.worded("\nIt appears that your device has less than 4GB of available RAM and does not meet Kavro's minimum requirements to generate images on-device. You can still give it a try, but it may fail during the initialization of a Stable Diffusion session or while generating images.\n\nMinimum Requirements:\n\niOS 17: iPhone 13 Pro, or iPad with Apple silicon.\n\nDon't forget to explore the macOS version of Kavro, available on the Mac App Store.")
        confirmText: "Ok"
        onConfirmed: {
            sheet.controller.acknowledgeMinimumRequirements()
            sheet.controller.showMinimumRequirementsAlert = false
        }
    }
}
