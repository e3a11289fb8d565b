#include "core/AppServices.h"
#include "ui/MainWindow.h"

#include "testsupport/AppFixtures.h"

#include <QQmlApplicationEngine>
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
    testsupport::TemporaryAppRoot root;
    Kavro::AppServices services(testsupport::appParts(root));

    capturedWarnings.clear();
    const auto previous = qInstallMessageHandler(captureWarning);
    {
        QQmlApplicationEngine engine;
        QObject::connect(&engine, &QQmlApplicationEngine::warnings, [](const QList<QQmlError>& warnings) {
            for (const auto& warning : warnings)
                capturedWarnings << warning.toString();
        });
        const bool loaded = Kavro::loadMainWindow(engine, services);
        ASSERT_TRUE(loaded);
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->title(), QStringLiteral("Kavro"));
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(capturedWarnings.isEmpty()) << capturedWarnings.join('\n').toStdString();
}
