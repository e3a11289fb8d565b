import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The owner's password, asked in a modal dialog with the reason. `prompt` is the authenticator's
// dialog model: prompting, checking, reason, userName, failureMessage, submit(password), cancel().
// The field is emptied as soon as its text has been handed over. The dialog stays up while the
// password is checked; a wrong one brings the field back with the model's failure message.
Popup {
    id: dialog
    property QtObject prompt

    objectName: "ownerPasswordDialog"
    parent: Overlay.overlay
    width: Math.min(360, parent ? parent.width - 32 : 360)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? Math.max(16, (parent.height - height) / 2) : 0
    modal: true
    focus: true
    padding: 24
    closePolicy: Popup.CloseOnEscape
    readonly property bool checking: !!prompt && !!prompt.checking
    visible: !!prompt && (prompt.prompting || checking)
    onOpened: password.forceActiveFocus()
    onCheckingChanged: if (!checking && visible) password.forceActiveFocus()
    onClosed: {
        password.clear()
        if (prompt && (prompt.prompting || checking))
            prompt.cancel()
    }
    background: Rectangle { color: palette.window; radius: 12; border.color: Qt.rgba(0, 0, 0, 0.15) }

    function submit() {
        const text = password.text
        password.clear()
        dialog.prompt.submit(text)
    }

    contentItem: ColumnLayout {
        spacing: 12
        Icon { Layout.alignment: Qt.AlignHCenter; name: "lock.fill"; size: 28; color: palette.windowText; opacity: 0.7 }
        Text {
            objectName: "ownerPasswordDialog.reason"
            Layout.fillWidth: true
            text: dialog.prompt ? dialog.prompt.reason : ""
            font.pixelSize: 15
            font.bold: true
            color: palette.windowText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            text: dialog.prompt ? "Password for " + dialog.prompt.userName : ""
            font.pixelSize: 13
            color: palette.windowText
            opacity: 0.6
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            objectName: "ownerPasswordDialog.failure"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.prompt && dialog.prompt.failureMessage ? dialog.prompt.failureMessage : ""
            font.pixelSize: 13
            color: Theme.errorRed
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        TextField {
            id: password
            objectName: "ownerPasswordDialog.password"
            Layout.fillWidth: true
            enabled: !dialog.checking
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onAccepted: dialog.submit()
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Button {
                objectName: "ownerPasswordDialog.cancel"
                text: "Cancel"
                onClicked: dialog.prompt.cancel()
            }
            Button {
                objectName: "ownerPasswordDialog.authenticate"
                text: "Authenticate"
                highlighted: true
                enabled: !dialog.checking
                onClicked: dialog.submit()
            }
        }
    }
}
