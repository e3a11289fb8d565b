// The generate action, the result pane's rules, the cancelled view, sharing, upscaling, the guide
// image and the review prompt, on in-memory stores with a scripted engine and upscaler.
#include "FakeDiffusionPipeline.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/LastResultFile.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "core/engine/PrecisionCheckWatch.h"
#include "core/engine/Pipeline.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "platform/UserDefaults.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/DiskFull.h"
#include "testsupport/FileContents.h"
#include "testsupport/ModelFolder.h"
#include "ui/kit/ViewHelpers.h"
#include "ui/main/GenerateAction.h"
#include "ui/result/ResultPaneSeams.h"
#include "ui/result/ResultPaneViewModel.h"

#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineError.h>

#include <StableDiffusion/PipelineConfiguration.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

using namespace Kavro;
using namespace Kavro::ResultPane;
namespace GS = GenerationStates;

namespace {

// Builds a picture of one flat colour behind a fresh handle. Handles are compared by identity in
// these tests, so two calls with the same size and colour still give two different images, and a
// test can tell which of them ended up in a slot, a state or a batch entry.
ImageHandle solidImage(int width, int height, QColor color = Qt::red)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(color);
    return makeImageHandle(std::move(image));
}

// Turns the event loop on the calling thread until the condition holds or 30 seconds have passed.
// It does not report which of the two ended the wait, so the expectations after a call have to
// check the outcome themselves.
void runUntil(const std::function<bool()>& done)
{
    QElapsedTimer bound;
    bound.start();
    // The condition is tested before the first turn, so one that already holds skips the loop
    // altogether and leaves only the drain below to deliver pending work.
    while (!done() && bound.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Work queued by whatever made the condition true, such as a notice or a counter update, is
    // delivered here before the caller looks at the results.
    testsupport::runMainQueueUntilIdle();
}

// The engine call, answered when the test says so.
struct ScriptedEngine {
    int calls = 0;
    // The token of the last run it was given.
    StableDiffusion::CancellationToken run;
    // Starts as true so that a false reading proves two things at once: start() was called, and
    // the shared flag had been lowered by then.
    bool sensitiveFlagAtCall = true;
    // Holds the run open. A QPromise destroyed before it is finished cancels its future, so this
    // member keeps the latest run pending until the test answers it; the next start() puts a new
    // promise in its place.
    std::shared_ptr<QPromise<GenerationOutcome>> promise;

    // Takes the place of the engine call: it counts the call, notes the shared sensitive-content
    // flag as it stands at that moment, and returns a future that stays unanswered until finish()
    // is called. Nothing is computed, so a test decides how long a run lasts.
    QFuture<GenerationOutcome> start()
    {
        ++calls;
        sensitiveFlagAtCall = sensitiveContentDetected().load();
        promise = std::make_shared<QPromise<GenerationOutcome>>();
        promise->start();
        return promise->future();
    }
    // Answers the run of the latest start(). It dereferences the promise, so a start() must have
    // come first, and one run takes one answer.
    void finish(GenerationOutcome outcome)
    {
        promise->addResult(std::move(outcome));
        promise->finish();
    }
    void fail(std::exception_ptr error)
    {
        promise->setException(error);
        promise->finish();
    }
};

// The upscaler: records each call; the test completes it (or it completes at once).
struct FakeUpscaler {
    // What one upscale request was given. The two callbacks are kept as copies, so a test can call
    // them at a chosen moment, also after the upscale has ended or been cancelled, to play an
    // upscaler that reports late.
    struct Call {
        ImageHandle image;
        // Empty when the stored setting is to choose the model, otherwise the model picked for
        // this one upscale.
        QString modelName;
        std::function<void(ImageHandle)> completion;
        UpscaleProgress progress;
    };
    std::vector<Call> calls;
    std::function<ImageHandle(const ImageHandle&)> immediate;  // set: completes inside the call

    UpscaleFunction function()
    {
        // The lambda keeps a pointer to this object, so the fake has to outlive whoever holds the
        // function. The cancellation token is left unnamed and ignored: a cancelled call can still
        // be completed, and dropping that late answer is up to the code under test.
        return [this](ImageHandle image, const QString& name, StableDiffusion::CancellationToken,
                      std::function<void(ImageHandle)> completion, QObject*, UpscaleProgress progress) {
            calls.push_back({image, name, completion, progress});
            if (immediate)
                completion(immediate(image));
        };
    }
};

// Records what the pane hands over and then passes it on to the real desktop service, so a test
// can check both the handle received and its effect on the disk or the clipboard. The record is
// made before the call and therefore says nothing about success.
struct CountingShare final : ShareService {
    std::optional<QString> saveImage(const ImageHandle& image, const QString& path) override
    {
        saved.push_back({image, path});
        return DesktopShareService().saveImage(image, path);
    }
    bool copyImage(const ImageHandle& image) override
    {
        copied.push_back(image);
        return DesktopShareService().copyImage(image);
    }
    std::vector<std::pair<ImageHandle, QString>> saved;
    std::vector<ImageHandle> copied;
};

// Counts the requests and shows nothing, so the review rules can be tested without a prompt
// appearing.
struct CountingReview final : ReviewRequester {
    void requestReview() override { ++requests; }
    int requests = 0;
};

// The stores of one screen, the engine and the upscaler.
struct World {
    // Wires the action and the pane to the same stores, as raw pointers to the members below, and
    // captures this in the engine callable. A World therefore has to stay at the address where it
    // was built.
    World()
    {
        // The flag is shared by the whole process, so a value left by an earlier test is cleared
        // here. A test that wants it raised has to do so after building its World.
        sensitiveContentDetected().store(false);
        GenerateAction::Parts actionParts{&generation, &running, &last, &imageSlots, nullptr,
                                          [this](StableDiffusion::CancellationToken run) {
                                              // The token is stored before the engine starts.
                                              // Copies of a token share one cancelled state, so a
                                              // later isCancelled() on this copy shows whether
                                              // Cancel reached the run in hand.
                                              engine.run = run;
                                              return engine.start();
                                          },
                                          upscaler.function()};
        action = std::make_unique<GenerateAction>(actionParts);
        // The pane gets the same upscaler as the action, so automatic upscales and those asked for
        // from the result land in one list, in the order they were requested.
        ResultPaneViewModel::Parts paneParts{&generation, &imageSlots, &last, &batch, defaults.get(), nullptr,
                                             share, review, upscaler.function()};
        pane = std::make_unique<ResultPaneViewModel>(paneParts);
    }

    // The order of the members matters. The tools, the generation context and the last-generation
    // store are built from the defaults, so the defaults come first; the action and the pane come
    // last, so they are destroyed while everything they point to still exists.
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    std::unique_ptr<ToolState> tools = std::make_unique<ToolState>(*defaults);
    // Built after the tool state, whose pointer it takes, and with an in-memory store behind it,
    // so settings changed in one test do not reach the next World.
    GenerationContext generation{*defaults, testsupport::fixedProfile(), nullptr, tools.get()};
    GenIsRunning running;
    LastGeneration last{*defaults};
    ImageSlots imageSlots;
    BatchResults batch;
    ScriptedEngine engine;
    FakeUpscaler upscaler;
    std::shared_ptr<CountingShare> share = std::make_shared<CountingShare>();
    std::shared_ptr<CountingReview> review = std::make_shared<CountingReview>();
    std::unique_ptr<GenerateAction> action;
    std::unique_ptr<ResultPaneViewModel> pane;

    // Reads the generation state, which is separate from the flag in GenIsRunning. Several tests
    // check both, since a run that ends has to leave the Running state and lower the flag as well.
    bool isRunning() const { return std::holds_alternative<GS::Running>(generation.state()); }
    // Answers the engine and waits until the run has ended or an upscale has been requested. The
    // second case is needed because an automatic upscale keeps the state Running until the test
    // completes it, and waiting for the state alone would use up the full 30 seconds.
    void finishRun(GenerationOutcome outcome)
    {
        engine.finish(std::move(outcome));
        // Once any upscaler call has been recorded this condition holds from the start. For a
        // second run in the same World it is then the final drain in runUntil that delivers the
        // outcome.
        runUntil([&] { return !isRunning() || !upscaler.calls.empty(); });
    }
};

// A progress report without preview images for the prompt "a cat". The step counts from zero, so
// progressAt(19, 20) is the last of twenty steps and the pane shows it as "20 / 20".
StableDiffusionProgress progressAt(int step, int stepCount)
{
    StableDiffusion::PipelineProgress progress{nullptr, "a cat", step, stepCount, {},
                                               StableDiffusion::PipelineConfiguration("a cat")};
    return StableDiffusionProgress(progress, std::vector<ImageHandle>{});
}

}  // namespace

TEST(ResultPaneImageSlots, StartEmptyAndNotifyEveryAssignment)
{
    // The shared slots belong to the whole process. Each World has slots of its own, so the tests
    // that use one leave these empty; a test that filled them would break the two checks below
    // when it ran first.
    ImageSlots& appSlots = ImageSlots::shared();
    EXPECT_FALSE(appSlots.hasLastGeneratedImage());
    EXPECT_FALSE(appSlots.hasImageBeforeUpscale());

    ImageSlots local;
    QSignalSpy shown(&local, &ImageSlots::lastGeneratedImageChanged);
    const ImageHandle image = solidImage(4, 4);
    // Two assignments of one handle have to give two notifications. A setter that skipped equal
    // values would leave the count at 1.
    local.setLastGeneratedImage(image);
    local.setLastGeneratedImage(image);
    EXPECT_EQ(shown.count(), 2) << "the same image again still notifies";
    EXPECT_EQ(local.lastGeneratedImage(), image) << "the slot holds the handle, not a copy";
}

TEST(ResultPaneGenerateAction, TwoTapsInOneTurnStartOneRun)
{
    World world;
    // Raised after the World has cleared it, so that the flag seen by the engine shows whether the
    // tap itself lowered it.
    sensitiveContentDetected().store(true);
    world.action->generateTapped();
    // No event-loop turn lies between the two taps. The state must already be Running when the
    // first one returns, or the second would find nothing to refuse it and the engine would be
    // called twice.
    world.action->generateTapped();
    EXPECT_EQ(world.engine.calls, 1);
    EXPECT_FALSE(world.engine.sensitiveFlagAtCall) << "cleared before the engine runs";
    EXPECT_TRUE(world.isRunning());
    EXPECT_TRUE(world.running.generationIsRunning());
    EXPECT_EQ(world.pane->modeName(), "waiting");

    // A tap while the engine reports progress starts nothing either.
    world.generation.setState(GS::Running{progressAt(0, 4)});
    world.action->generateTapped();
    EXPECT_EQ(world.engine.calls, 1);

    // The outcome lists the image, the seed, the seconds taken and whether the run was cancelled,
    // in that order.
    world.finishRun({solidImage(8, 8), 42, 1.5, false});
    EXPECT_TRUE(std::holds_alternative<GS::Complete>(world.generation.state()));
    EXPECT_FALSE(world.running.generationIsRunning());
}

