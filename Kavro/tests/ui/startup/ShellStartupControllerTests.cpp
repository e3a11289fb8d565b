#include "ui/startup/StartupController.h"

#include "core/shell/AppServices.h"
#include "core/preparation/PipeStates.h"
#include "core/engine/Pipeline.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/FakePipelines.h"
#include "testsupport/FileContents.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/SDModelFolder.h"
#include "testsupport/ShellFakes.h"
#include "testsupport/ZipFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPromise>
#include <gtest/gtest.h>

#include <filesystem>

using namespace Kavro;
namespace fs = std::filesystem;
using Phase = PipelineLoader::Phase;
using ViewKind = StartupController::ViewKind;
using Screen = StartupController::Screen;

namespace {

// One preparation the test finishes by hand.
struct ScriptedPreparation {
    std::shared_ptr<PipelineLoader> loader;
    std::shared_ptr<QPromise<std::shared_ptr<Pipeline>>> promise;

    void send(const Phase& phase) { loader->statePublisher().send(phase); }
    void succeed(std::shared_ptr<Pipeline> pipeline)
    {
        promise->addResult(std::move(pipeline));
        promise->finish();
    }
    void fail(const std::string& text)
    {
        promise->setException(std::make_exception_ptr(std::runtime_error(text)));
        promise->finish();
    }
};

std::shared_ptr<Pipeline> fakePipeline(std::shared_ptr<testsupport::FakePipeline>* fake = nullptr)
{
    auto diffusion = std::make_shared<testsupport::FakePipeline>();
    if (fake)
        *fake = diffusion;
    return std::make_shared<Pipeline>(diffusion, UINT32_MAX);
}

// The generation settings, installed-model list and filtered catalogue, as a record.
class RecordedTargets final : public StartupTargets {
public:
    float steps() const override { return steps_; }
    void setSteps(float value) override { steps_ = value; }
    float guidanceScale() const override { return guidanceScale_; }
    void setGuidanceScale(float value) override { guidanceScale_ = value; }
    void setScheduler(StableDiffusionScheduler value) override { scheduler = value; }
    void setTimeStepSpacing(TimeStepSpacing value) override { timeStepSpacing = value; }
    MLComputeUnits computeUnits() const override { return MLComputeUnits::cpuAndNeuralEngine; }
    std::shared_ptr<Pipeline> pipeline() const override { return pipeline_; }
    void setPipeline(std::shared_ptr<Pipeline> value) override { pipeline_ = std::move(value); }
    void observePipelineProgress() override { ++progressObservations; }
    void updateAvailableModels() override { ++rescans; }
    void updateModels() override { ++filterUpdates; }

    float steps_ = 20;
    float guidanceScale_ = 7.5f;
    StableDiffusionScheduler scheduler = StableDiffusionScheduler::pndmScheduler;
    TimeStepSpacing timeStepSpacing = TimeStepSpacing::leading;
    std::shared_ptr<Pipeline> pipeline_;
    int progressObservations = 0;
    int rescans = 0;
    int filterUpdates = 0;
};

class StartupFixture {
public:
    explicit StartupFixture(DeviceProfile profile = testsupport::fixedProfile(), bool scripted = true)
        : services(testsupport::appParts(root, profile)), scripted_(scripted)
    {
    }
    ~StartupFixture()
    {
        controller.reset();
        for (auto& preparation : preparations)
            if (!preparation.promise->future().isFinished())
                preparation.fail("test over");
        testsupport::runMainQueueUntilIdle();
    }

    UserDefaults& defaults() { return services.defaults(); }
    fs::path models() const { return root.paths().sdModelsFolder(); }

    StartupController& make()
    {
        StartupControllerParts parts{&services.defaults(), &services.settings(), &services.catalogue(),
                                     services.profile(), services.loaderEnvironment(), &pipeStates, &generation,
                                     &thermal, &clock, {}};
        if (scripted_) {
            parts.prepare = [this](const std::shared_ptr<PipelineLoader>& loader) {
                auto promise = std::make_shared<QPromise<std::shared_ptr<Pipeline>>>();
                promise->start();
                preparations.push_back({loader, promise});
                return promise->future();
            };
        }
        controller = std::make_unique<StartupController>(std::move(parts));
        return *controller;
    }

