import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/startup"

// The root view only binds: which loader is active follows the controller's flags, the sheets'
// buttons call its actions, and a sheet closed by hand lowers the one sheet flag.
Item {
    id: page
    width: 390
    height: 844

    QtObject {
        id: fake
        property int currentView: 2
        property bool showsSplash: true
        property bool showsMainScreen: false
        property bool showsSwitchingRow: false
        property bool initialDownloadSheetShown: false
        property bool installProgressSheetShown: false
        property bool installErrorSheetShown: false
        property bool showInitialDownloadView: false
        property bool showMinimumRequirementsAlert: false
        property bool showBetterQuantizedAlert: false
        property bool showSingleModelInstallAlert: false
        property string singleModelInstallAlertTitle: ""
        property string singleModelInstallAlertMessage: ""
        property string preparationPhase: "Downloading…"
        property real downloadProgress: 0
        property string downloadButtonText: "Download SD Model (0.9 GB)"
        property string retryButtonText: "Retry Download (2.5 GB)"
        property string defaultModelNote: ""
        property var calls: []
        function onAppear() { calls.push("onAppear") }
        function acceptModelDownload() { calls.push("accept") }
        function retryDownload() { calls.push("retry") }
        function switchToBetterQuantizedModel() { calls.push("sixBit") }
        function acknowledgeMinimumRequirements() { calls.push("acknowledge") }
        function enableSingleModelInstall() { calls.push("enableSingleModelInstall") }
        function cancelSingleModelInstall() { calls.push("cancelSingleModelInstall") }
        function show(screen) {
            showsSplash = screen === "splash"
            showsSwitchingRow = screen === "switching"
            showsMainScreen = !showsSplash && !showsSwitchingRow
        }
    }

    LoadingView {
        id: root
        anchors.fill: parent
        controller: fake
        mainScreen: MainScreenViewModel {}
        generation: QtObject {
            property string positivePrompt: ""
            property string stylePrompt: ""
        }
    }

    TestCase {
        name: "LoadingView"
        when: windowShown

        function active(name) {
            const loader = findChild(root, name)
            return loader !== null && loader.active
        }
        function popup(name) { return findChild(root, name) }

        function init() {
            fake.calls = []
            fake.initialDownloadSheetShown = false
            fake.installProgressSheetShown = false
            fake.installErrorSheetShown = false
            fake.showInitialDownloadView = false
            fake.showMinimumRequirementsAlert = false
            fake.showBetterQuantizedAlert = false
            fake.show("splash")
        }

        function test_appearsOnceAndShowsTheScreenOfTheFlags() {
            compare(fake.calls.indexOf("accept"), -1)
            verify(active("splash"))
            verify(!active("mainScreenLoader"))
            fake.show("main")
            verify(!active("splash"))
            verify(active("mainScreenLoader"))
            verify(findChild(root, "textToImage") !== null)
            fake.show("switching")
            verify(active("switchingRow"))
            verify(!active("mainScreenLoader"), "a model switch shows the empty row only")
        }

        function test_firstRunSheetAndWarning() {
            fake.show("main")
            fake.showInitialDownloadView = true
            fake.initialDownloadSheetShown = true
            tryVerify(() => popup("initialDownloadView") !== null && popup("initialDownloadView").opened)
            mouseClick(findChild(popup("initialDownloadView").contentItem, "acceptDownload"))
            compare(fake.calls, ["accept"])
            fake.showMinimumRequirementsAlert = true
            tryVerify(() => popup("minimumRequirementsAlert").opened)
            mouseClick(findChild(popup("minimumRequirementsAlert").contentItem, "alertConfirm"))
            compare(fake.calls, ["accept", "acknowledge"])
            compare(fake.showMinimumRequirementsAlert, false)
        }

        function test_progressSheetClosesByHandOrWithGotIt() {
            fake.show("main")
            fake.showInitialDownloadView = true
            fake.installProgressSheetShown = true
            tryVerify(() => popup("installProgressSheet") !== null && popup("installProgressSheet").opened)
            fake.preparationPhase = "Downloading SD model"
            fake.downloadProgress = 0.4
            compare(findChild(popup("installProgressSheet").contentItem, "downloadProgress").value, 0.4)
            popup("installProgressSheet").close()
            tryCompare(fake, "showInitialDownloadView", false)

            fake.showInitialDownloadView = true
            fake.installProgressSheetShown = false
            fake.installProgressSheetShown = true
            tryVerify(() => popup("installProgressSheet") !== null && popup("installProgressSheet").opened)
            mouseClick(findChild(popup("installProgressSheet").contentItem, "gotIt"))
            compare(fake.showInitialDownloadView, false)
        }

        function test_errorSheetRetriesAndRecommendsTheSixBitModel() {
            fake.show("main")
            fake.showInitialDownloadView = true
            fake.installErrorSheetShown = true
            tryVerify(() => popup("installErrorSheet") !== null && popup("installErrorSheet").opened)
            fake.showBetterQuantizedAlert = true
            tryVerify(() => popup("quantizedModelAlert").opened)
            mouseClick(findChild(popup("quantizedModelAlert").contentItem, "alertConfirm"))
            compare(fake.calls, ["sixBit"])
            compare(fake.showBetterQuantizedAlert, false)
            mouseClick(findChild(popup("installErrorSheet").contentItem, "retryDownload"))
            compare(fake.calls, ["sixBit", "retry"])

            // Another sheet taking the error sheet's place keeps the flag up.
            fake.installErrorSheetShown = false
            fake.installProgressSheetShown = true
            compare(fake.showInitialDownloadView, true)
        }
    }
}
