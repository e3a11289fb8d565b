import QtQuick

// A centred paragraph of a start-up sheet, at most `maxWidth` wide.
Text {
    property real maxWidth: 400
    property real extraLineSpacing: 0
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    width: Math.min(maxWidth, parent ? parent.width : maxWidth)
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    // Model names among the texts are shown as written.
    textFormat: Text.PlainText
    lineHeightMode: Text.FixedHeight
    lineHeight: fontInfo.pixelSize * 1.2 + extraLineSpacing
    font.pixelSize: 13
    color: palette.placeholderText
}