TEST(ResultPaneGenerateAction, NamesAndTheImageBeforeUpscaleAfterEachEnding)
{
    // One ending of a run and what it must leave behind. The two slot flags give three cases: the
    // returned image, an emptied slot, or the slot as it was before the run.
    struct Row {
        const char* why;
        QString style;
        GenerationOutcome outcome;
        QString expectedName;      // empty: the run does not complete
        bool expectSlotIsImage;    // the returned image (true) or, for no image, empty
        bool expectSlotUnchanged;  // cancelled runs leave the slot
    };
    const ImageHandle generated = solidImage(8, 8);
    // The name is the prompt, one space and the style. With no style the space stays, so "a cat"
    // gives "a cat "; with "oil painting" it gives "a cat oil painting". The cancelled row carries
    // an image and a time on purpose, to show that neither is used when the run was cancelled.
    const Row rows[] = {
        {"empty style keeps its space", "", {generated, 7, 2.0, false}, "a cat ", true, false},
        {"style joined by one space", "oil painting", {generated, 7, std::nullopt, false}, "a cat oil painting", true,
         false},
        {"no image: the slot is emptied", "", {nullptr, 7, 2.0, false}, "a cat ", false, false},
        {"cancelled: the slot stays", "", {generated, 7, 2.0, true}, "", false, true},
    };
    for (const Row& row : rows) {
        World world;
        const ImageHandle earlier = solidImage(2, 2);
        // The slot starts with a picture of its own, so an emptied slot and an untouched one can
        // be told apart: a run without an image must give null here, and a cancelled run must
        // leave this very handle.
        world.imageSlots.setImageBeforeUpscale(earlier);
        world.generation.setPositivePrompt(QStringLiteral("a dog"));
        world.generation.setStylePrompt(row.style);
        world.action->generateTapped();
        // The tap was made with "a dog", yet the rows expect names that begin with "a cat": the
        // name is put together when the run ends, from the prompt as it stands then.
        world.generation.setPositivePrompt(QStringLiteral("a cat"));  // edited while the run works
        world.finishRun(row.outcome);
        EXPECT_FALSE(world.running.generationIsRunning()) << row.why;
        if (row.expectSlotUnchanged) {
            // A cancelled run ends in a state without a name, a time or an image, so the checks on
            // a completed state below do not apply to it.
            EXPECT_TRUE(std::holds_alternative<GS::UserCanceled>(world.generation.state())) << row.why;
            EXPECT_EQ(world.imageSlots.imageBeforeUpscale(), earlier) << row.why;
            continue;
        }
        // std::get throws when the state is anything but Complete, so a run that ended in another
        // way fails the test here and is not read as a result.
        const auto& complete = std::get<GS::Complete>(world.generation.state());
        EXPECT_EQ(complete.prompt, row.expectedName) << row.why;
        EXPECT_EQ(complete.interval, row.outcome.interval) << row.why;
        // Every completed row expects true, the row without an image included. A result put in
        // place by an upscale or an undo from the pane carries false instead, as
        // EnlargeThenUndoWithoutTheUpscaler checks.
        EXPECT_EQ(complete.isNSFW, std::optional<bool>(true)) << row.why;
        EXPECT_EQ(world.imageSlots.imageBeforeUpscale(), row.expectSlotIsImage ? generated : nullptr) << row.why;
    }
}

TEST(ResultPaneGenerateAction, AutomaticUpscaleKeepsTheRunGoingAndActsOnce)
{
    World world;
    // A model stored in this setting makes a finished run go on to an upscale. With the setting at
    // "OFF" the generated image is the result straight away.
    world.last.setSelectedUpscalingModel(QStringLiteral("Real-ESRGAN"));
    const ImageHandle generated = solidImage(8, 8);
    world.action->generateTapped();
    // Returns with the run still open: the upscaler has its request, but the test has not
    // completed it yet.
    world.finishRun({generated, 9, 3.0, false});
    ASSERT_EQ(world.upscaler.calls.size(), 1u);
    EXPECT_EQ(world.upscaler.calls[0].modelName, "") << "the setting chooses the model";
    EXPECT_TRUE(world.isRunning()) << "running, no progress, until the enlargement is back";
    EXPECT_TRUE(world.running.generationIsRunning());
    // This flag marks an upscale started from the shown result. The automatic one counts as part
    // of the run, which is why the two lines above still report a run while this one stays false.
    EXPECT_FALSE(world.generation.isUpscalingImage());

    world.action->generateTapped();
    EXPECT_EQ(world.engine.calls, 1) << "a tap during the automatic upscale starts nothing";

    const ImageHandle enlarged = solidImage(16, 16);
    // The completion takes effect inside the call, with no event-loop turn needed. The result
    // takes the enlarged image but keeps seed 9 from the run, and the generated image stays in the
    // slot for the picture before the upscale, from which an undo can fetch it.
    world.upscaler.calls[0].completion(enlarged);
    const auto& complete = std::get<GS::Complete>(world.generation.state());
    EXPECT_EQ(complete.image, enlarged);
    EXPECT_EQ(complete.seed, 9u);
    EXPECT_EQ(world.imageSlots.imageBeforeUpscale(), generated);
    EXPECT_FALSE(world.running.generationIsRunning());

    // A faulty upscaler completing twice: the second call changes nothing.
    world.generation.setState(GS::UserCanceled{});
    // The state was moved away from Complete first, so a second completion that still acted would
    // show up as a change of state.
    world.upscaler.calls[0].completion(solidImage(4, 4));
    EXPECT_TRUE(std::holds_alternative<GS::UserCanceled>(world.generation.state()));

    // No enlargement back: the generated image is the result.
    world.action->generateTapped();
    world.finishRun({generated, 10, 3.0, false});
    ASSERT_EQ(world.upscaler.calls.size(), 2u);
    // A null image means that the upscale gave nothing. The run must still end, with the picture
    // it had already made.
    world.upscaler.calls[1].completion(nullptr);
    EXPECT_EQ(std::get<GS::Complete>(world.generation.state()).image, generated);
}

// Cancel answers on the spot, whatever the run is doing: one event-loop turn later the pane shows
// that it is cancelling (and offers no second Cancel) or has already moved on; the run in hand's
// own token carries the request.
TEST(ResultPaneGenerateAction, CancelAnswersAtOnceInEveryPhase)
{
    // The moments at which Cancel can arrive. In the first two the engine is working, in the third
    // the run's own upscale is, and in the last the run is over and the pane is enlarging its
    // result.
    enum class Phase { waiting, steps, automaticUpscale, manualUpscale };
    struct Row {
        const char* why;
        Phase phase;
        const char* mode;        // one turn after Cancel
        bool cancelling;
        bool runTokenCancelled;  // the run's own token
    };
    // The last row expects the run's token to stay untouched: that run had already finished, so
    // cancelling the later upscale must not mark it as cancelled. Both upscale rows expect no
    // cancelling display, because a picture is at hand and can be shown at once.
    const Row rows[] = {
        {"before the first step (text encoding, loading)", Phase::waiting, "waiting", true, true},
        {"between steps", Phase::steps, "progress", true, true},
        {"during the automatic upscale: the generated image, at once", Phase::automaticUpscale, "result", false, true},
        {"during an upscale from the result: the result stays", Phase::manualUpscale, "result", false, false},
    };
    const ImageHandle generated = solidImage(8, 8);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        World world;
        if (row.phase == Phase::automaticUpscale)
            world.last.setSelectedUpscalingModel(QStringLiteral("Real-ESRGAN"));
        // Each row starts a run this way and is then moved on to its phase. The waiting row needs
        // nothing more, since a run without progress is what the pane calls waiting.
        world.action->generateTapped();
        if (row.phase == Phase::steps)
            world.generation.setState(GS::Running{progressAt(3, 20)});
        if (row.phase == Phase::automaticUpscale)
            world.finishRun({generated, 9, 3.0, false});
        // The run has to finish first, with the automatic upscale off, because the pane refuses to
        // upscale while a run is working.
        if (row.phase == Phase::manualUpscale) {
            world.finishRun({generated, 9, 3.0, false});
            world.pane->upscale(QStringLiteral("Real-ESRGAN"));
            ASSERT_TRUE(world.generation.isUpscalingImage());
        }

        world.pane->cancelTapped();
        // One drain is all the pane gets before the checks. The engine has not been answered in
        // the first two rows, so what is shown there cannot depend on the run having stopped.
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(world.pane->modeName(), row.mode);
        EXPECT_EQ(world.pane->isCancelling(), row.cancelling);
        EXPECT_EQ(world.engine.run.isCancelled(), row.runTokenCancelled);
        if (row.cancelling) {
            EXPECT_EQ(world.pane->counterText(), QString::fromUtf8(ResultPane::cancellingText));
        }
        // Cancelling during the automatic upscale completes the run with the generated image
        // instead of throwing it away, and a notice tells the user why the picture was not
        // enlarged.
        if (row.phase == Phase::automaticUpscale) {
            EXPECT_EQ(std::get<GS::Complete>(world.generation.state()).image, generated);
            EXPECT_EQ(world.pane->shareNotice(), QString::fromUtf8(ResultPane::upscaleCancelledNotice));
            EXPECT_FALSE(world.running.generationIsRunning());
            ASSERT_EQ(world.upscaler.calls.size(), 1u);
            // The fake ignores its token and answers anyway, as an upscaler that was almost done
            // might. The result shown after Cancel has to stay.
            world.upscaler.calls[0].completion(solidImage(16, 16));
            EXPECT_EQ(std::get<GS::Complete>(world.generation.state()).image, generated) << "a late enlargement is dropped";
        }
        // Here the result was on screen throughout, so Cancel lowers the upscaling flag and leaves
        // the image alone, also when the enlargement arrives afterwards.
        if (row.phase == Phase::manualUpscale) {
            EXPECT_FALSE(world.generation.isUpscalingImage());
            EXPECT_EQ(world.imageSlots.lastGeneratedImage(), generated);
            world.upscaler.calls.back().completion(solidImage(16, 16));
            EXPECT_EQ(world.imageSlots.lastGeneratedImage(), generated) << "a late enlargement is dropped";
        }
        // In these two phases the engine is still open after Cancel, so the pane keeps saying that
        // it is cancelling until the outcome arrives. With no earlier result to go back to, the
        // view that follows is the cancelled one.
        if (row.phase == Phase::waiting || row.phase == Phase::steps) {
            // The run then stops: the cancelled view.
            world.finishRun({generated, 9, 3.0, true});
            EXPECT_EQ(world.pane->modeName(), "cancelled");
            EXPECT_FALSE(world.pane->isCancelling());
        }
    }
}

