/*
 * Drives the start-up controller through model preparation: choosing the model, asking about and
 * deleting other models, following the phases, storing or dropping the pipeline, and showing
 * failures. Most tests use a fixture that replaces the preparation with a promise the test
 * finishes by hand; a few run the real loader against a loopback HTTP server. Control follows one
 * path: the stored defaults are set, the controller is made, a preparation is started, phases or a
 * result are sent, and the main queue is run before anything is checked, because the controller
 * reacts through that queue. The defaults, the shared pipe states and the recorded targets outlive
 * a controller, so making a second one on the same fixture acts as a restart of the app.
 */
#include "ui/startup/StartupController.h"

#include "core/catalogue/ModelCatalogue.h"
#include "core/common/NumberText.h"
#include "core/engine/Pipeline.h"
#include "core/preparation/PipeStates.h"
#include "core/shell/AppServices.h"
#include "platform/FileSystem.h"
#include "ui/controls/ModelSectionViewModel.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/InstalledModelFolder.h"
#include "ui/kit/PlatformWording.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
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
    // The loader the controller made for this preparation. Tests read the chosen model, variant
    // and 8-bit setting from it, and send phases through its publisher.
    std::shared_ptr<PipelineLoader> loader;
    // The writing end of the future the controller was given. It stays unfinished until succeed()
    // or fail(), so a test decides in which order overlapping preparations end.
    std::shared_ptr<QPromise<std::shared_ptr<Pipeline>>> promise;

    // Goes through the loader's own publisher, where the controller listens for a preparation's
    // phases. The controller's texts and states follow once the main queue has run, so the tests
    // run it between sending and checking.
    void send(const Phase& phase) { loader->statePublisher().send(phase); }
    // The result goes in before finish(), because a finished QPromise takes no more results. No
    // phase is sent with it: `loaded` and the arrival of the pipeline are separate events, and a
    // test that wants both sends both.
    void succeed(std::shared_ptr<Pipeline> pipeline)
    {
        promise->addResult(std::move(pipeline));
        promise->finish();
    }
    // The failure is a plain std::runtime_error, so the controller sees a failed load and not a
    // DownloadError. Tests for which the kind of failure matters set their own exception on the
    // promise.
    void fail(const std::string& text)
    {
        promise->setException(std::make_exception_ptr(std::runtime_error(text)));
        promise->finish();
    }
};

// Wraps a fake in a real Pipeline. The optional out-pointer gives the test the inner fake, whose
// unload count can still be read after the wrapper has been handed over, replaced or dropped.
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
    StableDiffusionScheduler scheduler() const override { return scheduler_; }
    void setScheduler(StableDiffusionScheduler value) override { scheduler_ = value; }
    void setTimeStepSpacing(TimeStepSpacing value) override { timeStepSpacing = value; }
    bool lcmLoRAAttached() const override { return lcmLoRA; }
    void setSamplerNotice(const QString& value) override { samplerNotice = value; }
    MLComputeUnits computeUnits() const override { return units; }
    bool eightBitProducts() const override { return eightBit; }
    std::shared_ptr<Pipeline> pipeline() const override { return pipeline_; }
    void setPipeline(std::shared_ptr<Pipeline> value) override { pipeline_ = std::move(value); }
    void observePipelineProgress() override { ++progressObservations; }
    // Counts only; nothing is scanned. Tests compare the count with 1 to show that a successful
    // preparation refreshes the list of installed models once.
    void updateAvailableModels() override { ++rescans; }
    void updateModels() override { ++filterUpdates; }

    float steps_ = 20;
    float guidanceScale_ = 7.5f;
    StableDiffusionScheduler scheduler_ = StableDiffusionScheduler::pndmScheduler;
    TimeStepSpacing timeStepSpacing = TimeStepSpacing::leading;
    // Set directly by tests: it decides whether a stable diffusion model that is not LCM may keep
    // the LCM sampler.
    bool lcmLoRA = false;
    QString samplerNotice;
    // What the user chose as compute units. Phones load the default variant whatever stands here,
    // while the desktop follows it when the model is not installed yet.
    MLComputeUnits units = MLComputeUnits::cpuAndNeuralEngine;
    bool eightBit = true;
    std::shared_ptr<Pipeline> pipeline_;
    int progressObservations = 0;
    int rescans = 0;
    int filterUpdates = 0;
};

// Everything one start-up needs, over a temporary app root. The services are built from `root`,
// which therefore has to be declared before them, and the controller is declared after all it
// points to.
class StartupFixture {
public:
    // With `scripted` false the `prepare` hook stays empty, so the controller runs its real
    // preparation and `preparations` stays empty too.
    explicit StartupFixture(DeviceProfile profile = testsupport::fixedProfile(), bool scripted = true)
        : services(testsupport::appParts(root, profile)), scripted_(scripted)
    {
    }
    // The order matters. The controller goes first, so that failing the open promises cannot reach
    // it; then each unfinished promise is ended, so that no future is left waiting; then the queue
    // is drained while the services and states are still alive.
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

