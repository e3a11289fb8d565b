/*
 * Checks the application's main window at two levels: once as a loaded QML scene driven through a
 * first launch, and once as plain size arithmetic with no window at all. The first test steps a
 * test clock by hand, so each screen change is tied to an exact second, then sends real key events
 * and finally requires that no warning was gathered. The second feeds screen rectangles to the
 * same geometry function that the first compares the live window's minimum size against.
 */
#include "core/shell/AppServices.h"
#include "ui/startup/KavroApp.h"
#include "ui/main/MainWindow.h"

#include "testsupport/AppObjects.h"
#include "testsupport/ScreenCheck.h"

#include "ui/startup/StartupController.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

TEST(MainWindow, LoadsOffscreenWithoutWarnings)
{
    testsupport::AppObjects objects;
    Kavro::KavroApp app(objects.appParts());

    // Outlives the block below, where locals are destroyed in reverse order: the engine goes
    // before the collector, so warnings raised during teardown still count.
    QStringList capturedWarnings;
    {
        const testsupport::WarningCollector collector(capturedWarnings);
        QQmlApplicationEngine engine;
        QObject::connect(&engine, &QQmlApplicationEngine::warnings, [&](const QList<QQmlError>& warnings) {
            for (const auto& warning : warnings)
                capturedWarnings << warning.toString();
        });
        const bool loaded = Kavro::loadMainWindow(engine, app);
        ASSERT_TRUE(loaded);
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->title(), QStringLiteral("Kavro"));

        // First launch: the splash, 3 s later the main screen, 1 s after that the download offer.
        const auto shown = [window](const char* name) {
            // Items and popups alike.
            auto* object = window->findChild<QObject*>(QLatin1String(name));
            // A name that is not found also reads as hidden, so an EXPECT_FALSE alone proves
            // little; both names used here are expected to be visible at some point too.
            return object && object->property("visible").toBool();
        };
        EXPECT_FALSE(shown("textToImage"));
        objects.clock.advance(3);
        EXPECT_TRUE(shown("textToImage"));
        EXPECT_FALSE(shown("initialDownloadView"));
        objects.clock.advance(1);
        EXPECT_TRUE(shown("initialDownloadView"));

        // The window fits the screen it opened on, and cannot be made smaller than the narrowest layout.
        const QRect available = window->screen()->availableGeometry();
        EXPECT_LE(window->width(), available.width());
        EXPECT_LE(window->height(), available.height());
        EXPECT_EQ(window->minimumSize(), Kavro::mainWindowGeometry(available).minimum);

        // The sheet has the keyboard: Escape closes it as a click outside would.
        window->requestActivate();
        // Key focus follows the active window, so the Escape below depends on this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Escape);
        EXPECT_FALSE(shown("initialDownloadView"));
        EXPECT_FALSE(app.rootView().loadingView->showInitialDownloadView());

        // Ctrl+Q closes the window, the app's ordinary way out.
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_FALSE(window->isVisible());
    }
    EXPECT_TRUE(capturedWarnings.isEmpty()) << capturedWarnings.join('\n').toStdString();
}

TEST(MainWindow, OpensAtASizeThatFitsTheScreen)
{
    struct Row {
        QRect available;
        QRect initial;
        QSize minimum;
        const char* why;
    };
    // Where space is short, 8 px stay free at each side and 24 px above and below: the laptop's
    // height is 704 - 48 = 656, the small screen's width 1024 - 16 = 1008. Otherwise 1280 × 800 is
    // centred, as in (1920 - 1280) / 2 = 320.
    const Row rows[] = {
        {{0, 0, 1920, 1050}, {320, 125, 1280, 800}, {390, 600}, "a large screen: the desktop layout, centred"},
        {{0, 32, 1366, 704}, {43, 32 + 24, 1280, 656}, {390, 600}, "a laptop: as high as the frame leaves"},
        {{1920, 0, 1024, 576}, {1920 + 8, 24, 1008, 528}, {390, 528}, "a small second screen: the minimum fits too"},
        {{0, 0, 300, 400}, {8, 24, 284, 352}, {284, 352}, "smaller than any layout: never past the screen"},
        {{}, {0, 0, 1280, 800}, {390, 600}, "no screen known"},
    };
    for (const Row& row : rows) {
        const Kavro::MainWindowGeometry geometry = Kavro::mainWindowGeometry(row.available);
        EXPECT_EQ(geometry.initial, row.initial) << row.why;
        EXPECT_EQ(geometry.minimum, row.minimum) << row.why;
        // An empty rectangle contains nothing, so the row without a screen would fail this check.
        if (!row.available.isEmpty()) {
            EXPECT_TRUE(row.available.contains(geometry.initial)) << row.why;
        }
    }
}