// An upscale shows how far it has come in the pane: the automatic one in the progress box in
// place of the last step (also after a run that reported no step), one from the result on the
// image. Reports of an upscale that has ended or was cancelled change nothing.
TEST(ResultPaneUpscaling, ProgressOfTheAutomaticAndTheManualUpscale)
{
    enum class Kind { automaticAfterSteps, automaticWithoutSteps, manual };
    struct Row {
        const char* why;
        Kind kind;
    };
    const Row rows[] = {
        {"automatic, after the last step", Kind::automaticAfterSteps},
        {"automatic, after a run that reported no step", Kind::automaticWithoutSteps},
        {"from the result", Kind::manual},
    };
    // The text and the bar as the pane shows them, read together so that one table can serve both
    // kinds of upscale.
    struct Shown {
        QString text;
        double fraction;
    };
    const ImageHandle generated = solidImage(8, 8);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        World world;
        const bool automatic = row.kind != Kind::manual;
        // Set for both kinds: with "OFF" the run ends with its own image, and the upscale is then
        // asked for by hand further down.
        world.last.setSelectedUpscalingModel(automatic ? QStringLiteral("Real-ESRGAN") : QStringLiteral("OFF"));
        world.action->generateTapped();
        if (row.kind == Kind::automaticAfterSteps)
            world.generation.setState(GS::Running{progressAt(19, 20)});
        world.finishRun({generated, 9, 3.0, false});
        if (!automatic)
            world.pane->upscale(QStringLiteral("Real-ESRGAN"));
        ASSERT_EQ(world.upscaler.calls.size(), 1u);
        // An automatic upscale appears in the run's counter and progress bar, one from the result
        // in the texts that belong to the image. The lambda reads the pair that fits the row,
        // afresh on each call.
        const auto shown = [&] {
            return automatic ? Shown{world.pane->counterText(), world.pane->progressFraction()}
                             : Shown{world.pane->upscaleBusyText(), world.pane->upscaleFraction()};
        };
        EXPECT_EQ(world.pane->modeName(), automatic ? "progress" : "result");
        EXPECT_EQ(shown().text, "Upscaling…") << "the model still loads";
        // Before the first report the text carries no figures and the bar stands at 0. In the row
        // that reached step 20 of 20, this also shows that the run's full bar was not left
        // standing.
        EXPECT_EQ(shown().fraction, 0);

        // Copied out of the record so that it can still be called after the upscale has ended,
        // which is what the late-report check below needs.
        const UpscaleProgress report = world.upscaler.calls[0].progress;
        ASSERT_TRUE(report);
        // The bar is the number done divided by the total: 1 of 4 gives 0.25 and 3 of 4 gives
        // 0.75. Unlike the step counter, these figures are shown as reported, so the first one
        // reads "0 / 4".
        const struct {
            int done, total;
            const char* text;
            double fraction;
        } steps[] = {{0, 4, "Upscaling… 0 / 4", 0}, {1, 4, "Upscaling… 1 / 4", 0.25}, {3, 4, "Upscaling… 3 / 4", 0.75}};
        for (const auto& step : steps) {
            report(step.done, step.total);
            EXPECT_EQ(world.pane->modeName(), automatic ? "progress" : "result");
            EXPECT_EQ(shown().text, QString::fromUtf8(step.text));
            EXPECT_DOUBLE_EQ(shown().fraction, step.fraction);
        }

        world.upscaler.calls[0].completion(solidImage(32, 32));
        EXPECT_EQ(world.pane->modeName(), "result");
        // The figure is removed together with the upscale. Left in place, it would make the next
        // upscale open with the numbers of this one.
        EXPECT_EQ(world.generation.imageUpscaleProgress(), std::nullopt) << "no figure once it is back";
        EXPECT_EQ(world.pane->upscaleBusyText(), "");
        report(4, 4);
        EXPECT_EQ(world.generation.imageUpscaleProgress(), std::nullopt) << "a late report shows nothing";

        // A cancelled upscale's later reports show nothing either.
        if (automatic) {
            // A second round in the same World. The first upscale is already on record, so the new
            // request is looked for at index 1.
            world.action->generateTapped();
            world.finishRun({generated, 10, 3.0, false});
            ASSERT_EQ(world.upscaler.calls.size(), 2u);
            world.pane->cancelTapped();
        } else {
            world.pane->upscale(QStringLiteral("Real-ESRGAN"));
            ASSERT_EQ(world.upscaler.calls.size(), 2u);
            world.pane->cancelTapped();
        }
        // This report comes after Cancel, and the pane already shows the result. Storing the
        // figure would bring the busy text back over a picture that nobody is working on.
        world.upscaler.calls[1].progress(1, 4);
        EXPECT_EQ(world.generation.imageUpscaleProgress(), std::nullopt);
        EXPECT_EQ(world.pane->modeName(), "result");
        EXPECT_EQ(world.pane->upscaleBusyText(), "");
    }
}

// The pane has one owner at a time: no run starts while the pane enlarges an image, no upscale
// starts while a run works, and an enlargement that comes back after a newer run has started is
// dropped rather than shown under that run's name and seed.
TEST(ResultPaneGenerateAction, GenerateAndUpscaleNeverShareThePane)
{
    const ImageHandle shown = solidImage(8, 8);
    // Puts a finished picture in place without a run: the slot and the Complete state get the same
    // handle, as they would after a real one.
    const auto showResult = [&](World& world) {
        world.imageSlots.setLastGeneratedImage(shown);
        world.generation.setState(GS::Complete{QStringLiteral("a cat "), shown, 5, 1.0, true});
    };
    {
        World world;
        showResult(world);
        QSignalSpy availability(world.action.get(), &GenerateAction::canGenerateChanged);
        // The upscale makes generating unavailable at once, before it has reported or returned
        // anything.
        world.pane->upscale(QStringLiteral("Real-ESRGAN"));
        ASSERT_EQ(world.upscaler.calls.size(), 1u);
        EXPECT_FALSE(world.action->canGenerate()) << "shown disabled";
        world.action->generateTapped();
        EXPECT_EQ(world.engine.calls, 0) << "refused during the upscale";
        world.upscaler.calls[0].completion(solidImage(16, 16));
        EXPECT_TRUE(world.action->canGenerate());
        // One change when the upscale starts and one when it ends. The list of calls does not show
        // this, but a button bound to the property depends on both.
        EXPECT_EQ(availability.count(), 2);
        world.action->generateTapped();
        EXPECT_EQ(world.engine.calls, 1);
        // The opposite direction: now the run owns the pane, so the request is dropped before it
        // reaches the upscaler and the upscaling flag stays down.
        world.pane->upscale(QStringLiteral("Real-ESRGAN"));
        EXPECT_EQ(world.upscaler.calls.size(), 1u) << "no upscale while a run works";
        EXPECT_FALSE(world.generation.isUpscalingImage());
        world.finishRun({shown, 6, 1.0, false});
    }
    struct Row {
        const char* why;
        bool newerRunFinishes;
    };
    // The enlargement is late in both rows. What differs is what it could overwrite: the older
    // picture still on show during a run, or the finished result of a newer run with a seed of its
    // own.
    for (const Row row : {Row{"a newer run still working", false}, Row{"a newer run already finished", true}}) {
        World world;
        showResult(world);
        world.pane->upscale(QStringLiteral("Real-ESRGAN"));
        ASSERT_EQ(world.upscaler.calls.size(), 1u);
        // A run started by another way than the generate button (its refusal is tested above).
        world.generation.setState(GS::Running{});
        const ImageHandle newer = solidImage(6, 6, Qt::green);
        if (row.newerRunFinishes) {
            world.imageSlots.setLastGeneratedImage(newer);
            world.generation.setState(GS::Complete{QStringLiteral("a dog "), newer, 77, 2.0, true});
        }
        // The late image has to be discarded, but the upscaling flag must still be lowered, or the
        // pane would go on saying that it is busy and generating would stay blocked.
        world.upscaler.calls[0].completion(solidImage(16, 16));
        EXPECT_FALSE(world.generation.isUpscalingImage()) << row.why;
        EXPECT_EQ(world.imageSlots.lastGeneratedImage(), row.newerRunFinishes ? newer : shown) << row.why;
        if (row.newerRunFinishes) {
            // Image and seed are checked together, because an enlarged older picture shown with
            // seed 77 would claim an origin it does not have.
            const auto& complete = std::get<GS::Complete>(world.generation.state());
            EXPECT_EQ(complete.image, newer) << row.why;
            EXPECT_EQ(complete.seed, 77u) << row.why;
        } else {
            EXPECT_TRUE(world.isRunning()) << row.why;
        }
    }
}

TEST(ResultPaneGenerateAction, NoPipelineFailsAndLowersTheRunningFlag)
{
    World world;
    // The two empty functions make the action use its built-in engine call. The stores are those
    // of the World, so its pane follows this second action as well.
    GenerateAction::Parts parts{&world.generation, &world.running, &world.last, &world.imageSlots, nullptr, {}, {}};
    GenerateAction action(parts);  // the hub's own generate, with no model loaded
    action.generateTapped();
    runUntil([&] { return !world.isRunning(); });
    ASSERT_TRUE(std::holds_alternative<GS::Failed>(world.generation.state()));
    // The error keeps its short technical text, while the pane turns the same error into a message
    // for the user, which the last line checks.
    EXPECT_EQ(errorDescription(std::get<GS::Failed>(world.generation.state()).error), "No pipeline");
    EXPECT_FALSE(world.running.generationIsRunning());
    EXPECT_EQ(world.pane->modeName(), "failed");
    EXPECT_EQ(world.pane->noticeMessage(), QString::fromLatin1(ResultPane::noModelLoadedMessage));
}

TEST(ResultPaneGenerateAction, StateSlotAndBatchShareOneImage)
{
    World world;
    // A real Pipeline runs here on a scripted library, with a classifier that detects nothing, so
    // the path from the engine through the batch to the state is the actual one.
    auto library = std::make_shared<enginetest::ScriptedPipeline>();
    PipelineServices services;
    services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
    // The pipeline writes to the same batch and last-generation stores that the pane reads. With
    // separate stores the comparison below would have nothing to compare.
    services.batchResults = &world.batch;
    services.lastGeneration = &world.last;
    world.generation.setPipeline(std::make_shared<Pipeline>(library, 0xFFFFFFFFu, PipelineModelKind::sd, services));
    world.generation.setSteps(2);
    GenerateAction action({&world.generation, &world.running, &world.last, &world.imageSlots, nullptr, {}, {}});
    action.generateTapped();
    runUntil([&] { return !world.isRunning(); });
    const auto& complete = std::get<GS::Complete>(world.generation.state());
    ASSERT_TRUE(complete.image);
    ASSERT_FALSE(world.batch.batchImages().empty());
    // One handle has to turn up in the state, the batch and both slots. An undo and the
    // replacement of a batch entry recognise a picture by its handle, so a copy made on the way
    // would look like another image.
    EXPECT_EQ(world.batch.batchImages().back().image, complete.image);
    EXPECT_EQ(world.imageSlots.lastGeneratedImage(), complete.image);
    // No upscaling model is chosen, so the picture before the upscale is the result itself.
    EXPECT_EQ(world.imageSlots.imageBeforeUpscale(), complete.image);
}

TEST(ResultPaneModes, CounterRunsFromOneAndStepCountZeroWaits)
{
    World world;
    struct Row {
        int step;
        int stepCount;
        const char* mode;
        const char* text;
        double fraction;
    };
    // The step is counted from zero and shown from one, and the bar uses the shown number: step 9
    // of 20 reads "10 / 20" and fills 10 / 20 = 0.5. A step count of 0 gives nothing to divide by,
    // so it is treated as waiting, with no text and an empty bar.
    const Row rows[] = {
        {0, 20, "progress", "1 / 20", 0.05},
        {9, 20, "progress", "10 / 20", 0.5},
        {19, 20, "progress", "20 / 20", 1.0},
        {0, 0, "waiting", "", 0},
    };
    for (const Row& row : rows) {
        world.generation.setState(GS::Running{progressAt(row.step, row.stepCount)});
        EXPECT_EQ(world.pane->modeName(), row.mode) << row.text;
        EXPECT_EQ(world.pane->counterText(), row.text);
        EXPECT_DOUBLE_EQ(world.pane->progressFraction(), row.fraction);
    }

    // Cancel reaches the run's token, not a pipeline: with none loaded the pane still answers.
    world.pane->cancelTapped();
    // The last row of the table left the state Running with no steps. After Cancel the mode stays
    // "waiting", since no engine is there to end the run, and isCancelling() alone shows that the
    // tap was taken.
    EXPECT_EQ(world.pane->modeName(), "waiting");
    EXPECT_TRUE(world.pane->isCancelling());
}

