import QtQuick
import QtQuick.Controls
import Kavro
import "../controls"
import "../kit"
import "../result"

// The main generation screen: the prompt card, the status row and the result pane, in a column
// that scrolls only while it is taller than the screen. The start-up view hands in `viewModel`
// (its inputs bound to its own state) and `generation` (the prompts).
Item {
    id: screen
    property MainScreenViewModel viewModel: MainScreenViewModel {}
    // positivePrompt and stylePrompt.
    property QtObject generation
    readonly property real promptLineHeight: promptMetrics.height
    // The result pane's rules and the generate action (the start-up view hands in the app's).
    property ResultPaneViewModel pane
    property GenerateAction generateAction
    // Recipes opened, dropped or pasted into the prompt.
    property RecipeOpener recipes: RecipeOpener {}
    signal generateTapped()
    // The status row's import, where no download can work: the start-up view opens its file dialog.
    signal importTapped()
    function moveFocus(from, forward, event) {
        event.accepted = true
        const next = from.nextItemInFocusChain(forward)
        if (next)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }
    onGenerateTapped: if (generateAction) generateAction.generateTapped()
    // Ctrl+Enter: the generate button's action while the button is shown, wherever the keyboard
    // is in the window (the prompt, the docked panel, a result). It is taken even while the
    // button is not shown, so the prompt never turns it into a line break.
    function generateByKeyboard() {
        if (!viewModel.generateShortcutEnabled)
            return
        Kit.endEditing()
        generateTapped()
    }
    Shortcut {
        objectName: "generateShortcut"
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        onActivated: screen.generateByKeyboard()
    }

    // A PNG dropped anywhere on the screen, or opened with Ctrl+O, gives its recipe to the controls.
    // Declared first, so it lies under everything else: a drop zone inside the controls (a LoRA,
    // a control image, the guide image) takes what is dropped on it, and this area only the rest.
    DropArea {
        objectName: "recipeDropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: drop => {
            if (drop.hasUrls && drop.urls.length > 0) {
                screen.recipes.openImage(drop.urls[0])
                drop.accept()
            }
        }
    }

    Component {
        id: resultPane
        ResultPane {
            viewModel: screen.pane
            presenter: screen.viewModel
            // A laptop's window is lower than the column: the pane makes do with what is left.
            heightLimit: Kit.isMacCatalystApp ? scroller.height - promptCard.height - statusRow.height
                                                - content.topPadding - content.bottomPadding
                                              : Infinity
        }
    }
    Component {
        id: placeholderPane
        Image {
            height: Math.min(width, 512)
            source: Theme.placeholder
            fillMode: Image.PreserveAspectFit
        }
    }

    FontMetrics { id: promptMetrics; font.pixelSize: 17 }

    // A wide desktop window keeps the controls panel as a column beside the picture, always in
    // sight and scrolling on its own; narrower windows open it as a sheet (below).
    readonly property bool docked: viewModel.controlsDocked
    readonly property bool canDock: Kit.isMacCatalystApp && ControlsPanels.canMake
    onWidthChanged: viewModel.screenWidthReported(width, canDock)
    Loader {
        id: dock
        objectName: "controlsDock"
        active: screen.docked
        visible: active
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: active ? screen.viewModel.dockedControlsWidth : 0
        sourceComponent: ControlsPanel {
            id: dockedPanel
            objectName: "controlsPanel"
            viewModel: ControlsPanels.create(screen.viewModel, dockedPanel)
        }
    }
    Rectangle {
        objectName: "controlsDockEdge"
        visible: screen.docked
        anchors.left: dock.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: visible ? 1 : 0
        color: palette.mid
    }
    Connections {
        target: screen.viewModel
        // The style button of a docked panel: the panel, in sight already, takes the keyboard.
        function onRevealControlsRequested() { if (dock.item) dock.item.forceActiveFocus(Qt.OtherFocusReason) }
    }

    Flickable {
        id: scroller
        objectName: "mainScroll"
        anchors.left: dock.right
        anchors.leftMargin: screen.docked ? 1 : 0
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        contentWidth: width
        contentHeight: Math.max(content.implicitHeight, height)
        interactive: !screen.viewModel.fitInScreen
        boundsBehavior: Flickable.StopAtBounds
        property WheelScroll wheel: WheelScroll { flickable: scroller }

        // Taps outside the fields end editing.
        TapHandler { onTapped: Kit.endEditing() }
        property FocusScroller focusScroller: FocusScroller { flickable: scroller }

        Column {
            id: content
            objectName: "mainContent"
            width: scroller.width
            topPadding: 16
            bottomPadding: 16
            spacing: 0

            Rectangle {
                id: promptCard
                objectName: "promptCard"
                x: 16
                width: parent.width - 32
                height: cardColumn.implicitHeight
                radius: 14
                color: "transparent"
                border.width: 1
                border.color: Theme.adb_grad2

                Column {
                    id: cardColumn
                    width: parent.width

                    Row {
                        spacing: 4
                        width: parent.width

                        ScrollView {
                            id: promptScroll
                            width: parent.width - clearButton.width - 4
                            // Grows with the text up to 10 lines, then scrolls inside.
                            height: Math.max(48, Math.min(promptField.implicitHeight,
                                                          10 * screen.promptLineHeight + 16))
                            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                            TextArea {
                                id: promptField
                                objectName: "promptField"
                                placeholderText: "Describe your dream in detail…"
                                text: screen.generation ? screen.generation.positivePrompt : ""
                                onTextChanged: {
                                    if (screen.generation && screen.generation.positivePrompt !== text)
                                        screen.generation.positivePrompt = text
                                    screen.recipes.promptEdited(text)
                                }
                                wrapMode: TextEdit.Wrap
                                font.pixelSize: 17
                                // Tab and Shift+Tab move on to the next control: the prompt takes
                                // no tab characters.
                                Keys.onTabPressed: event => screen.moveFocus(promptField, true, event)
                                Keys.onBacktabPressed: event => screen.moveFocus(promptField, false, event)
                                topPadding: 10
                                bottomPadding: 6
                                leftPadding: 16
                                rightPadding: 0
                                background: null
                            }
                        }
                        ToolButton {
                            id: clearButton
                            objectName: "clearPrompt"
                            topPadding: 8
                            rightPadding: 8
                            contentItem: Icon { name: "xmark"; size: 17; color: Theme.adb_grad3 }
                            background: null
                            onClicked: if (screen.generation) screen.generation.positivePrompt = ""
                            ToolTip.visible: hovered
                            ToolTip.delay: 500
                            ToolTip.text: "Clear the prompt"
                        }
                    }

                    Row {
                        objectName: "styleRow"
                        leftPadding: 16
                        rightPadding: 4
                        bottomPadding: 8
                        width: parent.width
                        TapHandler { onTapped: Kit.endEditing() }

                        ToolButton {
                            id: settingsButton
                            objectName: "settingsButton"
                            padding: 4
                            contentItem: Icon { name: "paintbrush.fill"; size: 11; color: Theme.adb_grad2 }
                            background: null
                            onClicked: screen.viewModel.settingsTapped()
                            ToolTip.visible: hovered
                            ToolTip.delay: 500
                            ToolTip.text: "Style and controls"
                        }
                        Text {
                            objectName: "styleText"
                            visible: text.length > 0
                            width: parent.width - settingsButton.width - 20
                            anchors.verticalCenter: settingsButton.verticalCenter
                            text: screen.generation ? screen.generation.stylePrompt : ""
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: palette.placeholderText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            bottomPadding: 4
                        }
                    }
                }
            }

            StatusRow {
                id: statusRow
                objectName: "statusRow"
                width: parent.width
                viewModel: screen.viewModel
                generateEnabled: !screen.generateAction || screen.generateAction.canGenerate
                onGenerateTapped: screen.generateTapped()
                onImportTapped: screen.importTapped()
            }

            // The result pane; a screen built without its view model shows only the placeholder.
            Loader {
                objectName: "resultPane"
                x: 16
                width: parent.width - 32
                sourceComponent: screen.pane ? resultPane : placeholderPane
            }
        }
    }

    Shortcut {
        sequence: StandardKey.Open
        onActivated: recipeDialog.open()
    }
    FileChooser {
        id: recipeDialog
        place: "recipe"
        patterns: ["*.png"]
        title: "Open an Image's Recipe"
        nameFilters: ["PNG images (*.png)"]
        onChosen: file => screen.recipes.openImage(file)
    }

    // What a recipe did, or the offer to apply one pasted into the prompt.
    Rectangle {
        objectName: "recipeNotice"
        readonly property string embeddingNotice: screen.generation && screen.generation.embeddingNotice !== undefined
                                                  ? [screen.generation.samplerNotice, screen.generation.embeddingNotice,
                                                     screen.generation.promptNotice]
                                                        .filter(notice => notice).join("\n") : ""
        property bool embeddingNoticeDismissed: false
        onEmbeddingNoticeChanged: embeddingNoticeDismissed = false
        visible: screen.recipes.notice !== "" || screen.recipes.pastedRecipeOffered
                 || (embeddingNotice !== "" && !embeddingNoticeDismissed)
        // Over the picture's column, never over a docked panel beside it (its Model row and
        // swap button sit low in it).
        anchors.horizontalCenter: scroller.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(scroller.width - 32, 560)
        height: noticeColumn.implicitHeight + 24
        radius: 10
        color: palette.window
        border.color: palette.mid
        id: recipeNotice
        Column {
            id: noticeColumn
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                color: palette.windowText
                font.pixelSize: 14
                text: screen.recipes.pastedRecipeOffered ? "The prompt holds a recipe: apply its settings?"
                    : screen.recipes.notice !== "" ? screen.recipes.notice : recipeNotice.embeddingNotice
            }
            Row {
                spacing: 8
                Button {
                    objectName: "applyPastedRecipe"
                    visible: screen.recipes.pastedRecipeOffered
                    text: "Apply Recipe"
                    onClicked: screen.recipes.applyPastedRecipe()
                }
                Button {
                    objectName: "dismissRecipeNotice"
                    text: screen.recipes.pastedRecipeOffered ? "Keep as Prompt" : "OK"
                    onClicked: {
                        if (screen.recipes.notice === "" && !screen.recipes.pastedRecipeOffered)
                            recipeNotice.embeddingNoticeDismissed = true
                        screen.recipes.dismiss()
                    }
                }
            }
        }
    }

    function reportHeight() { viewModel.contentHeightReported(content.implicitHeight, screen.height) }
    Connections {
        target: content
        function onImplicitHeightChanged() { screen.reportHeight() }
    }
    onHeightChanged: reportHeight()

    // The generation controls panel, made anew for each presentation; closing it lowers
    // `showControls`. It takes the keyboard focus, so Escape closes it; the desktop also shows a
    // close button in its corner.
    Popup {
        id: controlsSheet
        objectName: "controlsSheet"
        parent: Overlay.overlay
        modal: true
        focus: true
        visible: screen.viewModel.showControls && !screen.docked
        x: 0
        y: parent ? parent.height * 0.08 : 0
        width: parent ? parent.width : 0
        height: parent ? parent.height - y : 0
        padding: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: screen.viewModel.showControls = false
        background: Rectangle { color: palette.window; radius: 12 }
        contentItem: Item {
            Loader {
                objectName: "controlsPanelLoader"
                anchors.fill: parent
                active: controlsSheet.visible
                sourceComponent: ControlsPanel {
                    id: panel
                    objectName: "controlsPanel"
                    viewModel: ControlsPanels.create(screen.viewModel, panel)
                }
            }
            // The screen's Ctrl+Enter does not reach into a modal sheet: the sheet has its own.
            Shortcut {
                sequences: ["Ctrl+Return", "Ctrl+Enter"]
                enabled: controlsSheet.opened
                onActivated: screen.generateByKeyboard()
            }
            ToolButton {
                objectName: "controlsClose"
                visible: Kit.isMacCatalystApp
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 8
                padding: 6
                focusPolicy: Qt.NoFocus
                contentItem: Icon { name: "xmark.circle.fill"; size: 22; color: palette.placeholderText }
                background: null
                ToolTip.visible: hovered
                ToolTip.text: "Close (Esc)"
                onClicked: controlsSheet.close()
            }
        }
    }

    Component.onCompleted: {
        viewModel.screenWidthReported(width, canDock)
        const prompt = generation ? generation.positivePrompt : ""
        const shown = viewModel.appeared(prompt, Kit.isDark)
        if (generation && shown !== prompt)
            generation.positivePrompt = shown
        reportHeight()
    }
}
