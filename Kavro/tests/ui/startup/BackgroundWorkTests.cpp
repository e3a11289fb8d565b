// Background work on the app's own objects. A model preparation keeps to a thread of its own, so
// the shared pool's short work goes on beside it. The way out once the event loop has ended: a
// download, a generation and an upscale under way are stopped or waited for within the bound, and
// nothing they report reaches the main thread afterwards.
#include "FakeDiffusionPipeline.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/engine/Upscaler.h"
#include "core/catalogue/FilteredModels.h"
#include "core/preparation/PipeStates.h"
#include "core/preparation/PipelineLoader.h"
#include "core/shell/GalleryStore.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/startup/KavroApp.h"

#include "testsupport/AppObjects.h"
#include "testsupport/LoopbackHttpServer.h"

#include <QCoreApplication>
#include <QPointer>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

using namespace Kavro;
namespace fs = std::filesystem;
namespace GS = GenerationStates;

namespace {

// The limit given to each shutdown below. It is wide beside the work it has to end, which stops on
// a flag or within about 20 ms, so a slow machine should not turn `ended` false.
constexpr std::chrono::seconds bound(5);

// Shuts the app's background work down and opens the main queue again for the tests after.
// `ended`: everything stopped by the orderly way, before the bound's last guard.
struct Quit {
    bool ended = false;

    // The whole shutdown runs inside the constructor, so the line that declares a Quit is the
    // moment of quitting, and the checks after it read what the shutdown left behind.
    explicit Quit(KavroApp& app)
    {
        ended = app.endBackgroundWork(bound);
        // This comes after endBackgroundWork() has returned, so whatever the stopping work posts
        // meets a closed queue. A test that then drains the reopened queue can tell a dropped post
        // from one that was merely late.
        MainPoster::endShutdown();
    }
};

}  // namespace

// The pool is cut down to one thread while a download hangs on the server. The gallery and the
// catalogue update can then finish only if the preparation does not sit on that thread; otherwise
// they would queue behind a transfer that does not end by itself.
TEST(BackgroundWork, APreparationLeavesTheOnePoolThreadToShortWork)
{
    testsupport::LoopbackHttpServer server;
    // The environment belongs to the whole process, so the variable is set before the app's
    // objects exist and taken away again at the end of the test.
    qputenv("KAVRO_MODEL_BASE", server.url("/models/").toString().toUtf8());
    QThreadPool& pool = globalPool();
    // The pool is shared by the tests of this process, so its size is kept here and put back after
    // the objects that use it are gone.
    const int poolThreads = pool.maxThreadCount();
    {
        testsupport::AppObjects objects;
        const ModelInfo model = objects.services.settings().model();
        auto loader = std::make_shared<PipelineLoader>(model, MLComputeUnits::cpuOnly, true, UINT32_MAX,
                                                       objects.services.loaderEnvironment());
        const std::string path = "/models/" + loader->archiveName();
        // The body is 1 << 20 = 1048576 long and goes out only as it is released. With 100
        // released, the transfer stays under way until the test cancels it.
        server.route(path, testsupport::HttpReply{.patternLength = 1 << 20, .drip = true});
        server.release(100);
        pool.setMaxThreadCount(1);  // a one-CPU machine

        QFuture<std::shared_ptr<Pipeline>> preparing = loader->preparePipeline({});
        // Once the request has reached the server the download is really running. Without this
        // wait the short work could finish first and prove nothing about the two side by side.
        ASSERT_TRUE(server.waitForRequests(path));
        ItemViewModel gallery(testsupport::inMemoryDefaults(), objects.root.paths().applicationSupport());
        bool refreshed = false;
        objects.services.filteredModels().updateModels([&] { refreshed = true; });
        // Both results arrive on the main thread, so the test has to serve it while it waits. The
        // two checks after it repeat the condition separately, to show which one is missing.
        testsupport::serveMainThreadUntil([&] { return gallery.didLoadItems() && refreshed; });
        EXPECT_TRUE(gallery.didLoadItems());
        EXPECT_TRUE(refreshed);
        EXPECT_FALSE(preparing.isFinished()) << "the download still runs beside them";

        // The server holds back the rest of the body, so only the cancel can finish the future. It
        // finishes with an exception, which result() throws again here, and the loader's phase
        // ends as failed.
        loader->cancelPreparation();
        testsupport::serveMainThreadUntil([&] { return preparing.isFinished(); });
        EXPECT_THROW(preparing.result(), DownloadError);
        EXPECT_EQ(loader->state().kind(), PipelineLoader::Phase::Kind::failed);
    }
    pool.setMaxThreadCount(poolThreads);
    qunsetenv("KAVRO_MODEL_BASE");
}