// A model's first check on this computer says what the wait is, by the model's name and the part's
// place among the parts a run calls, with a bar of the parts done, while the run waits or steps;
// never outside a run.
TEST(ResultPaneModes, AModelCheckedOnThisComputerSaysWhatTheWaitIs)
{
    testsupport::TemporaryDirectory folder;
    for (const char* part : {"TextEncoder.mlmodelc", "Unet.mlmodelc", "VAEDecoder.mlmodelc", "VAEEncoder.mlmodelc"})
        std::filesystem::create_directories(folder.path() / part);
    struct Row {
        const char* part;
        const char* detail;
        // With part n of 3 in hand the bar stands at (n - 1) / 3, because a part counts as done
        // when the next one begins: part 2 gives 1 / 3 and part 3 gives 2 / 3.
        double fraction;  // the bar: parts done; negative, a moving bar
    };
    const Row rows[] = {
        {"TextEncoder.mlmodelc", "Dreamy: the text encoder, part 1 of 3", 0.0},
        {"Unet.mlmodelc", "Dreamy: the image denoiser, part 2 of 3", 1.0 / 3},
        {"VAEDecoder.mlmodelc", "Dreamy: the image decoder, part 3 of 3", 2.0 / 3},
        // Called only with a guide image: no place among the parts every run calls.
        {"VAEEncoder.mlmodelc", "Dreamy: the image encoder", -1},
        {"NSFW.mlmodelc", "Dreamy: the safety filter", -1},
    };
    World world;
    PrecisionCheckWatch watch;
    // The name is given for the model's folder and for no other path, while the reports below name
    // a part inside it. "Dreamy" can therefore appear in the text only if the watch goes from the
    // part to its parent folder.
    watch.setModelNamer([&](const std::filesystem::path& model) { return model == folder.path() ? "Dreamy" : ""; });
    // A second pane on the same stores, differing from the first in the watch it is given. Changes
    // of the generation state reach both.
    ResultPaneViewModel::Parts parts = world.pane->parts();
    parts.precisionCheck = &watch;
    ResultPaneViewModel pane(parts);
    // Reports to the watch and then drains the main queue, so the pane has had its turn before its
    // texts are read.
    const auto report = [&](const char* part, StableDiffusion::PrecisionCheckEvent event) {
        watch.report(folder.path() / part, event);
        testsupport::runMainQueueUntilIdle();
    };

    report("Unet.mlmodelc", StableDiffusion::PrecisionCheckEvent::started);
    EXPECT_EQ(pane.preparingText(), "") << "no run: nothing to say";
    // No new report is made here: the check that began before the run is remembered, and the text
    // appears as soon as there is a run to explain.
    world.generation.setState(GS::Running{});
    EXPECT_EQ(pane.preparingText(), "Preparing the model for this computer…");
    // Each part is started without the previous one being reported as ended, and the display has
    // to move on to the latest.
    for (const Row& row : rows) {
        report(row.part, StableDiffusion::PrecisionCheckEvent::started);
        EXPECT_EQ(pane.preparingDetail(), QString::fromUtf8(row.detail));
        EXPECT_DOUBLE_EQ(pane.preparingFraction(), row.fraction) << row.part;
    }
    world.generation.setState(GS::Running{progressAt(19, 20)});
    EXPECT_EQ(pane.modeName(), "progress");
    EXPECT_EQ(pane.preparingText(), "Preparing the model for this computer…") << "the decoder's check after the steps";
    // Ending the part named last clears the text, although the parts before it were started
    // without an end of their own. The fraction falls back to a negative value, which stands for
    // no known share.
    report("NSFW.mlmodelc", StableDiffusion::PrecisionCheckEvent::ended);
    EXPECT_EQ(pane.preparingText(), "");
    EXPECT_EQ(pane.preparingDetail(), "");
    EXPECT_LT(pane.preparingFraction(), 0);
}

TEST(ResultPaneGenerateAction, CancelStopsTheRunningPipelineAndThePaneShowsTheCancelledView)
{
    World world;
    auto library = std::make_shared<enginetest::ScriptedPipeline>();
    // Written by the hook inside the run and read by the event loop here, which are on different
    // threads; hence the atomic. The hook blocks in wait(), so a run on this thread could never
    // reach the Cancel that releases it.
    std::atomic<bool> runStarted = false;
    std::promise<void> cancelled;
    // A shared future can be waited on more than once, so the hook would pass straight through for
    // a further image once the promise has been fulfilled.
    std::shared_future<void> cancelDone = cancelled.get_future().share();
    // The run waits in its first image until the pane's Cancel has been tapped, so the flag is set
    // while the library is working, not before the run begins.
    library->beforeImage = [&](int) {
        runStarted = true;
        cancelDone.wait();
    };
    PipelineServices services;
    services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
    services.batchResults = &world.batch;
    services.lastGeneration = &world.last;
    const auto pipeline = std::make_shared<Pipeline>(library, 0xFFFFFFFFu, PipelineModelKind::sd, services);
    world.generation.setPipeline(pipeline);
    world.generation.setSteps(20);
    // Two images are asked for, so a run that went on after Cancel would show itself by a second
    // recorded call to the library.
    world.generation.setNumberOfImages(2);
    GenerateAction action({&world.generation, &world.running, &world.last, &world.imageSlots, nullptr, {}, {}});
    action.generateTapped();
    runUntil([&] { return runStarted.load(); });
    world.pane->cancelTapped();
    // Checked before the library is let go. The tap must mark the pipeline by itself, without
    // waiting for the image in progress to return.
    EXPECT_TRUE(pipeline->canceled());
    // Must come after the tap: released earlier, the run could finish its images before Cancel
    // arrived, and the test would see a normal result.
    cancelled.set_value();
    runUntil([&] { return !world.isRunning(); });

    EXPECT_TRUE(std::holds_alternative<GS::UserCanceled>(world.generation.state()));
    EXPECT_EQ(world.pane->modeName(), "cancelled");
    EXPECT_FALSE(world.running.generationIsRunning());
    // The cancelled image's entry is kept without an image, and no further image is started.
    ASSERT_EQ(world.batch.batchImages().size(), 1u);
    EXPECT_FALSE(world.batch.batchImages().front().image);
    EXPECT_EQ(library->recorded().size(), 1u);
}

TEST(ResultPaneModes, FailureMessages)
{
    using StableDiffusion::Encoder;
    using StableDiffusion::MLModelError;
    using StableDiffusion::PipelineArgumentError;
    struct Row {
        const char* why;
        std::exception_ptr error;
        // Whether the run had a guide image. It decides how an encoder error is explained: with
        // one, the guide image is named as the cause and its removal offered; without one, the
        // same error is reported by its own description.
        bool startingImage;
        // Null stands for the general form, the opening line followed by the error's own
        // description, which the loop below puts together.
        const char* message;
        bool guideImageError;
    };
    // The rows with a fixed message cover causes the user can act on: too little memory, the
    // filter, a setting, the model, the guide image. The memory message has three sources: a typed
    // error, std::bad_alloc, and any text that contains "NN outputs". Whatever is left over quotes
    // the first line of its description, or the general message when that is empty.
    const Row rows[] = {
        {"typed allocation failure",
         std::make_exception_ptr(MLModelError(MLModelError::Kind::allocationFailed, "Unet.mlmodelc", "out of memory")),
         false, insufficientMemoryMessage, false},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), true, insufficientMemoryMessage, false},
        {"'NN outputs' anywhere", std::make_exception_ptr(std::runtime_error("Failed to compute NN outputs for x")),
         true, insufficientMemoryMessage, false},
        {"the filter cannot run: what to do, not the model's path",
         std::make_exception_ptr(SafetyFilterUnavailable("/opt/kavro/bundled-models/NSFW.mlmodelc", "no model.pt")),
         false, filterUnavailableMessage, false},
        {"a refused setting: its own message",
         std::make_exception_ptr(GenerationRequestError("The seed 4294967296 is beyond the largest seed, 4294967295")),
         true, "The seed 4294967296 is beyond the largest seed, 4294967295", false},
        {"no model loaded", std::make_exception_ptr(std::runtime_error("No pipeline")), false, noModelLoadedMessage, false},
        {"anything else names its cause",
         std::make_exception_ptr(MLModelError(MLModelError::Kind::predictionFailed, "Unet.mlmodelc", "failed")), false,
         nullptr, false},
        {"encoder error with a guide image",
         std::make_exception_ptr(Encoder::Error(Encoder::Error::Code::sampleInputShapeNotCorrect)), true,
         guideImageErrorMessage, true},
        {"a guide image given to a model without an image encoder: what to do, and the dismissal removes it",
         std::make_exception_ptr(StableDiffusion::PipelineError(
             StableDiffusion::PipelineError::Code::startingImageProvidedWithoutEncoder)), true,
         guideImageWithoutEncoderMessage, true},
        {"a run whose latents overflowed says so, never a black picture",
         std::make_exception_ptr(StableDiffusion::PipelineError(StableDiffusion::PipelineError::Code::latentsNotFinite)), false,
         latentsNotFiniteMessage, false},
        {"encoder error without one",
         std::make_exception_ptr(Encoder::Error(Encoder::Error::Code::sampleInputShapeNotCorrect)), false,
         "An error occurred.\nThe operation couldn\u2019t be completed. (StableDiffusion.Encoder.Error error 0.)", false},
        {"only the first line of a long description",
         std::make_exception_ptr(std::runtime_error("The following operation failed in the TorchScript interpreter.\n"
                                                    "Traceback of TorchScript code:\n  File \"code/__torch__.py\"")),
         false, "An error occurred.\nThe following operation failed in the TorchScript interpreter.", false},
        {"one PNDM step",
         std::make_exception_ptr(PipelineArgumentError(PipelineArgumentError::Kind::stepCount, "stepCount")), true,
         nullptr, false},
        {"a description of nothing", std::make_exception_ptr(std::runtime_error("")), false, genericErrorMessage, false},
        {"not a std::exception", std::make_exception_ptr(42), false, "An error occurred.\nUnknown error", false},
    };
    for (const Row& row : rows) {
        const FailureNotice notice = failureNotice(row.error, row.startingImage);
        // errorDescription also handles exceptions not derived from std::exception; for the thrown
        // 42 in the last row the notice reads "Unknown error".
        const QString expected = row.message ? QString::fromUtf8(row.message)
                                             : QStringLiteral("An error occurred.\n") +
                                                   QString::fromStdString(errorDescription(row.error));
        EXPECT_EQ(notice.message, expected) << row.why;
        EXPECT_EQ(notice.guideImageError, row.guideImageError) << row.why;
    }
    // A cause longer than the notice quotes is cut short, with an ellipsis.
    const FailureNotice longCause =
        failureNotice(std::make_exception_ptr(std::runtime_error(std::string(500, 'x'))), false);
    // Of the 500 characters only the beginning is quoted. The expected length is the general
    // message, one line break and longestQuotedCause characters, and the ellipsis counts towards
    // that total.
    EXPECT_EQ(longCause.message.size(), QString::fromLatin1(genericErrorMessage).size() + 1 + longestQuotedCause);
    EXPECT_TRUE(longCause.message.endsWith(QStringLiteral("x…")));
    // Pins the exact text of the encoder's error, including the curved apostrophe, which the row
    // without a guide image quotes in its expected message.
    EXPECT_EQ(std::string(Encoder::Error(Encoder::Error::Code::sampleInputShapeNotCorrect).what()),
              "The operation couldn\u2019t be completed. (StableDiffusion.Encoder.Error error 0.)");
}