    void select(const std::string& modelId) { defaults().set(QStringLiteral("model"), QString::fromStdString(modelId)); }

    // Starts a preparation and runs the queue until its loader exists.
    ScriptedPreparation& prepare()
    {
        controller->prepareStartupModel();
        testsupport::runMainQueueUntilIdle();
        return preparations.back();
    }

    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    AppServices services;
    PipeStates pipeStates;
    RecordedTargets generation;
    testsupport::FakeThermalSource thermal;
    testsupport::ManualMainClock clock;
    std::vector<ScriptedPreparation> preparations;
    std::unique_ptr<StartupController> controller;

private:
    bool scripted_;
};

}  // namespace

TEST(ShellStartupController, AdaptsTheGenerationDefaultsToTheModelKind)
{
    struct Row {
        const char* why;
        const char* modelId;
        float steps, guidance;
        float expectedSteps, expectedGuidance;
        StableDiffusionScheduler scheduler;
        TimeStepSpacing spacing;
    };
    const Row rows[] = {
        {"LCM lowers many steps and a high guidance", "coreml-lcm-kavro_v1_6bit", 25, 7.5f, 3, 1.015f,
         StableDiffusionScheduler::lcmScheduler, TimeStepSpacing::linspace},
        {"LCM keeps 10 steps and guidance 4", "coreml-lcm-kavro_v1_6bit", 10, 4, 10, 4,
         StableDiffusionScheduler::lcmScheduler, TimeStepSpacing::linspace},
        {"others raise few steps and a low guidance", "coreml-dreamshaper-v8", 4, 2, 20, 7.5f,
         StableDiffusionScheduler::dpmSolverMultistepScheduler, TimeStepSpacing::linspace},
        {"others keep 5 steps and guidance 3 (the tests are strict)", "coreml-dreamshaper-v8", 5, 3, 5, 3,
         StableDiffusionScheduler::dpmSolverMultistepScheduler, TimeStepSpacing::linspace},
        {"XL takes Karras spacing", "coreml-stable-diffusion-xl-base", 30, 7, 30, 7,
         StableDiffusionScheduler::dpmSolverMultistepScheduler, TimeStepSpacing::karras},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        StartupFixture fixture;
        fixture.select(row.modelId);
        fixture.generation.setSteps(row.steps);
        fixture.generation.setGuidanceScale(row.guidance);
        fixture.generation.setTimeStepSpacing(TimeStepSpacing::leading);
        fixture.make();
        fixture.prepare();
        EXPECT_EQ(fixture.generation.steps(), row.expectedSteps);
        EXPECT_EQ(fixture.generation.guidanceScale(), row.expectedGuidance);
        EXPECT_EQ(fixture.generation.scheduler, row.scheduler);
        EXPECT_EQ(fixture.generation.timeStepSpacing, row.spacing);
    }
}

TEST(ShellStartupController, SingleModelInstallClearsTheModelsFolderOnce)
{
    struct Row {
        const char* why;
        std::optional<bool> modelWasChanged, deleteOtherModels, alreadyDeleted;
        bool onDisk;
        bool deleted;
    };
    const Row rows[] = {
        {"a fresh install deletes nothing", {}, {}, {}, false, false},
        {"a changed model with the switch absent deletes", true, {}, {}, false, true},
        {"the switch off deletes nothing", true, false, {}, false, false},
        {"a third pick before any unpacking deletes nothing more", true, true, true, false, false},
        {"a model already on disk deletes nothing", true, true, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        StartupFixture fixture;
        const auto setOptional = [&](const char* key, std::optional<bool> value) {
            if (value)
                fixture.defaults().set(QLatin1String(key), *value);
        };
        setOptional(StartupController::modelWasChangedKey, row.modelWasChanged);
        setOptional(StartupController::deleteOtherModelsBeforeInstallKey, row.deleteOtherModels);
        setOptional(StartupController::alreadyDeletedOtherModelsKey, row.alreadyDeleted);
        fixture.select("coreml-dreamshaper-v8");
        auto& controller = fixture.make();
        const fs::path other = fixture.models() / "coreml-other_split_einsum_compiled";
        fs::create_directories(other);
        if (row.onDisk) {
            const PipelineLoader named(*fixture.services.catalogue().model("coreml-dreamshaper-v8"),
                                       fixture.generation.computeUnits(), false, UINT32_MAX,
                                       fixture.services.loaderEnvironment());
            fs::create_directories(named.modelFolderPath());
        }

        fixture.prepare();
        EXPECT_EQ(!fs::exists(other), row.deleted);
        EXPECT_EQ(fixture.console.contains("DELETED ALL MODELS FROM DEVICE"), row.deleted);
        EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::modelWasChangedKey)), false);
        if (row.deleted)
            EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)), true);
        else
            EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)),
                      row.alreadyDeleted);

        // A retry or a restart deletes nothing more.
        fs::create_directories(other);
        controller.retryDownload();
        testsupport::runMainQueueUntilIdle();
        EXPECT_TRUE(fs::exists(other));
    }
}

