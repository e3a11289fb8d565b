import QtQuick
import Kavro

// A link that opens its web address outside the app, 20 above and below its label row.
Item {
    id: link
    property url address
    property string title
    // The row shown; a plain title until the section of link rows supplies its own.
    property Component linkLabel: Text {
        leftPadding: 16
        text: link.title
        font.pixelSize: 17
        color: palette.placeholderText
    }
    implicitHeight: label.implicitHeight + 40

    Loader {
        id: label
        objectName: "linkLabel"
        y: 20
        width: parent.width
        sourceComponent: link.linkLabel
    }
    TapHandler { onTapped: Kit.openUrl(link.address) }
}
