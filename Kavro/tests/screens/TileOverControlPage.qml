import QtQuick
import Kavro
import "qrc:/Kavro/ui/qml/library"

// A library tile over a live control, as a tile can come to lie over the controls panel's links.
Rectangle {
    color: "white"
    // As the panel's links take their taps: with a tap handler of their own.
    Rectangle {
        objectName: "tileTest.under"
        property int clicks: 0
        anchors.fill: parent
        color: "#eeeeee"
        Text { text: "FAQ & Support" }
        TapHandler { onTapped: parent.clicks += 1 }
    }
    ModelsGridCell {
        objectName: "tileTest.tile"
        anchors.centerIn: parent
        gallery: testBrowser
        itemId: testItemId
        reachability: testFactory.reachability
    }
}
