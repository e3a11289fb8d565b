import QtQuick
import Kavro

// A system symbol drawn with the icon font; `size` is the glyph's pixel size.
Text {
    property string name
    property real size: 17
    text: Kit.glyph(name)
    font.family: Kit.iconFontFamily
    font.pixelSize: size
    color: palette.windowText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
