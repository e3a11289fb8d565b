// The generation settings hub: restoring settings, twins and persisting setters, taking a request
// from the settings, running it, following its progress, state equality, and the model cache.

#include "FakeDiffusionPipeline.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/LoRALibrary.h"
#include "core/preparation/ModelCache.h"
#include "core/preparation/PipelineFactory.h"
#include "core/preparation/PipelineLoader.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "platform/UserDefaults.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDModelFolder.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <thread>

using namespace Kavro;
using enginetest::ScriptedClassifier;
using enginetest::ScriptedPipeline;

namespace {

// Follows the settings hub from stored values to a finished run. The tests fill an in-memory
// store, build a hub on it, change settings, and then take a request or start a run. A run saves
// the settings, works on another thread and reports back through the main thread's queue, so the
// tests keep that queue moving while they wait. A scripted pipeline serves where timing and
// signals matter, and a tiny real model where prompts are tokenized and sizes checked. The
// remaining tests cover state equality and the cache of installed models.
constexpr double infinity = std::numeric_limits<double>::infinity();

// A hub with its own store, so tests do not see each other's settings. The members stay reachable
// because tests read the store directly, build a second hub on it, or destroy the hub early to
// imitate quitting.
struct Hub {
    explicit Hub(DeviceIdiom idiom = DeviceIdiom::desktop, std::map<QString, UserDefaults::Value> stored = {})
        : defaults(testsupport::inMemoryDefaults())
    {
        // The store is filled before the two objects below are built, because they restore their
        // values from it. A key set later would not count as a stored one.
        for (const auto& [key, value] : stored)
            defaults->set(key, value);
        tools = std::make_unique<ToolState>(*defaults);
        hub = std::make_unique<GenerationContext>(*defaults, testsupport::fixedProfile(idiom), nullptr, tools.get());
    }
    // The order of these members matters. They are destroyed from the last to the first, so the
    // hub goes before the ToolState it points to, and the shared store is released last.
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<ToolState> tools;
    std::unique_ptr<GenerationContext> hub;
};

// Waits for a run while events keep being handled. Blocking on the future would hold up what the
// run posts to the main thread. After 60 seconds the loop ends, and result() then blocks until the
// future is finished.
template <class T>
T waitFor(QFuture<T> future)
{
    QElapsedTimer bound;
    bound.start();
    while (!future.isFinished() && bound.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The future can finish while the last progress values are still queued. Draining the queue
    // lets the tests check signals and state right after this call.
    testsupport::runMainQueueUntilIdle();
    // result() throws again what the run threw, which is how the tests receive errors such as "No
    // pipeline".
    return future.result();
}

// Restoring follows a separate rule per setting, so each row stores just the keys its rule needs
// and checks the values that come out.
TEST(GenerationHubRestore, OneRowPerRule)
{
    using V = UserDefaults::Value;
    // The check is a function because the rules concern different getters. It receives the hub as
    // const, so it can look at the restored values but not change them.
    struct Row {
        DeviceIdiom idiom;
        std::map<QString, V> stored;
        std::function<void(const GenerationContext&)> check;
        const char* why;
    };
    const Row rows[] = {
        {DeviceIdiom::desktop, {}, [](const GenerationContext& h) {
             // These are the values of a first start. The seed of -1 stands for a random one, as
             // the conversion test below shows.
             EXPECT_EQ(h.steps(), 20.0f);
             EXPECT_EQ(h.guidanceScale(), 7.5f);
             EXPECT_EQ(h.seed(), -1.0);
             EXPECT_EQ(h.strength(), 0.5);
             EXPECT_EQ(h.previews(), 5.0);
             EXPECT_EQ(h.numberOfImages(), 1);
             EXPECT_EQ(h.scheduler(), StableDiffusionScheduler::dpmSolverMultistepScheduler);
             EXPECT_EQ(h.timeStepSpacing(), TimeStepSpacing::linspace);
             EXPECT_EQ(h.stylePrompt(), GenerationContext::defaultStylePrompt);
             EXPECT_EQ(h.positivePrompt(), GenerationContext::defaultPositivePrompt);
             EXPECT_EQ(h.negativePrompt(), GenerationContext::defaultNegativePrompt);
             EXPECT_EQ(h.computeUnits(), StableDiffusion::MLComputeUnits::cpuAndNeuralEngine);
             EXPECT_TRUE(h.useLastImageAsGuideImageInAnimation());
             EXPECT_EQ(h.frameRate(), 8.0);
             EXPECT_EQ(h.cnInpaintPanoMaskType(), InpaintPanoMaskType::left);
         }, "absent keys: the defaults"},
        {DeviceIdiom::desktop, {{"steps", V(0.0)}, {"guidanceScale", V(0.0)}}, [](const GenerationContext& h) {
             // A stored 0 is not the same as an absent key: guidance becomes 8.5 here and 7.5 when
             // nothing is stored. The _Control twins receive the corrected values too.
             EXPECT_EQ(h.steps(), 1.0f);
             EXPECT_EQ(h.steps_Control(), 1.0f);
             EXPECT_EQ(h.guidanceScale(), 8.5f);
             EXPECT_EQ(h.guidanceScale_Control(), 8.5f);
         }, "stored 0: 1 step and 8.5 guidance"},
        {DeviceIdiom::desktop, {{"steps", V(QStringLiteral("30"))}, {"rememberLastPrompt", V(std::int64_t(1))}},
         [](const GenerationContext& h) {
             // The text "30" is not parsed as a number, so the default of 20 remains. In the same
             // way the integer 1 does not count as true.
             EXPECT_EQ(h.steps(), 20.0f);
             EXPECT_FALSE(h.rememberLastPrompt());
         }, "a wrong kind counts as absent"},
        {DeviceIdiom::desktop, {{"positivePrompt", V(QStringLiteral("a fox"))}, {"negativePrompt", V(QStringLiteral("fog"))}},
         [](const GenerationContext& h) {
             EXPECT_EQ(h.positivePrompt(), GenerationContext::defaultPositivePrompt);
             EXPECT_EQ(h.negativePrompt(), GenerationContext::defaultNegativePrompt);
         }, "both prompts are ignored while not remembered"},
        {DeviceIdiom::desktop,
         {{"positivePrompt", V(QStringLiteral("a fox"))}, {"negativePrompt", V(QStringLiteral("fog"))}, {"rememberLastPrompt", V(true)}},
         [](const GenerationContext& h) {
             EXPECT_EQ(h.positivePrompt(), "a fox");
             // Restoring a prompt does not touch its twin. A reader of the _Control value still
             // gets the default text at this point.
             EXPECT_EQ(h.positivePrompt_Control(), GenerationContext::defaultPositivePrompt);
             EXPECT_EQ(h.negativePrompt(), "fog");
             EXPECT_EQ(h.negativePrompt_Control(), GenerationContext::defaultNegativePrompt);
         }, "remembered prompts; their twins keep the defaults"},
        {DeviceIdiom::desktop, {{"selectedScheduler", V(QStringLiteral("PNDM (Pseudo-linear multi-step)"))}},
         [](const GenerationContext& h) { EXPECT_EQ(h.scheduler(), StableDiffusionScheduler::pndmScheduler); },
         "scheduler by display name"},
        {DeviceIdiom::desktop, {{"selectedScheduler", V(QStringLiteral("pndmScheduler"))}},
         [](const GenerationContext& h) {
             // The stored text here is the name of the enum case, not the display name that is
             // saved, so it finds nothing.
             EXPECT_EQ(h.scheduler(), StableDiffusionScheduler::dpmSolverMultistepScheduler);
         }, "an unknown name falls back to DPM-Solver++"},
        {DeviceIdiom::desktop, {{"timeStepSpacing", V(QStringLiteral("Karras"))}},
         [](const GenerationContext& h) { EXPECT_EQ(h.timeStepSpacing(), TimeStepSpacing::karras); },
         "the schedule type by its name"},
        {DeviceIdiom::desktop, {{"computeUnits", V(std::int64_t(-1))}},
         [](const GenerationContext& h) { EXPECT_EQ(h.computeUnits(), StableDiffusion::MLComputeUnits::cpuAndNeuralEngine); },
         "-1: cpuAndNeuralEngine"},
        {DeviceIdiom::desktop, {{"computeUnits", V(std::int64_t(1))}},
         [](const GenerationContext& h) { EXPECT_EQ(h.computeUnits(), StableDiffusion::MLComputeUnits::cpuAndGPU); },
         "1: cpuAndGPU"},
        {DeviceIdiom::desktop, {{"computeUnits", V(std::int64_t(9))}},
         [](const GenerationContext& h) { EXPECT_EQ(h.computeUnits(), StableDiffusion::MLComputeUnits::cpuAndNeuralEngine); },
         "a value naming no compute unit: cpuAndNeuralEngine"},
        {DeviceIdiom::desktop, {{"previews", V(0.0)}, {"qtyPreviewsWhenNotRealTime", V(3.0)}},
         [](const GenerationContext& h) {
             // A stored 0 on the desktop is replaced by the count kept for when real time is off,
             // here 3, and the twin follows.
             EXPECT_EQ(h.previews(), 3.0);
             EXPECT_EQ(h.previews_Control(), 3.0);
         }, "desktop, stored 0: the non-real-time count"},
        {DeviceIdiom::desktop, {{"previews", V(0.0)}}, [](const GenerationContext& h) { EXPECT_EQ(h.previews(), 0.0); },
         "desktop, stored 0, no non-real-time count: 0"},
        {DeviceIdiom::phone, {{"previews", V(7.0)}}, [](const GenerationContext& h) {
             // The phone ignores the stored 7 and starts at 0, not at the desktop's default of 5.
             EXPECT_EQ(h.previews(), 0.0);
             EXPECT_EQ(h.previews_Control(), 0.0);
         }, "phone: previews not restored"},
        {DeviceIdiom::phone, {{"disableSafetyOnStartup", V(true)}, {"numberOfImages", V(std::int64_t(4))}},
         [](const GenerationContext& h) {
             // One stored key turns on all three: the switch of the current session, the startup
             // setting itself, and the copy meant for reading from any thread.
             EXPECT_TRUE(h.disableSafety());
             EXPECT_TRUE(h.disableSafetyOnStartup());
             EXPECT_TRUE(h.disableSafetyForAnyThread());
             EXPECT_EQ(h.numberOfImages(), 4);
         }, "safety and image count"},
    };
    for (const auto& row : rows) {
        testsupport::CapturedConsole console;
        // A new hub for each row keeps the stored keys of one rule from affecting the next.
        Hub fixture(row.idiom, row.stored);
        // The checks run inside lambdas, where a failure would not tell its row. The trace adds
        // the reason to the message.
        SCOPED_TRACE(row.why);
        row.check(*fixture.hub);
    }
}

// While prompts are remembered, what is typed is kept without a run: written once typing pauses,
// and at the latest when the hub goes (the app quits); turning remembering on keeps what the fields
// hold at once. Not remembered, nothing typed is written.
TEST(GenerationHubSetters, RememberedPromptsAreKeptAsTheyAreTyped)
{
    struct Case {
        const char* why;
        bool remembered;
        bool pause;  // the typing pauses long enough for the write before the hub goes
    };
    const std::vector<Case> cases = {
        {"remembered, the app quits mid-typing", true, false},
        {"remembered, typing paused", true, true},
        {"not remembered", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Hub fixture(DeviceIdiom::desktop, {{"rememberLastPrompt", UserDefaults::Value(c.remembered)}});
        fixture.hub->setPositivePrompt(QStringLiteral("a heron <lora:ink:1>"));
        fixture.hub->setNegativePrompt(QStringLiteral("fog"));
        if (c.pause) {
            // The timer is found by its object name, so renaming it in the hub breaks this test.
            // It must be active by now, since setting the prompts is what starts the delay.
            auto* save = fixture.hub->findChild<QTimer*>(QStringLiteral("promptSave"));
            ASSERT_TRUE(save && save->isActive());
            // Fires the timer by hand, so the test need not wait for the real delay. The direct
            // connection runs the write before the call returns, which lets the next line read the
            // store.
            QMetaObject::invokeMethod(save, "timeout", Qt::DirectConnection);
            EXPECT_EQ(fixture.defaults->stringForKey("positivePrompt"), QStringLiteral("a heron <lora:ink:1>"));
        }
        // Destroying the hub writes what is still pending. In the first case the timer has not
        // fired, so this is the one moment the prompts can be saved.
        fixture.hub.reset();
        EXPECT_EQ(fixture.defaults->stringForKey("positivePrompt"),
                  c.remembered ? std::optional(QStringLiteral("a heron <lora:ink:1>")) : std::nullopt);
        EXPECT_EQ(fixture.defaults->stringForKey("negativePrompt"), c.remembered ? std::optional(QStringLiteral("fog")) : std::nullopt);
        // A second hub on the same store stands for the next launch. The ToolState can be reused
        // because it outlives both hubs.
        GenerationContext again(*fixture.defaults, testsupport::fixedProfile(DeviceIdiom::desktop), nullptr, fixture.tools.get());
        EXPECT_EQ(again.positivePrompt(), c.remembered ? QStringLiteral("a heron <lora:ink:1>") : GenerationContext::defaultPositivePrompt);
    }

    // Here the prompt is set while remembering is still off, so the later switch has to pick up
    // text it did not see being typed.
    Hub turnedOn;
    turnedOn.hub->setPositivePrompt(QStringLiteral("a wren"));
    turnedOn.hub->setRememberLastPrompt(true);
    EXPECT_EQ(turnedOn.defaults->stringForKey("positivePrompt"), QStringLiteral("a wren")) << "kept at once";
}

TEST(GenerationHubSetters, PersistingSettersAndTwins)
{
    Hub fixture;
    auto& hub = *fixture.hub;
    // These three settings already have the values assigned here. The keys are absent from the
    // store until now, so finding them afterwards proves that an equal assignment is written too.
    hub.setRememberLastPrompt(false);
    hub.setDisableSafetyOnStartup(false);
    hub.setNumberOfImages(1);
    EXPECT_EQ(fixture.defaults->boolForKey("rememberLastPrompt"), false) << "written although unchanged";
    EXPECT_EQ(fixture.defaults->boolForKey("disableSafetyOnStartup"), false);
    EXPECT_EQ(fixture.defaults->integerForKey("numberOfImages"), 1);

    // The sampler and schedule type are kept as they are chosen, for the next start.
    hub.setScheduler(StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    hub.setTimeStepSpacing(TimeStepSpacing::leading);
    // The stored text is the display name, which is the form the restore test above looks up.
    EXPECT_EQ(fixture.defaults->stringForKey("selectedScheduler"), rawValueText(StableDiffusionScheduler::eulerAncestralDiscreteScheduler));
    EXPECT_EQ(fixture.defaults->stringForKey("timeStepSpacing"), QStringLiteral("Leading"));

    hub.setDisableSafety(true);
    EXPECT_FALSE(fixture.defaults->boolForKey("disableSafety")) << "the run's switch is not saved";
    // The switch is left out of the store but still reaches the copy that other threads read.
    EXPECT_TRUE(hub.disableSafetyForAnyThread());

    QSignalSpy twin(&hub, &GenerationContext::previews_ControlChanged);
    QSignalSpy value(&hub, &GenerationContext::previewsChanged);
    // Both values start at the default of 5. Assigning the same number notifies for the value
    // itself, while the twin is compared first and stays silent.
    hub.setPreviews(hub.previews_Control());
    EXPECT_EQ(value.count(), 1);
    EXPECT_EQ(twin.count(), 0) << "an equal twin is not written";
    // 9 differs from the twin's 5, so now the twin is written and announces it.
    hub.setPreviews(9);
    EXPECT_EQ(twin.count(), 1);
    EXPECT_EQ(hub.previews_Control(), 9.0);

    hub.setSiActiveVideoFrame(3);
    EXPECT_EQ(hub.siActiveVideoFrame_Control(), 3);

    hub.setSeed(77);
    hub.setSteps(31);
    hub.setSiZoomScale(2.5);
    // Brings the twins up to date in one call, here for the seed, the steps and the zoom. A
    // control bound to a twin would otherwise go on showing the old number.
    hub.syncControlValues();
    EXPECT_EQ(hub.seed_Control(), 77.0);
    EXPECT_EQ(hub.steps_Control(), 31.0f);
    EXPECT_EQ(hub.siZoomScale_Control(), 2.5);
}

// Listeners see the changes one after another, so the order is part of the contract. The image
// goes first, and a property is announced before its twin.
TEST(GenerationHubSetters, ClearStartingImageNotifiesInOrder)
{
    Hub fixture;
    auto& hub = *fixture.hub;
    QImage image(2, 2, QImage::Format_RGBA8888);
    // The image and zoom are set before the recording begins, so the setters' own signals stay out
    // of the list.
    hub.setStartingImage(makeImageHandle(image));
    hub.setSiZoomScale(3);
    std::vector<std::string> order;
    const auto record = [&](auto signal, const char* name) {
        QObject::connect(&hub, signal, [&order, name] { order.emplace_back(name); });
    };
    record(&GenerationContext::startingImageChanged, "startingImage");
    record(&GenerationContext::siZoomScaleChanged, "siZoomScale");
    record(&GenerationContext::siZoomScale_ControlChanged, "siZoomScale_Control");
    record(&GenerationContext::siRotationChanged, "siRotation");
    record(&GenerationContext::siRotation_ControlChanged, "siRotation_Control");
    record(&GenerationContext::siDragOffsetChanged, "siDragOffset");
    record(&GenerationContext::siDragOffset_ControlChanged, "siDragOffset_Control");
    record(&GenerationContext::startingImageZoomPanIsOnChanged, "startingImageZoomPanIsOn");
    record(&GenerationContext::siVideoFramesChanged, "siVideoFrames");
    record(&GenerationContext::siImportedVideoURLChanged, "siImportedVideoURL");
    record(&GenerationContext::siActiveVideoFrameChanged, "siActiveVideoFrame");
    record(&GenerationContext::siActiveVideoFrame_ControlChanged, "siActiveVideoFrame_Control");
    hub.clearStartingImage();
    // Rotation, drag offset and the video fields were not changed in this test and still appear,
    // so clearing notifies without looking for a change.
    EXPECT_EQ(order, (std::vector<std::string>{"startingImage", "siZoomScale", "siZoomScale_Control", "siRotation",
                                               "siRotation_Control", "siDragOffset", "siDragOffset_Control",
                                               "startingImageZoomPanIsOn", "siVideoFrames", "siImportedVideoURL",
                                               "siActiveVideoFrame", "siActiveVideoFrame_Control"}));
    EXPECT_FALSE(hub.startingImage());
    // The zoom goes back from 3 to 1.0, its neutral value, and not to 0.
    EXPECT_EQ(hub.siZoomScale_Control(), 1.0);
}

// The setters accept any number, and the limits apply when a request is made. A value out of range
// is refused with an exception, not clamped, apart from seeds that mean random.
TEST(GenerationHubRequest, ConversionLimits)
{
    // For a refused row the expected numbers are fillers that are not compared.
    struct Row {
        double seed;
        float steps;
        double previews;
        std::optional<std::uint32_t> expectedSeed;
        int expectedSteps;
        int expectedPreviews;
        bool refused;
        const char* why;
    };
    // NaN compares false with every number, so a test for a negative seed alone would not catch
    // it. It has to end up as random and must not reach the integer conversion.
    const double nan = std::nan("");
    const Row rows[] = {
        {-1, 20, 0, std::nullopt, 20, 0, false, "seed -1: random"},
        {-7.5, 20, 0, std::nullopt, 20, 0, false, "negative: random"},
        {nan, 20, 0, std::nullopt, 20, 0, false, "not a number: random"},
        {12.9, 20, 0, 12u, 20, 0, false, "fraction dropped"},
        {0, 20, 0, 0u, 20, 0, false, "seed 0"},
        {4294967295.0, 20, 0, 4294967295u, 20, 0, false, "largest seed"},
        {4294967296.0, 20, 0, std::nullopt, 0, 0, true, "2^32 refused"},
        {infinity, 20, 0, std::nullopt, 0, 0, true, "infinite seed refused"},
        {1, 20.2f, 5.9, 1u, 21, 5, false, "steps rounded up, previews truncated"},
        {1, 0, 0, std::nullopt, 0, 0, true, "0 steps refused"},
        {1, std::numeric_limits<float>::infinity(), 0, std::nullopt, 0, 0, true, "infinite steps refused"},
        {1, 20, infinity, std::nullopt, 0, 0, true, "infinite previews refused"},
    };
    // 12.9 gives seed 12, and 20.2 steps give 21 while 5.9 previews give 5. The largest seed is
    // 2^32 - 1 = 4294967295; one more no longer fits into 32 bits.
    for (const auto& row : rows) {
        Hub fixture;
        fixture.hub->setSeed(row.seed);
        fixture.hub->setSteps(row.steps);
        fixture.hub->setPreviews(row.previews);
        if (row.refused) {
            EXPECT_THROW(fixture.hub->makeRequest(), GenerationRequestError) << row.why;
            // There is no request to compare once it has been refused.
            continue;
        }
        const auto request = fixture.hub->makeRequest();
        EXPECT_EQ(request.seed, row.expectedSeed) << row.why;
        EXPECT_EQ(request.stepCount, row.expectedSteps) << row.why;
        EXPECT_EQ(request.previews, row.expectedPreviews) << row.why;
    }
}

// The chosen image count holds for plain runs. Animation and real-time generation each bring it
// down to one, and a count of 0 is refused instead of being raised to 1.
TEST(GenerationHubRequest, ImageCountAndControlNetImages)
{
    Hub fixture;
    auto& hub = *fixture.hub;
    hub.setNumberOfImages(4);
    EXPECT_EQ(hub.makeRequest().imageCount, 4);
    hub.setAnimationIsOn(true);
    EXPECT_EQ(hub.makeRequest().imageCount, 1) << "animation: one image";
    hub.setAnimationIsOn(false);
    // This switch lives in the ToolState, which the hub reads through the pointer it was given.
    fixture.tools->setRealTimeGenerationIsOn(true);
    EXPECT_EQ(hub.makeRequest().imageCount, 1) << "real time: one image";
    fixture.tools->setRealTimeGenerationIsOn(false);
    hub.setNumberOfImages(0);
    EXPECT_THROW(hub.makeRequest(), GenerationRequestError) << "no image asked for";
    hub.setNumberOfImages(1);

    // Two separate handles, so the comparison at the end can tell which image ended up in which
    // place.
    const auto both = makeImageHandle(QImage(2, 2, QImage::Format_RGBA8888));
    const auto original = makeImageHandle(QImage(2, 2, QImage::Format_RGBA8888));
    SDControlNet absent;  // original form chosen, no image: skipped
    SDControlNet depthless;
    depthless.cnImageState = ControlNetImageState::depth;
    // The state asks for the depth image, but just the plain one is set. The hub must not fall
    // back to an image of another form.
    depthless.image = original;  // the chosen form is empty: skipped
    SDControlNet poseAndFace;
    poseAndFace.cnImageState = ControlNetImageState::poseAndFace;
    poseAndFace.imageBoth = both;
    SDControlNet plain;
    plain.image = original;
    hub.setCurrentControlNets({absent, depthless, poseAndFace, plain});
    // Four inputs go in and two images come out. The ones without an image in the chosen form are
    // dropped, and the others keep their order.
    EXPECT_EQ(hub.makeRequest().controlNetImages, (std::vector<ImageHandle>{both, original}));
}

// The request carries the name and hash of a LoRA that the prompt mentions. The tag uses the
// file's name without its extension, so `style` finds style.safetensors.
TEST(GenerationHubRequest, TheRequestNamesItsLoRAsWithTheirHashes)
{
    Hub fixture;
    auto& hub = *fixture.hub;
    testsupport::TemporaryDirectory dir;
    std::filesystem::create_directories(dir / "loras");
    const QByteArray bytes("the bytes of a LoRA");
    QFile file(QString::fromStdString((dir / "loras" / "style.safetensors").string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing writes out the buffered bytes, so the file being hashed is complete.
    file.close();
    LoRALibrary library(dir / "loras");
    hub.setLoRALibrary(&library);
    hub.setPositivePrompt(QStringLiteral("a cat <lora:style:0.5>"));
    const GenerationRequest request = hub.makeRequest();
    // The expected hash is the first 12 hexadecimal digits of the SHA-256 of the file's bytes.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(12));
    EXPECT_EQ(request.loraHashes, (std::vector<NamedHash>{{QStringLiteral("style"), hash}}));
    // The file is still in the folder, but without a tag in the prompt the list is empty.
    hub.setPositivePrompt(QStringLiteral("a cat"));
    EXPECT_TRUE(hub.makeRequest().loraHashes.empty());
}

// The settings are saved before the pipeline is asked for, so a run that cannot start still keeps
// what was entered.
TEST(GenerationHubGenerate, NoPipelineSavesThenFails)
{
    Hub fixture(DeviceIdiom::desktop, {{"rememberLastPrompt", UserDefaults::Value(true)}});
    auto& hub = *fixture.hub;
    hub.setSteps(12);
    hub.setSeed(99);
    hub.setPositivePrompt(QStringLiteral("a fox"));
    hub.setNegativePrompt(QStringLiteral("fog"));
    // The call itself does not throw here. The error sits in the future and comes out in waitFor,
    // so it is caught there.
    auto future = hub.generate();
    try {
        waitFor(future);
        FAIL() << "expected No pipeline";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No pipeline");
    }
    EXPECT_EQ(fixture.defaults->doubleForKey("steps"), 12.0);
    EXPECT_EQ(fixture.defaults->doubleForKey("seed"), 99.0);
    // Guidance was not touched, and its default is written as well. A run saves current values,
    // not just changed ones.
    EXPECT_EQ(fixture.defaults->doubleForKey("guidanceScale"), 7.5);
    EXPECT_EQ(fixture.defaults->stringForKey("stylePrompt"), GenerationContext::defaultStylePrompt);
    EXPECT_EQ(fixture.defaults->doubleForKey("strength"), 0.5);
    EXPECT_EQ(fixture.defaults->doubleForKey("previews"), 5.0) << "desktop saves previews";
    EXPECT_EQ(fixture.defaults->stringForKey("positivePrompt"), "a fox");
    EXPECT_EQ(fixture.defaults->stringForKey("negativePrompt"), "fog") << "kept with the prompt";

    // Remembering switched off forgets both at once, and a run then stores neither.
    hub.setRememberLastPrompt(false);
    EXPECT_FALSE(fixture.defaults->stringForKey("positivePrompt"));
    EXPECT_FALSE(fixture.defaults->stringForKey("negativePrompt"));
    // Another failing run shows that the run's own saving respects the switch. Otherwise it could
    // bring back the prompts that were just deleted.
    EXPECT_THROW(waitFor(hub.generate()), std::runtime_error);
    EXPECT_FALSE(fixture.defaults->stringForKey("positivePrompt"));
    EXPECT_FALSE(fixture.defaults->stringForKey("negativePrompt"));

    Hub phone(DeviceIdiom::phone);
    // 2^32 is one past the largest seed. It could not become a request, and the checks below show
    // that the setting was stored regardless.
    phone.hub->setSeed(std::pow(2.0, 32));
    EXPECT_THROW(waitFor(phone.hub->generate()), std::runtime_error);
    // No value at all is expected here, which is different from a stored 0.
    EXPECT_FALSE(phone.defaults->doubleForKey("previews")) << "a phone does not save previews";
    EXPECT_FALSE(phone.defaults->stringForKey("positivePrompt")) << "not remembered";
    EXPECT_EQ(phone.defaults->doubleForKey("seed"), std::pow(2.0, 32)) << "saved even when refused";
}

// A hub that can complete a run, with a scripted pipeline in place of a model. The pipeline also
// stays in `library`, so a test can hook into a run or see what was recorded.
struct RunningHub : Hub {
    RunningHub()
    {
        library = std::make_shared<ScriptedPipeline>();
        PipelineServices services;
        // The classifier is given an empty list of detections, so no result is flagged.
        services.classifier = std::make_shared<ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
        services.batchResults = &batch;
        services.lastGeneration = &last;
        hub->setPipeline(std::make_shared<Pipeline>(library, 0xFFFFFFFFu, PipelineModelKind::sd, services));
        // Three steps keep the runs short and give progress values for steps 0, 1 and 2.
        hub->setSteps(3);
    }
    std::shared_ptr<ScriptedPipeline> library;
    BatchResults batch;
    // Reads the store made by the base class, which is complete before this member is initialized.
    LastGeneration last{*defaults};
};

// Follows the signals of one run, then checks that a value delivered late cannot undo a finished
// state.
TEST(GenerationHubGenerate, ProgressUpdatesPreviewThenStateAndStaleValuesAreIgnored)
{
    RunningHub fixture;
    auto& hub = *fixture.hub;
    hub.setPreviews(0);
    // A preview is put in place so that the run visibly removes it. With previews at 0, no step
    // supplies a new one.
    hub.setPreviewImage(makeImageHandle(QImage(2, 2, QImage::Format_RGBA8888)));
    std::vector<std::string> order;
    QObject::connect(&hub, &GenerationContext::previewImageChanged, [&] { order.emplace_back("preview"); });
    QObject::connect(&hub, &GenerationContext::stateChanged, [&] { order.emplace_back("state"); });
    const auto outcome = waitFor(hub.generate());
    EXPECT_TRUE(outcome.image);
    // Three steps give three pairs. The preview comes before the state, so a listener woken by the
    // state already finds the matching preview.
    EXPECT_EQ(order, (std::vector<std::string>{"preview", "state", "preview", "state", "preview", "state"}));
    EXPECT_FALSE(hub.previewImage()) << "previews at 0: no preview";
    // The run is over and the state still says Running. Moving on to Complete is left to the
    // caller, which the test does next. The assertion also guards the std::get that follows.
    ASSERT_TRUE(std::holds_alternative<GenerationStates::Running>(hub.state()));
    // Steps count from 0, so the last of three is 2.
    EXPECT_EQ(std::get<GenerationStates::Running>(hub.state()).progress->progress.step, 2);

    // The screen finishes; the pipeline's last value, delivered again when it is observed anew,
    // must not make the screen run again.
    hub.setState(GenerationStates::Complete{QStringLiteral("a cat"), outcome.image, outcome.lastSeed, 1.0, false});
    hub.observePipelineProgress();
    // Values from observing come through the main queue, so the state is checked after the queue
    // has been emptied.
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(std::holds_alternative<GenerationStates::Complete>(hub.state()));
}

// One notice collects what was altered while the prompts were read, and each run replaces the one
// before it.
TEST(GenerationHubGenerate, EachRunTellsWhatReadingItsPromptsChanged)
{
    RunningHub fixture;
    auto& hub = *fixture.hub;
    QSignalSpy told(&hub, &GenerationContext::promptNoticeChanged);
    // The weight of 1000 is above the limit of 100, so it produces the first line of the notice.
    hub.setPositivePrompt(QStringLiteral("a (fluffy cat:1000)"));
    hub.setStylePrompt(QString());
    // Each BREAK ends a chunk, so twenty of them pass the limit of 16 although the text has few
    // words.
    hub.setNegativePrompt(QStringLiteral("blur BREAK ").repeated(20));
    waitFor(hub.generate());
    EXPECT_EQ(hub.promptNotice(), QStringLiteral("The weight 1000 of \"fluffy cat\" in the prompt is beyond 100; 100 was used\n"
                                                 "The negative prompt is longer than 16 chunks of 75 tokens; the rest is left out"));
    // Two messages are joined into one text and announced with one signal.
    EXPECT_EQ(told.count(), 1);

    hub.setPromptWeighting(false);
    waitFor(hub.generate());
    EXPECT_EQ(hub.promptNotice(), QString()) << "prompts read as plain text keep their brackets";
    hub.setPromptWeighting(true);
    // 1.2 lies within the limit, so the weight is used as written and there is nothing to tell.
    hub.setPositivePrompt(QStringLiteral("a (cat:1.2)"));
    hub.setNegativePrompt(QString());
    waitFor(hub.generate());
    EXPECT_EQ(hub.promptNotice(), QString());
}

// The tiny SD folder's real pipeline: it tokenizes prompts and tells the size it was made for.
struct TinyModel {
    // The folder has to be written before the factory opens it, and the resources are loaded here
    // so that the tests can start runs at once.
    TinyModel()
    {
        sdfixture::writeFolder(folder.path());
        library = LibraryPipelineFactory().makeSDPipeline(folder.path(), {}, StableDiffusion::MLModelConfiguration{}, true,
                                                          false, false, std::nullopt);
        library->loadResources();
    }
    // Loads it into the hub, its results going to `batch` and `last`.
    void loadInto(GenerationContext& hub, BatchResults& batch, LastGeneration& last) const
    {
        PipelineServices services;
        services.classifier = std::make_shared<ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
        services.batchResults = &batch;
        services.lastGeneration = &last;
        // Each hub gets its own Pipeline around the same loaded model, so the model is read from
        // disk once per test and not once per row.
        hub.setPipeline(std::make_shared<Pipeline>(library, 0xFFFFFFFFu, PipelineModelKind::sd, services));
    }

    // Declared before the pipeline, so it is destroyed after it and the model's files outlast
    // their user.
    testsupport::TemporaryDirectory folder;
    PipelineFactory::DiffusionPipeline library;
};

// A run is what writes these settings to the store. The test starts one without a pipeline, so the
// failure comes after the saving.
TEST(GenerationHubSizes, TheChosenSizeAndHiresFixAreKeptBetweenLaunches)
{
    Hub first;
    first.hub->setImageWidth(640);
    first.hub->setImageHeight(512);
    first.hub->setHiresFix(true);
    // Each field is given a value of its own, so one that was not saved or was mixed up with
    // another shows in the comparison below.
    HiresSettings hires;
    hires.upscale = 1.5;
    hires.resize = QSize(1024, 768);
    hires.steps = 12;
    hires.denoisingStrength = 0.45;
    hires.upscaler = QStringLiteral("R-ESRGAN 4x+");
    first.hub->setHiresSettings(hires);
    EXPECT_THROW(waitFor(first.hub->generate()), std::runtime_error) << "no pipeline; the settings are saved all the same";

    // The next launch reads the same store.
    ToolState tools(*first.defaults);
    // A second hub on the first one's store, with a ToolState of its own, stands for the next
    // launch.
    const GenerationContext next(*first.defaults, testsupport::fixedProfile(DeviceIdiom::desktop), nullptr, &tools);
    EXPECT_EQ(next.imageWidth(), 640);
    EXPECT_EQ(next.imageHeight(), 512);
    EXPECT_TRUE(next.hiresFix());
    EXPECT_EQ(next.hiresSettings(), hires);

    // Values no control could have set are each left at their defaults.
    Hub odd(DeviceIdiom::desktop, {{"imageWidth", UserDefaults::Value(-64)},
                                   {"imageHeight", UserDefaults::Value(QStringLiteral("512"))},
                                   {"hiresUpscale", UserDefaults::Value(1e9)},
                                   {"hiresSteps", UserDefaults::Value(std::int64_t(-3))},
                                   {"hiresDenoisingStrength", UserDefaults::Value(0.0)},
                                   {"hiresUpscaler", UserDefaults::Value(QStringLiteral("Magic 16x"))},
                                   {"hiresResizeWidth", UserDefaults::Value(std::int64_t(100000))}});
    // 0 stands for no chosen size. The negative width and the height stored as text both end up
    // there.
    EXPECT_EQ(odd.hub->imageWidth(), 0);
    EXPECT_EQ(odd.hub->imageHeight(), 0);
    // The odd values are replaced one by one: an enormous scale, negative steps, a strength of 0,
    // an unknown upscaler and a huge width. The result equals untouched settings.
    EXPECT_EQ(odd.hub->hiresSettings(), HiresSettings{});
}

// A kept size is checked when a pipeline is set, since the hub does not know before then what the
// model can make.
TEST(GenerationHubSizes, AKeptSizeTheLoadedModelCannotMakeFallsBackToItsOwn)
{
    const TinyModel model;
    // The kept sizes are what should remain after loading, with 0 for both sides when the choice
    // was dropped.
    struct Row {
        const char* why;
        int width, height;
        int keptWidth, keptHeight;
    };
    // The tiny UNet's latents say 64 (its decoder makes 16 px images of them).
    const Pipeline probe(model.library, 1);  // kept: a pipeline unloads its models as it goes
    // If the pipeline cannot tell its size, the default QSize gives a width of -1 and the
    // assertion below stops the test.
    const int own = probe.nativeImageSize().value_or(QSize()).width();
    ASSERT_GT(own, 0);
    // A size is kept or dropped as a whole. In the second row the width is not chosen, and the
    // unsuitable height still clears both sides.
    const Row rows[] = {
        {"a size of another family's range", 640, 512, 0, 0},
        {"one side of another range", 0, 768, 0, 0},
        {"the model's own size, spelt out", own, own, own, own},
        {"nothing chosen", 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Hub fixture(DeviceIdiom::desktop, {{"imageWidth", UserDefaults::Value(std::int64_t(row.width))},
                                           {"imageHeight", UserDefaults::Value(std::int64_t(row.height))}});
        BatchResults batch;
        LastGeneration last(*fixture.defaults);
        // The spy has to be attached before the model is loaded, because loading is what may drop
        // the size.
        QSignalSpy changed(fixture.hub.get(), &GenerationContext::imageSizeChanged);
        model.loadInto(*fixture.hub, batch, last);
        EXPECT_EQ(fixture.hub->imageWidth(), row.keptWidth);
        EXPECT_EQ(fixture.hub->imageHeight(), row.keptHeight);
        // Dropping 640 x 512 changes two numbers and must notify once. A size that is kept must
        // not notify at all.
        EXPECT_EQ(changed.count(), row.keptWidth == row.width && row.keptHeight == row.height ? 0 : 1);
        fixture.hub->setSteps(2);
        const GenerationOutcome outcome = waitFor(fixture.hub->generate());
        ASSERT_TRUE(outcome.image) << "no error: the model makes its own size";
        // The finished picture has the size the tiny decoder produces, which is smaller than the
        // size its latents suggest.
        EXPECT_EQ(outcome.image->width(), sdfixture::imageSize);
    }
}

// Read as plain text, a prompt past the text encoder's window is cut: the run says by how much.
// The tiny tokenizer makes one token of each letter, so "cat" is three.
TEST(GenerationHubGenerate, PromptsReadAsPlainTextSayHowManyTokensTheyHaveAndThatTheRestIsLeftOut)
{
    const TinyModel model;
    Hub fixture;
    BatchResults batch;
    LastGeneration last(*fixture.defaults);
    auto& hub = *fixture.hub;
    model.loadInto(hub, batch, last);
    hub.setSteps(2);
    hub.setPromptWeighting(false);
    // Builds a prompt of known length: "cat" 25 times is 75 letters and so 75 tokens. The trailing
    // space is trimmed, so the text ends with a word.
    const auto words = [](const char* word, int count) { return QString::fromLatin1(word).append(' ').repeated(count).trimmed(); };
    // Builds the full expected notice, so a change to its wording in the hub has to be made here
    // as well.
    const auto cut = [](const char* which, int tokens) {
        return QStringLiteral("%1 is %2 tokens long; only the first 75 are used and the rest is left out (Prompt Weights "
                              "reads it all)")
            .arg(QLatin1String(which))
            .arg(tokens);
    };
    struct Row {
        const char* why;
        QString prompt, style, negative;
        QString notice;
    };
    // The window holds 75 tokens. 25 * 3 = 75 still fits and leaves the notice empty, while 26 * 3
    // = 78 does not. The style is joined with a comma that costs one token: 60 + 1 + 30 = 91. The
    // negative prompt is counted by itself, 40 * 3 = 120.
    const Row rows[] = {
        {"a prompt that fills the window exactly", words("cat", 25), {}, {}, {}},
        {"one word more", words("cat", 26), {}, {}, cut("The prompt", 78)},
        {"the style counts with the prompt it is joined to", words("cat", 20), words("cat", 10), {},
         cut("The prompt", 91)},  // 60, the comma, 30
        {"a long negative prompt", QStringLiteral("cat"), {}, words("dog", 40), cut("The negative prompt", 120)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        hub.setPositivePrompt(row.prompt);
        hub.setStylePrompt(row.style);
        hub.setNegativePrompt(row.negative);
        // A prompt that is cut does not stop the run, so there is an image in each row.
        ASSERT_TRUE(waitFor(hub.generate()).image);
        EXPECT_EQ(hub.promptNotice(), row.notice);
    }
}

// Changing the model removes the hub's reference while the run is still using the pipeline. The
// run has to keep it alive itself and let go of it afterwards.
TEST(GenerationHubGenerate, ModelSwitchDuringARunKeepsThePipelineAlive)
{
    RunningHub fixture;
    auto& hub = *fixture.hub;
    // The latch tells the test that the run has reached the pipeline, and the flag keeps it there
    // until the model has been switched.
    std::latch started(1);
    std::atomic<bool> release = false;
    fixture.library->beforeImage = [&](int) {
        started.count_down();
        while (!release.load())
            std::this_thread::yield();
    };
    // A weak pointer watches the pipeline without keeping it alive, which a shared one would do.
    std::weak_ptr<Pipeline> held = hub.pipeline();
    auto future = hub.generate();
    // Without this wait the switch could happen before the run is inside the pipeline, and the
    // test would miss the case it is for.
    started.wait();
    hub.setPipeline(nullptr);
    EXPECT_FALSE(held.expired()) << "the run holds its own reference";
    release = true;
    const auto outcome = waitFor(future);
    EXPECT_TRUE(outcome.image);
    QElapsedTimer bound;
    bound.start();
    // The last reference may go a little after the future has finished, so the test handles events
    // until then, for at most ten seconds.
    while (!held.expired() && bound.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(held.expired()) << "released once the run is over";
}

// A cancel tapped after generate but before the run's thread has started still stops the run;
// here the thread is held back by an earlier run that keeps the hub's one run thread busy.
TEST(GenerationHubGenerate, ACancelBeforeTheRunThreadStartsIsHonoured)
{
    RunningHub fixture;
    auto& hub = *fixture.hub;
    std::latch started(1);
    std::atomic<bool> release = false;
    fixture.library->beforeImage = [&](int image) {
        if (image == 0) {
            started.count_down();
            while (!release.load())
                std::this_thread::yield();
        }
    };
    auto first = hub.generate();
    started.wait();
    // The first run is still held, so this one waits in the queue and its thread work has not
    // begun.
    auto second = hub.generate();
    hub.pipeline()->setCanceled(true);  // the cancel control, before the second run's thread starts
    release = true;
    // Both runs share one pipeline, so the cancel reaches the run in progress as well as the
    // waiting one.
    EXPECT_TRUE(waitFor(first).userCanceled);
    const auto outcome = waitFor(second);
    EXPECT_TRUE(outcome.userCanceled);
    EXPECT_FALSE(outcome.image);
    // There is one entry for each run. The second did enter the library, but the cancel was still
    // set and ended it there.
    EXPECT_EQ(fixture.library->recorded().size(), 2u) << "the second run stopped at its first step";

    // The next run requested starts afresh.
    fixture.library->beforeImage = nullptr;
    // Asking for a new run clears the cancel. Clearing it when the run's thread starts would have
    // lost the one set while the second run was waiting.
    EXPECT_FALSE(waitFor(hub.generate()).userCanceled);
}

// Equality decides what counts as a new state, so the rows cover the cases where comparing by
// value is not obvious.
TEST(GenerationHubState, EqualityRows)
{
    const auto image = makeImageHandle(QImage(2, 2, QImage::Format_RGBA8888));
    using namespace GenerationStates;
    struct Row {
        GenerationState left, right;
        bool equal;
        const char* why;
    };
    // Two failures are equal whatever their errors are, so replacing one error by another is no
    // change of state. In Complete, images are compared by handle, and an absent interval is not
    // the same as 0.
    const Row rows[] = {
        {Startup{}, Startup{}, true, "startup"},
        {UserCanceled{}, UserCanceled{}, true, "cancelled"},
        {Running{}, Running{}, true, "running, no progress"},
        {Failed{std::make_exception_ptr(std::runtime_error("a"))}, Failed{std::make_exception_ptr(std::logic_error("b"))},
         true, "failed, different errors"},
        {Complete{"p", image, 1, 2.0, false}, Complete{"p", image, 1, 2.0, false}, true, "complete, same values"},
        {Complete{"p", image, 1, 2.0, false}, Complete{"p", nullptr, 1, 2.0, false}, false, "one image absent"},
        {Complete{"p", image, 1, 2.0, false}, Complete{"p", makeImageHandle(QImage(2, 2, QImage::Format_RGBA8888)), 1, 2.0, false},
         false, "images compare by identity"},
        {Complete{"p", nullptr, 1, std::nullopt, std::nullopt}, Complete{"p", nullptr, 1, 0.0, std::nullopt}, false,
         "interval none against 0"},
        {Startup{}, Running{}, false, "different cases"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.left == row.right, row.equal) << row.why;
}

// The cache asks its probe once per model version and keeps the answer until clear(), even when
// the disk has changed since.
TEST(GenerationModelCache, AnswersOncePerVersionUntilCleared)
{
    // Both values are atomic because the reader threads further down call the probe at the same
    // time.
    std::atomic<int> probes = 0;
    std::atomic<bool> onDisk = true;
    // Stands in for the disk: it counts how often it is asked and answers with one variant or
    // none, depending on the flag.
    ModelCache cache([&](const ModelInfo&) {
        ++probes;
        return onDisk.load() ? InstalledVariants{AttentionVariant::splitEinsum} : InstalledVariants{};
    });
    ModelInfo first;
    first.modelId = "coreml-a";
    first.modelVersion = "v1";
    // Has another id but the same version, which is what the answers are stored by.
    ModelInfo sibling = first;
    sibling.modelId = "coreml-b";

    EXPECT_TRUE(cache.isModelDownloaded(first));
    // From here on the disk would say no, so each further yes must come from memory.
    onDisk = false;
    EXPECT_TRUE(cache.isModelDownloaded(first)) << "the disk is tested once";
    EXPECT_TRUE(cache.isModelDownloaded(sibling)) << "a shared version shares the answer";
    EXPECT_EQ(cache.installedVariants(first), InstalledVariants{AttentionVariant::splitEinsum}) << "which variants";
    // Four questions about two models have cost one probe, since the question about variants uses
    // the same stored answer.
    EXPECT_EQ(probes, 1);
    cache.clear();
    EXPECT_FALSE(cache.isModelDownloaded(first)) << "a rescan refreshes it";
    EXPECT_EQ(probes, 2);

    // Readers on eight threads while the cache is cleared again and again.
    std::vector<std::thread> readers;
    std::atomic<bool> stop = false;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            ModelInfo model;
            // Eight threads share three versions, so some ask for the same entry and others for
            // different ones: threads 0, 3 and 6 all use v0.
            model.modelVersion = "v" + std::to_string(t % 3);
            while (!stop.load()) {
                cache.isModelDownloaded(model);
                cache.cachedAnswer(model.modelVersion);
            }
        });
    for (int i = 0; i < 200; ++i)
        cache.clear();
    // The readers loop until they see this flag. Joining them first would wait forever.
    stop = true;
    for (auto& reader : readers)
        reader.join();
    // The answers are not compared, because they depend on when a clear falls between two reads.
    // Getting here without a crash or a hang is the result.
    SUCCEED();
}

}  // namespace

namespace {

// Uses the app's real services to check that the cache looks in the place where models are
// installed, not just that it remembers answers.
TEST(GenerationModelCache, TheAppsCacheLooksForTheLoadersFolder)
{
    testsupport::TemporaryAppRoot root;
    AppServices services(testsupport::appParts(root));
    auto model = testsupport::sampleModel("coreml-cached");
    model.modelVersion = "cached-v1";
    auto& cache = services.modelCache();
    // The variant looked for depends on the compute units, so the package has to be installed for
    // the units the app has chosen.
    const auto units = services.generationContext().computeUnits();
    // This first answer is stored as well. A "no" is remembered just like a "yes", which is why
    // the installation below goes unnoticed at first.
    EXPECT_FALSE(cache.isModelDownloaded(model));
    testsupport::installPackage(root.paths().sdModelsFolder(), model, attentionVariant(units, model));
    EXPECT_FALSE(cache.isModelDownloaded(model)) << "remembered until the rescan";
    // After installing a model the cache has to be cleared, or it keeps reporting the model as
    // missing.
    cache.clear();
    EXPECT_TRUE(cache.isModelDownloaded(model));
}

}  // namespace
