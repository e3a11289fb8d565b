import QtQuick
import QtQuick.Controls
import Kavro

// The panel's switch: small, tinted with the accent. `toggled` reports the user's change; the
// shown state follows `on` again afterwards, so a refused change springs back.
Switch {
    id: control
    property bool on: false
    signal changedByUser(bool value)

    checked: on
    padding: 0
    scale: 0.8
    palette.dark: Theme.adb_grad2
    palette.midlight: Qt.rgba(0.6, 0.6, 0.6, 0.45)
    onToggled: {
        const value = checked
        checked = Qt.binding(() => control.on)
        changedByUser(value)
    }
}
