import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro

// The Safe Content Filter group's content: the filter switch (which asks the owner before it turns
// the filter off), the "Enable filter on startup" row while the filter is off, the disclaimer and
// the owner's password dialog. Both popups are modal: a dismissing press goes nowhere else.
ColumnLayout {
    id: content
    property SafetyFilterViewModel viewModel

    objectName: "safetyFilterContent"
    spacing: 12

    // The switches line up with those of the panel's other switch rows, which keep 8 more points
    // on their trailing side and end in a help button (26 wide, 8 from the switch).
    readonly property real switchTrailing: 8 + 26 + 8

    RowLayout {
        objectName: "safetyFilterRow"
        Layout.fillWidth: true
        Layout.topMargin: 8
        Text { text: "Safe Content Filter"; leftPadding: 8; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        PanelSwitch {
            id: filterSwitch
            objectName: "safetyFilterSwitch"
            implicitWidth: 50
            Layout.rightMargin: content.switchTrailing
            on: content.viewModel.filterOn
            onChangedByUser: value => content.viewModel.authenticateToDisableFilter(value)
        }
    }

    RowLayout {
        objectName: "filterOnStartupRow"
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        visible: content.viewModel.showNoFilterOptions
        Text { text: "Enable filter on startup"; leftPadding: 8; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        PanelSwitch {
            objectName: "filterOnStartupSwitch"
            implicitWidth: 50
            Layout.rightMargin: content.switchTrailing
            on: content.viewModel.filterOnStartup
            onChangedByUser: value => content.viewModel.setFilterOnStartup(value)
        }
    }

    Popup {
        id: disclaimer
        objectName: "safetyDisclaimer"
        parent: Overlay.overlay
        readonly property real available: parent ? parent.width - 32 : 400
        width: Math.max(Math.min(400, available), Math.min(250, available))
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? Math.max(16, (parent.height - height) / 2) : 0
        modal: true
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        visible: content.viewModel.mustShowSafetyCheckerDisclaimer
        // However it goes away, an unaccepted disable is undone.
        onClosed: content.viewModel.revertUnacceptedDisable()
        background: Rectangle { color: palette.window; radius: 12; border.color: Qt.rgba(0, 0, 0, 0.15) }

        contentItem: Column {
            topPadding: 36
            bottomPadding: 36
            leftPadding: 24
            rightPadding: 24
            spacing: 0
            readonly property real inner: disclaimer.width - leftPadding - rightPadding

            Text {
                objectName: "safetyDisclaimer.title"
                width: parent.inner
                topPadding: 8
                text: content.viewModel.disclaimerTitle
                font.pixelSize: 22
                font.bold: true
                color: Theme.errorRed
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            TextEdit {
                objectName: "safetyDisclaimer.message"
                width: parent.inner
                padding: 5
                textFormat: TextEdit.RichText
                text: content.viewModel.disclaimerMessage
                readOnly: true
                selectByMouse: false
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignHCenter
                font.pixelSize: 14
                color: palette.windowText
                onLinkActivated: link => Kit.openUrl(link)
            }
            Item { width: 1; height: 24 }
            AbstractButton {
                id: accept
                objectName: "safetyDisclaimer.accept"
                anchors.horizontalCenter: parent.horizontalCenter
                leftPadding: 15
                rightPadding: 15
                topPadding: 10
                bottomPadding: 10
                contentItem: Text {
                    text: content.viewModel.acceptButtonLabel
                    font.pixelSize: 18
                    color: "white"
                    lineHeight: 1.2
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle { color: Theme.errorRed; radius: 5 }
                onClicked: content.viewModel.acceptSafetyDisclaimer()
            }
        }
    }

    OwnerPasswordDialog {
        prompt: content.viewModel.ownerPrompt
    }
}