    // May be called again on one fixture. The new controller then starts on the defaults, pipe
    // states and targets the last one left, as a restart of the app would. Defaults and folders
    // the start-up should find have to be in place before the call.
    StartupController& make()
    {
        // `removeItem` is read at this moment, so a test that replaces it has to do so before
        // make(). Left empty, it means the real file system.
        StartupControllerParts parts{&services.defaults(), &services.settings(), &services.catalogue(),
                                     services.profile(), services.loaderEnvironment(), &pipeStates, &generation,
                                     &thermal, &clock, {}, removeItem};
        if (scripted_) {
            // Stands in for the preparation: it notes the loader together with a fresh promise and
            // returns the unfinished future, so nothing is downloaded or loaded.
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

    // Writes the stored model id and nothing more. For a running controller a switch also needs
    // setCurrentViewKind(ViewKind::switchingModel) afterwards.
    void select(const std::string& modelId) { defaults().set(QStringLiteral("model"), QString::fromStdString(modelId)); }

    // Starts a preparation and runs the queue until its loader exists.
    ScriptedPreparation& prepare()
    {
        // The loader is made by queued work, so the queue runs before the list is read.
        // Precondition: the start-up must not stop at the Single Model Install alert, because then
        // no preparation is added; tests of the alert call prepareStartupModel() themselves.
        controller->prepareStartupModel();
        testsupport::runMainQueueUntilIdle();
        // The reference points into a vector and is good only until the next preparation is added,
        // which may move the elements. Tests that go on to a second preparation use
        // `preparations[i]` from there.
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
    std::function<void(const fs::path&)> removeItem;  // empty: the file system
    std::unique_ptr<StartupController> controller;

private:
    bool scripted_;
};

}  // namespace

// Each row sets steps and guidance, starts up with one model and compares what the controller
// left. A start-up changes the values only where they do not suit the kind of model.
TEST(ShellStartupController, AdaptsTheGenerationDefaultsToTheModelKind)
{
    struct Row {
        const char* why;
        const char* modelId;
        // The values standing before the start-up; the pair after them is what should stand once
        // the preparation has begun.
        float steps, guidance;
        float expectedSteps, expectedGuidance;
        StableDiffusionScheduler scheduler;
        TimeStepSpacing spacing;
    };
    // Read in pairs, the rows fence in the limits. With LCM, 25 steps fall to 3 and guidance 7.5
    // to 1.015, while 10 and 4 stay. With other models, guidance 2 rises to 7.5, while 3 stays,
    // and a low count of 4 steps is left alone.
    const Row rows[] = {
        {"LCM lowers many steps and a high guidance", "coreml-lcm-kavro_v1_6bit", 25, 7.5f, 3, 1.015f,
         StableDiffusionScheduler::lcmScheduler, TimeStepSpacing::linspace},
        {"LCM keeps 10 steps and guidance 4", "coreml-lcm-kavro_v1_6bit", 10, 4, 10, 4,
         StableDiffusionScheduler::lcmScheduler, TimeStepSpacing::linspace},
        {"others keep the few steps the controls allow and raise a low guidance", "coreml-dreamshaper-v8", 4, 2, 4, 7.5f,
         StableDiffusionScheduler::dpmSolverMultistepScheduler, TimeStepSpacing::linspace},
        {"others keep 5 steps and guidance 3 (the tests are strict)", "coreml-dreamshaper-v8", 5, 3, 5, 3,
         StableDiffusionScheduler::dpmSolverMultistepScheduler, TimeStepSpacing::linspace},
        {"XL takes Karras spacing", "coreml-stable-diffusion-xl-base", 30, 7, 30, 7,
         StableDiffusionScheduler::dpmSolverMultistepScheduler, TimeStepSpacing::karras},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // A fresh fixture for each row, because the kind of the last model is remembered in the
        // defaults and would change what the next start does.
        StartupFixture fixture;
        fixture.select(row.modelId);
        fixture.generation.setSteps(row.steps);
        fixture.generation.setGuidanceScale(row.guidance);
        // No row expects `leading`, so a schedule type the controller forgot to set would fail the
        // row.
        fixture.generation.setTimeStepSpacing(TimeStepSpacing::leading);
        fixture.make();
        fixture.prepare();
        EXPECT_EQ(fixture.generation.steps(), row.expectedSteps);
        EXPECT_EQ(fixture.generation.guidanceScale(), row.expectedGuidance);
        EXPECT_EQ(fixture.generation.scheduler(), row.scheduler);
        EXPECT_EQ(fixture.generation.timeStepSpacing, row.spacing);
    }

    // Leaving a loaded LCM model raises the steps it set.
    StartupFixture fixture;
    // Steps go from 25 to 3 under LCM and then to 20 once another kind is chosen. The table above
    // keeps 4 steps for the same model; the difference here is that an LCM model was loaded
    // before.
    fixture.select("coreml-lcm-kavro_v1_6bit");
    fixture.generation.setSteps(25);
    auto& controller = fixture.make();
    controller.onAppear();
    // The LCM model has to finish loading, not just start, for the later switch to count as
    // leaving it.
    fixture.prepare().succeed(fakePipeline());
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(fixture.generation.steps(), 3);
    fixture.select("coreml-dreamshaper-v8");
    // Setting this view kind is how a switch reaches a running controller. The new preparation and
    // the adapted settings follow when the queue runs.
    controller.setCurrentViewKind(ViewKind::switchingModel);
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(fixture.generation.steps(), 20);
}

// A start-up (or a switch) keeps the sampler and schedule type the user chose while the model is
// of the kind they were chosen with; a model of another kind brings its kind's defaults, and a
// kept sampler the model cannot run is replaced with a notice. One user's starts, in order.
TEST(ShellStartupController, KeepsTheUsersSamplerWhileTheModelKindStays)
{
    using S = StableDiffusionScheduler;
    using T = TimeStepSpacing;
    struct Row {
        const char* why;
        const char* modelId;
        // Empty means the user touches nothing before this start, so the row shows what the
        // controller keeps or replaces by itself.
        std::optional<S> chosen;          // what the user picks before this start
        std::optional<T> chosenSpacing;
        // Whether an LCM LoRA is attached at this start. It is set for each row, so the row after
        // the one with the LoRA runs without it.
        bool lcmLoRA;
        S scheduler;
        T spacing;
        bool notice;
    };
    // The order of the rows is part of the test, since each starts from what the one before left.
    // The second picks Euler ancestral with Karras; the third picks nothing, with another model of
    // the kind, and still finds them; the fourth moves to SDXL and gets DPM-Solver++ multistep
    // with Karras instead.
    const Row rows[] = {
        {"the first start: the kind's defaults", "coreml-dreamshaper-v8", {}, {}, false, S::dpmSolverMultistepScheduler, T::linspace, false},
        {"a restart keeps a hand-picked sampler and schedule type", "coreml-dreamshaper-v8", S::eulerAncestralDiscreteScheduler,
         T::karras, false, S::eulerAncestralDiscreteScheduler, T::karras, false},
        {"so does another model of the same kind", "coreml-small-stable-diffusion-v0", {}, {}, false,
         S::eulerAncestralDiscreteScheduler, T::karras, false},
        {"SDXL is another kind", "coreml-stable-diffusion-xl-base-with-refiner", {}, {}, false, S::dpmSolverMultistepScheduler,
         T::karras, false},
        {"a choice made with SDXL stays with SDXL", "coreml-stable-diffusion-xl-base-with-refiner", S::eulerDiscreteScheduler,
         T::leading, false, S::eulerDiscreteScheduler, T::leading, false},
        {"SDXL-Turbo", "coreml-sdxl-turbo", {}, {}, false, S::lcmScheduler, T::karras, false},
        {"SDXL-Lightning is not Turbo", "coreml-bastorsPerfectDesignTurbo_v1", {}, {}, false, S::dpmSolverMultistepScheduler,
         T::karras, false},
        {"SD3", "coreml-stable-diffusion-3-medium_512", {}, {}, false, S::dpmSolverMultistepScheduler, T::linspace, false},
        {"back to SD: its defaults, not the choice made before", "coreml-dreamshaper-v8", {}, {}, false,
         S::dpmSolverMultistepScheduler, T::linspace, false},
        {"the LCM sampler with an LCM LoRA is kept", "coreml-dreamshaper-v8", S::lcmScheduler, T::leading, true, S::lcmScheduler,
         T::leading, false},
        {"without the LoRA it cannot run: the kind's defaults, said", "coreml-dreamshaper-v8", {}, {}, false,
         S::dpmSolverMultistepScheduler, T::linspace, true},
        {"the notice goes at the next start", "coreml-dreamshaper-v8", {}, {}, false, S::dpmSolverMultistepScheduler,
         T::linspace, false},
    };
    // One fixture for all rows, unlike the test before, so that the defaults and the recorded
    // sampler carry over from start to start.
    StartupFixture fixture;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fixture.select(row.modelId);
        if (row.chosen)
            fixture.generation.setScheduler(*row.chosen);
        if (row.chosenSpacing)
            fixture.generation.setTimeStepSpacing(*row.chosenSpacing);
        fixture.generation.lcmLoRA = row.lcmLoRA;
        fixture.make();  // a start of the app, on the defaults the last one left
        // The preparation is left open. Those of earlier rows pile up in the list and are ended by
        // the fixture's destructor.
        fixture.prepare();
        EXPECT_EQ(fixture.generation.scheduler(), row.scheduler);
        EXPECT_EQ(fixture.generation.timeStepSpacing, row.spacing);
        // Only whether there is a notice is compared; its text is printed on a mismatch.
        EXPECT_EQ(fixture.generation.samplerNotice.isEmpty(), !row.notice) << fixture.generation.samplerNotice.toStdString();
    }
}

// Three stored flags and the state of the disk decide the outcome. Without a model change nothing
// is asked or deleted. With one, an unset switch asks, a switch that is on deletes, and one that
// is off does not. A deletion already made, or a selected model that is already installed, leaves
// the other models alone.
TEST(ShellStartupController, SingleModelInstallAsksKeepsImportedModelsAndLooksForTheLoadersVariant)
{
    enum class Answer { none, enable, cancel };
    struct Row {
        const char* why;
        // Optional, because a key that was never stored differs from a stored false: with a model
        // change pending, an unset delete switch raises the alert, while false goes on quietly
        // without deleting.
        std::optional<bool> modelWasChanged, deleteOtherModels, alreadyDeleted;
        const char* installedAs;  // the selected model's folder: "default" (the CPU and Neural Engine variant), "units" (the compute units' variant) or ""
        // Whether the alert should be up after the queue has run; `answer` is then given, and
        // `deleted` tells whether the other catalogue model is gone at the end.
        bool asked;
        Answer answer;
        bool deleted;
        // Phones load the default variant whatever the units; the desktop, where the user
        // chooses them, loads the units' variant.
        DeviceIdiom idiom = DeviceIdiom::phone;
    };
    const Row rows[] = {
        {"a fresh install deletes nothing", {}, {}, {}, "", false, Answer::none, false},
        {"the switch never set asks first; Enable deletes", true, {}, {}, "", true, Answer::enable, true},
        {"the switch never set asks first; Cancel deletes nothing", true, {}, {}, "", true, Answer::cancel, false},
        {"the switch agreed to deletes without asking", true, true, {}, "", false, Answer::none, true},
        {"the switch off deletes nothing", true, false, {}, "", false, Answer::none, false},
        {"a third pick before any unpacking deletes nothing more", true, true, true, "", false, Answer::none, false},
        // Installed first: a model installed in any variant loads as it is, so nothing is deleted.
        {"installed in the variant the preparation prefers: nothing to delete", true, true, {}, "default", false, Answer::none, false},
        {"installed only in the chosen compute units' variant: loaded as it is", true, true, {}, "units", false, Answer::none, false},
        {"desktop: installed for the chosen units, which it loads: nothing to delete", true, true, {}, "units", false, Answer::none, false, DeviceIdiom::desktop},
        {"desktop: installed only in the default variant: loaded as it is", true, true, {}, "default", false, Answer::none, false, DeviceIdiom::desktop},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        StartupFixture fixture(testsupport::fixedProfile(row.idiom));
        // CPU only names the original package; the default units the split-einsum one.
        fixture.generation.units = MLComputeUnits::cpuOnly;
        // An empty value leaves the key absent rather than storing false, which is the difference
        // the rows depend on.
        const auto setOptional = [&](const char* key, std::optional<bool> value) {
            if (value)
                fixture.defaults().set(QLatin1String(key), *value);
        };
        setOptional(StartupController::modelWasChangedKey, row.modelWasChanged);
        setOptional(StartupController::deleteOtherModelsBeforeInstallKey, row.deleteOtherModels);
        setOptional(StartupController::alreadyDeletedOtherModelsKey, row.alreadyDeleted);
        // A model of this device's catalogue.
        const ModelInfo selected = fixture.services.catalogue().defaultModel();
        fixture.select(selected.modelId);
        // An imported model, which nothing on the network can give back.
        ModelInfo imported = testsupport::sampleModel("coreml-imported");
        // The flag and the stored list together make this a known user model. Its folder lies
        // beside the others and has to survive in each row, including those that delete.
        imported.isUserModel = true;
        fixture.defaults().set(ModelCatalogue::userModelsKey, QByteArray::fromStdString(ModelInfo::encodeList({imported})));
        const fs::path importedFolder = fixture.models() / imported.packageName(AttentionVariant::splitEinsumV2);
        testsupport::writeModelFolderItems(importedFolder);
        // Another model of the catalogue, installed.
        const ModelInfo otherModel = fixture.services.catalogue().builtIns().role("smallModel");
        // The witness of the deletion: a catalogue model that is installed but not selected, so
        // its folder disappears exactly when the start-up removes other models.
        const fs::path other = fixture.models() / otherModel.packageName(AttentionVariant::splitEinsum);
        testsupport::writeModelFolderItems(other);
        // The variant for the CPU and Neural Engine. The chosen units above are CPU only, so
        // `default` and `units` in the table name two different packages of one model.
        const AttentionVariant defaultVariant = attentionVariant(MLComputeUnits::cpuAndNeuralEngine, selected);
        if (std::string(row.installedAs) == "default")
            testsupport::writeModelFolderItems(fixture.models() / selected.packageName(defaultVariant));
        if (std::string(row.installedAs) == "units")
            testsupport::writeModelFolderItems(fixture.models() / selected.packageName(AttentionVariant::original));
        // Made only now, so that the start-up finds the defaults and the folders as the row
        // describes them.
        auto& controller = fixture.make();

        controller.prepareStartupModel();
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(controller.showSingleModelInstallAlert(), row.asked);
        // With the alert up there must be no preparation yet, because the answer decides whether
        // space is cleared before the model is downloaded.
        EXPECT_EQ(fixture.preparations.size(), row.asked ? 0u : 1u) << "the preparation waits for the answer";
        // Reads as an implication: if the question was asked, the other model is still there. In
        // rows that do not ask, the deletion may have happened already, and the later check covers
        // it.
        EXPECT_TRUE(fs::exists(other) || !row.asked) << "nothing goes before the answer";
        if (row.answer == Answer::enable)
            controller.enableSingleModelInstall();
        if (row.answer == Answer::cancel)
            controller.cancelSingleModelInstall();
        testsupport::runMainQueueUntilIdle();
        // Either answer leads on to exactly one preparation. Cancel declines the deletion, not the
        // install.
        ASSERT_EQ(fixture.preparations.size(), 1u);
        // What is on disk wins: a `default` folder gives the default variant and a `units` folder
        // the original one, on phone and desktop alike. With nothing installed the idiom decides;
        // the rows of that sort are phones, so they expect the variant for the CPU and Neural
        // Engine although CPU only is chosen.
        const AttentionVariant expected = std::string(row.installedAs) == "default" ? defaultVariant
            : std::string(row.installedAs) == "units"
            ? AttentionVariant::original
            : attentionVariant(row.idiom == DeviceIdiom::desktop ? MLComputeUnits::cpuOnly
                                                                 : MLComputeUnits::cpuAndNeuralEngine,
                               selected);
        EXPECT_EQ(fixture.preparations.back().loader->variantForComputeUnits(), expected)
            << "the package the preparation loads";
        EXPECT_FALSE(controller.showSingleModelInstallAlert());
        // The answer is stored as the switch itself: Enable leaves true and Cancel a stored false.
        // A later change of model then has an answer and need not ask.
        if (row.answer != Answer::none) {
            EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey)),
                      row.answer == Answer::enable);
        }

        EXPECT_EQ(!fs::exists(other), row.deleted);
        EXPECT_TRUE(fs::exists(importedFolder)) << "imported models are never removed";
        EXPECT_EQ(fixture.console.contains("DELETED ALL MODELS FROM DEVICE"), row.deleted);
        // The value read is optional, so this asks for a stored false and not for a missing key.
        // It holds in the first row too, where the flag was absent before: a start-up that goes
        // ahead marks the change as dealt with.
        EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::modelWasChangedKey)), false);
        // The mark is set by a deletion and otherwise left as it was. In the row with the third
        // pick it stays true, and in the fresh install it stays absent.
        if (row.deleted)
            EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)), true);
        else
            EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)),
                      row.alreadyDeleted);

        // A retry or a restart deletes nothing more and asks nothing.
        testsupport::writeModelFolderItems(other);
        controller.retryDownload();
        testsupport::runMainQueueUntilIdle();
        EXPECT_TRUE(fs::exists(other));
        EXPECT_FALSE(controller.showSingleModelInstallAlert());
    }
}

