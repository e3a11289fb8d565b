import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// A sheet of the start-up screens: a modal panel over the main screen with the sheet logo on top
// and its content below, every text centred. Closing it by hand (Escape or a tap outside, the
// desktop's swipe) reports `dismissed`. The sheet takes the keyboard focus when it opens, so Escape
// reaches it.
Popup {
    id: sheet
    default property alias content: column.data
    // The width texts and titles keep to.
    readonly property real textWidth: Math.min(400, availableWidth)
    signal dismissed()

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    x: parent ? (parent.width - width) / 2 : 0
    // A phone's sheet rises from the bottom edge; a desktop window shows it as a panel in its
    // middle, clear of every edge.
    readonly property real edgeMargin: Kit.isMacCatalystApp ? 24 : 0
    y: parent ? (Kit.isMacCatalystApp ? Math.max(edgeMargin, (parent.height - height) / 2) : Math.max(0, parent.height - height)) : 0
    width: parent ? Math.min(parent.width - 2 * edgeMargin, 560) : 390
    height: parent ? Math.min(parent.height * 0.92, parent.height - 2 * edgeMargin, implicitHeight) : implicitHeight
    topPadding: 32
    bottomPadding: 32
    leftPadding: 20
    rightPadding: 20
    background: Rectangle {
        color: palette.window
        radius: 12
    }
    onClosed: sheet.dismissed()

    contentItem: Flickable {
        id: sheetFlick
        property WheelScroll wheel: WheelScroll { flickable: sheetFlick }
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        contentWidth: width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height

        Column {
            id: column
            width: parent.width
            spacing: 16

            IntroLogo {
                objectName: "sheetLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                isIntro: false
                runningOnMac: false
            }
        }
    }
}
