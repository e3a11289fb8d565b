import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The import sheet: what the chosen checkpoint holds and what importing it takes, the name (and
// the kind and image size the checkpoint cannot tell), then the conversion's progress with Cancel,
// and the outcome. Rules: ModelImportViewModel. The sheet may be closed while a model converts.
// It opens and closes with the view model's `sheetShown` alone: no button has a role that would
// close the dialog by itself.
Dialog {
    id: sheet
    required property ModelImportViewModel importer
    // The user asks to use the model just imported.
    signal useModel(string modelId)
    // The user asks to choose another file after a cancel or a failure.
    signal chooseAnother()
    // Set when the sheet closes to use the imported model.
    property bool used: false

    objectName: "modelImport.sheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, parent ? parent.width - 32 : 460)
    modal: true
    closePolicy: Popup.CloseOnEscape
    readonly property bool shown: importer.sheetShown
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: if (importer.sheetShown) importer.close()

    readonly property string state_: importer.state
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    header: Label {
        objectName: "modelImport.title"
        text: sheet.state_ === "done" ? "Model Imported"
            : sheet.state_ === "added" ? sheet.importer.section + " Added"
            : sheet.state_ === "elsewhere" ? "Not a Model" : "Import Model"
        font.bold: true
        font.pixelSize: 17
        padding: 16
        bottomPadding: 4
    }

    component Fact: Row {
        property string label
        property string value
        spacing: 8
        Text { width: 150; text: parent.label; color: sheet.secondary; font.pixelSize: 13 }
        Text {
            objectName: parent.objectName + ".value"
            width: 240
            text: parent.value
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: palette.windowText
            font.pixelSize: 13
        }
    }

    contentItem: Column {
        spacing: 10

        // What was found.
        Column {
            objectName: "modelImport.facts"
            visible: sheet.state_ !== "refused" && sheet.state_ !== "idle" && sheet.importer.section === ""
            spacing: 4
            readonly property bool read: sheet.state_ !== "reading"
            Fact { objectName: "modelImport.file"; label: "File"; value: sheet.importer.inputName }
            Fact { objectName: "modelImport.architecture"; visible: parent.read; label: "Architecture"; value: sheet.importer.architecture }
            Fact { objectName: "modelImport.precision"; visible: parent.read; label: "Precision on disk"; value: sheet.importer.precision }
            Fact { objectName: "modelImport.diskNeeded"; visible: parent.read; label: "Space it will take"; value: sheet.importer.diskNeededText }
            Fact { objectName: "modelImport.freeSpace"; visible: parent.read; label: "Free space"; value: sheet.importer.freeSpaceText }
            Text {
                objectName: "modelImport.reading"
                visible: !parent.read
                width: parent.width
                wrapMode: Text.WordWrap
                text: "Reading… A Stable Diffusion 2.x file also gets a short test run, which tells how it was trained; that takes a few seconds."
                color: sheet.secondary
                font.pixelSize: 13
            }
        }

        // What the user should know of the result, such as a part left out.
        Text {
            objectName: "modelImport.note"
            visible: text !== "" && sheet.state_ !== "refused" && sheet.state_ !== "idle"
            width: parent.width
            text: sheet.importer.note
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: palette.windowText
            font.pixelSize: 13
        }

        // The choices, before the work starts.
        Column {
            objectName: "modelImport.choices"
            visible: sheet.state_ === "found"
            spacing: 6
            width: parent.width
            Text { text: "Name"; color: sheet.secondary; font.pixelSize: 13 }
            TextField {
                objectName: "modelImport.name"
                width: parent.width
                text: sheet.importer.displayName
                onTextEdited: sheet.importer.displayName = text
                selectByMouse: true
            }
            Row {
                spacing: 8
                visible: sheet.importer.suggestedName !== ""
                Button {
                    objectName: "modelImport.useSuggestion"
                    flat: true
                    text: "Use \u201c" + sheet.importer.suggestedName + "\u201d"
                    onClicked: sheet.importer.useSuggestedName()
                }
            }
            Row {
                spacing: 16
                Column {
                    spacing: 4
                    Text { text: "Kind"; color: sheet.secondary; font.pixelSize: 13 }
                    ComboBox {
                        objectName: "modelImport.kind"
                        width: 150
                        model: sheet.importer.kinds
                        currentIndex: sheet.importer.kind
                        onActivated: index => sheet.importer.kind = index
                    }
                }
                Column {
                    spacing: 4
                    Text { text: "Image size"; color: sheet.secondary; font.pixelSize: 13 }
                    ComboBox {
                        objectName: "modelImport.imageSize"
                        width: 200
                        model: sheet.importer.imageSizes
                        displayText: currentValue + " px" + (currentValue === sheet.importer.defaultImageSize ? " (its own)" : "")
                        currentIndex: sheet.importer.imageSizes.indexOf(sheet.importer.imageSize)
                        onActivated: index => sheet.importer.imageSize = sheet.importer.imageSizes[index]
                    }
                }
            }
            // What the model predicts, as found; the switch overrides it.
            Switch {
                objectName: "modelImport.vPrediction"
                visible: sheet.importer.predictionShown
                text: "v-prediction"
                checked: sheet.importer.vPrediction
                onToggled: sheet.importer.vPrediction = checked
            }
            Text {
                objectName: "modelImport.prediction"
                visible: sheet.importer.predictionShown && text !== ""
                width: parent.width
                text: sheet.importer.predictionText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: sheet.secondary
                font.pixelSize: 13
            }
            Text {
                objectName: "modelImport.refusal"
                visible: text !== ""
                width: parent.width
                text: sheet.importer.startRefusal
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.errorRed
                font.pixelSize: 13
            }
        }

        // The conversion.
        Column {
            objectName: "modelImport.converting"
            visible: sheet.state_ === "converting" || sheet.state_ === "cancelling"
            spacing: 6
            width: parent.width
            ProgressBar {
                objectName: "modelImport.progress"
                width: parent.width
                value: sheet.importer.progress
                // The check after the last byte has no bytes to count: a moving bar, not a full one.
                indeterminate: sheet.importer.checking
            }
            Text {
                objectName: "modelImport.progressText"
                width: parent.width
                wrapMode: Text.Wrap
                text: sheet.state_ === "cancelling" ? "Cancelling…" : sheet.importer.progressText
                color: sheet.secondary
                font.pixelSize: 12
            }
        }

        // A ControlNet, LoRA or embedding: where it belongs, and then where it went.
        Text {
            objectName: "modelImport.section"
            visible: text !== ""
            width: parent.width
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: palette.windowText
            text: sheet.importer.sectionMessage
        }

        // The outcome.
        Text {
            objectName: "modelImport.message"
            visible: text !== ""
            width: parent.width
            // Breaks between words only: a tensor's or a file's name stays whole.
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: sheet.state_ === "refused" || sheet.state_ === "failed" ? Theme.errorRed : palette.windowText
            text: sheet.state_ === "refused" || sheet.state_ === "failed" ? sheet.importer.errorText
                : sheet.state_ === "cancelled" ? "The import was cancelled; nothing was kept."
                : sheet.state_ === "done" ? "\u201c" + sheet.importer.displayName + "\u201d is ready under Imported Models."
                : ""
        }
    }

    // Buttons at their own widths, so "Use This Model" is not cut short, against the sheet's
    // trailing edge: the close button last, the one action the state offers before it. (A
    // DialogButtonBox kept a slot for each hidden button and laid the shown ones out from its right
    // edge leftwards past the sheet's own edge.) Anchors, unlike a row, place a button the moment
    // it is shown.
    footer: Item {
        objectName: "modelImport.footer"
        implicitHeight: closeButton.implicitHeight + 24
        Item {
            id: buttons
            objectName: "modelImport.buttons"
            anchors.fill: parent
            anchors.margins: 12
            component ActionButton: Button {
                anchors.right: closeButton.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
            }
            ActionButton {
                objectName: "modelImport.start"
                // A ControlNet, LoRA or embedding is added to its own section instead.
                readonly property bool elsewhere: sheet.state_ === "elsewhere"
                visible: sheet.state_ === "found" || elsewhere
                enabled: elsewhere || sheet.importer.canStart
                text: elsewhere ? "Add as " + sheet.importer.section : "Import"
                onClicked: elsewhere ? sheet.importer.addToSection() : sheet.importer.start()
            }
            ActionButton {
                objectName: "modelImport.cancel"
                visible: sheet.state_ === "converting" || sheet.state_ === "cancelling"
                enabled: sheet.state_ === "converting"
                text: "Cancel Import"
                onClicked: sheet.importer.cancel()
            }
            ActionButton {
                objectName: "modelImport.use"
                visible: sheet.state_ === "done"
                text: "Use This Model"
                onClicked: {
                    const id = sheet.importer.importedModelId
                    sheet.used = true
                    sheet.importer.close()
                    sheet.useModel(id)
                }
            }
            ActionButton {
                objectName: "modelImport.chooseAnother"
                visible: sheet.state_ === "cancelled" || sheet.state_ === "failed" || sheet.state_ === "refused"
                text: "Choose Another File…"
                onClicked: sheet.chooseAnother()
            }
            Button {
                id: closeButton
                objectName: "modelImport.close"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: sheet.state_ === "converting" || sheet.state_ === "cancelling" ? "Hide"
                    : sheet.state_ === "found" || sheet.state_ === "reading" || sheet.state_ === "elsewhere" ? "Cancel" : "Close"
                onClicked: sheet.state_ === "reading" ? sheet.importer.cancel() : sheet.importer.close()
            }
        }
    }
}
