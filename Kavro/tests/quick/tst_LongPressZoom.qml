import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/kit"

// A picture that opens the zoom sheet on a long press, wired the way the result pane does it.
Item {
    id: page
    width: 390
    height: 844
    property bool showZoomImage: false

    Image {
        id: picture
        width: 200
        height: 200
        source: Theme.placeholder
        LongPressArea {
            id: press
            anchors.fill: parent
            onLongPressed: {
                Kit.heavyImpact()
                page.showZoomImage = true
            }
        }
    }

    ZoomSheet {
        id: sheet
        source: Theme.placeholder
        shown: page.showZoomImage
        onDismissed: page.showZoomImage = false
    }

    TestCase {
        name: "LongPressZoom"
        when: windowShown

        function init() {
            page.showZoomImage = false
            tryCompare(sheet, "opened", false)
        }

        function test_pressLength_data() {
            return [
                { tag: "held 0.5 s opens", hold: 500, move: 0, opens: true },
                { tag: "held 0.3 s does not", hold: 300, move: 0, opens: false },
                { tag: "10 px of movement still opens", hold: 500, move: 10, opens: true },
                { tag: "11 px of movement cancels", hold: 500, move: 11, opens: false },
            ]
        }

        function test_pressLength(data) {
            const impacts = testDoubles.haptics.heavyImpacts
            mousePress(press, 50, 50)
            compare(press.pressed, true, "the pressed state follows the finger")
            if (data.move > 0) {
                mouseMove(press, 50 + data.move, 50, -1, Qt.LeftButton)
                compare(press.pressed, data.move <= 10)
            }
            mouseRelease(press, 50 + data.move, 50, Qt.LeftButton, Qt.NoModifier, data.hold)
            compare(press.pressed, false)
            compare(page.showZoomImage, data.opens)
            compare(sheet.opened || sheet.visible, data.opens)
            compare(testDoubles.haptics.heavyImpacts, impacts + (data.opens ? 1 : 0))
        }

        function test_doubleClickCloses() {
            page.showZoomImage = true
            tryCompare(sheet, "opened", true)
            const image = findChild(sheet.contentItem, "zoomSheet.image")
            verify(image)
            mouseDoubleClickSequence(image, image.width / 2, image.height / 2)
            tryCompare(page, "showZoomImage", false)
        }

        function test_escapeCloses() {
            page.showZoomImage = true
            tryCompare(sheet, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(page, "showZoomImage", false)
        }

        function test_grabberCloses() {
            page.showZoomImage = true
            tryCompare(sheet, "opened", true)
            const grabber = findChild(sheet.contentItem, "zoomGrabber")
            verify(grabber)
            mouseClick(grabber)
            tryCompare(page, "showZoomImage", false)
        }

        function test_wheelZoomAndDrag() {
            page.showZoomImage = true
            tryCompare(sheet, "opened", true)
            const image = findChild(sheet.contentItem, "zoomSheet.image")
            mouseWheel(image, image.width / 2, image.height / 2, 0, 120)
            verify(image.scale > 1)
            const x = image.x
            mouseDrag(image, image.width / 2, image.height / 2, 60, 0)
            verify(image.x > x, "a drag pans the picture")
            compare(page.showZoomImage, true)
            for (let i = 0; i < 30; ++i)
                mouseWheel(image, image.width / 2, image.height / 2, 0, -120)
            compare(image.scale, 1)
        }
    }
}
