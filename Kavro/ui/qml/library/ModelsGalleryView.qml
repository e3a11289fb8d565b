import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The model library browser. `viewModel` (made by the host through the LibraryBrowserFactory
// `factory`) holds the presentation and the refresh chain; this file only lays it out: in the
// library presentation the search row, the filter row and the family sections, otherwise the
// strip of one family's samples. Both grids are lazy: cells exist only while in view.
Item {
    id: view
    required property ModelsGalleryViewModel viewModel
    required property QtObject factory
    readonly property bool isLibrary: viewModel.isLibraryPresentation
    readonly property color secondaryColor: palette.placeholderText

    // The lists the grids show. They are replaced only when which items stand where changes, so
    // a refresh that only redraws badges keeps every cell (and its thumbnail or download).
    property var sectionRowsModel: []
    property var stripModel: []
    property var entries: ({})
    property int revision: 0
    property string sectionKey
    property string stripKey

    Connections {
        target: view.viewModel
        function onListsChanged() { view.refreshLists() }
        function onViewingdModelIDChanged() { view.refreshLists() }
    }
    Component.onCompleted: refreshLists()

    implicitWidth: 601
    // The library takes the main screen's height less 64 (follows the window).
    // A family strip that found nothing keeps no empty band under its line.
    implicitHeight: isLibrary ? viewModel.viewHeight(Window.height)
                              : viewModel.viewHeight(0, viewModel.hasLibraryItems && viewModel.filteredItemsCount === 0
                                                        && !viewModel.isFetchingFilteredItems)

    ColumnLayout {
        anchors.fill: parent
        spacing: 6

        RowLayout {
            objectName: "library.searchRow"
            visible: view.isLibrary
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            TextField {
                objectName: "library.search"
                Layout.fillWidth: true
                Layout.rightMargin: 2
                placeholderText: "Search models"
                text: view.viewModel.searchText
                onTextEdited: view.viewModel.searchText = text
            }
            AbstractButton {
                objectName: "library.searchClear"
                padding: 4
                background: null
                contentItem: Icon {
                    name: "xmark.circle.fill"
                    size: 14
                    color: view.secondaryColor
                    opacity: 0.7
                }
                onClicked: view.viewModel.clearSearch()
            }
        }

        ModelFilterPicker {
            objectName: "library.filter"
            visible: view.isLibrary
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            filteredModels: view.factory.filteredModels
            remoteGenSettings: view.factory.remoteGenSettings
            remoteWorkerSettings: view.factory.remoteWorkerSettings
        }

        Item {
            objectName: "library.placeholder"
            visible: !view.viewModel.hasLibraryItems
            Layout.fillWidth: true
            Layout.fillHeight: true
            Icon {
                anchors.centerIn: parent
                name: "cube.transparent"
                size: 16
                color: Theme.adb_grad3
            }
        }

        Loader {
            id: content
            objectName: "library.content"
            // No refresh runs while the placeholder shows; the first showing is the appear step.
            active: view.viewModel.hasLibraryItems
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            onLoaded: view.viewModel.appear()
            sourceComponent: Item {
                Loader {
                    anchors.fill: parent
                    active: view.viewModel.filteredItemsCount > 0
                    sourceComponent: view.isLibrary ? sectionList : strip
                }
                BusyIndicator {
                    objectName: "library.progress"
                    visible: view.viewModel.filteredItemsCount === 0 && view.viewModel.isFetchingFilteredItems
                    running: visible
                    x: 4
                    y: 4
                    width: 24
                    height: 24
                }
                // A search that found nothing says so; a family's strip without samples says
                // nothing (on the desktop it takes no room).
                Text {
                    objectName: "library.noItems"
                    visible: view.viewModel.filteredItemsCount === 0 && !view.viewModel.isFetchingFilteredItems
                             && (view.isLibrary || !Kit.isMacCatalystApp)
                    x: 4
                    y: 4
                    text: "No items found."
                    font.pixelSize: 13
                    color: view.secondaryColor
                }
            }
        }
    }

    // The library presentation: one list whose rows are the section headers and the rows of each
    // section's grid, so that only rows in view hold cells.
    Component {
        id: sectionList
        ListView {
            id: list
            objectName: "library.sections"
            clip: true
            cacheBuffer: 0
            topMargin: 16
            bottomMargin: Kit.isMacCatalystApp ? 32 : 176
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            property WheelScroll wheel: WheelScroll { flickable: list }
            model: view.sectionRowsModel
            delegate: Loader {
                required property var modelData
                width: list.width
                sourceComponent: modelData.header ? sectionHeader : sectionRow
                property var row: modelData
            }
        }
    }

    Component {
        id: sectionHeader
        Item {
            readonly property var section: parent.row.section
            objectName: "library.header" + section.section
            height: 44
            Row {
                anchors.left: parent.left
                anchors.leftMargin: Kit.isMacCatalystApp ? 8 : 0
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Icon {
                    visible: section.hasBolt
                    name: "bolt.fill"
                    size: 22
                    color: Theme.lcmFucs
                }
                Text {
                    text: section.title
                    font.pixelSize: 22
                    font.bold: true
                    color: palette.windowText
                }
            }
            HelpButton {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                helpName: section.helpName
            }
        }
    }

    Component {
        id: sectionRow
        Item {
            readonly property var rowData: parent.row
            height: cells.height + 24
            Row {
                id: cells
                x: -4
                Repeater {
                    model: rowData.items
                    Item {
                        required property var modelData
                        width: (view.width) / view.viewModel.sectionColumns
                        height: entryColumn.height
                        Column {
                            id: entryColumn
                            anchors.horizontalCenter: parent.horizontalCenter
                            spacing: 12
                            ModelsGridCell {
                                anchors.horizontalCenter: parent.horizontalCenter
                                objectName: "library.cell." + modelData.modelID
                                gallery: view.viewModel
                                itemId: modelData.id
                                reachability: view.factory.reachability
                            }
                            ModelHeader {
                                visible: modelData.hasHeader === true
                                width: parent.parent.width - 8
                                entry: view.revision, view.entries[modelData.id] || modelData
                                styleA: rowData.section.styleA
                            }
                        }
                    }
                }
            }
        }
    }

    // The strip: one row of at most 20 cells.
    Component {
        id: strip
        ListView {
            id: stripList
            objectName: "library.strip"
            orientation: ListView.Horizontal
            clip: true
            cacheBuffer: 0
            topMargin: 16
            spacing: 8
            leftMargin: Kit.isMacCatalystApp ? 8 : 0
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
            property WheelScroll wheel: WheelScroll { flickable: stripList }
            model: view.stripModel
            delegate: ModelsGridCell {
                required property var modelData
                objectName: "library.stripCell." + modelData.modelID
                gallery: view.viewModel
                itemId: modelData.id
                reachability: view.factory.reachability
            }
        }
    }

    function itemKey(item) { return item.hasImageURL ? item.id : "family:" + item.modelID }

    function refreshLists() {
        const sections = viewModel.sections
        const rows = sectionRows(sections, viewModel.sectionColumns)
        const map = {}
        for (const section of sections)
            for (const item of section.items)
                map[item.id] = item
        entries = map
        revision++
        const key = rows.map(row => row.header ? "section" + row.section.section
                                               : row.items.map(itemKey).join(",")).join("|")
        if (key !== sectionKey) {
            sectionKey = key
            sectionRowsModel = rows
        }
        const strip = viewModel.stripItems
        const stripItemsKey = strip.map(itemKey).join(",")
        if (stripItemsKey !== stripKey) {
            stripKey = stripItemsKey
            stripModel = strip
        }
    }

    // Section headers and rows of `columns` items, in section order.
    function sectionRows(sections, columns) {
        const rows = []
        for (const section of sections) {
            rows.push({ header: true, section: section })
            for (let i = 0; i < section.items.length; i += columns)
                rows.push({ header: false, section: section, items: section.items.slice(i, i + columns) })
        }
        return rows
    }
}
