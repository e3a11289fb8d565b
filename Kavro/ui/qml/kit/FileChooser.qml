import QtQuick
import Qt.labs.platform as Platform
import Kavro

// The app's file dialog: the desktop's own, else Qt's widget dialog, which offers a typed path, the
// home folder among its places, and Enter to open the chosen file. It opens in its place's folder
// (the last one used there, else the first default of its kind, else home), with a file already
// chosen where `preselect` is set, so Enter or the accept button takes it at once; a typed name or
// path replaces the chosen one.
Item {
    id: chooser
    visible: false  // takes no room in a layout; the dialog is a window of its own
    // The folder memory's name ("import", "save", "guideImage"), and the wildcards whose first
    // match in the folder is chosen at the start.
    property alias place: places.place
    property alias patterns: places.patterns
    property string title
    property var nameFilters: []
    property bool saving: false
    property string acceptLabel: ""
    property string defaultSuffix: ""
    // Whether the first matching file is chosen at the start; off where a folder mixes kinds the
    // patterns cannot tell apart (a checkpoint is no embedding, though both are .safetensors).
    property bool preselect: true
    readonly property alias dialog: dialog
    signal chosen(url file)
    signal dismissed()

    // `suggest(folder)`, where given, names the file chosen at the start (saving: the name to save
    // under); otherwise the first file the patterns match.
    function open(suggest) {
        const folder = places.startFolder()
        dialog.folder = folder
        // The first filter, named: the dialog would show it, but name none as chosen.
        if (chooser.nameFilters.length > 0)
            dialog.selectedNameFilter.index = 0
        dialog.open()
        const suggested = suggest ? suggest(folder) : chooser.preselect ? places.suggestedFile(folder) : ""
        if (suggested.toString() !== "") {
            dialog.currentFile = suggested
            places.dialogShown()
        } else {
            places.dialogShownEmpty()
        }
    }

    FileDialogPlaces { id: places }

    Platform.FileDialog {
        id: dialog
        title: chooser.title
        fileMode: chooser.saving ? Platform.FileDialog.SaveFile : Platform.FileDialog.OpenFile
        nameFilters: chooser.nameFilters
        defaultSuffix: chooser.defaultSuffix
        acceptLabel: chooser.acceptLabel
        onAccepted: {
            places.dialogClosed()
            places.remember(file)
            chooser.chosen(file)
        }
        onRejected: {
            places.dialogClosed()
            chooser.dismissed()
        }
    }
}