TEST(ResultPaneModes, MissingImageMessageAndIcon)
{
    struct Row {
        bool disableSafety;
        bool sensitive;
        const char* message;
    };
    // The sensitive-content text needs both the filter switched on and the flag raised. With the
    // filter disabled a raised flag still shows the icon, but the message falls back to the
    // general one.
    const Row rows[] = {
        {false, true, "Sensitive content detected."},
        {false, false, "An error occurred,\nplease try again."},
        {true, true, "An error occurred,\nplease try again."},
        {true, false, "An error occurred,\nplease try again."},
    };
    for (const Row& row : rows) {
        World world;
        world.generation.setDisableSafety(row.disableSafety);
        // Set after the World is built, since its constructor lowers the flag, and before the
        // state change that makes the pane show its message.
        sensitiveContentDetected().store(row.sensitive);
        // A completed run without an image is what the pane calls a missing image. It is not a
        // failure state, so it has a dismissal of its own that leads to the cancelled view.
        world.generation.setState(GS::Complete{QStringLiteral("a cat "), nullptr, 1, 1.0, true});
        EXPECT_EQ(world.pane->modeName(), "missingImage");
        EXPECT_EQ(world.pane->noticeMessage(), row.message);
        EXPECT_EQ(world.pane->showSafetyIcon(), row.sensitive) << "the icon follows the flag alone";
        world.pane->dismissMissingImage();
        EXPECT_EQ(world.pane->modeName(), "cancelled");
    }
    // The last row already leaves the flag lowered; the reset keeps the check below independent of
    // the order of the table.
    sensitiveContentDetected().store(false);

    // A run whose image the filter could not check says so, not that something was detected.
    World world;
    // A second process-wide flag. The World's constructor does not touch it, so this test has to
    // lower it again at its end, or later tests would report an unchecked picture.
    safetyCheckFailed().store(true);
    world.generation.setState(GS::Complete{QStringLiteral("a cat "), nullptr, 1, 1.0, false});
    EXPECT_EQ(world.pane->noticeMessage(), QString::fromLatin1(safetyCheckFailedMessage));
    EXPECT_FALSE(world.pane->showSafetyIcon());
    safetyCheckFailed().store(false);
}

TEST(ResultPaneModes, AFailedSafetyCheckIsNotReportedAsSensitiveContent)
{
    struct Row {
        const char* why;
        bool disableSafety, sensitive, checkFailed;
        const char* message;
    };
    // The order of precedence: a disabled filter gives the general text whatever the flags say,
    // then detected content wins over a failed check, and the failed check wins over the general
    // text.
    const Row rows[] = {
        {"the check failed", false, false, true, safetyCheckFailedMessage},
        {"one image unsafe, another unchecked", false, true, true, "Sensitive content detected."},
        {"filter off: nothing was checked", true, false, true, "An error occurred,\nplease try again."},
        {"nothing flagged", false, false, false, "An error occurred,\nplease try again."},
    };
    // The function takes the three values as arguments, so the table can be checked without a
    // World and without raising any of the shared flags.
    for (const Row& row : rows)
        EXPECT_EQ(missingImageMessage(row.disableSafety, row.sensitive, row.checkFailed), row.message) << row.why;
}

// Dismissing a failure removes the guide image after a guide-image error, and shows the result
// the failed run would have replaced again, as a result (with its expand and inpaint actions).
TEST(ResultPaneModes, DismissAndRemoveClearsTheGuideImageAndShowsTheLastResultAgain)
{
    for (const bool guideError : {true, false})
        for (const bool earlierResult : {true, false}) {
            SCOPED_TRACE(std::string(guideError ? "guide-image error" : "other error") + (earlierResult ? ", a result shown" : ""));
            World world;
            const ImageHandle shown = solidImage(6, 8);
            // The pane has to see this result before the failure arrives, because it is the
            // picture that the dismissal brings back.
            if (earlierResult)
                world.generation.setState(GS::Complete{QStringLiteral("a fox"), shown, 42, 1.0, false});
            const ImageHandle guide = solidImage(4, 4);
            // A guide image is set in all four combinations. The ones with another error check
            // that a dismissal does not remove a guide image that was not to blame.
            world.generation.setStartingImage(guide);
            using StableDiffusion::Encoder;
            world.generation.setState(GS::Failed{
                guideError ? std::make_exception_ptr(Encoder::Error(Encoder::Error::Code::sampleInputShapeNotCorrect))
                           : std::make_exception_ptr(std::runtime_error("other"))});
            // The title announces the removal beforehand, so it has to agree with what
            // dismissFailure() then does.
            EXPECT_EQ(world.pane->dismissTitle(), guideError ? "Dismiss & Remove Guide Image" : "Dismiss");
            world.pane->dismissFailure();
            EXPECT_EQ(world.generation.startingImage(), guideError ? nullptr : guide);
            // Without an earlier result there is no picture to return to, and the dismissal ends
            // in the cancelled view.
            EXPECT_EQ(world.pane->modeName(), earlierResult ? "result" : "cancelled");
            if (earlierResult) {
                EXPECT_EQ(world.pane->resultImage(), shown);
            }
        }
}

// Until a run's first preview comes, the pane shows the last result in the shape of the picture
// coming: the chosen size, then the running step's own.
TEST(ResultPaneModes, TheRunsShapeIsItsOwnNotTheLastResults)
{
    World world;
    world.generation.setState(GS::Complete{QStringLiteral("a fox"), solidImage(8, 8), 42, 1.0, false});
    // The sizes are picked so that each source gives a ratio of its own: 384 / 512 = 0.75 for the
    // chosen size, 640 / 512 = 1.25 for the running step, and 1 for the 8 by 8 result that must
    // not be used.
    world.generation.setImageWidth(384);
    world.generation.setImageHeight(512);
    EXPECT_DOUBLE_EQ(world.pane->runAspect(), 0.75) << "the chosen size";
    StableDiffusionProgress running = progressAt(1, 4);
    // The step carries its own configuration, which may differ from the settings if these were
    // changed after the run had begun. The pane must follow the step.
    running.progress.configuration.width = 640;
    running.progress.configuration.height = 512;
    world.generation.setState(GS::Running{running});
    EXPECT_DOUBLE_EQ(world.pane->runAspect(), 1.25) << "the running step's size";
}

TEST(ResultPaneCancelledView, FirstRunShowsThePlaceholderLaterRunsTheLastImage)
{
    World world;
    world.action->generateTapped();
    // A cancelled run with no image, in a World that has never shown one: nothing exists that
    // could be restored.
    world.finishRun({nullptr, 0, std::nullopt, true});
    EXPECT_EQ(world.pane->modeName(), "cancelled");
    EXPECT_FALSE(world.pane->hasLastGeneratedImage()) << "placeholder, no caption and no row";
    EXPECT_FALSE(world.pane->isImageFaded());

    const ImageHandle first = solidImage(8, 8);
    // The engine is scripted and stores no settings, so the test writes the figures for the
    // caption itself.
    world.last.setLastStepCount(25);
    world.last.setLastGuidanceScale(7.5f);
    world.action->generateTapped();
    world.finishRun({first, 5, 1.0, false});
    world.action->generateTapped();
    EXPECT_TRUE(world.pane->isImageFaded()) << "the waiting view dims the last image";
    world.finishRun({nullptr, 0, std::nullopt, true});
    EXPECT_EQ(world.pane->lastGeneratedImage(), first);
    EXPECT_FALSE(world.pane->isImageFaded());
    EXPECT_EQ(world.pane->modeName(), "result") << "the result before the run, as it was";
    EXPECT_EQ(world.pane->cancelledCaption(), "Steps: 25 | Guidance: 7.5");
    // The caption is read from the store on each call, so a changed value shows at once, and a
    // whole number keeps its decimal: 8 becomes "8.0".
    world.last.setLastGuidanceScale(8.0f);
    EXPECT_EQ(world.pane->cancelledCaption(), "Steps: 25 | Guidance: 8.0");
}

