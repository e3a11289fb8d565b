// Two servers behind the job pool of a published ComfyUI client library (installed from npm at a
// pinned version, its integrity in the lock file, into the build tree).

#include "DrawingBackend.h"
#include "ServerWorld.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(ServerClientPool, TwoServersShareABatchOfJobs)
{
    const auto node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const auto npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    if (node.isEmpty() || npm.isEmpty())
        GTEST_SKIP() << "node or npm is not installed";

    const fs::path source = KAVRO_SERVER_TESTS_DIR "/client-pool";
    const fs::path work = KAVRO_SERVER_CLIENT_POOL_DIR;
    fs::create_directories(work);
    for (const char* file : {"package.json", "package-lock.json", ".npmrc", "pool.mjs"})
        fs::copy_file(source / file, work / file, fs::copy_options::overwrite_existing);
    const auto installed = servertest::runPeer(npm, {QStringLiteral("ci"), QStringLiteral("--ignore-scripts"), QStringLiteral("--prefix"),
                                                     QString::fromStdString(work.string())});
    if (installed.exitCode != 0)
        GTEST_SKIP() << "the client library could not be installed (offline?): " << installed.output.right(300).toStdString();

    servertest::DrawingBackend first;
    servertest::DrawingBackend second;
    // Servers for other machines, each with the token every request must carry.
    servertest::ServerWorld a(first, "pool-token");
    servertest::ServerWorld b(second, "pool-token");
    const auto run = servertest::runPeer(node, {QString::fromStdString((work / "pool.mjs").string()),
                                                QStringLiteral("http://127.0.0.1:%1").arg(a.port()),
                                                QStringLiteral("http://127.0.0.1:%1").arg(b.port()), QStringLiteral("tiny"),
                                                QStringLiteral("256"), QStringLiteral("pool-token")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(first.jobs().size() + second.jobs().size(), 6u);
    EXPECT_FALSE(first.jobs().empty());
    EXPECT_FALSE(second.jobs().empty());
}

}  // namespace
