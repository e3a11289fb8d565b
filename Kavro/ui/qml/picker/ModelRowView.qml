import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// One model of the picker: availability icon (or the network badge), name with its marks,
// resolution and status. A tap runs the row's selection; the row hosts the notice popover, the
// network-availability popover and the model-change alert. Every rule is the row view model's.
Item {
    id: rowView
    required property ModelRowViewModel row

    objectName: "modelRow." + row.modelId
    // The desktop makes room for the notice under the row, so it covers none of the rows below.
    readonly property real noticeRoom: Kit.isMacCatalystApp && notice.visible ? notice.height + 4 : 0
    implicitHeight: content.implicitHeight + 8 + noticeRoom
    implicitWidth: 320

    function tint(name) {
        if (name === "primary")
            return palette.windowText
        if (name === "secondary")
            return Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.5)
        if (name === "clear")
            return "transparent"
        return Theme.color(name)
    }

    Rectangle {
        anchors.fill: parent
        color: rowView.row.isActive ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
                                    : "transparent"
    }

    HoverHandler {
        id: hover
        onHoveredChanged: rowView.row.isActive = hovered
    }
    Component.onDestruction: row.isActive = false
    TapHandler { onTapped: rowView.row.tapped() }

    Item {
        id: content
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4 + rowView.noticeRoom
        implicitHeight: Math.max(nameGroup.implicitHeight, indicator.height)

        Row {
            id: nameGroup
            objectName: "modelRow.nameGroup"
            anchors.left: parent.left
            anchors.right: resolution.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            Icon {
                id: availability
                objectName: "modelRow.availability"
                visible: !rowView.row.remoteMode
                name: rowView.row.symbolName
                size: rowView.row.iconFontSize
                width: 20
                color: rowView.tint(rowView.row.symbolColor)
                opacity: rowView.row.symbolOpacity
                ToolTip.visible: availabilityHover.hovered
                ToolTip.text: rowView.row.symbolHelp
                HoverHandler { id: availabilityHover }
            }
            Text {
                objectName: "modelRow.size"
                visible: !rowView.row.remoteMode && text !== ""
                text: rowView.row.sizeText
                font.pixelSize: rowView.row.iconFontSize
                color: rowView.tint("secondary")
                anchors.verticalCenter: parent.verticalCenter
            }
            Row {
                id: badge
                objectName: "modelRow.badge"
                visible: rowView.row.remoteMode
                width: 52
                spacing: 2
                opacity: rowView.row.badgeOpacity
                ToolTip.visible: badgeHover.hovered
                ToolTip.text: rowView.row.badgeHelp
                HoverHandler { id: badgeHover }
                Icon {
                    name: rowView.row.badgeSymbol
                    size: rowView.row.iconFontSize
                    color: rowView.tint(rowView.row.badgeColor)
                }
                Text {
                    objectName: "modelRow.badgeCount"
                    visible: text !== ""
                    text: rowView.row.badgeCountText
                    font.pixelSize: 8
                    color: rowView.tint(rowView.row.badgeColor)
                    anchors.baseline: parent.children[0].baseline
                }
            }
            Row {
                id: nameRow
                spacing: 0
                transform: Translate { x: rowView.row.nameOffset }
                Text {
                    id: nameText
                    objectName: "modelRow.name"
                    text: rowView.row.decoratedName
                    textFormat: Text.PlainText
                    // What the row leaves to the name, its marks after it.
                    width: Math.max(0, Math.min(implicitWidth, nameGroup.width - nameRow.x
                                                - (controlNetMark.visible ? controlNetMark.implicitWidth : 0)))
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font.pixelSize: rowView.row.nameFontSize
                    color: rowView.tint(rowView.row.nameColor)
                    opacity: rowView.row.nameOpacity
                    // The whole name, only where the row cut it short: a tooltip over a name
                    // shown whole would only hide the lines above it.
                    ToolTip.visible: nameHover.hovered && truncated
                    ToolTip.delay: 500
                    ToolTip.text: rowView.row.modelShortName
                    HoverHandler { id: nameHover }
                }
                Icon {
                    id: controlNetMark
                    objectName: "modelRow.controlNetMark"
                    visible: rowView.row.showsControlNetMark
                    name: "square.2.layers.3d.bottom.filled"
                    size: rowView.row.nameFontSize
                    color: rowView.tint("secondary")
                }
            }

            // The notice: why this model cannot be chosen now.
            Popup {
                id: notice
                objectName: "modelRow.notice"
                y: nameGroup.height + 4
                padding: rowView.row.noticeOuterMargin
                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
                readonly property bool shown: rowView.row.showDisableModelChangesPopup
                onShownChanged: shown ? open() : close()
                Component.onCompleted: if (shown) open()
                onClosed: rowView.row.showDisableModelChangesPopup = false
                background: Rectangle {
                    color: palette.window
                    radius: 12
                    border.color: Qt.rgba(0, 0, 0, 0.15)
                }
                contentItem: Column {
                    spacing: 0
                    // The message's width unwrapped, which the notice takes up to its maximum.
                    Text {
                        id: noticeNatural
                        visible: false
                        text: rowView.row.noticeMessage
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                    }
                    Text {
                        objectName: "modelRow.noticeText"
                        text: rowView.row.noticeMessage
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: palette.windowText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.Wrap
                        maximumLineCount: 10
                        lineHeightMode: Text.FixedHeight
                        lineHeight: font.pixelSize + 4 + 2
                        width: Math.min(noticeNatural.implicitWidth + leftPadding + rightPadding, 420)
                        height: rowView.row.noticeFixedHeight ? 40 : Math.min(implicitHeight, 400)
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: rowView.row.noticeFixedHeight ? 0 : 12
                        bottomPadding: rowView.row.noticeFixedHeight ? 0 : 12
                    }
                    Row {
                        visible: rowView.row.noticeShowsRemove
                        anchors.horizontalCenter: parent.horizontalCenter
                        bottomPadding: 16
                        spacing: 8
                        BlackButton {
                            objectName: "modelRow.removeButton"
                            radius: 5
                            color: "black"
                            colorBorder: "transparent"
                            width: 120
                            topPadding: 2 + 4
                            bottomPadding: 2 + 4
                            font.pixelSize: 12
                            contentItem: Row {
                                spacing: 4
                                Icon { name: "x.circle.fill"; size: 12; color: "white" }
                                Text { text: "Remove"; color: "white"; font.pixelSize: 12 }
                            }
                            onClicked: rowView.row.removeMissingModel()
                        }
                    }
                }
            }
        }

        Text {
            id: resolution
            objectName: "modelRow.resolution"
            anchors.right: indicator.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: rowView.row.resolutionText
            font.pixelSize: rowView.row.resolutionFontSize
            color: rowView.tint("secondary")
            opacity: rowView.row.resolutionOpacity
        }

        Item {
            id: indicator
            objectName: "modelRow.indicator." + rowView.row.indicatorKind
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: rowView.row.indicatorKind === "progressBar" ? rowView.row.progressBarWidth
                 : rowView.row.indicatorKind === "gear" || rowView.row.indicatorKind === "spinner" ? 16
                 : rowView.row.checkFrame
            height: rowView.row.indicatorKind === "checkmark" || rowView.row.indicatorKind === "placeholder"
                    ? rowView.row.checkFrame : 16

            Rectangle {
                objectName: "modelRow.progress"
                visible: rowView.row.indicatorKind === "progressBar"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 4
                radius: 2
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
                Rectangle {
                    width: parent.width * Math.max(0, Math.min(1, rowView.row.indicatorProgress))
                    height: parent.height
                    radius: 2
                    color: Theme.progressTint
                }
            }
            Icon {
                visible: rowView.row.indicatorKind === "gear"
                anchors.centerIn: parent
                name: "gear"
                size: 14
            }
            Icon {
                id: spinner
                visible: rowView.row.indicatorKind === "spinner"
                anchors.centerIn: parent
                name: "arrow.clockwise"
                size: 12
                // A turn in eighths, twice a second: a smooth turn would redraw the window at
                // the display's rate on the CPU the preparation needs.
                Timer {
                    interval: 500
                    repeat: true
                    running: spinner.visible && Kit.animationsEnabled
                    onTriggered: spinner.rotation = (spinner.rotation + 45) % 360
                }
            }
            Icon {
                objectName: "modelRow.check"
                visible: rowView.row.indicatorKind === "checkmark" || rowView.row.indicatorKind === "placeholder"
                anchors.centerIn: parent
                name: "checkmark.circle.fill"
                size: rowView.row.checkFontSize
                color: rowView.tint(rowView.row.indicatorColor)
                opacity: rowView.row.indicatorOpacity
                ToolTip.visible: checkHover.hovered && rowView.row.indicatorHelp !== ""
                ToolTip.text: rowView.row.indicatorHelp
                HoverHandler { id: checkHover }
            }
        }
    }

    // The network-availability popover.
    Popup {
        id: nemba
        objectName: "modelRow.nembaPopover"
        y: rowView.height
        width: rowView.row.popoverMaxWidth
        // The given height, grown where this platform's fonts and buttons need more.
        height: Math.max(rowView.row.popoverHeight, implicitHeight)
        padding: 8
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        readonly property bool shown: rowView.row.showModelNotInNembaAlert
        onShownChanged: shown ? open() : close()
        Component.onCompleted: if (shown) open()
        onClosed: rowView.row.showModelNotInNembaAlert = false
        background: Rectangle {
            color: palette.window
            radius: 12
            border.color: Qt.rgba(0, 0, 0, 0.15)
        }
        contentItem: Item {
            implicitHeight: rowView.row.popoverOffline ? offline.implicitHeight : online.implicitHeight
            Row {
                id: offline
                objectName: "modelRow.offlineNotice"
                visible: rowView.row.popoverOffline
                anchors.centerIn: parent
                leftPadding: 16
                rightPadding: 16
                spacing: 6
                Icon { name: "wifi.exclamationmark"; size: 16; color: Theme.errorRed }
                Text {
                    text: rowView.row.popoverMessage
                    textFormat: Text.PlainText
                    color: rowView.tint("secondary")
                    wrapMode: Text.Wrap
                    width: Math.min(implicitWidth, nemba.availableWidth - 60)
                }
            }
            Column {
                id: online
                visible: !rowView.row.popoverOffline
                anchors.centerIn: parent
                width: parent.width
                spacing: 0
                Text {
                    objectName: "modelRow.nembaTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: rowView.row.popoverTitle
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.bold: true
                    color: palette.windowText
                }
                Text {
                    objectName: "modelRow.nembaMessage"
                    width: parent.width
                    topPadding: 2
                    bottomPadding: 5
                    text: rowView.row.popoverMessage
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    maximumLineCount: 10
                    horizontalAlignment: Text.AlignHCenter
                    color: palette.windowText
                }
                Item { width: 1; height: 8 }
                Button {
                    objectName: "modelRow.nembaOk"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Ok"
                    font.pixelSize: 13
                    topPadding: 4
                    bottomPadding: 4
                    implicitWidth: 56 + leftPadding + rightPadding
                    onClicked: rowView.row.dismissNembaPopover()
                }
                Item { width: 1; height: 8; visible: connectButton.visible }
                BlackButton {
                    id: connectButton
                    objectName: "modelRow.nembaConnect"
                    visible: rowView.row.popoverShowsConnect
                    anchors.horizontalCenter: parent.horizontalCenter
                    radius: 5
                    color: Theme.adb_grad2
                    colorBorder: "transparent"
                    forceFullOpacity: true
                    topPadding: 2 + 4
                    bottomPadding: 2 + 4
                    contentItem: Row {
                        spacing: 4
                        Icon { name: "atom"; size: 13; color: "white" }
                        Text { text: "Connect"; color: "white"; font.pixelSize: 13 }
                    }
                    onClicked: rowView.row.connectAndDismiss()
                }
                Item { width: 1; height: 8; visible: connectButton.visible }
            }
        }
    }

    // The model-change alert: the composed title and message, shown as they are.
    Dialog {
        id: alert
        objectName: "modelRow.alert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(320, parent ? parent.width - 32 : 320)
        modal: true
        // It takes the keyboard (Cancel first), Escape cancels, and the keyboard goes back to the
        // picker when it closes.
        focus: true
        onOpened: {
            const reason = Kit.isMacCatalystApp ? Qt.TabFocusReason : Qt.PopupFocusReason
            alertCancel.forceActiveFocus(reason)
            alertCancel.focusReason = reason
        }
        // Long titles wrap instead of being cut.
        header: Label {
            text: alert.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            padding: 12
            bottomPadding: 0
        }
        readonly property bool shown: rowView.row.showsModelChangeAlert
        onShownChanged: shown ? open() : close()
        Component.onCompleted: if (shown) open()
        title: rowView.row.modelSwitchWarningTitle
        closePolicy: Popup.NoAutoClose
        contentItem: Text {
            objectName: "modelRow.alertMessage"
            text: rowView.row.modelSwitchWarning
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: palette.windowText
        }
        footer: DialogButtonBox {
            Keys.onEscapePressed: rowView.row.cancelModelChange()
            Button {
                id: alertCancel
                objectName: "modelRow.alertCancel"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "modelRow.alertConfirm"
                text: rowView.row.alertButtonLabel
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            onAccepted: rowView.row.switchToSelectedModel()
            onRejected: rowView.row.cancelModelChange()
        }
    }
}
