import QtQuick
import QtQuick.Controls
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/picker"

// The import sheet driven through its own buttons on the shared tiny checkpoint: it stays open
// from "Import" through the conversion to "Use This Model", which hands the new model on and
// closes it.
Item {
    id: page
    width: 1366
    height: 768

    ModelImportSheet {
        id: sheet
        importer: testImport.importer
    }
    SignalSpy { id: used; target: sheet; signalName: "useModel" }

    TestCase {
        name: "ModelImportSheet"
        when: windowShown

        function clickButton(name) {
            const button = findChild(sheet, name)
            verify(button, name)
            tryVerify(() => button.visible && button.enabled, 5000, name + " can be pressed")
            mouseClick(button)
        }

        function test_theSheetStaysOpenFromImportToUse() {
            if (testImport.checkpointMissing !== "")
                skip(testImport.checkpointMissing)
            const importer = testImport.importer
            importer.choose(testImport.checkpoint)
            tryCompare(sheet, "opened", true)
            tryCompare(importer, "state", "found", 20000)
            importer.displayName = "Quick Tiny"

            clickButton("modelImport.start")
            verify(importer.state === "converting" || importer.state === "done", importer.state)
            wait(50)
            verify(sheet.visible, "the sheet is open while the model converts")
            verify(findChild(sheet, "modelImport.cancel").visible || importer.state === "done")

            tryCompare(importer, "state", "done", 120000)
            verify(sheet.visible, "the sheet shows the outcome")
            compare(findChild(sheet, "modelImport.message").text.indexOf("Quick Tiny") >= 0, true)

            clickButton("modelImport.use")
            compare(used.count, 1)
            compare(used.signalArguments[0][0], "user-quick-tiny")
            tryCompare(sheet, "visible", false)
            compare(importer.state, "idle")
        }
    }
}
