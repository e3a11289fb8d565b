import QtQuick

// Keeps the control that takes the keyboard focus in view: `flickable` scrolls just enough to
// show it whole, as Tab and Shift+Tab walk past the visible part.
QtObject {
    required property Flickable flickable
    readonly property real margin: 16

    function inside(item) {
        for (let at = item; at; at = at.parent)
            if (at === flickable.contentItem)
                return true
        return false
    }
    function reveal(item) {
        if (!item || !inside(item))
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        const lowest = Math.max(0, flickable.contentHeight - flickable.height)
        if (top - margin < flickable.contentY)
            flickable.contentY = Math.max(0, Math.min(lowest, top - margin))
        else if (bottom + margin > flickable.contentY + flickable.height)
            flickable.contentY = Math.max(0, Math.min(lowest, bottom + margin - flickable.height, top - margin))
    }
    property Connections watch: Connections {
        target: flickable ? flickable.Window : null
        function onActiveFocusItemChanged() { reveal(flickable.Window.activeFocusItem) }
    }
}
