import QtQuick
import QtQuick.Controls
import Kavro
import "qrc:/Kavro/ui/qml/kit"

// The kit on one page: both logo forms, the button variants, icons, a material backdrop and,
// when `zoomShown`, the zoom sheet over it.
Rectangle {
    id: page
    property bool zoomShown: false
    color: palette.window

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 20

        Row {
            spacing: 40
            anchors.horizontalCenter: parent.horizontalCenter
            IntroLogo { objectName: "splashLogo"; isIntro: true }
            IntroLogo { objectName: "sheetLogo"; isIntro: false }
            IntroLogo { objectName: "compactLogo"; isIntro: false; runningOnMac: true }
        }

        Flow {
            width: parent.width
            spacing: 12
            BlackButton { objectName: "button.black"; text: "Black"; radius: 5 }
            BlackButton { objectName: "button.forced"; text: "Forced"; color: Theme.adb_grad; forceFullOpacity: true; opacityBack: 1 }
            BlackButton { objectName: "button.default"; text: "Default"; color: Theme.adb_grad }
            BlackButton { objectName: "button.bordered"; text: "Border"; colorBorder: Theme.errorRed; radius: 8 }
            BlackButton { objectName: "button.disabled"; text: "Disabled"; enabled: false }
        }

        Row {
            spacing: 10
            Icon { objectName: "icon.help"; name: "questionmark.circle"; size: 24 }
            Icon { objectName: "icon.cube"; name: "cube.transparent"; size: 24 }
            Icon { name: "shuffle"; size: 24 }
            Icon { name: "xmark"; size: 24 }
            Icon { name: "square.and.arrow.up"; size: 24 }
            Icon { name: "bolt.fill"; size: 24 }
        }

        Item {
            width: parent.width
            height: 60
            Image {
                anchors.fill: parent
                source: Theme.placeholder
                fillMode: Image.PreserveAspectCrop
            }
            VibrantBackground {
                objectName: "vibrant"
                anchors.fill: parent
                anchors.margins: 10
                radius: 8
                style: "systemThickMaterial"
            }
        }

        Row {
            spacing: 8
            Repeater {
                model: ["adb_grad", "adb_grad2", "adb_grad3", "errorRed", "progressTint", "progessBarColor",
                        "pauseYellow", "tripPositiveGreen", "lcmFucs", "knobBack", "lightControl"]
                Rectangle { width: 24; height: 24; radius: 4; color: Theme.color(modelData) }
            }
        }
    }

    ZoomSheet {
        source: Theme.placeholder
        shown: page.zoomShown
        onDismissed: page.zoomShown = false
    }
}
