import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// A family's name under its cell, with the network or on-device badge on the left and, when a
// badge shows, an invisible copy of it on the right so the name stays centred. `entry` is one
// item entry of ModelsGalleryViewModel's sections.
Item {
    id: header
    property var entry
    property bool styleA: false
    readonly property bool hasBadge: entry && entry.badgeKind !== undefined && entry.badgeKind !== 0
    height: Math.min(36, name.implicitHeight)
    implicitHeight: height

    Icon {
        id: badge
        objectName: "modelHeader.badge"
        visible: header.hasBadge
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: header.entry && header.entry.badgeKind === 1 ? -1 : 0
        name: header.hasBadge ? header.entry.badgeSymbol : ""
        size: header.hasBadge ? header.entry.badgeSize : 12
        color: header.hasBadge && header.entry.badgePositive ? Theme.tripPositiveGreen : palette.placeholderText
        HoverHandler { id: badgeHover }
        ToolTip.visible: badgeHover.hovered && header.hasBadge && header.entry.badgeHelp !== ""
        ToolTip.text: header.hasBadge ? header.entry.badgeHelp : ""
    }

    Text {
        id: name
        objectName: "modelHeader.name"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 4 + (header.hasBadge ? badge.implicitWidth + 4 : 0)
        anchors.rightMargin: 4 + (header.hasBadge && header.entry.balancingCopy ? badge.implicitWidth + 4 : 0)
        text: header.entry && header.entry.headerName ? header.entry.headerName : ""
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        lineHeightMode: Text.ProportionalHeight
        font.pixelSize: header.styleA ? 15 : (Kit.isMacCatalystApp ? 13 : 15)
        font.weight: header.styleA || Kit.isMacCatalystApp ? Font.DemiBold : Font.Medium
        color: palette.windowText
        opacity: 0.85
        height: Math.min(36, Math.max(implicitHeight, 2 * fontMetrics.height))
        FontMetrics { id: fontMetrics; font: name.font }
    }
}