// A deletion that the file system refuses must not be announced as done. The cause goes to the
// console instead.
TEST(ShellStartupController, AFailedWipeIsReportedNotAnnounced)
{
    StartupFixture fixture;
    fixture.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
    // Together with the flag above, this makes the start-up delete without asking, so the refusal
    // is met as soon as the queue runs.
    fixture.defaults().set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), true);
    fixture.select("coreml-dreamshaper-v8");
    testsupport::installPackage(fixture.models(), fixture.services.catalogue().builtIns().role("smallModel"),
                                AttentionVariant::splitEinsum);
    // The file system refuses, whatever rights the test runs with.
    fixture.removeItem = [](const fs::path& path) {
        throw FileSystemError("Could not remove", path, std::make_error_code(std::errc::permission_denied));
    };
    // After `removeItem` has been set, because make() hands the function to the controller.
    fixture.make();
    fixture.prepare();
    EXPECT_FALSE(fixture.console.contains("DELETED ALL MODELS FROM DEVICE"));
    // The message is the controller's own sentence followed by the text of the error that was
    // thrown.
    EXPECT_TRUE(fixture.console.contains("Could not delete the installed models: Could not remove"));
    // The attempt counts even though it failed, so the next pick does not try again. The mark is
    // cleared once a download starts to unpack, as the test of the phases shows.
    EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)), true);
}

// Sends the phases in the order of a real preparation and checks three outputs for each: the text,
// the progress, and the state shared with the rest of the app. The pipeline itself comes last,
// through the future.
TEST(ShellStartupController, MirrorsThePhasesIntoTextsProgressAndTheSharedState)
{
    StartupFixture fixture;
    fixture.select("coreml-small-stable-diffusion-v0");
    auto& controller = fixture.make();
    auto& small = fixture.prepare();

    small.send(Phase::downloading(0.4));
    testsupport::runMainQueueUntilIdle();
    // This model is announced in general words, while others are named; the next test shows the
    // named form.
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Downloading SD model"));
    EXPECT_DOUBLE_EQ(controller.downloadProgress(), 0.4);
    EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState(), PipelineState::downloading(0.4));

    // These three flags are raised beforehand so that the unpacking phase can be seen to clear
    // them. By then the download is complete: its change of model has been dealt with, a later
    // change may delete again, and a cancel noted earlier no longer applies.
    fixture.defaults().set(QLatin1String(StartupController::alreadyDeletedOtherModelsKey), true);
    fixture.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
    fixture.pipeStates.setDidCancelDownload(true);
    small.send(Phase::of(Phase::Kind::uncompressing));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("⛭ Installing model…"));
    // The phase carries no fraction and the last one sent was 0.4, so the full bar comes from the
    // controller and not from the loader.
    EXPECT_DOUBLE_EQ(controller.downloadProgress(), 1.0);
    EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::alreadyDeletedOtherModelsKey)), false);
    EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::modelWasChangedKey)), false);
    EXPECT_FALSE(fixture.pipeStates.didCancelDownload());

    small.send(Phase::of(Phase::Kind::readyOnDisk));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Loading"));
    // On disk is not yet usable: the shared state stays at loading here and turns to ready only
    // with the next phase.
    EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::loading);

    small.send(Phase::of(Phase::Kind::loaded));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Loading")) << "loaded changes no text";
    EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::ready);

    small.succeed(fakePipeline());
    testsupport::runMainQueueUntilIdle();
    // The pipeline reaches the targets through the future's result. The `loaded` phase before it
    // changed the shared state but delivered nothing.
    EXPECT_NE(fixture.generation.pipeline(), nullptr);
    EXPECT_EQ(fixture.generation.rescans, 1);
    EXPECT_EQ(controller.currentViewKind(), ViewKind::loading) << "success does not move the screen";
}

TEST(ShellStartupController, OtherModelsAreLabelledByTheirShortName)
{
    StartupFixture fixture;
    fixture.select("coreml-dreamshaper-v8");
    auto& controller = fixture.make();
    // The fraction plays no part in the text; the label is built from the phase and the model's
    // short name.
    fixture.prepare().send(Phase::downloading(0.25));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Downloading DreamShaper 8 768px"));
}