// A cancelled run gives the pane back as it was before the run: the result with its time, size
// and actions, counted as no new result and with no word about a cancelled upscale; a picture put
// in its place meanwhile (a restore from the library) leaves the cancelled view.
TEST(ResultPaneCancelledView, ACancelledRunShowsTheResultBeforeItAgain)
{
    enum class Stop { waiting, steps, automaticUpscaleOfTheEarlier };
    struct Row {
        const char* why;
        Stop stop;
        // Puts another picture in the slot while the second run is working. The earlier result is
        // then no longer the current picture, so the pane must not bring it back.
        bool replacedMeanwhile;
        const char* mode;
    };
    const Row rows[] = {
        {"cancelled before its first step", Stop::waiting, false, "result"},
        {"cancelled between steps", Stop::steps, false, "result"},
        {"the earlier result was upscaled automatically", Stop::automaticUpscaleOfTheEarlier, false, "result"},
        {"another picture took the result's place", Stop::steps, true, "cancelled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        World world;
        if (row.stop == Stop::automaticUpscaleOfTheEarlier)
            world.last.setSelectedUpscalingModel(QStringLiteral("Real-ESRGAN"));
        const ImageHandle earlier = solidImage(12, 8);
        world.last.setLastStepCount(25);
        world.last.setLastGuidanceScale(7.5f);
        world.action->generateTapped();
        world.finishRun({earlier, 5, 2.5, false});
        if (row.stop == Stop::automaticUpscaleOfTheEarlier) {
            ASSERT_EQ(world.upscaler.calls.size(), 1u);
            // The upscaler returns the same handle it was given, so the rows can all expect one
            // and the same picture afterwards, whether an upscale took part or not.
            world.upscaler.calls[0].completion(earlier);
        }
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(world.pane->modeName(), "result");
        // The caption and the counter are noted before the second run, as the measure for
        // "unchanged" after it.
        const QString caption = world.pane->resultCaption();
        const std::int64_t runsCounted = world.defaults->integerForKey("numberOfRuns").value_or(0);

        world.action->generateTapped();
        if (row.stop != Stop::waiting)
            world.generation.setState(GS::Running{progressAt(3, 20)});
        if (row.replacedMeanwhile)
            world.imageSlots.setLastGeneratedImage(solidImage(4, 4));
        world.pane->cancelTapped();
        // The engine is answered directly and not through finishRun(), which would stop waiting at
        // once in the row that already has an upscaler call on record. Here the wait has to last
        // until the run is over.
        world.engine.finish({nullptr, 0, std::nullopt, true});
        runUntil([&] { return !world.isRunning(); });
        testsupport::runMainQueueUntilIdle();

        EXPECT_EQ(world.pane->modeName(), row.mode);
        EXPECT_FALSE(world.running.generationIsRunning());
        // Converted to a string because comparing two character pointers with == would compare
        // addresses and not the text.
        if (std::string(row.mode) == "result") {
            EXPECT_EQ(world.pane->resultImage(), earlier);
            EXPECT_EQ(world.pane->resultCaption(), caption);
            // The time comes from the first run, whose outcome said 2.5 seconds. A caption without
            // it would mean that the result was rebuilt from the picture alone.
            EXPECT_TRUE(caption.startsWith(QStringLiteral("Generated in 2.5s"))) << caption.toStdString();
            EXPECT_EQ(world.pane->resultSizeText(), pictureSizeText(QSize(12, 8)));
            EXPECT_TRUE(world.pane->shareNotice().isEmpty()) << world.pane->shareNotice().toStdString();
            EXPECT_FALSE(world.pane->isImageFaded());
        }
        // Holds for each row, also where the result appears again: coming back after a cancelled
        // run must not bring the review prompt closer.
        EXPECT_EQ(world.defaults->integerForKey("numberOfRuns").value_or(0), runsCounted) << "no new result was counted";
    }
}

TEST(ResultPaneCancelledView, SeedToggleWithLastSeed1234)
{
    World world;
    // The toggle depends on the current seed. With -1, the value for a random seed, it offers the
    // last one; with the last seed set it offers to randomise; with any other seed, such as 77, it
    // offers nothing, so a seed typed by hand is not overwritten.
    world.last.setLastGeneratedSeed(1234);
    world.generation.setState(GS::UserCanceled{});
    EXPECT_EQ(world.pane->cancelledSeedToggle(), "useSeed");
    world.pane->cancelledSeedToggleTapped();
    EXPECT_EQ(world.generation.seed(), 1234.0);
    EXPECT_EQ(world.pane->cancelledSeedToggle(), "randomize");
    world.pane->cancelledSeedToggleTapped();
    EXPECT_EQ(world.generation.seed(), -1);
    world.generation.setSeed(77);
    EXPECT_EQ(world.pane->cancelledSeedToggle(), "none");
}

TEST(ResultPaneSharing, EveryTapCountsAndSavesAreWholeOrNothing)
{
    World world;
    const ImageHandle image = solidImage(6, 4);
    // Counting belongs to the tap and not to the saving, so both counters go up although no file
    // has been written yet.
    world.pane->shareTapped();
    world.pane->shareTapped();  // the user cancelled the first save: still counted
    EXPECT_EQ(world.defaults->integerForKey("numberOfRuns"), 2);
    EXPECT_EQ(world.defaults->integerForKey("numberOfRunsTotal"), 2);

    QTemporaryDir dir;
    // The name has a space in it, which has to survive the way through the URL and into the
    // notice.
    const QString path = dir.filePath(QStringLiteral("1234_a cat.png"));
    EXPECT_TRUE(world.pane->saveImage(QVariant::fromValue(image), QUrl::fromLocalFile(path)));
    QImage read(path);
    EXPECT_EQ(read.size(), QSize(6, 4));
    EXPECT_EQ(world.pane->shareError(), "");
    EXPECT_EQ(world.pane->shareNotice(), "Image saved as 1234_a cat.png") << "a save is confirmed as a copy is";
    world.pane->dismissShareNotice();

    // The folder does not exist, so the save must fail, fill in the error and leave no notice of
    // success.
    const QString unwritable = dir.filePath(QStringLiteral("missing-folder/x.png"));
    EXPECT_FALSE(world.pane->saveImage(QVariant::fromValue(image), QUrl::fromLocalFile(unwritable)));
    EXPECT_FALSE(world.pane->shareError().isEmpty());
    EXPECT_EQ(world.pane->shareNotice(), "") << "a failed save is not confirmed";
    // Hidden files are listed as well, so a temporary file left behind under a dotted name would
    // be found too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"1234_a cat.png"})
        << "no partial file";

    // A full disk: the earlier save of the same name stays whole and the user is told.
    const std::string before = testsupport::readFile(path.toStdString());
    {
        // The limit applies inside these braces. It has to be lifted before the old file is read
        // back and the folder is listed.
        testsupport::DiskFillsAt disk(64);
        EXPECT_FALSE(world.pane->saveImage(QVariant::fromValue(solidImage(64, 64)), QUrl::fromLocalFile(path)));
    }
    // "File too large" is the system's text for writing past a file size limit; it has to reach
    // the user and not be replaced by a general phrase.
    EXPECT_NE(world.pane->shareError().toStdString().find("File too large"), std::string::npos)
        << world.pane->shareError().toStdString();
    // Compared byte by byte with the content before the attempt. Writing straight into the
    // existing file would have destroyed the earlier picture before the error appeared.
    EXPECT_EQ(testsupport::readFile(path.toStdString()), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"1234_a cat.png"});

    world.pane->copyImage(QVariant::fromValue(image));
    ASSERT_EQ(world.share->copied.size(), 1u);
    // The service received the very handle that was passed in, and the check after it shows that
    // the picture also arrived on the real clipboard.
    EXPECT_EQ(world.share->copied[0], image);
    EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QSize(6, 4));
    EXPECT_EQ(world.pane->shareNotice(), "Image copied to the clipboard") << "the user sees that it worked";
    world.pane->dismissShareNotice();
    EXPECT_EQ(world.pane->shareNotice(), "");

    // An empty variant holds no image. The pane has to report that and must not claim a copy.
    world.pane->copyImage(QVariant());
    EXPECT_EQ(world.pane->shareNotice(), "The image could not be copied") << "and that it did not";
    // A new run leaves the result: its notice does not wait for the next one.
    world.generation.setState(GS::Running{});
    EXPECT_EQ(world.pane->shareNotice(), "");
}

TEST(ResultPaneSharing, FileNamesAreSanitised)
{
    const QString long200 = QString(200, QLatin1Char('a'));
    const QString accents = QString(100, QChar(0x00e9));  // two bytes each in UTF-8
    struct Row {
        QString name;
        QString expected;
    };
    // Slashes and control characters are removed, and so are leading dots and trailing spaces. A
    // name with nothing left becomes "Kavro Image". The third row shows the order: 115 letters and
    // " and more" are cut at 116 characters, which leaves a space at the end, and that is trimmed
    // after the cut.
    const Row rows[] = {
        {"1234_a cat ", "1234_a cat.png"},
        {"1234_a cat, \n", "1234_a cat,.png"},
        {QString(115, QLatin1Char('a')) + " and more", QString(115, QLatin1Char('a')) + ".png"},
        {"1_a/b/../c", "1_ab..c.png"},
        {"..hidden", "hidden.png"},
        {"1_line\nbreak\ttab\x7f", "1_linebreaktab.png"},
        {"/..", "Kavro Image.png"},
        {"", "Kavro Image.png"},
        {long200, QString(116, QLatin1Char('a')) + ".png"},
        {accents, QString(58, QChar(0x00e9)) + ".png"},
    };
    for (const Row& row : rows) {
        const QString name = shareFileName(row.name);
        EXPECT_EQ(name, row.expected) << row.name.toStdString();
        // The limit is 120 bytes in UTF-8 with the ending included. That leaves 116 for the name:
        // 116 plain letters, or 58 accented ones at two bytes each.
        EXPECT_LE(name.toUtf8().size(), 120);
    }
}

// The suggested file keeps every character of the name: built as URL text, "#" and "?" would
// cut it and "%25" would become "%".
TEST(ResultPaneSharing, SuggestedFileKeepsUrlCharactersOfTheName)
{
    World world;
    QTemporaryDir dir;
    for (const QString& name : {QStringLiteral("7_a #1 cat? yes"), QStringLiteral("7_100%25 cat"),
                               QStringLiteral("7_a&b=c;d")}) {
        const QUrl file = world.pane->suggestedSaveFile(QUrl::fromLocalFile(dir.path()), name);
        EXPECT_TRUE(file.isLocalFile());
        // Comparing the local path, not the URL text, shows that the name survives the conversion
        // in both directions, so the file ends up under the name that was suggested.
        EXPECT_EQ(file.toLocalFile(), QDir(dir.path()).filePath(name + ".png")) << name.toStdString();
    }
}

// Sheets write their flag false again when they close; an equal value must stay quiet or the
// sheet's `visible` binding loops.
TEST(ResultPaneSharing, EqualSheetFlagsDoNotNotify)
{
    World world;
    QSignalSpy options(world.pane.get(), &ResultPaneViewModel::showUpscaleOptionsChanged);
    QSignalSpy guide(world.pane.get(), &ResultPaneViewModel::guideImageChanged);
    // Both flags are false to begin with, so these calls change nothing and must not emit.
    world.pane->setShowUpscaleOptions(false);
    world.pane->setShowStaringImageAlert(false);
    EXPECT_EQ(options.count(), 0);
    EXPECT_EQ(guide.count(), 0);
    world.pane->setShowUpscaleOptions(true);
    world.pane->setShowUpscaleOptions(true);
    // The second call repeats the value of the first, which leaves one notification for two calls.
    EXPECT_EQ(options.count(), 1);
}

