import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "qrc:/Kavro/ui/qml/controls"

// The panel's lower blocks on the test's view models: Single Model Install, the Safe Content
// Filter group (expanded), Remember Last Prompt, the two link rows and the version block.
Rectangle {
    color: palette.window

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Item { Layout.preferredHeight: 16 }
            SingleModelInstallRow {
                viewModel: optionsViewModel
                Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 24
            }
            Item { Layout.preferredHeight: 16 }
            SafetyFilterLabel {
                viewModel: safetyViewModel
                Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 16
            }
            Item { Layout.preferredHeight: 8 }
            SafetyFilterContent {
                viewModel: safetyViewModel
                Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 16
            }
            Item { Layout.preferredHeight: 16 }
            RememberLastPromptRow {
                viewModel: optionsViewModel
                Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 24
            }
            PanelLink {
                objectName: "faqLink"
                title: "FAQ & Support"
                Layout.fillWidth: true
                linkLabel: LinkRow { title: "FAQ & Support" }
            }
            PanelLink {
                objectName: "discordLink"
                title: "Join Discord"
                Layout.fillWidth: true
                linkLabel: LinkRow { title: "Join Discord" }
            }
            VersionAndTerms {
                viewModel: optionsViewModel
                Layout.fillWidth: true
            }
        }
    }
}
