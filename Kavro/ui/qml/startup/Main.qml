import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The one window. Its size and minimum come from the app (mainWindowGeometry), fitted to the
// screen it opens on.
ApplicationWindow {
    id: window
    visible: true
    title: "Kavro"

    // Ctrl+Q closes the window, which ends the app the way closing it by hand does.
    Shortcut {
        objectName: "quitShortcut"
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.close()
    }

    LinkNotice {}
    FocusFrame { window: window }

    LoadingView {
        anchors.fill: parent
        controller: StartupController
        mainScreen: MainScreen
        generation: GenerationContext
        pane: AppResultPane
        generateAction: AppGenerateAction
        importer: AppModelImport
    }

    // Told once when the saved gallery could not be read whole.
    StartupAlert {
        objectName: "galleryNotice"
        title: "Gallery"
        message: ItemViewModel.unreadableItemsNotice
        visible: message.length > 0
        onConfirmed: ItemViewModel.dismissUnreadableItemsNotice()
    }
}
