import QtQuick
import QtQuick.Layouts
import "../kit"

// A link row's label: "safari" and the title, then an arrow, 16 in from the leading side and 24
// from the trailing one (PanelLink opens the page).
Item {
    id: link
    property string title

    implicitHeight: row.implicitHeight
    RowLayout {
        id: row
        x: 16
        width: link.width - 16 - 24
        spacing: 6
        Icon { name: "safari"; size: 17; color: palette.windowText; opacity: 0.6 }
        Text { text: link.title; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        Icon { name: "arrow.right"; size: 17; color: palette.windowText; opacity: 0.6; Layout.rightMargin: 4 }
    }
}