// Quits while a transfer hangs, then looks for traces in four places: dedicated threads still
// running, the loader's own state, the screen, and the folder the archive would be unpacked into.
TEST(BackgroundWork, ShutdownMidDownloadCancelsThePreparationAndLeavesNoPartialFile)
{
    testsupport::LoopbackHttpServer server;
    qputenv("KAVRO_MODEL_BASE", server.url("/models/").toString().toUtf8());
    {
        testsupport::AppObjects objects;
        const ModelInfo model = objects.services.settings().model();
        // This loader prepares nothing. It is asked only for the archive name and the model
        // folder, so that the route stands before the app sends its request.
        const PipelineLoader named(model, MLComputeUnits::cpuOnly, true, UINT32_MAX, objects.services.loaderEnvironment());
        const std::string path = "/models/" + named.archiveName();
        // A body that trickles: only what the test releases goes out, and it releases little.
        server.route(path, testsupport::HttpReply{.patternLength = 1 << 20, .drip = true});
        server.release(100);

        KavroApp app(objects.appParts());
        StartupController& controller = *app.rootView().loadingView;
        PipeStates& pipeStates = *app.sharedObjects().pipeStates;
        controller.onAppear();
        controller.acceptModelDownload();
        // Accepting the download only sets it going; the loader appears in the shared state once
        // the main thread has been served.
        testsupport::serveMainThreadUntil([&] { return pipeStates.pipelineDownloader() != nullptr; });
        // Taken before the quit, so that the final phase and the missing downloader can be read
        // from it afterwards.
        const auto loader = pipeStates.pipelineDownloader();
        ASSERT_NE(loader, nullptr);
        ASSERT_TRUE(server.waitForRequests(path));

        const Quit shutdown(app);
        EXPECT_TRUE(shutdown.ended);
        EXPECT_EQ(runningDedicatedThreads(), 0);
        EXPECT_EQ(loader->state().kind(), PipelineLoader::Phase::Kind::failed);
        EXPECT_EQ(loader->downloader(), nullptr) << "the transfer's thread is gone with it";
        testsupport::runMainQueueUntilIdle();
        EXPECT_FALSE(controller.currentViewIsError()) << "the failure posted while quitting never arrived";
        // The folder has to be empty. Each entry found is a failure of its own, which names a
        // partial archive or a half-unpacked folder by its path.
        for (const auto& item : fs::directory_iterator(named.modelFolderPath().parent_path()))
            ADD_FAILURE() << "left behind: " << item.path();
    }
    qunsetenv("KAVRO_MODEL_BASE");
}