TEST(ShellStartupController, AFailedWipeIsReportedNotAnnounced)
{
    StartupFixture fixture;
    fixture.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
    fixture.select("coreml-dreamshaper-v8");
    fixture.make();
    // A file where the models folder belongs cannot be removed as the folder's owner expects.
    fs::create_directories(fixture.models().parent_path());
    fs::create_directories(fixture.models() / "locked");
    fs::permissions(fixture.models(), fs::perms::owner_read | fs::perms::owner_exec);
    fixture.prepare();
    if (!fs::exists(fixture.models() / "locked"))
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    fs::permissions(fixture.models(), fs::perms::owner_all);
    EXPECT_FALSE(fixture.console.contains("DELETED ALL MODELS FROM DEVICE"));
    EXPECT_TRUE(fixture.console.contains("Could not delete the installed models: "));
    EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)), true);
}

TEST(ShellStartupController, MirrorsThePhasesIntoTextsProgressAndTheSharedState)
{
    StartupFixture fixture;
    fixture.select("coreml-small-stable-diffusion-v0");
    auto& controller = fixture.make();
    auto& small = fixture.prepare();

    small.send(Phase::downloading(0.4));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Downloading SD model"));
    EXPECT_DOUBLE_EQ(controller.downloadProgress(), 0.4);
    EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState(), PipelineState::downloading(0.4));

    fixture.defaults().set(QLatin1String(StartupController::alreadyDeletedOtherModelsKey), true);
    fixture.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
    fixture.pipeStates.setDidCancelDownload(true);
    small.send(Phase::of(Phase::Kind::uncompressing));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("⛭ Installing model…"));
    EXPECT_DOUBLE_EQ(controller.downloadProgress(), 1.0);
    EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)), false);
    EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::modelWasChangedKey)), false);
    EXPECT_FALSE(fixture.pipeStates.didCancelDownload());

    small.send(Phase::of(Phase::Kind::readyOnDisk));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Loading"));
    EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::loading);

    small.send(Phase::of(Phase::Kind::loaded));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Loading")) << "loaded changes no text";
    EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::ready);

    small.succeed(fakePipeline());
    testsupport::runMainQueueUntilIdle();
    EXPECT_NE(fixture.generation.pipeline(), nullptr);
    EXPECT_EQ(fixture.generation.rescans, 1);
    EXPECT_EQ(controller.currentViewKind(), ViewKind::loading) << "success does not move the screen";
}

TEST(ShellStartupController, OtherModelsAreLabelledByTheirShortName)
{
    StartupFixture fixture;
    fixture.select("coreml-dreamshaper-v8");
    auto& controller = fixture.make();
    fixture.prepare().send(Phase::downloading(0.25));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Downloading DreamShaper 8 768px"));
}

