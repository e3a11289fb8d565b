import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../kit"

// A link row: "safari" and the title, then an arrow; a click opens the page outside the app.
AbstractButton {
    id: link
    property string title

    implicitHeight: row.implicitHeight
    background: null
    contentItem: RowLayout {
        id: row
        spacing: 6
        Icon { name: "safari"; size: 15; color: palette.windowText; opacity: 0.6 }
        Text { text: link.title; font.pixelSize: 15; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        Icon { name: "arrow.right"; size: 15; color: palette.windowText; opacity: 0.6; Layout.rightMargin: 4 }
    }
}
