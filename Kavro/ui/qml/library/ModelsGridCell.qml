import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// One cell of the library's grids: the thumbnail, or the family, loading or offline placeholder.
// The rules are in ModelsGridItemViewModel; the cell is made only while it is in view, so its
// appearance asks for the thumbnail and its disappearance cancels the download.
Item {
    id: root
    required property ModelsGalleryViewModel gallery
    required property string itemId
    // Anything with `isConnected` (the app's NetworkReachability).
    property QtObject reachability
    readonly property alias cell: cellModel
    readonly property color separatorColor: Kit.isDark ? Qt.rgba(84 / 255, 84 / 255, 88 / 255, 0.6)
                                                       : Qt.rgba(60 / 255, 60 / 255, 67 / 255, 0.29)

    width: cellModel.cellSide
    height: cellModel.cellSide

    ModelsGridItemViewModel {
        id: cellModel
        gallery: root.gallery
        itemId: root.itemId
        isConnected: root.reachability ? root.reachability.isConnected : false
    }

    Component.onCompleted: cellModel.appeared()
    Component.onDestruction: cellModel.disappeared()

    // Thumbnail
    Image {
        id: thumbnail
        objectName: "cell.thumbnail"
        visible: cellModel.state === "thumbnail"
        anchors.centerIn: parent
        width: cellModel.pictureWidth
        height: cellModel.pictureHeight
        source: visible ? cellModel.thumbnailSource : ""
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        opacity: cellModel.imageOpacity
        Accessible.name: "generated"
    }

    // Loading placeholder
    BusyIndicator {
        objectName: "cell.loading"
        visible: cellModel.state === "loading"
        running: visible
        anchors.centerIn: parent
        width: 20
        height: 20
    }

    // Offline placeholder
    Icon {
        objectName: "cell.offline"
        visible: cellModel.state === "offline"
        anchors.centerIn: parent
        name: "wifi.exclamationmark"
        size: 14
        color: palette.placeholderText
        opacity: 0.6
    }

    // Family placeholder: the import icon for the user-import families.
    Icon {
        objectName: "cell.import"
        visible: cellModel.state === "family" && cellModel.showImportIcon
        anchors.centerIn: parent
        width: 40
        height: 40
        name: "square.and.arrow.down.fill"
        size: 32
        color: palette.windowText
    }

    // Family placeholder on the desktop: a plain picture and the family's name, not an empty box.
    Column {
        objectName: "cell.familyPlaceholder"
        visible: cellModel.placeholderName !== ""
        anchors.centerIn: parent
        width: parent.width - 16
        spacing: 6
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "photo"
            size: 28
            color: palette.placeholderText
            opacity: 0.6
        }
        Text {
            objectName: "cell.familyName"
            width: parent.width
            text: cellModel.placeholderName
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: 12
            color: palette.placeholderText
        }
    }

    // The frame: the hover colour where the state has a hover frame; the loading placeholder's
    // outline never changes.
    Rectangle {
        objectName: "cell.frame"
        // Around the picture itself, in its own aspect, once there is one.
        anchors.centerIn: parent
        width: thumbnail.visible ? cellModel.pictureWidth : parent.width
        height: thumbnail.visible ? cellModel.pictureHeight : parent.height
        radius: 5
        color: "transparent"
        readonly property bool hovered: cellModel.isHovering && cellModel.state !== "loading"
        border.color: hovered ? Theme.tripPositiveGreen : root.separatorColor
        border.width: hovered ? 1 : 0.5
    }

    // The picture's size.
    Rectangle {
        objectName: "cell.size"
        visible: thumbnail.visible && cellModel.sizeText !== ""
        anchors.left: thumbnail.left
        anchors.top: thumbnail.top
        anchors.margins: 4
        width: sizeLabel.implicitWidth + 8
        height: sizeLabel.implicitHeight + 4
        radius: 4
        color: Qt.rgba(0, 0, 0, 0.6)
        Text {
            id: sizeLabel
            objectName: "cell.sizeText"
            anchors.centerIn: parent
            text: cellModel.sizeText
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: "white"
        }
    }

    // The restore badge of the strip.
    Rectangle {
        objectName: "cell.restoreBadge"
        visible: cellModel.state === "thumbnail" && cellModel.showRestoreBadge
        anchors.right: thumbnail.right
        anchors.bottom: thumbnail.bottom
        anchors.margins: 4
        width: badgeIcon.implicitWidth + 12
        height: badgeIcon.implicitHeight + 8
        radius: 5
        color: Qt.rgba(0, 0, 0, 0.6)
        Icon {
            id: badgeIcon
            anchors.centerIn: parent
            name: "slider.horizontal.2.gobackward"
            size: 16
            color: "white"
        }
    }

    // The tile takes the tap for itself (an exclusive grab at the press), so no control under it
    // fires as well; a drag still goes to the list that scrolls it.
    TapHandler {
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: cellModel.handleTap()
    }
    HoverHandler {
        onHoveredChanged: {
            if (cellModel.state === "thumbnail")
                cellModel.thumbnailHoverChanged(hovered)
            else if (cellModel.state === "family")
                cellModel.placeholderHoverChanged(hovered)
        }
    }

    // The restore sheet, holding the settings restore panel of this cell. It follows the view
    // model's flag through open() and close(): a binding on `visible` would loop with onClosed.
    Popup {
        id: sheet
        objectName: "cell.restoreSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 32 : 480, 560)
        height: Math.min(parent ? parent.height - 64 : 640, 720)
        modal: true
        readonly property bool shown: cellModel.showItemSettingRestorePopup
        onShownChanged: shown ? open() : close()
        Component.onCompleted: if (shown) open()
        onClosed: cellModel.showItemSettingRestorePopup = false
        padding: 0

        // The sheet opens above the model picker and the controls panel, both modal; without this
        // the wheel would not reach it.
        PopupWheel {
            target: sheetScroll
            active: sheet.opened
        }

        contentItem: ScrollView {
            id: sheetScroll
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            Column {
                width: sheetScroll.availableWidth
                topPadding: 24
                bottomPadding: 48
                leftPadding: Kit.isPadIdiom ? 16 : 0
                rightPadding: Kit.isPadIdiom ? 16 : 0
                Image {
                    objectName: "cell.sheetImage"
                    visible: cellModel.state === "thumbnail"
                    width: parent.width - parent.leftPadding - parent.rightPadding
                    // In the picture's own aspect.
                    height: visible ? Math.max(70, width * cellModel.pictureHeight / Math.max(1, cellModel.pictureWidth)) : 0
                    source: visible ? cellModel.thumbnailSource : ""
                    fillMode: Image.PreserveAspectFit
                    Accessible.name: "generated"
                }
                Text {
                    objectName: "cell.sheetSizeText"
                    visible: cellModel.state === "thumbnail" && cellModel.sizeText !== ""
                    width: parent.width - parent.leftPadding - parent.rightPadding
                    topPadding: 4
                    horizontalAlignment: Text.AlignHCenter
                    text: cellModel.sizeText
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: palette.placeholderText
                }
                Loader {
                    width: parent.width - parent.leftPadding - parent.rightPadding
                    // Made while the sheet is open only.
                    active: sheet.visible
                    sourceComponent: RestoreSettingsPopup {
                        viewModel: SettingsRestorer {
                            cell: cellModel
                        }
                    }
                }
            }
        }
    }
}
