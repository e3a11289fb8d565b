// One application for the whole binary: the engine's stores take their steps on its main queue.
#include "platform/ConsoleLog.h"
#include "testsupport/ProcessDataFolder.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const testsupport::ProcessDataFolder dataFolder;
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    // The core's developer log would bury the results.
    Kavro::setConsoleSink([](const std::string&) {});
    return RUN_ALL_TESTS();
}