// Two preparations overlap and both fail. What decides is whether the preparation is still the
// current one, not the flag that a download was cancelled.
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
    // Raised by hand, as the picker does when a switch interrupts a download. The old
    // preparation's failure has to take it down again.
    fixture.pipeStates.setDidCancelDownload(true);
    controller.setCurrentViewKind(ViewKind::switchingModel);
    testsupport::runMainQueueUntilIdle();
    ASSERT_EQ(fixture.preparations.size(), 2u);
    // Fetched again, because adding the second preparation may have moved the vector's elements
    // and left the earlier pointer stale.
    first = &fixture.preparations[0];
    // The first fails while the second is current, so the view stays at loading, no error appears,
    // and the flag is cleared.
    first->fail("cancelled");
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.currentViewKind(), ViewKind::loading);
    EXPECT_FALSE(fixture.pipeStates.didCancelDownload());

    // The current one's failure always shows, even with the flag left up by the picker.
    fixture.pipeStates.setDidCancelDownload(true);
    fixture.preparations[1].fail("disk full");
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(controller.currentViewKind(), ViewKind::error);
    // The sheet and the console word the same cause differently: here the text of the exception
    // follows a fixed opening, and the console line below has its own.
    EXPECT_EQ(controller.errorText(), QStringLiteral("Could not load model, error: disk full"));
    EXPECT_TRUE(fixture.console.contains("error downloading model: disk full"));
    EXPECT_FALSE(fixture.pipeStates.didCancelDownload());
}

// A switch during a download that stops at the Single Model Install alert: the download it
// interrupted is no longer the current preparation, whatever it reports while the alert asks.
TEST(ShellStartupController, WhileTheSingleModelInstallAlertAsksTheInterruptedPreparationIsIgnored)
{
    // Both ways the old download can end are played on a fresh fixture each, since either could
    // disturb the open question.
    for (const bool succeeds : {false, true}) {
        SCOPED_TRACE(succeeds ? "its success" : "its failure");
        StartupFixture fixture;
        fixture.select("coreml-dreamshaper-v8");
        auto& controller = fixture.make();
        controller.onAppear();
        fixture.prepare().send(Phase::downloading(0.5));
        testsupport::runMainQueueUntilIdle();

        // Gives the alert a reason: another model is installed, the change flag is set below, and
        // the delete switch was never stored, which is the case that asks.
        testsupport::installPackage(fixture.models(),
                                    *fixture.services.catalogue().builtIns().entry("coreml-stable-diffusion-1-4-vaee"),
                                    AttentionVariant::original);
        fixture.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
        fixture.select("coreml-small-stable-diffusion-v0");
        controller.setCurrentViewKind(ViewKind::switchingModel);
        testsupport::runMainQueueUntilIdle();
        ASSERT_TRUE(controller.showSingleModelInstallAlert());
        // Still only the interrupted preparation. The one for the new selection waits for the
        // answer, so "the newest in the list" is not the same as "the current one" at this point.
        ASSERT_EQ(fixture.preparations.size(), 1u);

        // Filled only when the old download succeeds, so the check on it further down is skipped
        // in the failing pass.
        std::shared_ptr<testsupport::FakePipeline> stale;
        if (succeeds)
            fixture.preparations[0].succeed(fakePipeline(&stale));
        else
            fixture.preparations[0].fail("cancelled");
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(controller.currentViewKind(), ViewKind::loading);
        EXPECT_TRUE(controller.showSingleModelInstallAlert()) << "the question stays";
        // A late result is not stored. It is unloaded once instead, because nothing else would
        // release the model it holds.
        EXPECT_EQ(fixture.generation.pipeline(), nullptr);
        if (stale) {
            EXPECT_EQ(stale->unloads, 1);
        }
        // The old preparation's end must not move the selection back either, although a failed
        // switch does so when a working model is still loaded.
        EXPECT_EQ(fixture.services.settings().model().modelId, "coreml-small-stable-diffusion-v0");

        // Cancel answers the question without deleting, and the install goes on for the model
        // chosen last.
        controller.cancelSingleModelInstall();
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(fixture.preparations.size(), 2u);
        EXPECT_EQ(fixture.preparations[1].loader->model().modelId, "coreml-small-stable-diffusion-v0");
    }
}

// A retry while the first preparation is still open makes that one out of date. Neither its phases
// nor its pipeline may count after that.
TEST(ShellStartupController, ASupersededSuccessUnloadsItsPipelineAndPhasesOfOldPreparationsAreIgnored)
{
    StartupFixture fixture;
    fixture.select("coreml-dreamshaper-v8");
    auto& controller = fixture.make();
    fixture.prepare();
    controller.retryDownload();
    testsupport::runMainQueueUntilIdle();
    ASSERT_EQ(fixture.preparations.size(), 2u);

    // Sent through the old loader. The progress has to stay at 0.0 and not jump to 0.9, since the
    // bar belongs to the new preparation.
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
    // Compares the inner fakes, because what shows that the right result was stored is the
    // pipeline inside the wrapper.
    EXPECT_EQ(fixture.generation.pipeline()->pipeline(), current);
    EXPECT_EQ(current->unloads, 0);
}

// Follows one successful switch. The loaded model goes on working through the whole download of
// the next one and is unloaded once, after the replacement has arrived.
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

    // Holds the wrapper, so that the check during the download can compare identity and not merely
    // see that some pipeline is set.
    const auto working = fixture.generation.pipeline();
    fixture.select("coreml-small-stable-diffusion-v0");
    // The switch has two stages. The screen changes at once, before the queue runs; the move to
    // loading and the new preparation come with the queue. Running the queue first would hide the
    // stage in between.
    controller.setCurrentViewKind(ViewKind::switchingModel);
    EXPECT_EQ(controller.screen(), Screen::switchingModel) << "the empty row shows first";
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(loaded->unloads, 0) << "the working model stays until the new one has loaded";
    EXPECT_EQ(fixture.generation.pipeline(), working);
    EXPECT_EQ(controller.currentViewKind(), ViewKind::loading);
    // The text starts afresh for the new model and names none, since no phase of its preparation
    // has come in yet.
    EXPECT_EQ(controller.preparationPhase(), QStringLiteral("Downloading…"));
    EXPECT_EQ(controller.startupModelId(), QStringLiteral("coreml-small-stable-diffusion-v0"));
    ASSERT_EQ(fixture.preparations.size(), 2u);
    EXPECT_EQ(fixture.preparations[1].loader->model().modelId, "coreml-small-stable-diffusion-v0");
    EXPECT_TRUE(fixture.console.contains("MODEL: Stable Diffusion Small v0"));
    std::shared_ptr<testsupport::FakePipeline> replacement;
    fixture.preparations[1].succeed(fakePipeline(&replacement));
    testsupport::runMainQueueUntilIdle();
    // The count rises from 0 to 1 only here, so there was no moment without a usable model and no
    // second unload.
    EXPECT_EQ(loaded->unloads, 1) << "unloaded once replaced";
    EXPECT_EQ(fixture.generation.pipeline()->pipeline(), replacement);
}

// Every preparation takes the 8-bit switch as it stands when it begins, on every device (phones
// and tablets, which keep their units, too).
TEST(ShellStartupController, APreparationLoadsWithTheEightBitSwitchAsItStands)
{
    // The same steps for a phone and a desktop, because the two differ in how they treat the
    // compute units but not in this setting.
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        SCOPED_TRACE(int(idiom));
        StartupFixture fixture(testsupport::fixedProfile(idiom));
        fixture.select("coreml-dreamshaper-v8");
        fixture.generation.eightBit = false;
        auto& controller = fixture.make();
        controller.onAppear();
        ScriptedPreparation& first = fixture.prepare();
        EXPECT_FALSE(first.loader->eightBitProducts());
        first.succeed(fakePipeline());
        testsupport::runMainQueueUntilIdle();

        // Turned on between two preparations of one controller. The second loader sees true, so
        // the value is read when each preparation begins and not once when the controller is made.
        fixture.generation.eightBit = true;
        fixture.select("coreml-small-stable-diffusion-v0");
        controller.setCurrentViewKind(ViewKind::switchingModel);
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(fixture.preparations.size(), 2u);
        EXPECT_TRUE(fixture.preparations[1].loader->eightBitProducts());
    }
}

// A first run where the user never took the download offer but chose a model of their own (an
// imported one): the switch ends the first run, so the offer never comes back over the model, on
// this switch or any later one, and no progress sheet is left behind.
TEST(ShellStartupController, ChoosingAModelEndsTheFirstRun)
{
    StartupFixture fixture(testsupport::fixedProfile(DeviceIdiom::desktop));
    auto& controller = fixture.make();
    controller.onAppear();
    // The manual clock moves by 3 and then 1, in all the 4 that other tests advance at one go, and
    // the offer appears without any real waiting.
    fixture.clock.advance(3);
    fixture.clock.advance(1);
    ASSERT_EQ(controller.screen(), Screen::firstRun);
    ASSERT_TRUE(controller.initialDownloadSheetShown());

    // Two switches in a row. The first ends the first run; the second shows that the offer stays
    // away on later switches too.
    for (const char* id : {"coreml-dreamshaper-v8", "coreml-small-stable-diffusion-v0"}) {
        SCOPED_TRACE(id);
        fixture.select(id);
        controller.setCurrentViewKind(ViewKind::switchingModel);
        testsupport::runMainQueueUntilIdle();
        // Gives any sheet that appears after a delay its chance to come up before the checks that
        // none did.
        fixture.clock.advance(2);
        EXPECT_TRUE(controller.modelDownloadAccepted());
        // Choosing a model counts as accepting and is stored, so the next start does not make the
        // offer either.
        EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::didAcceptSDmodelDownloadKey)), true);
        EXPECT_EQ(controller.screen(), Screen::installing);
        EXPECT_FALSE(controller.initialDownloadSheetShown());
        EXPECT_FALSE(controller.installProgressSheetShown()) << "no \"Loading … Got it\" sheet";
        // The load ends and the screen moves on to text to image, which is where the offer could
        // otherwise come back over the finished model.
        fixture.preparations.back().succeed(fakePipeline());
        testsupport::runMainQueueUntilIdle();
        controller.setCurrentViewKind(ViewKind::textToImage);
        EXPECT_FALSE(controller.showInitialDownloadView());
    }
    EXPECT_EQ(fixture.preparations.size(), 2u) << "one load per switch, none of the first-run offer";
}

