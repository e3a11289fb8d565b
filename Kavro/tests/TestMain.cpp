// One application for the whole binary: queued work, notifications and QML need it; a widget
// application, as the app's own, so the file dialogs fall back to Qt's widget dialog here too.
#include "platform/DedicatedThreads.h"
#include "testsupport/ProcessDataFolder.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const testsupport::ProcessDataFolder dataFolder;
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("KavroTests"));
    const int status = RUN_ALL_TESTS();
    // Work a test left on a dedicated thread (a safety filter's warm-up) ends before the statics
    // it uses go.
    Kavro::waitForDedicatedThreads(QDeadlineTimer(QDeadlineTimer::Forever));
    return status;
}