TEST(ShellStartupController, AFailureBecomesTheErrorStateUnlessItWasSuperseded)
{
    StartupFixture fixture;
    fixture.select("coreml-dreamshaper-v8");
    auto& controller = fixture.make();

    controller.onAppear();
    // The user switched models during the download: the old preparation's failure is silent.
    auto* first = &fixture.prepare();
    first->send(Phase::downloading(0.5));
    testsupport::runMainQueueUntilIdle();
    fixture.pipeStates.setDidCancelDownload(true);
    controller.setCurrentViewKind(ViewKind::switchingModel);
    testsupport::runMainQueueUntilIdle();
    ASSERT_EQ(fixture.preparations.size(), 2u);
    first = &fixture.preparations[0];
    first->fail("cancelled");
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.currentViewKind(), ViewKind::loading);
    EXPECT_FALSE(fixture.pipeStates.didCancelDownload());

    // The current one's failure always shows, even with the flag left up by the picker.
    fixture.pipeStates.setDidCancelDownload(true);
    fixture.preparations[1].fail("disk full");
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.currentViewKind(), ViewKind::error);
    EXPECT_EQ(controller.errorText(), QStringLiteral("Could not load model, error: disk full"));
    EXPECT_TRUE(fixture.console.contains("error downloading model: disk full"));
    EXPECT_FALSE(fixture.pipeStates.didCancelDownload());
}

TEST(ShellStartupController, ASupersededSuccessUnloadsItsPipelineAndPhasesOfOldPreparationsAreIgnored)
{
    StartupFixture fixture;
    fixture.select("coreml-dreamshaper-v8");
    auto& controller = fixture.make();
    fixture.prepare();
    controller.retryDownload();
    testsupport::runMainQueueUntilIdle();
    ASSERT_EQ(fixture.preparations.size(), 2u);

    fixture.preparations[0].send(Phase::downloading(0.9));
    std::shared_ptr<testsupport::FakePipeline> stale;
    fixture.preparations[0].succeed(fakePipeline(&stale));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(stale->unloads, 1);
    EXPECT_EQ(fixture.generation.pipeline(), nullptr);
    EXPECT_DOUBLE_EQ(controller.downloadProgress(), 0.0);

    std::shared_ptr<testsupport::FakePipeline> current;
    fixture.preparations[1].succeed(fakePipeline(&current));
    testsupport::runMainQueueUntilIdle();
    ASSERT_NE(fixture.generation.pipeline(), nullptr);
    EXPECT_EQ(fixture.generation.pipeline()->pipeline(), current);
    EXPECT_EQ(current->unloads, 0);
}

TEST(ShellStartupController, SwitchingUnloadsReleasesAndPreparesTheNewSelection)
{
    StartupFixture fixture;
    fixture.select("coreml-dreamshaper-v8");
    auto& controller = fixture.make();
    controller.onAppear();
    std::shared_ptr<testsupport::FakePipeline> loaded;
    fixture.prepare().succeed(fakePipeline(&loaded));
    testsupport::runMainQueueUntilIdle();
    ASSERT_NE(fixture.generation.pipeline(), nullptr);

    fixture.select("coreml-small-stable-diffusion-v0");
    controller.setCurrentViewKind(ViewKind::switchingModel);
    EXPECT_EQ(controller.screen(), Screen::switchingModel) << "the empty row shows first";
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(loaded->unloads, 1);
    EXPECT_EQ(fixture.generation.pipeline(), nullptr);
    EXPECT_EQ(controller.currentViewKind(), ViewKind::loading);
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Downloading…"));
    EXPECT_EQ(controller.startupModelId(), QStringLiteral("coreml-small-stable-diffusion-v0"));
    ASSERT_EQ(fixture.preparations.size(), 2u);
    EXPECT_EQ(fixture.preparations[1].loader->model().modelId, "coreml-small-stable-diffusion-v0");
    EXPECT_TRUE(fixture.console.contains("unloadPipeline"));
    EXPECT_TRUE(fixture.console.contains("MODEL: Stable Diffusion Small v0"));
}

TEST(ShellStartupController, BetterQuantizedVariants)
{
    struct Row {
        const char* from;
        const char* to;
    };
    const Row rows[] = {
        {"coreml-small-stable-diffusion-v0", "coreml-stable-diffusion-2-1-base-palettized"},
        {"coreml-stable-diffusion-1-4-vaee", "coreml-stable-diffusion-1-4-palettized"},
        {"coreml-stable-diffusion-2-1-base-vaee", "coreml-stable-diffusion-2-1-base-palettized"},
        {"coreml-dreamshaper-v8", "coreml-dreamshaper-v8_6bit"},
        {"coreml-realisticVision-v51", "coreml-realisticVision-v51_nocn_6bit"},
        {"coreml-sweetMix-fp16-v21", "coreml-sweetMixV21Base_nocn_6bit"},
        {"coreml-stable-diffusion-xl-base-ios", "coreml-kavro_artist_v1_6bit_nocn"},
        {"coreml-stable-diffusion-xl-base", "coreml-kavro_artist_v1_6bit_nocn"},
    };
    for (const Row& row : rows) {
        StartupFixture fixture;
        fixture.select(row.from);
        auto& controller = fixture.make();
        fixture.prepare();
        EXPECT_EQ(controller.betterQuantizedVariant().modelId, row.to) << row.from;
    }
}

