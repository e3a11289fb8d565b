import QtQuick
import Kavro
import "../kit"

// The photo picker on a desktop: a file dialog filtered to the images Qt can read here, opening
// where the last guide image came from with the folder's first image chosen. The owner makes it
// with `picker` already set, and it opens once its bindings (the filter among them) hold.
FileChooser {
    required property QtObject picker
    place: "guideImage"
    title: "Choose a Guide Image"
    nameFilters: picker.nameFilters
    onChosen: file => picker.accept(file)
    onDismissed: picker.reject()
    Component.onCompleted: open(folder => picker.suggestedFile(folder))
}
