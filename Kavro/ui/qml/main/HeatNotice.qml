import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// "Waiting for cool down…": pulses between adb_grad2 and errorRed while the view model says so,
// steadily red when it comes back without the generate button having been shown.
Button {
    id: notice
    property MainScreenViewModel viewModel
    property color tint: viewModel.heatNoticeIsAnimating ? Theme.errorRed : Theme.adb_grad2
    flat: true
    topInset: 18
    bottomInset: 18
    topPadding: 18
    bottomPadding: 18
    implicitHeight: 40 + 36
    background: null

    SequentialAnimation on tint {
        running: notice.viewModel.heatNoticePulsing && Kit.animationsEnabled
        loops: Animation.Infinite
        ColorAnimation { from: Theme.adb_grad2; to: Theme.errorRed; duration: 2500; easing.type: Easing.InOutQuad }
        ColorAnimation { from: Theme.errorRed; to: Theme.adb_grad2; duration: 2500; easing.type: Easing.InOutQuad }
    }

    contentItem: Item {
        implicitHeight: 40
        Row {
            anchors.centerIn: parent
            spacing: 6
            Icon { name: "thermometer.medium"; size: 16; height: 40; color: notice.tint }
            Text {
                objectName: "heatNoticeText"
                text: "Waiting for cool down…"
                font.pixelSize: 16
                height: 40
                verticalAlignment: Text.AlignVCenter
                color: notice.tint
            }
        }
    }
    Component.onCompleted: viewModel.heatNoticeAppeared()
    onClicked: viewModel.heatNoticeTapped()
}
