import QtQuick
import Kavro

// The product logo. Splash form (`isIntro`): the picture springs up from nothing while it fades
// in, and the word fades in from 0.6 s to 1.1 s. Sheet form: the picture fades in at full size.
Item {
    id: logo
    property bool isIntro: false
    property bool runningOnMac: false

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    IntroLogoState {
        id: state
        isIntro: logo.isIntro
        runningOnMac: logo.runningOnMac
    }

    Column {
        id: column
        anchors.centerIn: parent
        spacing: state.spacing

        Image {
            objectName: "introLogo.image"
            anchors.horizontalCenter: parent.horizontalCenter
            width: state.side
            height: state.side
            source: Theme.introIcon
            sourceSize: Qt.size(state.side * 2, state.side * 2)
            fillMode: Image.PreserveAspectFit
            scale: state.imageScale
            opacity: state.imageOpacity
            // Only the splash form scales. The picture's corners are rounded in the asset itself
            // (radius / side is the same in both size sets): the software renderer cannot clip
            // to a rounded rectangle.
            Behavior on scale {
                enabled: Kit.animationsEnabled && logo.isIntro
                NumberAnimation {
                    duration: Kit.introSpringDuration
                    easing: Kit.introSpring
                }
            }
            Behavior on opacity {
                enabled: Kit.animationsEnabled
                NumberAnimation { duration: 100; easing.type: Easing.InOutQuad }
            }
        }

        Text {
            objectName: "introLogo.word"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Kavro"
            font.pixelSize: state.wordSize
            font.weight: Font.Medium
            color: palette.windowText
            opacity: state.wordOpacity
            Behavior on opacity {
                enabled: Kit.animationsEnabled
                SequentialAnimation {
                    PauseAnimation { duration: 600 }
                    NumberAnimation { duration: 500; easing.type: Easing.InOutQuad }
                }
            }
        }
    }

    Component.onCompleted: state.appeared()
}
