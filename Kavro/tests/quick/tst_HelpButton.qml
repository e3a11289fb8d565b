import QtQuick
import QtTest
import Kavro
import "qrc:/Kavro/ui/qml/kit"

Item {
    id: page
    width: 820
    height: 844

    HelpButton {
        id: button
        x: 700
        y: 100
        helpName: "prompt"
    }

    TestCase {
        name: "HelpButton"
        when: windowShown

        function popover() { return findChild(button, "helpPopover") }

        function test_buttonTogglesThePopover() {
            compare(button.showHelp, false)
            mouseClick(button)
            compare(button.showHelp, true)
            tryCompare(popover(), "opened", true)
            mouseClick(button)
            compare(button.showHelp, false)
            tryCompare(popover(), "visible", false)
        }

        function test_communityLinkOpensAndKeepsThePopover() {
            button.showHelp = true
            tryCompare(popover(), "opened", true)
            const link = findChild(popover().contentItem, "helpPopover.community")
            verify(link)
            const before = testDoubles.urlOpener.addresses.length
            mouseClick(link)
            compare(testDoubles.urlOpener.addresses.length, before + 1)
            verify(testDoubles.urlOpener.addresses[before].startsWith("https://"))
            compare(button.showHelp, true)
            verify(popover().opened)
        }

        function test_outsideClickDismisses() {
            button.showHelp = true
            tryCompare(popover(), "opened", true)
            mouseClick(page, 5, 800)
            tryCompare(button, "showHelp", false)
        }

        function test_onlyWebAddressesOpen() {
            const before = testDoubles.urlOpener.addresses.length
            verify(!Kit.openUrl("file:///etc/passwd"))
            verify(Kit.openUrl("https://example.org/"))
            compare(testDoubles.urlOpener.addresses.length, before + 1)
        }

        function cleanup() {
            button.showHelp = false
        }
    }
}
