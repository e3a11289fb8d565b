import QtQuick
import QtQuick.Controls

Item {
    TextField { objectName: "field"; x: 10; y: 10; width: 200 }
}