// "Use This Model" of an import begun on the first-run sheet selects the model and loads it; an id
// the catalogue does not hold changes nothing.
TEST(ShellStartupController, AModelImportedFromTheFirstRunSheetIsLoaded)
{
    StartupFixture fixture(testsupport::fixedProfile(DeviceIdiom::desktop));
    auto& controller = fixture.make();
    controller.onAppear();
    // Brings up the first-run sheet, the state from which the import is begun.
    fixture.clock.advance(4);
    // An id the catalogue does not hold leaves the sheet where it is, with no selection made. The
    // valid id after it then starts the only preparation.
    controller.useImportedModel(QStringLiteral("user-not-there"));
    EXPECT_EQ(controller.screen(), Screen::firstRun);
    controller.useImportedModel(QStringLiteral("coreml-dreamshaper-v8"));
    testsupport::runMainQueueUntilIdle();
    // The choice is written to the stored model id, so it also holds for the next start.
    EXPECT_EQ(fixture.defaults().stringForKey(QStringLiteral("model")), QStringLiteral("coreml-dreamshaper-v8"));
    ASSERT_EQ(fixture.preparations.size(), 1u);
    EXPECT_EQ(fixture.preparations.back().loader->model().modelId, "coreml-dreamshaper-v8");
    EXPECT_TRUE(controller.modelDownloadAccepted());
    EXPECT_FALSE(controller.initialDownloadSheetShown());
}

TEST(ShellStartupController, AFailedPreparationEndsTheDownloadAndAFailedSwitchKeepsTheWorkingModel)
{
    using ModelSection::Status;
    // Turns the shared download state into the status the controls panel would show, with the
    // offer taken as accepted. This checks the controller's states from the side of a view that
    // reads them.
    const auto panelStatus = [](StartupFixture& fixture) {
        return ModelSection::modelStatus({.state = fixture.pipeStates.pipelineDownloaderState().kind(),
                                          .downloadAccepted = true});
    };
    {
        // The first preparation fails: no model to fall back on.
        StartupFixture fixture;
        fixture.select("coreml-dreamshaper-v8");
        auto& controller = fixture.make();
        auto& first = fixture.prepare();
        first.send(Phase::downloading(0.4));
        testsupport::runMainQueueUntilIdle();
        // Makes sure the panel really showed a download before the failure, so that the `none`
        // afterwards is a change.
        ASSERT_EQ(panelStatus(fixture), Status::downloadingText);
        first.fail("no network");
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::failed);
        EXPECT_EQ(panelStatus(fixture), Status::none) << "no download is under way any more";
        EXPECT_EQ(controller.currentViewKind(), ViewKind::error);
    }
    {
        // A switch whose download fails: the working model stays loaded and selected.
        StartupFixture fixture;
        fixture.select("coreml-dreamshaper-v8");
        auto& controller = fixture.make();
        controller.onAppear();
        std::shared_ptr<testsupport::FakePipeline> working;
        auto& first = fixture.prepare();
        // The scripted preparation writes no files, so the test puts the model's folder there
        // itself. Without it the fall-back below would not hold: a working model is kept only
        // while its folder still exists, as the last part of this test shows.
        testsupport::writeModelFolderItems(first.loader->modelFolderPath());  // what the preparation installed
        first.succeed(fakePipeline(&working));
        testsupport::runMainQueueUntilIdle();
        const auto loaded = fixture.generation.pipeline();
        ASSERT_NE(loaded, nullptr);

        fixture.select("coreml-small-stable-diffusion-v0");
        controller.setCurrentViewKind(ViewKind::switchingModel);
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(fixture.preparations.size(), 2u);
        EXPECT_EQ(fixture.generation.pipeline(), loaded) << "kept while the new model downloads";
        EXPECT_EQ(working->unloads, 0);
        // Moves the shared state away from ready, so that the check for ready after the failure
        // shows it was put back.
        fixture.preparations[1].send(Phase::downloading(0.3));
        testsupport::runMainQueueUntilIdle();
        fixture.preparations[1].fail("no network");
        testsupport::runMainQueueUntilIdle();

        // The error appears on the screen, but underneath nothing has changed: same pipeline, not
        // unloaded, the old model selected again, and the shared state ready.
        EXPECT_EQ(fixture.generation.pipeline(), loaded);
        EXPECT_EQ(working->unloads, 0);
        EXPECT_EQ(fixture.services.settings().model().modelId, "coreml-dreamshaper-v8") << "still selected";
        EXPECT_EQ(controller.startupModelId(), QStringLiteral("coreml-dreamshaper-v8"));
        EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::ready);
        EXPECT_EQ(panelStatus(fixture), Status::none);
        EXPECT_EQ(controller.currentViewKind(), ViewKind::error) << "the failure is shown";
        EXPECT_EQ(controller.errorText(), QStringLiteral("Could not load model, error: no network"));

        // The retry names the model that failed and installs exactly that one; its success
        // replaces the working model.
        EXPECT_EQ(controller.startupModel().modelId, "coreml-small-stable-diffusion-v0");
        controller.retryDownload();
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(fixture.preparations.size(), 3u);
        EXPECT_EQ(fixture.preparations[2].loader->model().modelId, "coreml-small-stable-diffusion-v0");
        // The retry treats the working model as the switch did: it stays until the third
        // preparation succeeds, and only then is it unloaded.
        EXPECT_EQ(fixture.generation.pipeline(), loaded);
        std::shared_ptr<testsupport::FakePipeline> replacement;
        fixture.preparations[2].succeed(fakePipeline(&replacement));
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(working->unloads, 1);
        EXPECT_EQ(fixture.generation.pipeline()->pipeline(), replacement);
    }
    {
        // A switch that removed the working model's folder (the single-model install) and then
        // fails: nothing can load again, so nothing is kept.
        StartupFixture fixture;
        // The delete switch is on from the beginning, but no change of model is pending, so the
        // first preparation removes nothing. The flag set later makes the switch below delete.
        fixture.defaults().set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), true);
        fixture.select("coreml-dreamshaper-v8");
        auto& controller = fixture.make();
        controller.onAppear();
        std::shared_ptr<testsupport::FakePipeline> working;
        auto& first = fixture.prepare();
        // Copied out of the loader, because `first` may not be valid once the second preparation
        // is added.
        const fs::path workingFolder = first.loader->modelFolderPath();
        testsupport::writeModelFolderItems(workingFolder);
        first.succeed(fakePipeline(&working));
        testsupport::runMainQueueUntilIdle();

        fixture.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
        fixture.select("coreml-small-stable-diffusion-v0");
        controller.setCurrentViewKind(ViewKind::switchingModel);
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(fixture.preparations.size(), 2u);
        ASSERT_FALSE(fs::exists(workingFolder)) << "the single-model install removed it";
        fixture.preparations[1].fail("no network");
        testsupport::runMainQueueUntilIdle();

        // The opposite of the part before: with the folder gone the old model could not be loaded
        // again, so it is dropped and unloaded, the shared state is failed, and the selection
        // stays with the new model for a retry.
        EXPECT_EQ(fixture.generation.pipeline(), nullptr);
        EXPECT_EQ(working->unloads, 1);
        EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::failed);
        EXPECT_EQ(fixture.services.settings().model().modelId, "coreml-small-stable-diffusion-v0");
        EXPECT_EQ(controller.currentViewKind(), ViewKind::error);
    }
}

