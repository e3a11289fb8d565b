import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"
import "../picker"

// The controls panel's model section: the header row (start-up model, swap button) that opens the
// model picker in a sheet, and the status row. The sheet scrolls the picker, returns to its top
// whenever the viewed family changes, and carries the View All Models bar. Rules:
// ModelSectionViewModel.
Item {
    id: section
    property ModelSectionViewModel viewModel

    objectName: "modelSection.content"
    implicitHeight: column.implicitHeight

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.5)

    Rectangle {
        anchors.fill: parent
        color: palette.base
    }
    TapHandler { onTapped: Kit.endEditing() }

    Column {
        id: column
        x: 16
        width: parent.width - 32
        spacing: 8

        Item {
            objectName: "modelSection.header"
            width: parent.width
            height: 32
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Icon { name: "cube.transparent"; size: 16; color: section.secondary }
                Text { text: "Model"; font.pixelSize: 15; color: section.secondary; anchors.verticalCenter: parent.verticalCenter }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 0
                AbstractButton {
                    objectName: "modelSection.modelName"
                    anchors.verticalCenter: parent.verticalCenter
                    leftPadding: 8
                    rightPadding: 4
                    background: null
                    onClicked: {
                        Kit.endEditing()
                        section.viewModel.toggleModelsHelp()
                    }
                    contentItem: Text {
                        text: section.viewModel.startupModelShortName
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: section.secondary
                    }
                }
                BlackButton {
                    objectName: "modelSection.swap"
                    width: 32
                    height: 32
                    padding: 0
                    radius: 16
                    color: Theme.adb_grad2
                    colorBorder: "transparent"
                    forceFullOpacity: true
                    opacityBack: 1
                    contentItem: Icon { name: "arrow.triangle.swap"; size: 16; color: "white" }
                    onClicked: {
                        Kit.endEditing()
                        section.viewModel.toggleModelsHelp()
                    }
                }
            }
        }

        // The status row, against the trailing edge, 48 points in.
        Column {
            objectName: "modelSection.status." + section.viewModel.status
            anchors.right: parent.right
            anchors.rightMargin: 48
            spacing: 2
            Text {
                objectName: "modelSection.statusText"
                anchors.right: parent.right
                visible: ["restartText", "downloadingText", "installingText", "initiatingText"].indexOf(section.viewModel.status) >= 0
                text: section.viewModel.statusText
                font.pixelSize: 12
                color: section.secondary
            }
            Row {
                anchors.right: parent.right
                visible: section.viewModel.status === "initiateButton"
                spacing: 8
                Button {
                    objectName: "modelSection.initiate"
                    text: section.viewModel.initiateButtonTitle
                    enabled: section.viewModel.initiateEnabled
                    opacity: enabled ? 1 : 0.5
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    palette.buttonText: Theme.adb_grad2
                    onClicked: section.viewModel.initiateModelSwitch()
                }
                Text {
                    visible: section.viewModel.showsGenerationNotice
                    anchors.verticalCenter: parent.verticalCenter
                    text: section.viewModel.statusText
                    font.pixelSize: 12
                    color: section.secondary
                }
            }
            Button {
                objectName: "modelSection.download"
                anchors.right: parent.right
                visible: section.viewModel.status === "downloadButton"
                text: section.viewModel.downloadButtonTitle
                font.pixelSize: 12
                font.weight: Font.DemiBold
                palette.buttonText: Theme.adb_grad2
                onClicked: section.viewModel.downloadModelAction()
            }
        }
        Item { width: 1; height: 4 }
    }

    // The picker sheet.
    Popup {
        id: sheet
        objectName: "modelSection.sheet"
        parent: Overlay.overlay
        x: Kit.isMacCatalystApp ? (parent.width - width) / 2 : 0
        y: Kit.isMacCatalystApp ? 24 : 32
        width: Kit.isMacCatalystApp ? Math.min(parent.width - 48, 720) : parent.width
        height: parent.height - y - (Kit.isMacCatalystApp ? 24 : 0)
        modal: true
        // The keyboard comes along: Tab walks the picker, not the panel under it.
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        readonly property bool shown: section.viewModel.showModelsHelp
        onShownChanged: shown ? open() : close()
        Component.onCompleted: if (shown) open()
        onClosed: section.viewModel.showModelsHelp = false
        background: Rectangle { color: palette.window; radius: 12 }

        // The sheet opens above the controls panel's modal sheet; without this the wheel would
        // not reach its list.
        PopupWheel {
            target: flick
            active: sheet.opened
        }

        contentItem: Item {
            Flickable {
                id: flick
                objectName: "modelSection.scroll"
                anchors.fill: parent
                clip: true
                contentWidth: width
                contentHeight: sheetColumn.implicitHeight
                interactive: section.viewModel.scrollEnabled
                boundsBehavior: Flickable.StopAtBounds
                property FocusScroller focusScroller: FocusScroller { flickable: flick }
                property WheelScroll wheel: WheelScroll { flickable: flick }
                ScrollBar.vertical: ScrollBar {
                    policy: section.viewModel.scrollIndicatorsShown ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
                }
                Column {
                    id: sheetColumn
                    width: flick.width
                    // Clear of the sheet's rounded top edge.
                    topPadding: 12
                    Item { objectName: "top"; width: 1; height: 1 }
                    Loader {
                        width: parent.width
                        active: section.viewModel.picker !== null
                        sourceComponent: ModelHelpView { viewModel: section.viewModel.picker }
                    }
                }
            }
            Connections {
                target: section.viewModel
                function onScrollToTopRequested() { flick.contentY = 0 }
            }

            // The View All Models bar over the blurred backdrop.
            Item {
                objectName: "modelSection.viewAllBar"
                visible: section.viewModel.showsViewAllModelsBar
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: viewAll.implicitHeight + 32
                // The bar lies over the list: a wheel turned over it scrolls the list.
                MouseArea {
                    objectName: "modelSection.viewAllWheel"
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    onWheel: wheel => { wheel.accepted = flick.wheel.scrollByWheel(wheel.angleDelta, wheel.pixelDelta) }
                }
                VibrantBackground {
                    anchors.fill: parent
                    style: Kit.isDark ? "systemChromeMaterial" : "systemMaterial"
                    opacity: Kit.isDark ? 1.0 : 0.9
                }
                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    height: 1.5
                    color: Qt.rgba(0, 0, 0, Kit.isDark ? 0.7 : 0.5)
                }
                BlackButton {
                    id: viewAll
                    objectName: "modelSection.viewAll"
                    anchors.fill: parent
                    anchors.margins: 16
                    radius: 5
                    color: Theme.adb_grad2
                    colorBorder: "transparent"
                    forceFullOpacity: true
                    opacityBack: 1
                    topPadding: 16
                    bottomPadding: 16
                    contentItem: Row {
                        spacing: 6
                        Item { width: (viewAll.availableWidth - viewAllLabel.width - 22) / 2; height: 1 }
                        Icon { name: "cube.transparent"; size: 15; color: "white" }
                        Text { id: viewAllLabel; text: "View All Models"; color: "white"; font.pixelSize: 15 }
                    }
                    onClicked: section.viewModel.showAllModels()
                }
            }
        }
    }
}
