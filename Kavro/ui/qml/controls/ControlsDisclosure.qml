import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The panel's disclosure group: a header row of a chevron button and the label, each of which
// toggles the group (and ends text editing), and below it the content while the group is
// expanded. The owner keeps the expansion in its view model: `expanded` is bound to it and
// `toggled` asks to flip it.
Column {
    id: group
    property bool expanded: false
    // The header's label (one item, as wide as the row), and the content.
    property alias label: labelHolder.data
    default property alias content: contentColumn.data
    signal toggled()

    function toggle() {
        Kit.endEditing()
        toggled()
    }

    Row {
        width: group.width
        AbstractButton {
            id: chevron
            objectName: "chevron"
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            background: null
            contentItem: Icon {
                name: group.expanded ? "chevron.down" : "chevron.right"
                size: 13
                font.weight: Font.DemiBold
                color: "gray"
            }
            onClicked: group.toggle()
        }
        Item {
            id: labelHolder
            objectName: "label"
            width: group.width - chevron.width
            height: childrenRect.height
            // Under the label's own items, so its buttons keep their clicks.
            MouseArea {
                anchors.fill: parent
                onClicked: group.toggle()
            }
        }
    }

    // The content slides open and shut in 0.15 s.
    Item {
        id: contentClip
        objectName: "content"
        width: group.width
        height: group.expanded ? contentColumn.implicitHeight : 0
        visible: height > 0
        clip: true
        Behavior on height {
            enabled: Kit.animationsEnabled
            NumberAnimation { duration: 150; easing.type: Easing.InOutQuad }
        }
        Column {
            id: contentColumn
            width: parent.width
        }
    }
}
