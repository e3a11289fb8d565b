// Each door in its own clients' language, and the bounds on what one request may make: hostile
// and ordinary requests at ComfyUI's, OpenAI's and the web UI's routes over real sockets (the peer
// is plain Python HTTP), then what the backend was handed and what the folders hold.

#include "DrawingBackend.h"
#include "ServerWorld.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace Kavro::Server;
namespace fs = std::filesystem;

using SizedDrawing = servertest::SizedDrawingBackend;

servertest::PeerRun runDoorsPeer(const char* scenario, quint16 port)
{
    return servertest::runPeer(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KAVRO_SERVER_TESTS_DIR "/doors_peer.py"),
                                                                    QString::fromLatin1(scenario), QString::number(port)},
                               {QStringLiteral("PYTHONPATH=" KAVRO_SERVER_TESTS_DIR)});
}

int filesIn(const fs::path& folder)
{
    int count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += it->is_regular_file() ? 1 : 0;
    return count;
}

TEST(ServerDoors, TextsAndHistoryAreBoundedAtEveryDoor)
{
    SizedDrawing backend;
    servertest::ServerWorld world(backend);
    const auto run = runDoorsPeer("bounds", world.port());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    for (const auto& job : backend.drawing.jobs())
        EXPECT_LE(job.prompt.size(), 32000) << "a refused prompt never reaches the engine";
}

TEST(ServerDoors, OpenAisClientsReadErrorsInOpenAisShape)
{
    SizedDrawing backend;
    servertest::ServerWorld world(backend);
    const auto run = runDoorsPeer("openai_doors", world.port());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    // The variation (two pictures at the asked size, from the picture, without a prompt), then
    // two ordinary generations; nothing refused reached the engine.
    const auto jobs = backend.drawing.jobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].imageCount, 2);
    EXPECT_EQ(jobs[0].startingImage.size(), QSize(128, 128));
    EXPECT_TRUE(jobs[0].prompt.isEmpty());
    EXPECT_TRUE(jobs[0].maskImage.isNull()) << "a variation changes the whole picture";
    EXPECT_EQ(filesIn(world.folder() / "output"), 0) << "OpenAI's API keeps no picture";
}

TEST(ServerDoors, TheWebUisClientsGetItsStatusesAndRoutes)
{
    SizedDrawing backend;
    servertest::ServerWorld world(backend);
    const auto run = runDoorsPeer("webui_doors", world.port());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    // Four ordinary runs and the interrupted one; of them only the run with save_images kept its
    // picture in the output folder.
    EXPECT_EQ(backend.drawing.jobs().size(), 5u);
    EXPECT_EQ(filesIn(world.folder() / "output"), 1);
}

}  // namespace
