// Test processes that run at once never share the app's data folder; one a test starts (a death
// test's child, a program under test) shares its starter's, and leaves it in place.
#include "platform/AppPaths.h"
#include "testsupport/FileContents.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The folder the test program `environment` starts writes its data in; it leaves a file there.
fs::path childDataFolder(const QProcessEnvironment& environment)
{
    QProcess child;
    QProcessEnvironment asked = environment;
    asked.insert(QStringLiteral("KAVRO_PRINT_DATA_FOLDER"), QStringLiteral("1"));
    // This process may be one share of the tests: the child runs its one test whatever the share.
    asked.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    asked.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    child.setProcessEnvironment(asked);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ProcessDataFolderChild.*"});
    EXPECT_TRUE(child.waitForFinished(120'000));
    EXPECT_EQ(child.exitCode(), 0);
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
        if (line.startsWith("data folder: "))
            return fs::path(line.mid(13).toStdString());
    ADD_FAILURE() << "the child named no data folder";
    return {};
}

}  // namespace

TEST(ProcessDataFolder, ProcessesStartedApartHaveTheirOwnAndOneStartedByATestSharesItsStarters)
{
    const fs::path own = Kavro::AppPaths::fromEnvironment().applicationSupport();
    EXPECT_NE(own.string().rfind(QDir::homePath().toStdString(), 0), 0u) << "not in the session's shared HOME: " << own;

    const QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
    EXPECT_EQ(childDataFolder(inherited), own);
    EXPECT_TRUE(fs::exists(own / "child.txt")) << "the child left its starter's folder in place";

    QProcessEnvironment apart = inherited;  // as CTest starts each entry
    apart.remove(QStringLiteral("KAVRO_TEST_PROCESS_DATA_FOLDER"));
    const fs::path other = childDataFolder(apart);
    EXPECT_NE(other, own);
    EXPECT_FALSE(other.empty());
    EXPECT_FALSE(fs::exists(other.parent_path())) << "its own folder is gone with it";
    fs::remove(own / "child.txt");
}

TEST(ProcessDataFolderChild, NamesItsDataFolderAndWritesThere)
{
    if (!std::getenv("KAVRO_PRINT_DATA_FOLDER"))
        GTEST_SKIP() << "only runs as the child of ProcessDataFolder";
    const fs::path folder = Kavro::AppPaths::fromEnvironment().applicationSupport();
    fs::create_directories(folder);
    testsupport::writeFile(folder / "child.txt", "written");
    std::printf("data folder: %s\n", folder.c_str());
    std::fflush(stdout);
}
