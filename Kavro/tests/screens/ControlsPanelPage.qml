import QtQuick
import Kavro
import "qrc:/Kavro/ui/qml/controls"

// The controls panel as the main screen presents it, on the test's presenter and factory.
ControlsPanel {
    id: panel
    viewModel: ControlsPanels.create(testPresenter, panel)
}