// The scripted run sits in its first image until it is cancelled, so the shutdown can end in order
// only by cancelling it and then waiting for its thread.
TEST(BackgroundWork, ShutdownMidGenerationCancelsTheRunAfterItsCurrentStep)
{
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    GenerationContext& generation = *app.sharedObjects().generation;
    auto library = std::make_shared<enginetest::ScriptedPipeline>();
    PipelineServices services;
    services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
    services.batchResults = &BatchResults::shared();
    auto pipeline = std::make_shared<Pipeline>(library, UINT32_MAX, PipelineModelKind::sd, services);
    // The run works until it is told to stop, as a long image would.
    std::promise<void> started;
    // The hook belongs to the library, which the pipeline holds, so a strong pointer here would
    // close a cycle and keep all three alive. If the pipeline goes away, lock() gives null and the
    // loop ends as well.
    library->beforeImage = [&, weak = std::weak_ptr<Pipeline>(pipeline)](int) {
        // A promise takes one value, and a second set_value() would throw std::future_error. The
        // hook therefore counts on being entered for one image, the same number the check on
        // recorded() expects.
        started.set_value();
        while (const auto held = weak.lock()) {
            if (held->canceled())
                return;
            std::this_thread::yield();
        }
    };
    generation.setPipeline(pipeline);
    generation.setDisableSafety(true);
    QFuture<GenerationOutcome> run = generation.generate();
    // This blocks the main thread without serving it, so the run has to reach its first image
    // without help from the main queue.
    started.get_future().wait();

    const Quit shutdown(app);
    EXPECT_TRUE(shutdown.ended);
    // An ASSERT, because result() on an unfinished future would block the test instead of failing
    // it.
    ASSERT_TRUE(run.isFinished());
    EXPECT_TRUE(run.result().userCanceled);
    EXPECT_EQ(library->recorded().size(), 1u) << "no image after the one in hand";
    // The app outlives `started`, which the hook refers to, so the pipeline is taken out of the
    // context before the locals go.
    generation.setPipeline(nullptr);
}

