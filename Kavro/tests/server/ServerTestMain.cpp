// The server's tests run the servers on this thread's event loop while their peers run as
// separate processes.
#include "testsupport/ProcessDataFolder.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const testsupport::ProcessDataFolder dataFolder;
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
