import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"
import "../library"

// The model picker panel. Explorer mode (`viewingdModelID` the empty text): a navigation row and
// the model library browser. Family mode: the family's title, samples, help and source lines, its
// variant rows (swipe left to delete) and a status line. Rules: ModelPickerViewModel.
//
// `libraryBrowser` is the model library browser embedded in both modes; by default the app's
// (ModelLibraryBrowser), which stays empty where no browser factory is installed.
Item {
    id: pickerView
    required property ModelPickerViewModel viewModel
    property Component libraryBrowser: defaultLibraryBrowser

    Component {
        id: defaultLibraryBrowser
        ModelLibraryBrowser { picker: pickerView.viewModel }
    }

    objectName: "modelPicker"
    implicitHeight: viewModel.isExplorerMode ? explorer.implicitHeight : family.implicitHeight

    readonly property bool isMac: Kit.isMacCatalystApp

    component CommunityButton: AbstractButton {
        objectName: "modelPicker.community"
        visible: pickerView.viewModel.showsCommunityLink
        background: null
        onClicked: Kit.openCommunityLink()
        contentItem: Column {
            Text { text: "Got questions?"; font.pixelSize: 12; color: Theme.adb_grad; anchors.right: parent.right }
            Text { text: "Ask on Discord"; font.pixelSize: 12; color: Theme.adb_grad; anchors.right: parent.right }
        }
    }

    // Opens the file dialog of the import; only where a user can import models.
    component ImportButton: AbstractButton {
        visible: importArea.offered
        background: null
        onClicked: importArea.chooseFile()
        contentItem: Row {
            spacing: 4
            Icon { name: "square.and.arrow.down.fill"; size: 14; color: Theme.adb_grad; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "Import Model…"; font.pixelSize: 12; color: Theme.adb_grad; anchors.verticalCenter: parent.verticalCenter }
        }
    }

    component GeneralHelpButton: AbstractButton {
        objectName: "modelPicker.generalHelp"
        background: null
        contentItem: Icon { name: "questionmark.circle"; size: 17; color: pickerView.secondary }
        onClicked: pickerView.viewModel.toggleModelsGeneralHelp()
        ToolTip.visible: hovered
        ToolTip.delay: 500
        ToolTip.text: "About the models"
        HelpPopover {
            helpName: "availableModelsHelp"
            shown: pickerView.viewModel.showModelsGeneralHelp && parent.visible
            onDismissed: pickerView.viewModel.showModelsGeneralHelp = false
        }
    }

    // One of the two delete alerts, shown while the view model asks for its kind. It takes the
    // keyboard (Tab moves between its buttons, Space presses one, Escape dismisses it); the rows
    // get it back when the alert ends.
    component DeleteAlert: Dialog {
        id: alertDialog
        property string kind
        // What Escape does: the cancel button's or the single button's action.
        signal dismissed()
        // The button that has the keyboard when the alert opens; never the destructive one.
        property Item safeButton
        // On the desktop it shows its focus frame, as a default button does. The reason is set
        // as well: from the second opening on the button already has the focus the popup restores.
        onOpened: {
            if (!safeButton)
                return
            const reason = Kit.isMacCatalystApp ? Qt.TabFocusReason : Qt.PopupFocusReason
            safeButton.forceActiveFocus(reason)
            safeButton.focusReason = reason
        }
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(320, parent ? parent.width - 32 : 320)
        modal: true
        focus: true
        // Long titles wrap instead of being cut.
        header: Label {
            text: alertDialog.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            padding: 12
            bottomPadding: 0
        }
        closePolicy: Popup.NoAutoClose
        readonly property bool shown: pickerView.viewModel.deleteAlert === kind
        onShownChanged: shown ? open() : close()
        Component.onCompleted: if (shown) open()
        title: pickerView.viewModel.deleteAlertTitle
        contentItem: Text {
            text: pickerView.viewModel.deleteAlertMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: palette.windowText
        }
    }

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.5)

    // --- Explorer mode ---------------------------------------------------------------------------
    Column {
        id: explorer
        objectName: "modelPicker.explorer"
        visible: pickerView.viewModel.isExplorerMode
        x: 8 + (pickerView.isMac ? 8 : 0)
        width: parent.width - x - 8
        spacing: 0

        Item {
            width: parent.width
            height: Math.max(selectedButton.implicitHeight, community.implicitHeight) + 8
            AbstractButton {
                id: selectedButton
                objectName: "modelPicker.selectedModel"
                background: null
                onClicked: pickerView.viewModel.showSelectedModel()
                contentItem: Row {
                    spacing: 4
                    Icon { name: "chevron.left"; size: 12; color: pickerView.secondary }
                    Text { text: "Selected Model"; font.pixelSize: 12; color: pickerView.secondary }
                }
            }
            ImportButton {
                objectName: "modelPicker.import"
                anchors.right: pickerView.viewModel.showsCommunityLink ? community.left : parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: community.verticalCenter
            }
            CommunityButton { id: community; anchors.right: parent.right }
        }
        Item {
            visible: pickerView.isMac
            width: parent.width
            height: visible ? 32 : 0
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Icon { name: "cube.transparent"; size: 20; color: palette.windowText }
                Text { text: "Models"; font.pixelSize: 20; font.bold: true; color: palette.windowText }
            }
            GeneralHelpButton {
                anchors.right: parent.right
                anchors.rightMargin: 2
                anchors.verticalCenter: parent.verticalCenter
                opacity: 0.7
                visible: pickerView.viewModel.isExplorerMode
            }
        }
        Text {
            objectName: "modelPicker.explorerDownloadsOff"
            visible: text !== ""
            width: parent.width
            bottomPadding: 8
            text: pickerView.viewModel.downloadsOffNotice
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: pickerView.secondary
        }
        Loader {
            objectName: "modelPicker.explorerBrowser"
            width: parent.width
            active: pickerView.viewModel.isExplorerMode
            sourceComponent: pickerView.libraryBrowser
        }
    }

    // --- Family mode -----------------------------------------------------------------------------
    Column {
        id: family
        objectName: "modelPicker.family"
        visible: !pickerView.viewModel.isExplorerMode
        x: 8
        width: parent.width - 16
        topPadding: 16
        bottomPadding: 120

        Item {
            objectName: "modelPicker.titleRow"
            visible: pickerView.viewModel.hasViewedLibraryItem
            width: parent.width
            height: visible ? title.implicitHeight + (pickerView.viewModel.isUserImportedGroup ? 24 : 0) : 0
            Text {
                id: title
                objectName: "modelPicker.title"
                x: pickerView.isMac ? 8 : 0
                text: pickerView.viewModel.familyTitle
                textFormat: Text.PlainText
                font.pixelSize: 22
                font.bold: true
                color: palette.windowText
            }
            ImportButton {
                objectName: "modelPicker.familyImport"
                anchors.right: pickerView.viewModel.showsCommunityLink ? familyCommunity.left : parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: familyCommunity.verticalCenter
            }
            CommunityButton { id: familyCommunity; anchors.right: parent.right }
        }

        Loader {
            objectName: "modelPicker.familyBrowser"
            width: parent.width
            active: !pickerView.viewModel.isExplorerMode && !pickerView.viewModel.isUserImportedGroup
            sourceComponent: pickerView.libraryBrowser
        }

        Column {
            objectName: "modelPicker.helpBlock"
            visible: pickerView.viewModel.hasViewedLibraryItem
            width: parent.width
            bottomPadding: pickerView.isMac ? 24 : 8

            Text {
                id: helpText
                objectName: "modelPicker.help"
                x: 6
                width: parent.width - 12
                height: pickerView.viewModel.textHeight
                text: Kit.wordedWithin(pickerView.viewModel.familyHelp)
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                maximumLineCount: 100
                lineHeightMode: Text.FixedHeight
                lineHeight: font.pixelSize + 4 + 3
                font.pixelSize: pickerView.isMac ? 12 : 15
                color: pickerView.secondary
            }
            // The invisible copy that measures the help text at the available width.
            Text {
                objectName: "modelPicker.helpMeasure"
                visible: false
                width: helpText.width
                height: 0
                text: helpText.text
                textFormat: helpText.textFormat
                wrapMode: helpText.wrapMode
                maximumLineCount: helpText.maximumLineCount
                lineHeightMode: helpText.lineHeightMode
                lineHeight: helpText.lineHeight
                font: helpText.font
                onImplicitHeightChanged: if (text !== "") pickerView.viewModel.helpTextMeasured(implicitHeight)
                Component.onCompleted: if (text !== "") pickerView.viewModel.helpTextMeasured(implicitHeight)
            }
            Item {
                width: parent.width
                height: sourceLines.implicitHeight
                Column {
                    id: sourceLines
                    x: 6
                    spacing: 2
                    opacity: pickerView.isMac ? 0.8 : 1
                    Text {
                        objectName: "modelPicker.source"
                        text: pickerView.viewModel.sourceLine
                        textFormat: Text.PlainText
                        font.pixelSize: pickerView.isMac ? 10 : 13
                        font.weight: Font.Light
                        color: pickerView.secondary
                    }
                    Text {
                        objectName: "modelPicker.baseModel"
                        visible: text !== ""
                        text: pickerView.viewModel.baseModelLine
                        textFormat: Text.PlainText
                        font.pixelSize: pickerView.isMac ? 10 : 13
                        font.weight: Font.Light
                        color: pickerView.secondary
                    }
                }
                GeneralHelpButton {
                    anchors.right: parent.right
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !pickerView.viewModel.isExplorerMode
                }
            }
        }

        // The variant rows. A row swiped to the left shows its delete button; on the desktop a
        // right click offers the deletion in a menu, and Delete asks for it on the row that has the
        // keyboard focus (a click or Tab gives it, the arrows move it).
        Item {
            objectName: "modelPicker.rows"
            x: pickerView.isMac ? 8 : 0
            width: parent.width - 2 * x
            height: Math.max(pickerView.viewModel.rowAreaMinimumHeight, rowColumn.implicitHeight)

            Column {
                id: rowColumn
                width: parent.width
                Text {
                    objectName: "modelPicker.downloadsOff"
                    visible: text !== ""
                    width: parent.width
                    leftPadding: 16
                    rightPadding: 16
                    bottomPadding: 8
                    text: pickerView.viewModel.downloadsOffNotice
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: pickerView.secondary
                }
                Repeater {
                    model: pickerView.viewModel.rows
                    id: rowRepeater
                    delegate: Item {
                        id: swipeRow
                        required property int index
                        required property ModelRowViewModel row
                        readonly property real openOffset: -84
                        width: rowColumn.width
                        height: rowView.implicitHeight + (pickerView.isMac ? 0 : 16)
                        clip: true
                        objectName: "modelPicker.variantRow." + index
                        activeFocusOnTab: true

                        // The Delete key and the context menu: the keyboard comes back here.
                        function requestDelete() {
                            if (pickerView.viewModel.swipeToDeleteEnabled)
                                pickerView.viewModel.requestDelete(swipeRow.index, true)
                        }
                        Keys.onDeletePressed: requestDelete()
                        // Enter does what a click on the row does.
                        Keys.onReturnPressed: Qt.callLater(swipeRow.row.tapped)
                        Keys.onEnterPressed: Qt.callLater(swipeRow.row.tapped)
                        Keys.onUpPressed: swipeRow.nextItemInFocusChain(false).forceActiveFocus()
                        Keys.onDownPressed: swipeRow.nextItemInFocusChain(true).forceActiveFocus()

                        // The keyboard's row.
                        Rectangle {
                            objectName: "modelPicker.rowFocus"
                            anchors.fill: parent
                            visible: swipeRow.activeFocus
                            color: "transparent"
                            radius: 6
                            border.width: 2
                            border.color: Theme.adb_grad2
                            z: 1
                        }
                        // Only watches (a passive grab): the row's own tap and the swipe go on.
                        TapHandler {
                            acceptedButtons: Qt.LeftButton | Qt.RightButton
                            onPressedChanged: if (pressed) swipeRow.forceActiveFocus()
                            onTapped: (eventPoint, button) => {
                                if (button === Qt.RightButton && (swipeRow.row.offersDelete || importArea.offered))
                                    rowMenu.popup(swipeRow, eventPoint.position.x, eventPoint.position.y)
                            }
                        }
                        Menu {
                            id: rowMenu
                            objectName: "modelPicker.rowMenu"
                            MenuItem {
                                objectName: "modelPicker.rowMenuDelete"
                                visible: swipeRow.row.offersDelete
                                height: visible ? implicitHeight : 0
                                text: "Delete Model…"
                                onTriggered: swipeRow.requestDelete()
                            }
                            MenuItem {
                                objectName: "modelPicker.rowMenuImport"
                                visible: importArea.offered
                                height: visible ? implicitHeight : 0
                                text: "Import Model…"
                                onTriggered: importArea.chooseFile()
                            }
                        }

                        Rectangle {
                            objectName: "modelPicker.deleteSwipe"
                            anchors.right: parent.right
                            width: -swipeRow.openOffset
                            height: parent.height
                            color: Theme.errorRed
                            visible: content.x < 0
                            Text {
                                anchors.centerIn: parent
                                text: "Delete"
                                color: "white"
                            }
                            TapHandler {
                                onTapped: {
                                    content.x = 0
                                    pickerView.viewModel.requestDelete(swipeRow.index)
                                }
                            }
                        }
                        Item {
                            id: content
                            width: parent.width
                            height: parent.height
                            Behavior on x { enabled: Kit.animationsEnabled; NumberAnimation { duration: 150 } }
                            DragHandler {
                                enabled: pickerView.viewModel.swipeToDeleteEnabled
                                target: null
                                xAxis.enabled: true
                                yAxis.enabled: false
                                onTranslationChanged: content.x = Math.min(0, Math.max(swipeRow.openOffset, translation.x))
                                onActiveChanged: if (!active) content.x = content.x < swipeRow.openOffset / 2 ? swipeRow.openOffset : 0
                            }
                            ModelRowView {
                                id: rowView
                                row: swipeRow.row
                                x: pickerView.isMac ? 4 : Kit.isPadIdiom ? 12 : 4
                                width: parent.width - 2 * x
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                }
            }

            Connections {
                target: pickerView.viewModel
                function onKeyboardRowRequested(index) {
                    const row = rowRepeater.itemAt(index)
                    if (row)
                        row.forceActiveFocus(Qt.OtherFocusReason)
                }
            }

            DeleteAlert {
                id: confirmAlert
                objectName: "modelPicker.confirmDelete"
                kind: "doDelete"
                onDismissed: pickerView.viewModel.cancelDelete()
                safeButton: cancelButton
                footer: DialogButtonBox {
                    Keys.onEscapePressed: confirmAlert.dismissed()
                    Button {
                        objectName: "modelPicker.deleteConfirm"
                        text: "Delete Model"
                        palette.buttonText: Theme.errorRed
                        DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                        onClicked: pickerView.viewModel.deleteModel()
                    }
                    Button {
                        id: cancelButton
                        objectName: "modelPicker.deleteCancel"
                        text: "Cancel"
                        DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                        onClicked: pickerView.viewModel.cancelDelete()
                    }
                }
            }
            DeleteAlert {
                id: refusalAlert
                objectName: "modelPicker.cantDelete"
                kind: "cantDelete"
                onDismissed: pickerView.viewModel.resetDeleteState()
                safeButton: okButton
                footer: DialogButtonBox {
                    Keys.onEscapePressed: refusalAlert.dismissed()
                    Button {
                        id: okButton
                        objectName: "modelPicker.deleteOk"
                        text: "Ok"
                        DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                        onClicked: pickerView.viewModel.resetDeleteState()
                    }
                }
            }
        }

        Text {
            objectName: "modelPicker.status"
            x: 16
            visible: text !== ""
            text: pickerView.viewModel.statusLine
            font.pixelSize: 12
            color: pickerView.secondary
        }
    }

    // The import: its file dialog, drops of a checkpoint anywhere on the picker, and its sheet.
    ModelImportArea {
        id: importArea
        anchors.fill: parent
        importer: pickerView.viewModel.importer
        onUseModel: id => pickerView.viewModel.useImportedModel(id)
    }

    Component.onCompleted: viewModel.appear()
}