TEST(ResultPaneResultView, CaptionTable)
{
    struct Row {
        std::optional<double> interval;
        int steps;
        float guidance;
        const char* expected;
    };
    // One decimal is shown. 1.25 is exact in binary and the tie goes to the even digit, giving
    // 1.2, while 0.05 is stored slightly above its decimal value and becomes 0.1. Without a time
    // the whole first part is left out, together with its separator.
    const Row rows[] = {
        {12.34, 25, 7.5f, "Generated in 12.3s | Steps: 25 | Guidance: 7.5"},
        {std::nullopt, 25, 7.5f, "Steps: 25 | Guidance: 7.5"},  // kept from an earlier session: no time
        {0.05, 30, 8.0f, "Generated in 0.1s | Steps: 30 | Guidance: 8.0"},
        {1.25, 4, 1.1f, "Generated in 1.2s | Steps: 4 | Guidance: 1.1"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(resultCaption(row.interval, row.steps, row.guidance), row.expected);

    World world;
    EXPECT_EQ(world.pane->resultSizeText(), QString()) << "no result, no size";
    world.generation.setState(GS::Complete{QStringLiteral("a cat "), solidImage(8, 8), 3, 2.0, true});
    // The steps and the guidance come from the store of the last image, so the user can change the
    // settings for the next run without altering the caption of the picture on show.
    EXPECT_EQ(world.pane->resultCaption(), "Generated in 2.0s | Steps: 20 | Guidance: 8.5")
        << "before any stored image: 20 and 8.5, not the current settings";
    // The size stands beside the caption, which stays as it is.
    world.generation.setState(GS::Complete{QStringLiteral("a cat "), solidImage(640, 512), 3, 2.0, true});
    EXPECT_EQ(world.pane->resultSizeText(), QStringLiteral("640 × 512"));
}

// The picture kept from the last session comes back as the result it was: its recipe gives the
// info line and the seed, and the result's actions are there; the prompt boxes keep what they
// hold (what the user last typed, remembered or not), never the recipe's prompts, and a picture
// without a recipe still shows as a result.
TEST(ResultPaneResultView, TheResultKeptAcrossARestartKeepsItsRecipeAndActions)
{
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("LastResult.png")).toStdString();
    QImage picture(64, 48, QImage::Format_RGB888);
    picture.fill(Qt::green);
    // The parameters text holds the prompt, the negative prompt and a line of settings. Its values
    // differ from the defaults (30 steps, guidance 6.5, seed 77), so the checks below can tell the
    // recipe from a fallback.
    picture.setText(parametersKey, QStringLiteral("a red fox\nin snow\nNegative prompt: blur\nSteps: 30, Sampler: Euler a, "
                                                  "CFG scale: 6.5, Seed: 77, Size: 64x48"));
    {
        QFile out(folder.filePath(QStringLiteral("LastResult.png")));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The inner block closes the file when it ends, so the content is completely written
        // before LastResultFile reads it.
        out.write(*pngDataWithText(picture, parametersKey));
    }
    struct Row {
        bool ownPrompt;
        bool remembered;
        QString prompt;
        QString negativePrompt;
    };
    // Each row expects the prompt boxes to hold what they held before the restore. The recipe's "a
    // red fox" must not appear in any of them, whether the last prompt is remembered or not.
    const Row rows[] = {
        {false, true, GenerationContext::defaultPositivePrompt, GenerationContext::defaultNegativePrompt},
        {true, true, QStringLiteral("my own words"), GenerationContext::defaultNegativePrompt},
        {false, false, GenerationContext::defaultPositivePrompt, GenerationContext::defaultNegativePrompt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.ownPrompt ? "own prompt" : "default prompt") + (row.remembered ? ", remembered" : ""));
        World world;
        world.generation.setRememberLastPrompt(row.remembered);
        if (row.ownPrompt)
            world.generation.setPositivePrompt(QStringLiteral("my own words"));
        // No model is loaded here, so the pane has to be told that the one about to load has an
        // image encoder; the inpaint action checked below depends on it.
        world.pane->setStartupModelSupportsEncoder(true);
        // Brings the file's picture back into the slot. The pane does not present it as a result
        // until showKeptResult() is called.
        LastResultFile::keep(world.imageSlots, file, world.pane.get());
        ASSERT_TRUE(world.imageSlots.lastGeneratedImage());
        world.pane->showKeptResult();
        EXPECT_EQ(world.pane->modeName(), QStringLiteral("result"));
        EXPECT_EQ(world.pane->seedText(), QStringLiteral("Seed: 77"));
        // The recipe holds no duration, so the caption begins with the steps.
        EXPECT_EQ(world.pane->resultCaption(), QStringLiteral("Steps: 30 | Guidance: 6.5"));
        EXPECT_TRUE(world.pane->resultShareName().startsWith(QStringLiteral("77_"))) << world.pane->resultShareName().toStdString();
        EXPECT_TRUE(world.pane->canInpaint());
        EXPECT_EQ(world.pane->resultImage()->size(), QSize(64, 48)) << "its own size, not a square";
        EXPECT_EQ(world.pane->resultSizeText(), QStringLiteral("64 × 48"));
        EXPECT_EQ(world.generation.positivePrompt(), row.prompt);
        EXPECT_EQ(world.generation.negativePrompt(), row.negativePrompt);
    }

    World plain;
    // This picture comes straight from memory and has no recipe, so it is shown as a result
    // without any settings being taken from it.
    plain.imageSlots.setLastGeneratedImage(solidImage(8, 8));
    plain.pane->showKeptResult();
    EXPECT_EQ(plain.pane->modeName(), QStringLiteral("result"));
    EXPECT_EQ(plain.generation.positivePrompt(), GenerationContext::defaultPositivePrompt);
    plain.generation.setState(GS::Complete{QStringLiteral("new"), solidImage(8, 8), 5, 1.0, false});
    // A result is already in place, so the call must do nothing. Otherwise a late restore would
    // replace a fresh picture and its prompt with the old one.
    plain.pane->showKeptResult();
    EXPECT_EQ(std::get<GS::Complete>(plain.generation.state()).prompt, QStringLiteral("new")) << "only before any run";
}

TEST(ResultPaneResultView, SeedToggleComparesWithTheShownSeed)
{
    World world;
    // The stored seed and the seed of the shown result differ on purpose, 99 against 1234, so that
    // each text and button reveals which of the two it uses.
    world.last.setLastGeneratedSeed(99);
    world.generation.setState(GS::Complete{QStringLiteral("a cat "), solidImage(8, 8), 1234, 2.0, true});
    EXPECT_EQ(world.pane->resultSeedToggle(), "useSeed");
    EXPECT_EQ(world.pane->seedText(), "Seed: 99") << "the seed text is the last stored image's";
    EXPECT_EQ(world.pane->resultShareName(), "99_a cat ");
    world.pane->resultSeedToggleTapped();
    // The toggle takes 1234 from the shown result, while the seed text and the suggested name
    // above it use the stored 99.
    EXPECT_EQ(world.generation.seed(), 1234.0);
    EXPECT_EQ(world.pane->resultSeedToggle(), "randomize");
    world.pane->resultSeedToggleTapped();
    EXPECT_EQ(world.generation.seed(), -1);
    world.generation.setSeed(5);
    EXPECT_EQ(world.pane->resultSeedToggle(), "none");

    world.last.setLastGeneratedSeed(4294967295u);
    world.pane->useLastSeed();
    // The seed is kept as a double, which holds 4294967295, the largest 32-bit value, exactly. A
    // detour through a signed 32-bit integer would turn it negative.
    EXPECT_EQ(world.generation.seed(), 4294967295.0);
}

TEST(ResultPaneUpscaling, SizeLimitAndButtonLooks)
{
    // Both sides have to stay below 2048: a picture of 2047 by 2047 passes, and a single side of
    // 2048 is enough to refuse, whichever side it is.
    EXPECT_TRUE(canBeUpscaled(solidImage(2047, 2047)));
    EXPECT_FALSE(canBeUpscaled(solidImage(2048, 1024)));
    EXPECT_FALSE(canBeUpscaled(solidImage(1024, 2048)));
    EXPECT_FALSE(canBeUpscaled(nullptr));

    struct Row {
        bool upscaling, enlargeable, before;
        UpscaleLook look;
    };
    // The looks are tried in this order: an upscale in progress, then a picture that can still be
    // enlarged, then one that has a smaller version to go back to. The second row shows that
    // enlarging wins over undoing when both are possible.
    const Row rows[] = {
        {true, false, true, UpscaleLook::upscaling}, {false, true, true, UpscaleLook::enlargeable},
        {false, false, true, UpscaleLook::undo},     {false, false, false, UpscaleLook::disabled},
    };
    for (const Row& row : rows)
        EXPECT_EQ(upscaleLook(row.upscaling, row.enlargeable, row.before), row.look);
}

TEST(ResultPaneUpscaling, EnlargeThenUndoWithoutTheUpscaler)
{
    World world;
    world.last.setSelectedUpscalingModel(QStringLiteral("Real-ESRGAN (Anime)"));
    world.last.setLastFullPrompt(QStringLiteral("a cat, oil"));
    world.last.setLastGeneratedSeed(77);
    const ImageHandle small = solidImage(512, 512);
    // One batch entry with the same picture and the index pointing at it, so the enlargement has a
    // place in the batch to go to.
    world.batch.setBatchImages({BatchImage{QUuid::createUuid(), std::nullopt, small, 77, std::nullopt, false}});
    world.batch.setViewingBatchImageIndex(0);
    world.generation.setState(GS::Complete{QStringLiteral("a cat oil"), small, 77, 4.0, true});
    EXPECT_EQ(world.pane->upscaleLookName(), "enlargeable");

    world.pane->upscaleTapped();
    ASSERT_EQ(world.upscaler.calls.size(), 1u) << "a chosen model enlarges at once";
    // The button passes no model name when the setting already holds one.
    EXPECT_EQ(world.upscaler.calls[0].modelName, "");
    EXPECT_EQ(world.pane->upscaleLookName(), "upscaling");
    EXPECT_EQ(world.pane->upscaleBusyText(), "Upscaling…") << "the image says it is being worked on";
    world.pane->upscaleTapped();
    EXPECT_EQ(world.upscaler.calls.size(), 1u) << "a second tap while upscaling changes nothing";

    // At 2048 the result has reached the size limit and cannot be enlarged again, so the button
    // turns to undo.
    const ImageHandle enlarged = solidImage(2048, 2048);
    world.upscaler.calls[0].completion(enlarged);
    EXPECT_EQ(world.pane->upscaleLookName(), "undo") << "green";
    EXPECT_EQ(world.pane->upscaleBusyText(), "");
    EXPECT_EQ(world.batch.batchImages()[0].image, enlarged);
    const auto& upscaled = std::get<GS::Complete>(world.generation.state());
    EXPECT_EQ(upscaled.image, enlarged);
    // The prompt is taken from the stored full prompt and not from the state before, which had no
    // comma. The interval becomes 0, since no generation took place.
    EXPECT_EQ(upscaled.prompt, "a cat, oil");
    EXPECT_EQ(upscaled.interval, 0.0);
    EXPECT_EQ(upscaled.isNSFW, std::optional<bool>(false));

    // The same button now restores the picture from before the upscale, which was kept as a
    // handle, so nothing has to be computed.
    world.pane->upscaleTapped();
    EXPECT_EQ(world.upscaler.calls.size(), 1u) << "undo does not call the upscaler";
    const auto& undone = std::get<GS::Complete>(world.generation.state());
    EXPECT_EQ(undone.image, small);
    EXPECT_EQ(undone.interval, 0.0);
    EXPECT_EQ(undone.isNSFW, std::optional<bool>(false));
    EXPECT_EQ(world.batch.batchImages()[0].image, enlarged) << "the batch keeps the enlargement";
    // The 512 by 512 picture is back below the limit, so it can be enlarged once more.
    EXPECT_EQ(world.pane->upscaleLookName(), "enlargeable");
}

TEST(ResultPaneUpscaling, OffOpensTheOptionsAndEachButtonPassesItsModel)
{
    for (const QString& model : {QStringLiteral("Real-ESRGAN"), QStringLiteral("Real-ESRGAN (Anime)")}) {
        World world;
        // "OFF" is the value a fresh store starts with, and it makes the button open a choice
        // instead of starting an upscale.
        ASSERT_EQ(world.last.selectedUpscalingModel(), "OFF");
        world.generation.setState(GS::Complete{QStringLiteral("x "), solidImage(64, 64), 1, 1.0, true});
        world.pane->upscaleTapped();
        EXPECT_TRUE(world.pane->showUpscaleOptions());
        EXPECT_TRUE(world.upscaler.calls.empty());
        world.pane->upscaleOptionChosen(model);
        ASSERT_EQ(world.upscaler.calls.size(), 1u);
        // The chosen model travels with this one call. The setting stays "OFF", so the next tap
        // asks again and later runs are not upscaled automatically.
        EXPECT_EQ(world.upscaler.calls[0].modelName, model);
        EXPECT_FALSE(world.pane->showUpscaleOptions());
        EXPECT_EQ(world.last.selectedUpscalingModel(), "OFF") << "the choice is not stored";
    }
}