// After a failed download the error sheet can suggest a smaller 6-bit model. The suggestion has to
// be one this device lists, and the button and the retry have to mean the same model.
TEST(ShellStartupController, TheSixBitRecommendationIsOfThisDevicesCatalogueAndTheRetryInstallsIt)
{
    struct Row {
        DeviceIdiom idiom;
        const char* from;
        const char* to;  // empty: the device's default model
    };
    const Row rows[] = {
        {DeviceIdiom::desktop, "coreml-small-stable-diffusion-v0", "coreml-stable-diffusion-2-1-base-palettized"},
        {DeviceIdiom::desktop, "coreml-stable-diffusion-1-4-vaee", "coreml-stable-diffusion-1-4-palettized"},
        {DeviceIdiom::desktop, "coreml-stable-diffusion-2-1-base-vaee", "coreml-stable-diffusion-2-1-base-palettized"},
        {DeviceIdiom::desktop, "coreml-dreamshaper-v8", "coreml-dreamshaper-v8_6bit"},
        {DeviceIdiom::desktop, "coreml-realisticVision-v51", "coreml-realisticVision-v51_nocn_6bit"},
        {DeviceIdiom::desktop, "coreml-sweetMix-fp16-v21", "coreml-sweetMixV21Base_nocn_6bit"},
        // Outside the table: the default of the device's own catalogue, never the phone's on a
        // desktop (which the desktop does not list, so its retry would install another model).
        {DeviceIdiom::desktop, "coreml-stable-diffusion-xl-base", ""},
        {DeviceIdiom::phone, "coreml-kavro_photo_v1_6bit_nocn", ""},
        {DeviceIdiom::tablet, "coreml-lcm-kavro_v1_6bit_nocn", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.from);
        StartupFixture fixture(testsupport::fixedProfile(row.idiom));
        fixture.select(row.from);
        auto& controller = fixture.make();
        // The suggestion is asked for after a failure, so each row first lets its own model's
        // preparation fail.
        fixture.prepare().fail("no network");
        testsupport::runMainQueueUntilIdle();
        // Tests the first character: an empty name falls through to the default of this device's
        // own catalogue.
        const std::string expected = *row.to ? row.to : fixture.services.catalogue().defaultModel().modelId;
        const ModelInfo variant = controller.betterQuantizedVariant();
        EXPECT_EQ(variant.modelId, expected);
        ASSERT_TRUE(fixture.services.catalogue().model(variant.modelId)) << "listed on this device";

        // Only picks the suggested model; nothing is downloaded yet. The button's text already
        // gives that model's archive size, and the retry below starts the download.
        controller.switchToBetterQuantizedModel();
        EXPECT_EQ(controller.retryButtonText(),
                  QStringLiteral("Retry Download (") + doubleQText(variant.zipWeight) + QStringLiteral(" GB)"));
        controller.retryDownload();
        testsupport::runMainQueueUntilIdle();
        // One preparation that failed and one for the retry. The second loader has to carry the
        // suggested id and not the one that failed.
        ASSERT_EQ(fixture.preparations.size(), 2u);
        EXPECT_EQ(fixture.preparations[1].loader->model().modelId, variant.modelId) << "the model the button names";
    }
}