TEST(ShellStartupController, TheFirstStartupModelIsTheSelectedOne)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::tablet, DeviceIdiom::desktop}) {
        StartupFixture fixture(testsupport::fixedProfile(idiom));
        auto& controller = fixture.make();
        EXPECT_EQ(controller.startupModel().modelId, fixture.services.settings().model().modelId) << int(idiom);
    }
    StartupFixture unknown;
    unknown.select("coreml-no-such-model");
    unknown.defaults().set(QLatin1String(StartupController::didAcceptSDmodelDownloadKey), QStringLiteral("yes"));
    auto& controller = unknown.make();
    EXPECT_EQ(controller.startupModel().modelId, unknown.services.settings().defaultModel().modelId);
    EXPECT_FALSE(controller.modelDownloadAccepted()) << "a value of another type reads as absent";
}

// End to end over loopback HTTP: the bucket serves a tiny SD folder as the selected model's archive.
TEST(ShellStartupController, AnAcceptedDownloadInstallsLoadsAndStoresThePipeline)
{
    testsupport::LoopbackHttpServer server;
    qputenv("KAVRO_MODEL_BASE", server.url("/models/").toString().toUtf8());
    {
        StartupFixture fixture(testsupport::fixedProfile(), false);
        const ModelInfo model = fixture.services.settings().model();
        const PipelineLoader named(model, MLComputeUnits::cpuOnly, true, UINT32_MAX,
                                   fixture.services.loaderEnvironment());
        testsupport::TemporaryDirectory source;
        sdfixture::writeFolder(source.path());
        server.route("/models/" + named.archiveName(),
                     testsupport::HttpReply{.body = testsupport::zipArchiveBytes(
                                                testsupport::zipEntriesOfTree(source.path(), named.modelFolderName(), true))});

        auto& controller = fixture.make();
        std::vector<QString> texts;
        QObject::connect(&controller, &StartupController::preparationPhaseChanged,
                         [&] { texts.push_back(controller.preparationPhase()); });
        controller.onAppear();
        controller.acceptModelDownload();
        const QDeadlineTimer deadline(120'000);
        while (!fixture.generation.pipeline() && controller.currentViewKind() != ViewKind::error
               && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
        testsupport::runMainQueueUntilIdle();

        ASSERT_NE(fixture.generation.pipeline(), nullptr) << controller.errorText().toStdString();
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(texts.front().startsWith(QStringLiteral("Downloading ")));
        EXPECT_NE(std::find(texts.begin(), texts.end(), QStringLiteral("⛭ Installing model…")), texts.end());
        EXPECT_EQ(texts.back(), QStringLiteral("Loading"));
        EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::ready);
        EXPECT_EQ(fixture.generation.rescans, 1);
        EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::didAcceptSDmodelDownloadKey)), true);
    }
    {
        // A bucket without the archive answers 404: the error state.
        testsupport::LoopbackHttpServer empty;
        qputenv("KAVRO_MODEL_BASE", empty.url("/models/").toString().toUtf8());
        StartupFixture fixture(testsupport::fixedProfile(), false);
        auto& controller = fixture.make();
        controller.onAppear();
        controller.acceptModelDownload();
        const QDeadlineTimer deadline(60'000);
        while (controller.currentViewKind() != ViewKind::error && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
        std::string lines;
        for (const auto& line : fixture.console.lines())
            lines += line + "\n";
        EXPECT_EQ(controller.currentViewKind(), ViewKind::error) << lines;
        EXPECT_TRUE(controller.errorText().startsWith(QStringLiteral("Could not load model, error: ")));
    }
    qunsetenv("KAVRO_MODEL_BASE");
}
