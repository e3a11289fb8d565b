import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The strip between the prompt card and the result pane: exactly one element, chosen by the
// view model, with the two notices' alerts.
Item {
    id: row
    property MainScreenViewModel viewModel
    // False while the result pane enlarges an image.
    property bool generateEnabled: true
    signal generateTapped()
    // "Import a model you have…", where no download can work.
    signal importTapped()
    implicitHeight: element.item ? element.item.implicitHeight : 0

    Loader {
        id: element
        x: 16
        width: row.width - 32
        sourceComponent: {
            switch (row.viewModel.statusElement) {
            case "heatNotice": return heatNotice
            case "downloadButton": return downloadButton
            case "downloadBar": return downloadBar
            case "switchingNotice": return switchingNotice
            case "uncompressingBar": return uncompressingBar
            case "retryButton": return retryButton
            case "initiatingButton": return initiatingButton
            case "generateButton": return generateButton
            case "importButton": return importButton
            }
            return nothing
        }
    }

    component WideButton: Button {
        property string label
        property string symbol
        property bool symbolFirst: true
        property color tint
        objectName: "wideButton"
        topInset: 16
        bottomInset: 16
        topPadding: 16
        bottomPadding: 16
        implicitHeight: 30 + 32
        palette.buttonText: tint
        background: Rectangle { radius: 8; color: Qt.rgba(tint.r, tint.g, tint.b, 0.15) }
        contentItem: Row {
            spacing: 6
            layoutDirection: symbolFirst ? Qt.LeftToRight : Qt.RightToLeft
            Item { width: (parent.width - icon.width - text.implicitWidth - 6) / 2; height: 30 }
            Icon { id: icon; name: symbol; height: 30; color: tint }
            Text { id: text; text: label; textFormat: Text.PlainText; height: 30; verticalAlignment: Text.AlignVCenter; color: tint; font.pixelSize: 17 }
        }
    }

    component BarWithLabel: Item {
        property string label
        property real value: 1
        implicitHeight: 30 + 32
        Column {
            anchors.centerIn: parent
            width: Math.min(360, parent.width)
            spacing: 4
            Text { text: label; textFormat: Text.PlainText; color: palette.placeholderText; font.pixelSize: 13 }
            ProgressBar {
                objectName: "bar"
                width: parent.width
                value: parent.parent.value
                palette.dark: Theme.progressTint
            }
        }
    }

    Component {
        id: nothing
        Item { objectName: "statusNothing"; implicitHeight: 0 }
    }
    Component {
        id: heatNotice
        HeatNotice { objectName: "heatNotice"; viewModel: row.viewModel }
    }
    Component {
        id: downloadButton
        WideButton {
            objectName: "downloadButton"
            label: row.viewModel.downloadButtonText
            symbol: "arrow.down.circle"
            tint: Theme.adb_grad2
            onClicked: row.viewModel.downloadModelTapped()
        }
    }
    Component {
        id: importButton
        WideButton {
            objectName: "importButton"
            label: "Import a model you have…"
            symbol: "square.and.arrow.down.fill"
            tint: Theme.adb_grad2
            onClicked: row.importTapped()
        }
    }
    Component {
        id: downloadBar
        BarWithLabel {
            objectName: "downloadBar"
            label: row.viewModel.downloadingLabel
            value: row.viewModel.downloadFraction
        }
    }
    Component {
        id: switchingNotice
        Item {
            objectName: "switchingNotice"
            implicitHeight: 30 + 32
            Text {
                anchors.centerIn: parent
                text: "⛭ Switching model…"
                color: palette.placeholderText
            }
        }
    }
    Component {
        id: uncompressingBar
        BarWithLabel { objectName: "uncompressingBar"; label: "⛭ Uncompressing model…"; value: 1 }
    }
    Component {
        id: retryButton
        WideButton {
            objectName: "retryButton"
            label: "⛭ Installation Error. Retry"
            symbol: "arrow.down.circle"
            symbolFirst: false
            tint: Theme.errorRed
            onClicked: row.viewModel.retryInstallTapped()
        }
    }
    Component {
        id: initiatingButton
        Button {
            objectName: "initiatingButton"
            topInset: 16
            bottomInset: 16
            topPadding: 16
            bottomPadding: 16
            implicitHeight: 30 + 32
            background: Rectangle { radius: 8; color: Qt.rgba(Theme.adb_grad2.r, Theme.adb_grad2.g, Theme.adb_grad2.b, 0.15) }
            contentItem: Row {
                spacing: 8
                LowRateSpinner {
                    size: 24
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.progressTint
                }
                Text {
                    objectName: "initiatingText"
                    text: row.viewModel.initiatingText
                    textFormat: Text.PlainText
                    color: Theme.adb_grad2
                    height: 30
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 17
                }
            }
            onClicked: row.viewModel.initiatingTapped()
        }
    }
    Component {
        id: generateButton
        Button {
            objectName: "generateButton"
            enabled: row.generateEnabled
            opacity: enabled ? 1 : 0.5
            readonly property color tint: Theme.color(row.viewModel.generateButtonTint)
            topInset: 16
            bottomInset: 16
            topPadding: 16
            bottomPadding: 16
            implicitHeight: 30 + 32
            background: Rectangle { radius: 8; color: Qt.rgba(tint.r, tint.g, tint.b, 0.2) }
            contentItem: Row {
                Icon { name: "sparkles"; height: 30; color: tint }
                Text {
                    objectName: "generateTitle"
                    width: parent.width - 2 * 24
                    height: 30
                    text: row.viewModel.generateButtonTitle
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                    color: tint
                }
                Icon { name: "sparkles"; height: 30; color: tint }
            }
            Component.onCompleted: row.viewModel.generateButtonAppeared()
            onClicked: {
                Kit.endEditing()
                row.generateTapped()
            }
        }
    }

    // An alert with one default button; only that button closes it.
    component Alert: Popup {
        id: alert
        property string title
        property string message
        signal confirmed()
        parent: Overlay.overlay
        modal: true
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        width: Math.min(parent ? parent.width - 48 : 320, 360)
        padding: 20
        closePolicy: Popup.NoAutoClose
        contentItem: Column {
            spacing: 12
            Text {
                width: alert.availableWidth
                text: alert.title
                font.pixelSize: 17
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: palette.windowText
            }
            Text {
                width: alert.availableWidth
                text: alert.message
                font.pixelSize: 13
                wrapMode: Text.Wrap
                color: palette.windowText
            }
            Button {
                objectName: "gotIt"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Got it"
                onClicked: alert.confirmed()
            }
        }
    }

    Alert {
        objectName: "heatAlert"
        visible: row.viewModel.heatAlertShown
        title: "Waiting for Cool Down…"
        message: Kit.worded("No worries! Please wait a moment while your device cools down before continuing.\n\n"
                            + "💡 Tip: Reducing the number of generation steps can help maintain your device's temperature.\n\n"
                            + "For an enhanced experience, download Kavro for macOS from the Mac App Store.")
        onConfirmed: row.viewModel.heatAlertConfirmed()
    }
    Alert {
        objectName: "startupAlert"
        visible: row.viewModel.showStartupAlert
        title: "Initiating Session"
        message: "This process may vary in duration, ranging from just a few seconds to several minutes, depending on your device's capabilities and the selected model. It is only required before generating the first image of your session.\n\n"
                 + "To potentially speed up this process, consider quitting other apps that may be running in the background.\n\n"
                 + "The compiled model will be cached for your future sessions, making this process take only a couple of seconds after launching Kavro, unless it's automatically removed due to inactivity."
        onConfirmed: row.viewModel.showStartupAlert = false
    }
}