// Before any preparation the controller already names the selected model, whatever the device. An
// id that is not in the catalogue gives the default model instead.
TEST(ShellStartupController, TheFirstStartupModelIsTheSelectedOne)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::tablet, DeviceIdiom::desktop}) {
        StartupFixture fixture(testsupport::fixedProfile(idiom));
        auto& controller = fixture.make();
        EXPECT_EQ(controller.startupModel().modelId, fixture.services.settings().model().modelId) << int(idiom);
    }
    StartupFixture unknown;
    unknown.select("coreml-no-such-model");
    // A string under a key that is read as a bool. It does not count as consent, so the offer
    // would still be made.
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
        // The preparation is not scripted here: loader, transfer, unpacking and loading all run
        // for real.
        StartupFixture fixture(testsupport::fixedProfile(), false);
        const ModelInfo model = fixture.services.settings().model();
        // Used only for names: the archive the server has to offer and the folder name inside it.
        // The app's own loader does the work.
        const PipelineLoader named(model, MLComputeUnits::cpuOnly, true, UINT32_MAX,
                                   fixture.services.loaderEnvironment());
        testsupport::TemporaryDirectory source;
        sdfixture::writeFolder(source.path());
        // The tree is packed under the model's folder name, so that the unpacked archive is that
        // folder.
        server.route("/models/" + named.archiveName(),
                     testsupport::HttpReply{.body = testsupport::zipArchiveBytes(
                                                testsupport::zipEntriesOfTree(source.path(), named.modelFolderName(), true))});

        auto& controller = fixture.make();
        std::vector<QString> texts;
        // The texts are collected as they change, because the one for installing may be gone again
        // long before the test gets to look.
        QObject::connect(&controller, &StartupController::preparationPhaseChanged,
                         [&] { texts.push_back(controller.preparationPhase()); });
        controller.onAppear();
        controller.acceptModelDownload();
        // Only a guard of 120000 ms, two minutes. The loop normally ends with a stored pipeline or
        // the error view. Draining the queue once would not do, because the real work goes on in
        // other threads and its posts arrive later.
        const QDeadlineTimer deadline(120'000);
        while (!fixture.generation.pipeline() && controller.currentViewKind() != ViewKind::error
               && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
        testsupport::runMainQueueUntilIdle();

        ASSERT_NE(fixture.generation.pipeline(), nullptr) << controller.errorText().toStdString();
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(texts.front().startsWith(QStringLiteral("Downloading ")));
        // The text is only searched for, not expected at a given place, since the number of
        // downloading texts before it depends on how the transfer is cut up.
        EXPECT_NE(std::find(texts.begin(), texts.end(), QStringLiteral("⛭ Installing model…")), texts.end());
        EXPECT_EQ(texts.back(), QStringLiteral("Loading"));
        EXPECT_EQ(fixture.pipeStates.pipelineDownloaderState().kind(), PipelineState::Kind::ready);
        EXPECT_EQ(fixture.generation.rescans, 1);
        EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::didAcceptSDmodelDownloadKey)), true);
    }
    {
        // A bucket without the archive answers 404: the error state.
        testsupport::LoopbackHttpServer empty;
        // The variable now points at a server without routes. This is done before the fixture is
        // made, so that the start-up sees the new address from the beginning.
        qputenv("KAVRO_MODEL_BASE", empty.url("/models/").toString().toUtf8());
        StartupFixture fixture(testsupport::fixedProfile(), false);
        auto& controller = fixture.make();
        controller.onAppear();
        controller.acceptModelDownload();
        const QDeadlineTimer deadline(60'000);
        while (controller.currentViewKind() != ViewKind::error && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
        // Gathers the captured console, which is printed if the error view does not come and would
        // then tell how far the preparation got.
        std::string lines;
        for (const auto& line : fixture.console.lines())
            lines += line + "\n";
        EXPECT_EQ(controller.currentViewKind(), ViewKind::error) << lines;
        EXPECT_TRUE(controller.errorText().startsWith(QStringLiteral("Could not load model, error: ")));
    }
    qunsetenv("KAVRO_MODEL_BASE");
}

// The advice to look at the connection is right only for some causes. The table pairs each error
// with the text it should give and, through that text, with whether a retry makes sense.
TEST(ShellStartupController, TheInstallErrorSheetExplainsACauseThatIsNotTheConnection)
{
    using Reason = DownloadError::Reason;
    const QString advice = QString::fromLatin1(StartupScreens::connectionAdvice);
    struct Row {
        const char* why;
        std::exception_ptr error;
        QString explanation;
    };
    // Broken, stalled and short transfers get the connection advice. A missing, malformed or
    // refused address names the setting to change. The rest, such as an HTTP status or a full
    // disk, show the error's own message and invite another try.
    const Row rows[] = {
        {"the transfer broke off", std::make_exception_ptr(DownloadError(Reason::transferFailed, "Connection refused")), advice},
        {"nothing arrived for a minute", std::make_exception_ptr(DownloadError(Reason::stalled, "stalled")), advice},
        {"the archive came short", std::make_exception_ptr(DownloadError(Reason::incomplete, "12 of 20 bytes")), advice},
        {"no download address",
         std::make_exception_ptr(ModelDownloadAddressError()),
         QStringLiteral("No model download address is configured, so the model cannot be downloaded.\n\nStart Kavro "
                        "again with KAVRO_MODEL_BASE set to the address of the model archives.")},
        {"an address that is not one",
         std::make_exception_ptr(ModelDownloadAddressError("The model download address \"::\" is not a valid address")),
         QStringLiteral("The model download address \"::\" is not a valid address, so the model cannot be downloaded."
                        "\n\nStart Kavro again with KAVRO_MODEL_BASE set to the address of the model archives.")},
        {"a plain http address is refused",
         std::make_exception_ptr(PreparationError(PreparationError::Reason::insecureDownloadAddress,
                                                  "Refusing to download a model over an insecure address (https is "
                                                  "required): http://models.example.org/a.zip")),
         QStringLiteral("Refusing to download a model over an insecure address (https is required): "
                        "http://models.example.org/a.zip.\n\nStart Kavro again with an https address in KAVRO_MODEL_BASE.")},
        {"the server has no such archive", std::make_exception_ptr(DownloadError(Reason::httpStatus, "HTTP 404")),
         QStringLiteral("The model could not be installed: HTTP 404\n\nTap the button to try again.")},
        {"the disk", std::make_exception_ptr(DownloadError(Reason::fileSystem, "No space left on device")),
         QStringLiteral("The model could not be installed: No space left on device\n\nTap the button to try again.")},
        {"a package that does not load", std::make_exception_ptr(std::runtime_error("Unet.mlmodelc has no model.pt")),
         QStringLiteral("The model could not be installed: Unet.mlmodelc has no model.pt\n\nTap the button to try again.")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(StartupScreens::installErrorExplanation(row.error, DeviceIdiom::phone), row.explanation) << row.why;
        // Only a missing or refused address makes the same download fail again.
        EXPECT_EQ(StartupScreens::retryCanSucceed(row.error), !row.explanation.contains(QStringLiteral("Start Kavro again")))
            << row.why;
        // The desktop clicks and names no Core ML; the rest reads the same.
        QString desktop = row.explanation;
        // The expected desktop text is derived from the phone's. The replacement is
        // case-sensitive, hence both "tap" and "Tap"; a text with none of these phrases stays as
        // it is and has to match unchanged.
        desktop.replace(QStringLiteral("required Core ML model"), QStringLiteral("required model"))
            .replace(QStringLiteral("tap the button"), QStringLiteral("click the button"))
            .replace(QStringLiteral("Tap the button"), QStringLiteral("Click the button"));
        EXPECT_EQ(StartupScreens::installErrorExplanation(row.error, DeviceIdiom::desktop), desktop) << row.why;
    }
}

// The same explanations, reached through a real preparation: the loader has to refuse by itself,
// and its cause has to arrive at the controller in one piece.
TEST(ShellStartupController, APreparationWithoutAUsableAddressShowsItsCause)
{
    struct Row {
        const char* why;
        const char* base;  // null: none configured
        const char* explanationStart;
    };
    const Row rows[] = {
        {"none configured", nullptr, "No model download address is configured, so the model cannot be downloaded."},
        {"plain http to another host", "http://models.example.org/bucket/",
         "Refusing to download a model over an insecure address (https is required): http://models.example.org/bucket/"},
    };
    for (const Row& row : rows) {
        // Set or removed before the fixture is made, so that a value left from the previous row
        // cannot decide this one.
        if (row.base)
            qputenv("KAVRO_MODEL_BASE", row.base);
        else
            qunsetenv("KAVRO_MODEL_BASE");
        StartupFixture fixture(testsupport::fixedProfile(), false);
        auto& controller = fixture.make();
        // Before anything has failed there is no cause to explain, so the sheet's text is the
        // connection advice in the desktop's wording.
        EXPECT_EQ(controller.errorExplanation(),
                  wordedFor(DeviceIdiom::desktop, QString::fromLatin1(StartupScreens::connectionAdvice)));
        controller.onAppear();
        controller.acceptModelDownload();
        // 60000 ms, one minute, as a guard. If it runs out, the ASSERT after the loop ends the
        // test with the row's name.
        const QDeadlineTimer deadline(60'000);
        while (controller.currentViewKind() != ViewKind::error && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
        ASSERT_EQ(controller.currentViewKind(), ViewKind::error) << row.why;
        EXPECT_TRUE(controller.errorExplanation().startsWith(QString::fromUtf8(row.explanationStart)))
            << row.why << ": " << controller.errorExplanation().toStdString();
        // The address is fixed when the app is started, so the same download would fail the same
        // way again.
        EXPECT_FALSE(controller.offersRetry()) << row.why << ": the desktop offers to quit, not a retry that fails again";
    }
    qunsetenv("KAVRO_MODEL_BASE");
}

// The first start of a build without a download address: the import leads where a checkpoint
// can be imported; a download that failed is not kept as the user's choice, so the next start
// asks again; an import that ends without a model brings back the sheet it replaced.
TEST(ShellStartupController, WithoutADownloadAddressTheImportLeadsAndAFailedDownloadIsNotRemembered)
{
    struct Row {
        const char* base;
        DeviceIdiom idiom;
        // `downloadOffered` depends on the address alone; `importLeads` also on the device.
        bool downloadOffered, importLeads;
    };
    // Without an address the import leads on the desktop, but on the phone neither is offered.
    // With an https address the download is offered and the import steps back. The value "::" is
    // set but is not an address, so it counts like none.
    for (const Row& row : {Row{nullptr, DeviceIdiom::desktop, false, true}, Row{nullptr, DeviceIdiom::phone, false, false},
                           Row{"https://models.example.org/kavro/", DeviceIdiom::desktop, true, false},
                           Row{"::", DeviceIdiom::desktop, false, true}}) {
        if (row.base)
            qputenv("KAVRO_MODEL_BASE", row.base);
        else
            qunsetenv("KAVRO_MODEL_BASE");
        StartupFixture fixture(testsupport::fixedProfile(row.idiom));
        auto& controller = fixture.make();
        EXPECT_EQ(controller.downloadOffered(), row.downloadOffered) << (row.base ? row.base : "none");
        EXPECT_EQ(controller.importLeads(), row.importLeads) << (row.base ? row.base : "none");
    }
    qunsetenv("KAVRO_MODEL_BASE");

    struct Failure {
        const char* why;
        std::exception_ptr error;
        // Whether the stored consent should survive the failure. It does when the model was
        // downloaded and only failed to load, and does not when the download itself failed.
        bool remembered;
    };
    const Failure failures[] = {
        {"no address", std::make_exception_ptr(ModelDownloadAddressError()), false},
        {"the transfer broke off", std::make_exception_ptr(DownloadError(DownloadError::Reason::transferFailed, "reset")), false},
        {"a model that downloaded but does not load", std::make_exception_ptr(std::runtime_error("bad weights")), true},
    };
    for (const Failure& failure : failures) {
        StartupFixture fixture(testsupport::fixedProfile(DeviceIdiom::desktop));
        auto& controller = fixture.make();
        controller.onAppear();
        fixture.clock.advance(4);
        ASSERT_TRUE(controller.initialDownloadSheetShown());
        controller.acceptModelDownload();
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(fixture.preparations.size(), 1u);
        // Set on the promise directly so that the exception keeps its type. fail() would make a
        // std::runtime_error of it, which is the one case here that is remembered.
        fixture.preparations.back().promise->setException(failure.error);
        fixture.preparations.back().promise->finish();
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(controller.screen(), Screen::error) << failure.why << ": the failure is shown now";
        EXPECT_EQ(fixture.defaults().boolForKey(QLatin1String(StartupController::didAcceptSDmodelDownloadKey)),
                  failure.remembered)
            << failure.why;
        // The next start: the first-run offer again, or the remembered choice's retry.
        StartupFixture next(testsupport::fixedProfile(DeviceIdiom::desktop));
        // The second fixture has a root of its own, so the stored value is carried over by hand to
        // play the next start.
        next.defaults().set(QLatin1String(StartupController::didAcceptSDmodelDownloadKey), failure.remembered);
        EXPECT_EQ(next.make().modelDownloadAccepted(), failure.remembered) << failure.why;
    }

    StartupFixture fixture(testsupport::fixedProfile(DeviceIdiom::desktop));
    auto& controller = fixture.make();
    controller.onAppear();
    fixture.clock.advance(4);
    ASSERT_TRUE(controller.initialDownloadSheetShown());
    controller.setShowInitialDownloadView(false);  // the import took the sheet's place
    // With no model chosen, an import that ends empty-handed has to bring the offer back, or the
    // first run would be left without a way on.
    controller.importEndedWithoutModel();
    EXPECT_TRUE(controller.initialDownloadSheetShown()) << "the first-run sheet returns";
    controller.useImportedModel(QStringLiteral("coreml-dreamshaper-v8"));
    testsupport::runMainQueueUntilIdle();
    // The same call once a model has been chosen and is loading: now it must change nothing.
    controller.importEndedWithoutModel();
    EXPECT_FALSE(controller.showInitialDownloadView()) << "no sheet over a model being loaded";
}

// A model folder that is there but holds no model is not installed: the start-up downloads it,
// and when that fails, Retry downloads it and puts the model in the folder's place.
TEST(ShellStartupController, RetryRepairsAFolderThatHoldsNoModel)
{
    testsupport::LoopbackHttpServer server;
    qputenv("KAVRO_MODEL_BASE", server.url("/models/").toString().toUtf8());
    {
        StartupFixture fixture(testsupport::fixedProfile(), false);
        const ModelInfo model = fixture.services.settings().model();
        // Made with the fixture's own units, so that it names the folder the start-up will look
        // at, and the test can spoil that very folder.
        const PipelineLoader named(model, fixture.generation.units, false, UINT32_MAX,
                                   fixture.services.loaderEnvironment());
        fs::create_directories(named.modelFolderPath());
        // One empty file makes a folder that exists but holds no model. The ASSERT below confirms
        // that it does not count as installed, which the rest of the test rests on.
        testsupport::writeFile(named.modelFolderPath() / "merges.txt", "");  // what is left of a model
        ASSERT_FALSE(named.isModelInstalled());

        auto& controller = fixture.make();
        // Waits for a pipeline or the error view, at most two minutes. When used after the retry
        // it relies on retryDownload() having left the error view already, since the old error
        // would otherwise end the loop at once.
        const auto settle = [&] {
            const QDeadlineTimer deadline(120'000);
            while (!fixture.generation.pipeline() && controller.currentViewKind() != ViewKind::error
                   && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
            testsupport::runMainQueueUntilIdle();
        };
        // The bucket has no archive yet: the download is tried, and fails.
        controller.onAppear();
        controller.acceptModelDownload();
        settle();
        ASSERT_EQ(controller.currentViewKind(), ViewKind::error);
        // The server counts requests it has no route for as well, so 1 shows that the download was
        // tried once although there was nothing to send.
        EXPECT_EQ(server.requestCount("/models/" + named.archiveName()), 1) << "downloaded, not loaded as it was";
        EXPECT_TRUE(fs::exists(named.modelFolderPath() / "merges.txt")) << "a failed download touches nothing";

        testsupport::TemporaryDirectory source;
        sdfixture::writeFolder(source.path());
        // Only now is there an archive, so the retry meets a different server from the first
        // attempt and can succeed.
        server.route("/models/" + named.archiveName(),
                     testsupport::HttpReply{.body = testsupport::zipArchiveBytes(
                                                testsupport::zipEntriesOfTree(source.path(), named.modelFolderName(), true))});
        controller.retryDownload();
        settle();
        ASSERT_NE(fixture.generation.pipeline(), nullptr) << controller.errorText().toStdString();
        // The count goes on from the first attempt: one refused request and one that was served.
        EXPECT_EQ(server.requestCount("/models/" + named.archiveName()), 2);
        EXPECT_TRUE(isInstalledModelFolder(named.modelFolderPath()));
        // This file was not in the spoiled folder, so it can only have come out of the archive.
        EXPECT_TRUE(fs::exists(named.modelFolderPath() / "vocab.json"));
        std::vector<std::string> leftovers;
        for (const auto& item : fs::directory_iterator(fixture.models()))
            if (item.path() != named.modelFolderPath())
                leftovers.push_back(item.path().filename().string());
        // Compared with an empty list, so that a failure prints the names of what was left behind.
        EXPECT_EQ(leftovers, std::vector<std::string>{}) << "no archive, no staging folder, no old folder";
    }
    qunsetenv("KAVRO_MODEL_BASE");
}

// Single Model Install shows what the start-up will do: ON only once the user agreed, which is
// also the only state in which the start-up removes without asking.
TEST(ShellStartupController, TheSingleModelInstallSwitchShowsWhatTheStartUpDoes)
{
    struct Row {
        const char* why;
        // Three states on purpose: never stored, true and false. The first and the last look the
        // same in the panel, but only the first makes the start-up ask.
        std::optional<bool> stored;
        bool shownOn;
        bool asks;
        bool removes;
    };
    const Row rows[] = {
        {"never chosen: shown off, the start-up asks", {}, false, true, false},
        {"agreed: shown on, removed without asking", true, true, false, true},
        {"refused: shown off, nothing asked or removed", false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        StartupFixture fixture;
        if (row.stored)
            fixture.defaults().set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), *row.stored);
        // A change of model has to be pending, or no row would ask or delete anything, whatever
        // the switch says.
        fixture.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
        // The panel reads the same defaults as the controller made below, so the row compares what
        // the user is shown with what then happens.
        GenerationContext hub(fixture.defaults(), fixture.services.profile(), &fixture.services.settings());
        PanelOptionsViewModel panel({&hub, &fixture.defaults()});
        EXPECT_EQ(panel.deleteOtherModelsBeforeInstall(), row.shownOn);

        const ModelInfo selected = fixture.services.catalogue().defaultModel();
        fixture.select(selected.modelId);
        // Another model of the catalogue, installed.
        const ModelInfo other = fixture.services.catalogue().builtIns().role("smallModel");
        testsupport::installPackage(fixture.models(), other, AttentionVariant::splitEinsum);
        auto& controller = fixture.make();
        controller.prepareStartupModel();
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(controller.showSingleModelInstallAlert(), row.asks);
        // Read before any answer is given: in the row that asks, the other model must still be
        // installed.
        EXPECT_EQ(!isModelInstalled(other, fixture.models()), row.removes);
    }
}

// What the single-model install removes: our own packages only, and nothing at all while the
// stored list of imported models cannot be read.
TEST(ShellStartupController, SingleModelInstallRemovesOnlyOurPackagesAndNothingWithoutTheList)
{
    struct Row {
        const char* why;
        const char* storedList;  // null: a readable list naming the imported model
        // The defaults file is overwritten with text that is not JSON, so the stored list of
        // imported models is lost along with everything else in it.
        bool unreadableFile;
        bool removes;
    };
    const Row rows[] = {
        {"the list read: our packages go, imported and unknown folders stay", nullptr, false, true},
        {"the list does not decode: nothing goes", "[{\"modelId\": 1}]", false, false},
        {"the defaults file was set aside: nothing goes", nullptr, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The parts are put together by hand, since StartupFixture has no place to write a
        // defaults file before the services open it.
        testsupport::TemporaryAppRoot root;
        fs::create_directories(root.paths().defaultsFile().parent_path());
        ModelInfo imported = testsupport::sampleModel("coreml-imported");
        imported.isUserModel = true;
        {
            // The seed lives in a block of its own, so it is gone before the file is overwritten
            // or opened again by the services.
            UserDefaults seed(root.paths().defaultsFile());
            seed.set(QLatin1String(StartupController::modelWasChangedKey), true);
            seed.set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), true);
            // Either the row's own text, whose modelId is a number, or a proper list with the
            // imported model in it.
            seed.set(ModelCatalogue::userModelsKey,
                     row.storedList ? QByteArray(row.storedList)
                                    : QByteArray::fromStdString(ModelInfo::encodeList({imported})));
        }
        if (row.unreadableFile)
            testsupport::writeFile(root.paths().defaultsFile(), "{ not json");
        testsupport::CapturedConsole console;
        auto parts = testsupport::appParts(root);
        // Puts defaults that read the prepared file in place of those the test support supplies.
        parts.defaults = std::make_shared<UserDefaults>(root.paths().defaultsFile());
        AppServices services(std::move(parts));
        PipeStates pipeStates;
        RecordedTargets generation;
        testsupport::FakeThermalSource thermal;
        testsupport::ManualMainClock clock;
        // The two flags were lost with the file, so they are stored again. Without them no
        // deletion would be due, and the row would pass without ever reaching the unreadable list.
        if (row.unreadableFile) {
            services.defaults().set(QLatin1String(StartupController::modelWasChangedKey), true);
            services.defaults().set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), true);
        }

        const fs::path models = root.paths().sdModelsFolder();
        const ModelInfo other = services.catalogue().builtIns().role("smallModel");
        testsupport::installPackage(models, other, AttentionVariant::splitEinsum);
        // An archive left over from one of our own packages; it goes or stays together with the
        // installed folder.
        testsupport::writeFile(models / (other.packageName(AttentionVariant::original) + ".zip"), "");
        // The imported model's folder, listed or not; a folder the user put there.
        testsupport::installPackage(models, imported, AttentionVariant::splitEinsumV2);
        // A model folder that neither the catalogue nor the stored list knows, and below it a
        // folder that is no model at all. Both have to stay even when the deletion runs.
        testsupport::installPackage(models, testsupport::sampleModel("coreml-unlisted"), AttentionVariant::original);
        fs::create_directories(models / "mine");

        std::vector<std::shared_ptr<QPromise<std::shared_ptr<Pipeline>>>> promises;
        StartupControllerParts controllerParts{&services.defaults(), &services.settings(), &services.catalogue(),
                                               services.profile(), services.loaderEnvironment(), &pipeStates,
                                               &generation, &thermal, &clock, {}, {}};
        // The loader is not looked at, because this test is about what happens on disk before a
        // preparation. The promises are kept so that they can be ended later.
        controllerParts.prepare = [&](const std::shared_ptr<PipelineLoader>&) {
            auto promise = std::make_shared<QPromise<std::shared_ptr<Pipeline>>>();
            promise->start();
            promises.push_back(promise);
            return promise->future();
        };
        {
            // The controller ends with this block, before the open promises are failed, so those
            // failures find no controller to report to.
            StartupController controller(std::move(controllerParts));
            controller.prepareStartupModel();
            testsupport::runMainQueueUntilIdle();
            // The switch is stored as on, so no row asks. In the rows that delete nothing, that is
            // due to the unreadable list and not to a question still open.
            EXPECT_FALSE(controller.showSingleModelInstallAlert());
            EXPECT_EQ(!isModelInstalled(other, models), row.removes);
            EXPECT_EQ(!fs::exists(models / (other.packageName(AttentionVariant::original) + ".zip")), row.removes);
            // Checked in each row: these three folders stay whether or not the deletion ran.
            EXPECT_TRUE(isModelInstalled(imported, models));
            EXPECT_TRUE(isModelInstalled(testsupport::sampleModel("coreml-unlisted"), models));
            EXPECT_TRUE(fs::exists(models / "mine"));
            // When the deletion is held back the console says why, so that it does not look as if
            // the switch had been ignored.
            if (!row.removes) {
                EXPECT_TRUE(console.contains("Single Model Install: the stored model list cannot be read; no model is removed"));
            }
        }
        // Ends the futures that are still open and drains the queue while the services and states
        // are alive, as the fixture's destructor does for the other tests.
        for (auto& promise : promises) {
            promise->setException(std::make_exception_ptr(std::runtime_error("test over")));
            promise->finish();
        }
        testsupport::runMainQueueUntilIdle();
    }
}
