import QtQuick
import QtQuick.Controls
import Kavro

ApplicationWindow {
    id: window
    width: 1024
    height: 768
    visible: true
    title: "Kavro"

    LoadingView {
        anchors.fill: parent
        controller: StartupController
        mainScreen: MainScreen
        generation: GenerationContext
        pane: AppResultPane
        generateAction: AppGenerateAction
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
