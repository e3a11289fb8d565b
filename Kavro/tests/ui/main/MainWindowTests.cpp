#include "core/shell/AppServices.h"
#include "ui/startup/KavroApp.h"
#include "ui/main/MainWindow.h"

#include "testsupport/AppObjects.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace {

QStringList capturedWarnings;

void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        capturedWarnings << message;
}

}  // namespace

TEST(MainWindow, LoadsOffscreenWithoutWarnings)
{
    testsupport::AppObjects objects;
    Kavro::KavroApp app(objects.appParts());

    capturedWarnings.clear();
    const auto previous = qInstallMessageHandler(captureWarning);
    {
        QQmlApplicationEngine engine;
        QObject::connect(&engine, &QQmlApplicationEngine::warnings, [](const QList<QQmlError>& warnings) {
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
            return object && object->property("visible").toBool();
        };
        EXPECT_FALSE(shown("textToImage"));
        objects.clock.advance(3);
        EXPECT_TRUE(shown("textToImage"));
        EXPECT_FALSE(shown("initialDownloadView"));
        objects.clock.advance(1);
        EXPECT_TRUE(shown("initialDownloadView"));
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(capturedWarnings.isEmpty()) << capturedWarnings.join('\n').toStdString();
}
