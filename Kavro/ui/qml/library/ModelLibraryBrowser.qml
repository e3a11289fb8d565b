import QtQuick
import Kavro

// The model library browser as the model picker embeds it: a browser view model from the app's
// factory (the context property `libraryBrowsers`) that shows the picker's family
// (`groupModelIds`) or, in explorer mode, every family; a tap on a sample there sets the picker's
// `viewingdModelID`. Where no factory is installed (screens tested on their own) it stays empty.
Item {
    id: host
    required property ModelPickerViewModel picker
    readonly property QtObject factory: typeof libraryBrowsers !== "undefined" ? libraryBrowsers : null
    property QtObject browserModel: null

    objectName: "modelPicker.libraryBrowser"
    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    Binding {
        when: host.browserModel !== null
        target: host.browserModel
        property: "groupModelIds"
        value: host.picker.groupModelIds
    }
    Binding {
        when: host.browserModel !== null
        target: host.browserModel
        property: "viewingdModelID"
        value: host.picker.viewingdModelID
    }
    Connections {
        target: host.browserModel
        ignoreUnknownSignals: true
        function onViewingdModelIDChanged() { host.picker.viewingdModelID = host.browserModel.viewingdModelID }
    }

    Loader {
        id: loader
        width: parent.width
        height: item ? item.implicitHeight : 0
        Component.onCompleted: {
            if (!host.factory)
                return
            host.browserModel = host.factory.create(host)
            setSource("ModelsGalleryView.qml", {"viewModel": host.browserModel, "factory": host.factory})
        }
    }
}
