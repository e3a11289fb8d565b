import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/library"

Item {
    id: page
    width: 390
    height: 200

    ModelFilterPicker {
        id: picker
        x: 10
        y: 10
        width: 370
        filteredModels: testCatalogue.filteredModels
        remoteGenSettings: testCatalogue.remoteGenSettings
        remoteWorkerSettings: testCatalogue.remoteWorkerSettings
    }

    SignalSpy {
        id: optionChanges
        target: testCatalogue.filteredModels
        signalName: "modelFilterOptionChanged"
    }

    TestCase {
        name: "ModelFilterPicker"
        when: windowShown

        function item(i) { return findChild(picker, "filterPicker.item" + i) }
        function symbol(i) { return findChild(picker, "filterPicker.symbol" + i) }
        function text(i) { return findChild(picker, "filterPicker.text" + i) }

        function init() {
            testCatalogue.filteredModels.modelFilterOption = "All models"
            testCatalogue.remoteGenSettings.useRemoteGen = false
            testCatalogue.remoteWorkerSettings.remoteWorkerModeIsOn = false
            picker.isMacCatalystApp = false
            picker.isPadIdiom = false
            picker.isDark = false
            optionChanges.clear()
        }

        function test_tapSelectsItsOption() {
            mouseClick(item(3))
            compare(testCatalogue.filteredModels.modelFilterOption, "Photorealistic models")
            compare(optionChanges.count, 1)
            verify(item(3).selected)
            verify(!item(0).selected)
            compare(findChild(picker, "filterPicker.fill3").opacity, 1)
            compare(findChild(picker, "filterPicker.fill0").opacity, 0.01)
        }

        function test_tappingTheSelectedItemChangesNothing() {
            mouseClick(item(2))
            optionChanges.clear()
            mouseClick(item(2))
            compare(testCatalogue.filteredModels.modelFilterOption, "Artistic models")
            compare(optionChanges.count, 0)
        }

        function test_labels() {
            compare(text(0).text, "All")
            verify(text(0).visible)
            verify(!symbol(0).visible)
            compare(symbol(2).name, "theatermask.and.paintbrush.fill")
            compare(symbol(3).name, "camera.fill")
            compare(symbol(4).name, "bolt.fill")
        }

        function test_installedSymbolFollowsModesAndProfile() {
            compare(symbol(1).name, "iphone")
            testCatalogue.remoteGenSettings.useRemoteGen = true
            compare(symbol(1).name, "atom")
            testCatalogue.remoteWorkerSettings.remoteWorkerModeIsOn = true
            compare(symbol(1).name, "iphone")
            picker.isPadIdiom = true
            compare(symbol(1).name, "ipad")
            testCatalogue.remoteWorkerSettings.remoteWorkerModeIsOn = false
            compare(symbol(1).name, "atom")
            testCatalogue.remoteGenSettings.useRemoteGen = false
            compare(symbol(1).name, "ipad")
            picker.isPadIdiom = false
            picker.isMacCatalystApp = true
            compare(symbol(1).name, "iphone", "the desktop shows the phone")
        }

        function test_sizes_data() {
            return [
                { tag: "phone and tablet", mac: false, height: 28, font: 14, margin: 4 },
                { tag: "desktop", mac: true, height: 24, font: 11, margin: 2 },
            ]
        }

        function test_sizes(data) {
            picker.isMacCatalystApp = data.mac
            compare(picker.height, data.height)
            compare(item(1).height, data.height)
            compare(text(0).font.pixelSize, data.font)
            compare(symbol(1).font.pixelSize, data.font)
            compare(text(0).topPadding, data.margin)
            compare(symbol(1).bottomPadding, data.margin)
        }

        function test_labelColours_data() {
            return [
                { tag: "light", dark: false, unselected: Qt.rgba(60 / 255, 60 / 255, 67 / 255, 153 / 255) },
                { tag: "dark", dark: true, unselected: Qt.rgba(1, 1, 1, 1) },
            ]
        }

        function test_labelColours(data) {
            picker.isDark = data.dark
            // "All" is selected: white in both schemes.
            verify(Qt.colorEqual(text(0).color, "white"))
            verify(Qt.colorEqual(symbol(2).color, data.unselected), "unselected " + symbol(2).color)
            mouseClick(item(2))
            verify(Qt.colorEqual(symbol(2).color, "white"))
            verify(Qt.colorEqual(text(0).color, data.unselected))
        }

        function test_hoverShowsTheOptionName() {
            mouseMove(item(4), 10, 10)
            tryCompare(item(4), "tipShown", true)
            compare(item(4).helpText, "LCM & SDXL-Turbo models")
            mouseMove(page, 200, 150)
            tryCompare(item(4), "tipShown", false)
        }
    }
}
