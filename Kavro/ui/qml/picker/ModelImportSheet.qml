import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The import sheet: what the chosen checkpoint holds and what importing it takes, the name (and
// the kind and image size the checkpoint cannot tell), then the conversion's progress with Cancel,
// and the outcome. Rules: ModelImportViewModel. The sheet may be closed while a model converts.
Dialog {
    id: sheet
    required property ModelImportViewModel importer
    // The user asks to see the model just imported.
    signal showModel(string modelId)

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
        text: sheet.state_ === "done" ? "Model Imported" : "Import Model"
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
            visible: sheet.state_ !== "refused" && sheet.state_ !== "idle"
            spacing: 4
            Fact { objectName: "modelImport.file"; label: "File"; value: sheet.importer.inputName }
            Fact { objectName: "modelImport.architecture"; label: "Architecture"; value: sheet.importer.architecture }
            Fact { objectName: "modelImport.precision"; label: "Precision on disk"; value: sheet.importer.precision }
            Fact { objectName: "modelImport.diskNeeded"; label: "Space it will take"; value: sheet.importer.diskNeededText }
            Fact { objectName: "modelImport.freeSpace"; label: "Free space"; value: sheet.importer.freeSpaceText }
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
            }
            Text {
                objectName: "modelImport.progressText"
                text: sheet.state_ === "cancelling" ? "Cancelling…" : sheet.importer.progressText
                color: sheet.secondary
                font.pixelSize: 12
            }
        }

        // The outcome.
        Text {
            objectName: "modelImport.message"
            visible: text !== ""
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: sheet.state_ === "refused" || sheet.state_ === "failed" ? Theme.errorRed : palette.windowText
            text: sheet.state_ === "refused" || sheet.state_ === "failed" ? sheet.importer.errorText
                : sheet.state_ === "cancelled" ? "The import was cancelled; nothing was kept."
                : sheet.state_ === "done" ? "\u201c" + sheet.importer.displayName + "\u201d is ready under Imported Models."
                : ""
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "modelImport.start"
            visible: sheet.state_ === "found"
            enabled: sheet.importer.canStart
            text: "Import"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            onClicked: sheet.importer.start()
        }
        Button {
            objectName: "modelImport.cancel"
            visible: sheet.state_ === "converting" || sheet.state_ === "cancelling"
            enabled: sheet.state_ === "converting"
            text: "Cancel Import"
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: sheet.importer.cancel()
        }
        Button {
            objectName: "modelImport.show"
            visible: sheet.state_ === "done"
            text: "Show Model"
            DialogButtonBox.buttonRole: DialogButtonBox.ApplyRole
            onClicked: {
                sheet.showModel(sheet.importer.importedModelId)
                sheet.importer.close()
            }
        }
        Button {
            objectName: "modelImport.close"
            text: sheet.state_ === "converting" || sheet.state_ === "cancelling" ? "Hide" : sheet.state_ === "found" ? "Cancel" : "Close"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: sheet.importer.close()
        }
    }
}
