import QtQuick
import QtQuick.Layouts
import Kavro
import "../kit"

// A switch row of the panel: symbol and title, the switch, and its help button.
RowLayout {
    id: row
    property string title
    property string symbol
    property string helpName
    property bool on: false
    signal changedByUser(bool value)

    spacing: 0
    Icon { name: row.symbol; size: 17; color: palette.windowText; opacity: 0.6 }
    Text { text: row.title; leftPadding: 6; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
    Item { Layout.fillWidth: true }
    PanelSwitch {
        objectName: row.objectName + ".switch"
        implicitWidth: 50
        on: row.on
        onChangedByUser: value => row.changedByUser(value)
    }
    HelpButton {
        objectName: row.objectName + ".help"
        Layout.leftMargin: 8
        helpName: row.helpName
    }
}