TEST(ResultPaneUpscaling, WhereTheEnlargementGoes)
{
    struct Row {
        const char* why;
        bool restored;
        std::optional<int> index;
        bool batchChanges;
    };
    // The enlargement replaces a single source: the restored library picture if there is one,
    // otherwise the batch entry being viewed. The first row has a valid index and still leaves the
    // batch alone. Index 2 is one past the end of the two entries, and like a negative or unset
    // index it must touch neither of them.
    const Row rows[] = {
        {"a restored library image is replaced", true, 0, false},
        {"the viewed batch image", false, 1, true},
        {"index unset", false, std::nullopt, false},
        {"index out of range", false, 2, false},
        {"negative index", false, -1, false},
    };
    for (const Row& row : rows) {
        World world;
        const ImageHandle shown = solidImage(64, 64);
        // The same size and colour as the picture on show, but another handle, so an enlargement
        // written to the wrong entry would be noticed.
        const ImageHandle other = solidImage(64, 64);
        const ImageHandle restored = solidImage(32, 32);
        world.batch.setBatchImages({BatchImage{QUuid::createUuid(), std::nullopt, other, 1, std::nullopt, false},
                                    BatchImage{QUuid::createUuid(), std::nullopt, shown, 2, std::nullopt, false}});
        world.batch.setViewingBatchImageIndex(row.index);
        if (row.restored)
            world.last.setRestoredLibraryImage(restored);
        world.generation.setState(GS::Complete{QStringLiteral("x "), row.restored ? restored : shown, 1, 1.0, true});
        world.pane->upscale(QStringLiteral("Real-ESRGAN"));
        const ImageHandle enlarged = solidImage(2048, 2048);
        world.upscaler.calls.at(0).completion(enlarged);
        // The state and the last-image slot take the enlargement in each row; only the third place
        // it goes to depends on the index and the restored picture.
        EXPECT_EQ(std::get<GS::Complete>(world.generation.state()).image, enlarged) << row.why;
        EXPECT_EQ(world.imageSlots.lastGeneratedImage(), enlarged) << row.why;
        EXPECT_EQ(world.last.restoredLibraryImage(), row.restored ? enlarged : nullptr) << row.why;
        EXPECT_EQ(world.batch.batchImages()[0].image, other) << row.why;
        EXPECT_EQ(world.batch.batchImages()[1].image, row.batchChanges ? enlarged : shown) << row.why;
    }
}

TEST(ResultPaneUpscaling, NothingBackLeavesTheImageEnlargeable)
{
    World world;
    const ImageHandle shown = solidImage(64, 64);
    world.generation.setState(GS::Complete{QStringLiteral("x "), shown, 1, 1.0, true});
    world.pane->upscale(QStringLiteral("Real-ESRGAN"));
    world.upscaler.calls.at(0).completion(nullptr);
    EXPECT_FALSE(world.generation.isUpscalingImage());
    EXPECT_EQ(world.pane->upscaleLookName(), "enlargeable");
    // The slot was filled when the upscale began, and the failed attempt leaves it filled.
    EXPECT_EQ(world.imageSlots.imageBeforeUpscale(), shown) << "kept";
    // A finished upscale would have set the interval to 0, so the old 1.0 shows that the state was
    // not written again.
    EXPECT_EQ(std::get<GS::Complete>(world.generation.state()).interval, 1.0) << "the state is unchanged";
}

TEST(ResultPaneGuideImage, ExplainOnceThenSetAtOnceAndRemoveKeepsTheSeed)
{
    World world;
    // The output size settings live outside the World and may have been changed by another test.
    // They are set here because the expected guide image of 512 by 512 depends on them.
    publishOutputSizeSettings({std::nullopt, false, false});
    world.generation.setState(GS::Complete{QStringLiteral("x "), solidImage(768, 512), 1, 1.0, true});
    world.generation.setSeed(42);

    // The first tap on a new store explains what a guide image is and sets nothing yet.
    world.pane->guideImageButtonTapped();
    EXPECT_TRUE(world.pane->showStaringImageAlert());
    EXPECT_EQ(world.pane->guideImageAlertTitle(), "Set as Guide Image");
    // Pins the length of the text, so an accidental change to the wording is noticed.
    EXPECT_EQ(std::string(guideImageAlertMessage).size(), 297u);
    world.pane->setShowStaringImageAlert(false);  // dismissed by the cancel path: nothing changes
    EXPECT_FALSE(world.generation.startingImage());

    world.pane->guideImageButtonTapped();
    // The confirmation notes the wish, and the image itself is set on a later turn, after the
    // sheet has closed. The order matches a sheet that writes its flag back to false when it goes
    // away.
    world.pane->confirmGuideImageAlert();
    world.pane->setShowStaringImageAlert(false);
    EXPECT_FALSE(world.generation.startingImage()) << "set on the next turn of the main queue";
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(world.generation.startingImage());
    // The shown picture is 768 by 512, so it has been cropped to a square and not squeezed into
    // one.
    EXPECT_EQ(world.generation.startingImage()->size(), QSize(512, 512));
    // Setting a guide image drops the fixed seed 42 and goes back to a random one.
    EXPECT_EQ(world.generation.seed(), -1);
    EXPECT_EQ(world.defaults->boolForKey("alreadySeenStaringImageAlert"), true);
    EXPECT_EQ(world.defaults->boolForKey("disclosedStartingImage"), true);

    // Remove asks and keeps the seed.
    world.generation.setSeed(7);
    // The explanation has been seen by now, but a removal is asked about all the same, under a
    // title of its own.
    world.pane->guideImageButtonTapped();
    EXPECT_TRUE(world.pane->showStaringImageAlert());
    EXPECT_EQ(world.pane->guideImageAlertTitle(), "Remove Guide Image?");
    world.pane->toggleGuideImage();
    EXPECT_FALSE(world.generation.startingImage());
    // Removing differs from setting in this respect: the seed 7 chosen by the user stays.
    EXPECT_EQ(world.generation.seed(), 7);

    // A later pane on the same defaults (a restart) sets it at once.
    ResultPaneViewModel later({&world.generation, &world.imageSlots, &world.last, &world.batch, world.defaults.get(),
                               nullptr, world.share, world.review, world.upscaler.function()});
    // The stored key tells this new pane that the explanation was given before, so the tap leads
    // straight to the image on the next turn.
    later.guideImageButtonTapped();
    EXPECT_FALSE(later.showStaringImageAlert());
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(world.generation.startingImage());
}

TEST(ResultPaneReview, PromptAtThe101stCountedResult)
{
    World world;
    world.defaults->set(QStringLiteral("numberOfRuns"), std::int64_t(99));
    // Goes through Running first, so that each call makes the result appear anew. Setting Complete
    // on top of Complete would not count.
    auto showResult = [&](std::uint32_t seed) {
        world.generation.setState(GS::Running{});
        world.generation.setState(GS::Complete{QStringLiteral("x "), solidImage(8, 8), seed, 1.0, true});
        testsupport::runMainQueueUntilIdle();
    };
    // Raises the counter from 99 to 100, which is not yet enough: the prompt needs a count above
    // 100.
    showResult(1);
    EXPECT_EQ(world.review->requests, 0) << "the 100th result";
    EXPECT_EQ(world.defaults->integerForKey("numberOfRuns"), 100);

    world.pane->setHeatSeriousForTooLong(true);
    // The count reaches 101, but heat holds the prompt back. The counter is not reset, so the
    // request is postponed and not lost.
    showResult(2);
    EXPECT_EQ(world.review->requests, 0) << "too hot";
    EXPECT_EQ(world.defaults->integerForKey("numberOfRuns"), 101);
    world.pane->setHeatSeriousForTooLong(false);
    world.pane->setHeatLevel(3);
    showResult(3);
    EXPECT_EQ(world.review->requests, 0) << "critical";
    // Level 2 is below the critical level and allows the prompt, provided that the heat has not
    // lasted too long.
    world.pane->setHeatLevel(2);

    // A new result while one is shown (an upscale, an undo, a restore) is not a new appearance.
    world.generation.setState(GS::Complete{QStringLiteral("y "), solidImage(8, 8), 4, 0.0, false});
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(world.defaults->integerForKey("numberOfRuns"), 102);

    // The fourth appearance takes the counter from 102 to 103. With nothing in the way the request
    // is made and the counter starts again at 0, while the total keeps the four appearances.
    showResult(5);
    EXPECT_EQ(world.review->requests, 1);
    EXPECT_EQ(world.defaults->integerForKey("numberOfRuns"), 0) << "reset after the request";
    EXPECT_EQ(world.defaults->integerForKey("numberOfRunsTotal"), 4);

    World cool;
    cool.defaults->set(QStringLiteral("numberOfRuns"), std::int64_t(100));
    // No Running state comes first here: a result that appears in a pane which showed none before
    // counts as well.
    cool.generation.setState(GS::Complete{QStringLiteral("x "), solidImage(8, 8), 1, 1.0, true});
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(cool.review->requests, 1) << "the 101st result of a cool device";
    EXPECT_EQ(cool.defaults->integerForKey("numberOfRuns"), 0);
}

TEST(ResultPaneGuideImage, CropBoxMatchesPillow)
{
    // Four coloured quadrants of a 768 × 512 picture: where their borders land shows the crop box.
    QImage source(768, 512, QImage::Format_RGBA8888);
    // Indexed by row and then by column, so red and green lie on top, blue and yellow below. The
    // colours meet at x = 384 and y = 256 in the source.
    const QColor quadrants[2][2] = {{Qt::red, Qt::green}, {Qt::blue, Qt::yellow}};
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixelColor(x, y, quadrants[y < 256 ? 0 : 1][x < 384 ? 0 : 1]);

    World world;
    publishOutputSizeSettings({std::nullopt, false, false});
    world.generation.setState(GS::Complete{QStringLiteral("x "), makeImageHandle(source), 1, 1.0, true});
    // Called directly, without the button and its explanation; the image is set on the next turn
    // of the main queue.
    world.pane->toggleGuideImage();
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(world.generation.startingImage());
    // Both pictures are brought to the same pixel format, so that a difference in colour comes
    // from the cropping and not from the way the pixels are stored.
    const QImage ours = world.generation.startingImage()->convertToFormat(QImage::Format_RGBA8888);

    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("source.png"));
    const QString out = dir.filePath(QStringLiteral("pillow.png"));
    ASSERT_TRUE(source.save(in));
    // The reference crop takes the largest centred square: for 768 by 512 the side is 512, the
    // left edge (768 - 512) // 2 = 128 and the top 0. The colour border at 384 therefore lands at
    // 384 - 128 = 256, the middle of the output. The square already measures 512, so the resize
    // does not change the scale.
    const char* script =
        "import sys\nfrom PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert('RGBA')\nw, h = im.size\ns = min(w, h)\n"
        "l, t = (w - s) // 2, (h - s) // 2\n"
        "im.crop((l, t, l + s, t + s)).resize((512, 512), Image.BICUBIC).save(sys.argv[2])\n";
    QProcess python;  // Debian's interpreter, which has python3-pil
    python.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                    : QStringLiteral("python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(script), in, out});
    // Returns false when the interpreter cannot be started as well as after 60 seconds; in both
    // cases there is no reference picture to compare with.
    ASSERT_TRUE(python.waitForFinished(60000));
    // A non-zero exit code, for instance when the Pillow module is not installed, fails the test
    // and prints the script's own error text.
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QImage pillow = QImage(out).convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(pillow.size(), ours.size());
    // Samples a grid of 32 by 32 points at 8, 24 and so on up to 504. The points nearest to the
    // border at 256 are 248 and 264, which lie inside the flat colour, so an exact match can be
    // asked for.
    for (int y = 8; y < 512; y += 16)
        for (int x = 8; x < 512; x += 16) {
            if (std::abs(x - 256) < 6 || std::abs(y - 256) < 6)
                continue;  // the borders themselves are blended differently
            EXPECT_EQ(ours.pixelColor(x, y), pillow.pixelColor(x, y)) << x << "," << y;
        }
}
