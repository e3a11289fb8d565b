import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"
import "../main"
import "../picker"

// The root of the window: the splash, the main screen with the sheet of the current start-up
// state, or the empty row of a model switch. Which one, and what happens when it appears, is the
// controller's decision (StartupController); this file only binds.
Item {
    id: root
    // The start-up state and its actions.
    required property QtObject controller
    // The main screen's view model, kept equal to the start-up state by the app.
    required property MainScreenViewModel mainScreen
    // The generation settings hub the main screen edits.
    property QtObject generation
    // The result pane's view model and the generate action, kept by the app across screens.
    property ResultPaneViewModel pane
    property GenerateAction generateAction
    // The import the first-run sheet offers; null where there is none.
    property ModelImportViewModel importer: null

    Loader {
        objectName: "splash"
        anchors.fill: parent
        active: root.controller.showsSplash
        sourceComponent: Item {
            IntroLogo {
                anchors.centerIn: parent
                isIntro: true
                runningOnMac: false
            }
        }
    }

    // The main screen fades in; its state lives in the view model, so a new one after a model
    // switch shows the same.
    Loader {
        id: mainScreenLoader
        objectName: "mainScreenLoader"
        anchors.fill: parent
        active: root.controller.showsMainScreen
        opacity: 0
        sourceComponent: TextToImage {
            objectName: "textToImage"
            viewModel: root.mainScreen
            generation: root.generation
            pane: root.pane
            generateAction: root.generateAction
            onImportTapped: firstRunImport.chooseFile()
        }
        onLoaded: opacity = 1
        onActiveChanged: if (!active) opacity = 0
        Behavior on opacity {
            enabled: Kit.animationsEnabled
            NumberAnimation { duration: 350; easing.type: Easing.InQuad }
        }
    }

    // A model switch shows nothing; the controller switches when this row appears.
    Loader {
        objectName: "switchingRow"
        anchors.fill: parent
        active: root.controller.showsSwitchingRow
        sourceComponent: Row {}
    }

    // One flag, `showInitialDownloadView`, presents whichever sheet the screen carries. A sheet
    // closed by hand lowers it, unless another sheet has taken its place meanwhile.
    Loader {
        active: root.controller.initialDownloadSheetShown
        sourceComponent: InitialDownloadSheet {
            controller: root.controller
            importOffered: firstRunImport.offered
            onImportChosen: {
                root.controller.showInitialDownloadView = false
                firstRunImport.chooseFile()
            }
            Component.onCompleted: open()
            onDismissed: if (root.controller.initialDownloadSheetShown) root.controller.showInitialDownloadView = false
        }
    }
    Loader {
        active: root.controller.installProgressSheetShown
        sourceComponent: InstallProgressSheet {
            controller: root.controller
            Component.onCompleted: open()
            onDismissed: if (root.controller.installProgressSheetShown) root.controller.showInitialDownloadView = false
        }
    }
    Loader {
        active: root.controller.installErrorSheetShown
        sourceComponent: InstallErrorSheet {
            controller: root.controller
            importOffered: firstRunImport.offered
            onImportChosen: {
                root.controller.showInitialDownloadView = false
                firstRunImport.chooseFile()
            }
            Component.onCompleted: open()
            onDismissed: if (root.controller.installErrorSheetShown) root.controller.showInitialDownloadView = false
        }
    }

    // The import begun on the first-run sheet: its file dialog and sheet (no drop area: it has no
    // size), and the model it made loaded at the user's word.
    ModelImportArea {
        id: firstRunImport
        objectName: "firstRunImport"
        place: "firstRun"
        importer: root.importer
        onUseModel: id => root.controller.useImportedModel(id)
        onEndedWithoutModel: root.controller.importEndedWithoutModel()
    }

    // Before a switch removes installed models the user has not agreed to lose, the Single
    // Model Install alert asks; the preparation waits for the answer.
    StartupAlert {
        objectName: "singleModelInstallAlert"
        visible: root.controller.showSingleModelInstallAlert
        title: root.controller.singleModelInstallAlertTitle
        message: Kit.wordedWithin(root.controller.singleModelInstallAlertMessage)
        confirmText: "Enable"
        cancelText: "Cancel"
        onConfirmed: root.controller.enableSingleModelInstall()
        onCancelled: root.controller.cancelSingleModelInstall()
    }

    Component.onCompleted: controller.onAppear()
}
