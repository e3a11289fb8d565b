import QtQuick
import QtQuick.Controls
import Kavro

// A help entry in a popover beside its button: header (community link and title; one row on the
// desktop), then the selectable text. Closing is the platform's: a click outside or Esc, after
// which `dismissed` asks the owner to clear its flag.
Popup {
    id: popover
    property string helpName
    property bool shown: false
    signal dismissed()

    readonly property var entry: Kit.help(helpName)
    readonly property Item windowItem: parent ? parent.Window.contentItem : null
    readonly property real available: windowItem ? windowItem.width - 16 : 420

    objectName: "helpPopover"
    width: Kit.helpPopoverWidth(available)
    height: Math.min(implicitHeight, windowItem ? windowItem.height - 16 : implicitHeight)
    // Beside the button, towards the leading side (the arrow would sit on the trailing edge);
    // the margins keep it inside the window.
    x: parent ? -width - 8 : 0
    y: parent ? (parent.height - height) / 2 : 0
    margins: 8
    padding: 0
    focus: true
    // A press on the button itself is left to the button, which toggles the flag.
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: if (shown) dismissed()

    background: Rectangle {
        color: palette.window
        radius: 12
        border.color: Qt.rgba(0, 0, 0, 0.15)
        border.width: 1
    }

    // Long texts scroll with the wheel also above a modal sheet (the controls panel's).
    PopupWheel {
        target: scroller
        active: popover.opened
    }

    contentItem: ScrollView {
        id: scroller
        clip: true
        contentWidth: availableWidth
        implicitHeight: content.implicitHeight
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        property WheelScroll wheel: WheelScroll { flickable: scroller.contentItem }

        Column {
            id: content
            objectName: "helpPopover.column"
            width: Math.min(Kit.helpColumnWidth(popover.available), scroller.availableWidth)
            x: (scroller.availableWidth - width) / 2
            topPadding: 36
            bottomPadding: 36

            // Phone and tablet: the community link above the title.
            Column {
                visible: !Kit.isMacCatalystApp
                width: parent.width
                spacing: 24
                leftPadding: 15
                bottomPadding: 24
                CommunityLink {
                    objectName: "helpPopover.community"
                    y: -12
                    text: qsTr("Got questions? Ask on Discord")
                }
                HelpTitle { width: parent.width - 15; entry: popover.entry }
            }

            // Desktop: title and a two-line community link in one row.
            Item {
                visible: Kit.isMacCatalystApp
                width: parent.width
                height: visible ? Math.max(desktopTitle.implicitHeight, desktopLink.implicitHeight) + 24 : 0
                HelpTitle {
                    id: desktopTitle
                    x: 15
                    width: parent.width - desktopLink.width - 30
                    entry: popover.entry
                }
                CommunityLink {
                    id: desktopLink
                    objectName: "helpPopover.communityDesktop"
                    anchors.right: parent.right
                    text: qsTr("Got questions?") + "\n" + qsTr("Ask on Discord")
                    horizontalAlignment: Text.AlignHCenter
                }
            }

            TextEdit {
                objectName: "helpPopover.text"
                x: 15
                width: parent.width - 30
                bottomPadding: 5
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.RichText
                wrapMode: TextEdit.Wrap
                text: popover.entry.text
                color: Kit.isMacCatalystApp ? palette.windowText : Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                                          palette.windowText.b, 0.6)
                font.pixelSize: 14
                onLinkActivated: link => Kit.openUrl(link)
                HoverHandler {
                    cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.IBeamCursor
                }
            }
        }
    }

    component HelpTitle: Row {
        property var entry
        spacing: 8
        Icon {
            objectName: "helpPopover.icon"
            visible: entry.icon !== ""
            name: entry.icon
            size: 22
        }
        Text {
            objectName: "helpPopover.title"
            text: entry.title
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: palette.windowText
            wrapMode: Text.Wrap
        }
    }

    component CommunityLink: AbstractButton {
        property int horizontalAlignment: Text.AlignLeft
        padding: 2
        contentItem: Text {
            text: parent.text
            font.pixelSize: 12
            color: Theme.adb_grad
            horizontalAlignment: parent.horizontalAlignment
        }
        background: null
        onClicked: Kit.openCommunityLink()
    }
}