TEST(BackgroundWork, ShutdownMidUpscaleWaitsForItAndDropsItsCompletion)
{
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    GenerationContext& generation = *app.sharedObjects().generation;
    ImageSlots imageSlots;
    LastGeneration last(objects.services.defaults());
    BatchResults batch;
    // Written on a pool thread and read on the main one, hence atomic.
    std::atomic<bool> upscaling{false};
    std::atomic<bool> upscaleEnded{false};
    ResultPaneViewModel::Parts parts;
    parts.generation = &generation;
    parts.imageSlots = &imageSlots;
    parts.lastGeneration = &last;
    parts.batchResults = &batch;
    parts.defaults = &objects.services.defaults();
    // On the shared pool like the real upscaler, busy until the app quits, then a little longer:
    // a quit that did not wait for it would return before it ends.
    parts.upscale = [&](ImageHandle image, const QString&, StableDiffusion::CancellationToken,
                        std::function<void(ImageHandle)> completion, QObject* context, UpscaleProgress) {
        // The task outlives this call, so it copies the image and the completion and takes only
        // the two flags by reference. The QPointer turns null if the context object dies first.
        globalPool().start([&upscaling, &upscaleEnded, image, completion, context = QPointer<QObject>(context)] {
            upscaling = true;
            // The shutdown flag is the signal to end, so the completion below is posted only after
            // the quit has begun.
            while (!MainPoster::isShuttingDown())
                std::this_thread::yield();
            MainPoster::post(context, [completion, image] { completion(image); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            upscaleEnded = true;
        });
    };
    ResultPaneViewModel pane(parts);
    QImage shown(8, 8, QImage::Format_RGBA8888);
    shown.fill(Qt::blue);
    imageSlots.setLastGeneratedImage(makeImageHandle(std::move(shown)));
    // The slot and the Complete state share this handle, so comparing with it later tells whether
    // an upscaled image took its place.
    const ImageHandle before = imageSlots.lastGeneratedImage();
    generation.setState(GS::Complete{QStringLiteral("a cat "), before, 1, 1.0, true});
    pane.upscale(QStringLiteral("Real-ESRGAN"));
    // Without this wait the quit could come before the pool picks up the task, and no running
    // upscale would be covered.
    while (!upscaling)
        std::this_thread::yield();

    const Quit shutdown(app);
    EXPECT_TRUE(shutdown.ended);
    EXPECT_TRUE(upscaleEnded) << "the quit waited for the upscale";
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(generation.isUpscalingImage()) << "the completion was dropped, not run after the quit";
    EXPECT_EQ(imageSlots.lastGeneratedImage(), before);
    // Put back by hand, since the completion that would have ended the upscale was dropped.
    generation.setIsUpscalingImage(false);
}

// A thread the system cannot give ends the work that needed it with that cause, shown where that
// work's failures are shown; nothing aborts.
TEST(BackgroundWork, AThreadThatCannotStartFailsItsWorkWithTheCause)
{
    testsupport::LoopbackHttpServer server;
    qputenv("KAVRO_MODEL_BASE", server.url("/models/").toString().toUtf8());
    {
        testsupport::AppObjects objects;
        KavroApp app(objects.appParts());
        StartupController& controller = *app.rootView().loadingView;
        // Arms a single refusal: the next dedicated thread asked for does not start. The three
        // parts of this test each arm their own just before the work that should meet it, and the
        // 0 at the end clears the count for later tests.
        refuseDedicatedThreadStartsForTesting(1);
        controller.onAppear();
        controller.acceptModelDownload();
        testsupport::serveMainThreadUntil([&] { return controller.currentViewIsError(); });
        ASSERT_TRUE(controller.currentViewIsError()) << "the preparation fails onto the install-error sheet";
        EXPECT_NE(controller.errorText().toStdString().find("Cannot start a thread"), std::string::npos)
            << controller.errorText().toStdString();

        // A run: the generate action's failed state, with the cause.
        GenerationContext& generation = *app.sharedObjects().generation;
        auto library = std::make_shared<enginetest::ScriptedPipeline>();
        PipelineServices services;
        services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
        services.batchResults = &BatchResults::shared();
        generation.setPipeline(std::make_shared<Pipeline>(library, UINT32_MAX, PipelineModelKind::sd, services));
        generation.setDisableSafety(true);
        refuseDedicatedThreadStartsForTesting(1);
        QFuture<GenerationOutcome> run = generation.generate();
        testsupport::serveMainThreadUntil([&] { return run.isFinished(); });
        ASSERT_TRUE(run.isFinished());
        // The cause travels inside the future and result() throws it again. Only std::system_error
        // is caught, so a failure of another type would leave the block and fail the test.
        try {
            run.result();
            ADD_FAILURE() << "the run had no thread and still gave a result";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("Cannot start a thread"), std::string::npos);
        }
        // A deadline of 0 asks without waiting. A run still counted after its thread failed to
        // start would hold up the shutdown.
        EXPECT_TRUE(generation.waitForRuns(QDeadlineTimer(0))) << "nothing counted as running";
        EXPECT_TRUE(library->recorded().empty());
        generation.setPipeline(nullptr);

        // An upscale: its completion comes, once, with no image.
        Upscaler upscaler(objects.root.paths().bundledModelsFolder());
        refuseDedicatedThreadStartsForTesting(1);
        int completions = 0;
        // Starts as a real 1 x 1 image, so that an empty result at the end can only have come from
        // the completion.
        ImageHandle result = makeImageHandle(QImage(1, 1, QImage::Format_RGB32));
        upscaler.upscaleInBackground(makeImageHandle(QImage(8, 8, QImage::Format_RGB32)), QString(), QStringLiteral("OFF"),
                                     [&](ImageHandle image) {
                                         ++completions;
                                         result = std::move(image);
                                     });
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(completions, 1);
        EXPECT_FALSE(result);
        EXPECT_EQ(runningDedicatedThreads(), 0);
        // After three refused starts the shutdown still has to end in order, with nothing left to
        // wait for.
        const Quit shutdown(app);
        EXPECT_TRUE(shutdown.ended);
    }
    refuseDedicatedThreadStartsForTesting(0);
    qunsetenv("KAVRO_MODEL_BASE");
}
