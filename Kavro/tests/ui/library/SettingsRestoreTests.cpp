// Restoring a library sample's settings: the name tables, restore-all with its record, state and
// flags, the setting rows with their actions, blocking, the popup on phone and desktop, and a
// recipe applied to the controls through the opener, with the notice it leaves.

#include "core/shell/GalleryStore.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/LoRALibrary.h"
#include "core/network/NetworkSettings.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/ScreenCheck.h"
#include "ui/library/ModelsGalleryViewModel.h"
#include "ui/library/ModelsGridItemViewModel.h"
#include "ui/library/SettingsRestorer.h"
#include "ui/main/RecipeOpener.h"
#include "core/recipes/PngTextChunks.h"
#include "platform/MainPoster.h"
#include "ScreenPaths.h"

#include <StableDiffusion/PipelineSteps.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QQmlContext>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>

#include <cmath>
#include <limits>

using namespace Kavro;
using namespace Kavro::SettingsRestore;
using RowKind = SettingRow::Kind;

namespace {

// The two values no integer can hold. The date table below feeds them to dateSavedSeconds, and
// BadInputRestoresWhatItCan gives nan to a sample as its saved date; both expect 0 seconds.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// Names exactly as a sample stores them. They resolve to a scheduler by full, case-sensitive text,
// so an edit here that changes one letter makes the lookups return nothing instead of the enum
// value.
const QString lcmName = QStringLiteral("LCM (Latent Consistency Model)");
const QString pndmName = QStringLiteral("PNDM (Pseudo-linear multi-step)");

// The short name is what the Model row shows and what a recipe's "Model: Selected" is matched
// with, while the id is what a sample's modelID is matched with. isLCM decides whether restore-all
// may bring in the LCM scheduler, so it stays false unless a test asks for it.
ModelInfo catalogueModel(const std::string& id, const std::string& shortName, bool isLCM = false)
{
    ModelInfo model = testsupport::sampleModel(id);
    model.modelShortName = shortName;
    model.isLCM = isLCM;
    return model;
}

// A sample with an image, made with the selected model on the hub's compute units.
Item sampleItem()
{
    // Fields left unset here, such as the favourite flag and the video address, are part of the
    // data: tests expect the first to be recorded as false and the second as no value.
    Item item;
    item.id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    item.prompt = QStringLiteral("a lighthouse at dusk");
    item.stylePrompt = QStringLiteral("oil");
    item.negativePrompt = QStringLiteral("blurry");
    item.stepCount = 25;
    // The largest 32-bit unsigned value, 2^32 - 1. Passed through a signed 32-bit integer it would
    // turn into -1, and a float would round it to 4294967296, so this seed shows that the restored
    // number went through neither.
    item.seed = 4294967295u;
    item.guidanceScale = 7.5f;
    item.imageURL = QUrl(QStringLiteral("https://images.invalid/lighthouse.jpg"));
    // The fraction is there to be dropped: the record is expected to hold 1700000000 whole
    // seconds, not 1700000001.
    item.dateSaved = 1700000000.75;
    item.modelID = QStringLiteral("coreml-selected");
    // Has to be the display name of the units the fixture sets, cpuAndNeuralEngine. Otherwise a
    // plain restore from a state other than start-up would raise the different-model flag.
    item.processing = QStringLiteral("CPU, Neural Engine");
    item.isNSFW = true;
    item.scheduler = pndmName;
    item.schedulerTimeSpacing = QStringLiteral("Karras");
    return item;
}

ImageHandle smallImage()
{
    // A new image on each call. Tests compare the handles, not the pixels, so finding r.image in a
    // store proves that the very image given to the restorer was passed on and not an equal copy.
    QImage image(4, 4, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    return std::make_shared<const QImage>(image);
}

// Every service a restore touches, on fixtures, with a selected model in a small catalogue.
struct Restore {
    // Members are built in the order they are declared, whatever the order of this list: root
    // comes before the gallery that uses its paths, and defaults and tools before the generation
    // that refers to them. Moving a declaration can therefore leave a service holding something
    // not yet built.
    explicit Restore(DeviceIdiom idiom = DeviceIdiom::phone)
        : defaults(testsupport::inMemoryDefaults()),
          tools(*defaults),
          generation(*defaults, testsupport::fixedProfile(idiom), nullptr, &tools),
          last(*defaults),
          gallery(defaults, root.paths().applicationSupport()),
          worker(*defaults)
    {
        // Three cases for the model checks: the selected model, another model the catalogue knows,
        // and one marked as LCM. Ids outside this list, such as "coreml-gone" or "coreml-unknown",
        // stand for models that were removed.
        catalogue = {catalogueModel("coreml-selected", "Selected"), catalogueModel("coreml-other", "Other Model"),
                     catalogueModel("coreml-lcm", "Fast LCM", true)};
        selected = catalogue[0];
        // Matches the "CPU, Neural Engine" of sampleItem(), so a test that wants the units to
        // differ has to change one side itself.
        generation.setComputeUnits(StableDiffusion::MLComputeUnits::cpuAndNeuralEngine);
        testsupport::runMainQueueUntilIdle();  // the gallery's first load
        // The restorer comes last because its parts point at the members above. It gets both the
        // item and a loaded image, since restore-all stops without either; tests that need the
        // stopped case take one away again.
        restorer = std::make_unique<SettingsRestorer>(parts(idiom));
        restorer->setItem(sampleItem());
        restorer->setLoadedImage(image);
    }

    // The pointers and the captured this refer to this fixture and own nothing, so a restorer
    // built from these parts must not outlive it. A test may change a field of the returned value
    // before making its own restorer, as the cell test does with animationBatch.
    SettingsRestorer::Parts parts(DeviceIdiom idiom)
    {
        SettingsRestorer::Parts parts;
        parts.generation = &generation;
        parts.lastGeneration = &last;
        parts.imageSlots = &resultImages;
        parts.batchResults = &batch;
        parts.jobSettings = &jobs;
        parts.toolState = &tools;
        parts.canvasResults = &canvas;
        parts.animationBatch = &animation;
        parts.itemViewModel = &gallery;
        parts.remoteWorkerSettings = &worker;
        parts.genIsRunning = &running;
        // Asked through a callback and not copied in, so a test can assign r.selected after the
        // restorer was made and the next restore or recipe sees the new model.
        parts.selectedModel = [this] { return selected; };
        parts.allModels = [this] { return std::make_shared<const ModelList>(catalogue); };
        // A model with no entry in hashes answers with its own id, so the callback gives a usable
        // text for every model of the catalogue.
        parts.modelHash = [this](const ModelInfo& model) {
            const auto found = hashes.find(model.modelId);
            return found == hashes.end() ? QString::fromStdString(model.modelId) : found->second;
        };
        // Set for the desktop idiom alone. Tablet and phone share the other behaviour: the longer
        // title wording, larger controls and a sheet that closes after restore-all.
        parts.isMacCatalystApp = idiom == DeviceIdiom::desktop;
        return parts;
    }

    // Uses the enum value as an index, so the rows must come in the order of SettingRow::Kind. The
    // list is fetched again on each call, which lets a test see a row before and after a change;
    // at() throws if a kind has no row.
    SettingRow row(RowKind kind) const { return restorer->settingRows().at(std::size_t(kind)); }

    // Declared first, hence destroyed last: the folder outlives the gallery that was given a path
    // in it.
    testsupport::TemporaryAppRoot root;
    std::shared_ptr<UserDefaults> defaults;
    ToolState tools;
    GenerationContext generation;
    LastGeneration last;
    ImageSlots resultImages;
    BatchResults batch;
    JobSettings jobs;
    CanvasResults canvas;
    AnimationBatch animation;
    ItemViewModel gallery;
    RemoteWorkerSettings worker;
    GenIsRunning running;
    ModelList catalogue;
    std::map<std::string, QString> hashes;  // imported models' recorded checkpoint hashes
    ModelInfo selected;
    ImageHandle image = smallImage();
    // Declared last, so it is destroyed before the services it points to. Being a unique_ptr it
    // can also be dropped earlier, which the video test does while work is still queued.
    std::unique_ptr<SettingsRestorer> restorer;
};

TEST(SettingsRestoreNames, TablesAndConversions)
{
    // The numbers 0 to 3 are the known units. The neighbours on both sides, -1 and 4, must give an
    // empty name and not read outside a table.
    const std::pair<int, const char*> units[] = {
        {0, "CPU Only"}, {1, "CPU, GPU"}, {2, "CPU, GPU and Neural Engine"}, {3, "CPU, Neural Engine"}, {-1, ""}, {4, ""}};
    for (const auto& [value, name] : units)
        EXPECT_EQ(computeUnitsDisplayName(value), QString::fromUtf8(name)) << value;

    // Lookup is by exact text. An absent name, a name in other letter case and a sampler Kavro has
    // no scheduler for all give nullopt, which callers take as "leave the present choice alone".
    // "Euler a" shows that a sampler's short name is accepted as well.
    EXPECT_EQ(schedulerNamed(lcmName), StableDiffusionScheduler::lcmScheduler);
    EXPECT_EQ(schedulerNamed(QStringLiteral("Discrete Flow Scheduler (SD3)")), StableDiffusionScheduler::discreteFlowScheduler);
    EXPECT_EQ(schedulerNamed(QStringLiteral("lcm (latent consistency model)")), std::nullopt) << "case counts";
    EXPECT_EQ(schedulerNamed(QStringLiteral("Euler a")), StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    EXPECT_EQ(schedulerNamed(QStringLiteral("Euler SMEA Dy")), std::nullopt);
    EXPECT_EQ(schedulerNamed(std::nullopt), std::nullopt);
    EXPECT_EQ(spacingNamed(QStringLiteral("Karras")), TimeStepSpacing::karras);
    EXPECT_EQ(spacingNamed(QStringLiteral("Linear ")), std::nullopt) << "no trimming";

    // The style is joined on with a comma and a space when there is one; an empty style must not
    // leave a trailing ", " behind.
    EXPECT_EQ(fullPrompt("a cat", ""), "a cat");
    EXPECT_EQ(fullPrompt("a cat", "oil"), "a cat, oil");

    // Seconds are cut toward zero, so -1.5 gives -1 and not -2. Converting a double outside the
    // qint64 range is undefined in C++, so the range has to be tested first: 2^63 is one above the
    // largest qint64 and gives 0, while -2^63 is exactly the smallest and is kept.
    const std::pair<double, qint64> dates[] = {
        {1700000000.99, 1700000000}, {-1.5, -1}, {nan, 0}, {infinity, 0}, {-infinity, 0},
        {9223372036854775808.0, 0}, {-9223372036854775808.0, std::numeric_limits<qint64>::min()}, {-1e19, 0}};
    for (const auto& [date, seconds] : dates)
        EXPECT_EQ(dateSavedSeconds(date), seconds) << date;
}

TEST(SettingsRestoreAll, MakesTheSampleTheCurrentResult)
{
    // Everything set before the tap is left-over state from earlier work: batches, canvas, eraser,
    // a paused animation, video frames and an upscaler's source. Restore-all has to clear it all,
    // or the result pane would mix the sample with an older result. A store that restore-all newly
    // has to reset needs a line here and a matching check below.
    Restore r;
    r.batch.setBatchImages({BatchImage{}, BatchImage{}});
    r.batch.setViewingBatchImageIndex(1);
    r.jobs.setJobImages({BatchImage{}});
    r.last.setCurrentBatchImageCount(4);
    r.tools.setEraserIsOn(true);
    r.tools.setCanvasIsOn(true);
    r.canvas.setCanvasImages({CanvasImage{}});
    r.canvas.setCanvasFinalImage(smallImage());
    r.animation.setAnimationBatchState(AnimationBatchState::paused);
    r.generation.setGeneratedVideoFrames({VideoImages{}});
    r.generation.setCurrentVideoFrameIndex(7);
    // A state other than Startup is chosen on purpose. The different-model flag is not raised from
    // start-up, so only from here does its staying down show that the model and units were
    // compared and found equal.
    r.generation.setState(GenerationStates::UserCanceled{});
    r.resultImages.setImageBeforeUpscale(smallImage());
    QSignalSpy closed(r.restorer.get(), &SettingsRestorer::closeRequested);
    // Created right before the tap, so the lines compared further down are those of the restore
    // and not of the set-up above.
    testsupport::CapturedConsole console;

    r.restorer->restoreAllTapped();

    const GenerationContext& g = r.generation;
    EXPECT_EQ(g.positivePrompt(), "a lighthouse at dusk");
    EXPECT_EQ(g.stylePrompt(), "oil");
    EXPECT_EQ(g.negativePrompt(), "blurry");
    EXPECT_EQ(g.seed(), 4294967295.0) << "the seed is never -1";
    EXPECT_EQ(g.steps(), 25.0f);
    EXPECT_EQ(g.guidanceScale(), 7.5f);
    // The _Control values are twins of the main ones, and a restore must write both. If one were
    // left behind, the controls could show a number other than the one the next run uses.
    EXPECT_EQ(g.seed_Control(), 4294967295.0);
    EXPECT_EQ(g.steps_Control(), 25.0f);
    EXPECT_EQ(g.positivePrompt_Control(), "a lighthouse at dusk");
    EXPECT_EQ(g.scheduler(), StableDiffusionScheduler::pndmScheduler);
    EXPECT_EQ(g.timeStepSpacing(), TimeStepSpacing::karras);

    const LastGeneration& l = r.last;
    // The full prompt joins prompt and style, while the two parts are also recorded separately
    // below. The record takes the sample's stored texts for scheduler and spacing, not the enum
    // values they resolve to.
    EXPECT_EQ(l.lastFullPrompt(), "a lighthouse at dusk, oil");
    EXPECT_EQ(l.lastGeneratedSeed(), 4294967295u);
    EXPECT_EQ(l.restoredLibraryImage(), r.image);
    EXPECT_EQ(l.lastPrompt(), "a lighthouse at dusk");
    EXPECT_EQ(l.lastStylePrompt(), "oil");
    EXPECT_EQ(l.lastNegativePrompt(), "blurry");
    EXPECT_EQ(l.lastStepCount(), 25);
    EXPECT_EQ(l.lastGuidanceScale(), 7.5f);
    EXPECT_EQ(l.lastDateSaved(), 1700000000);
    EXPECT_EQ(l.lastModelID(), "coreml-selected");
    EXPECT_EQ(l.lastProcessing(), "CPU, Neural Engine");
    EXPECT_TRUE(l.lastIsNSFW());
    EXPECT_FALSE(l.lastIsFavorite()) << "absent counts as false";
    EXPECT_EQ(l.lastVideoURL(), std::nullopt);
    EXPECT_EQ(l.lastSchedulerName(), pndmName);
    EXPECT_EQ(l.lastTimeStepSpacingName(), "Karras");
    // One image is now the current result, so the count of 4 left from the earlier batch has to
    // drop to 1.
    EXPECT_EQ(l.currentBatchImageCount(), 1);
    EXPECT_EQ(r.resultImages.lastGeneratedImage(), r.image) << "the result pane shows the sample";
    EXPECT_EQ(r.resultImages.imageBeforeUpscale(), nullptr) << "nothing is left for the upscaler";

    // The test stops here on another state, because std::get on the next line would throw for it.
    ASSERT_TRUE(std::holds_alternative<GenerationStates::Complete>(g.state()));
    const auto& complete = std::get<GenerationStates::Complete>(g.state());
    EXPECT_EQ(complete.prompt, "a lighthouse at dusk, oil");
    EXPECT_EQ(complete.image, r.image);
    EXPECT_EQ(complete.seed, 4294967295u);
    // No run took place, so the state reports no elapsed time.
    EXPECT_EQ(complete.interval, 0.0);
    // The sample is marked NSFW, and the record above keeps that mark, but the Complete state
    // itself carries false.
    EXPECT_EQ(complete.isNSFW, false);

    EXPECT_TRUE(r.batch.batchImages().empty());
    EXPECT_EQ(r.batch.viewingBatchImageIndex(), std::nullopt);
    EXPECT_TRUE(r.jobs.jobImages().empty());
    EXPECT_FALSE(r.tools.eraserIsOn());
    EXPECT_FALSE(r.tools.canvasIsOn());
    EXPECT_TRUE(r.canvas.canvasImages().empty());
    EXPECT_EQ(r.canvas.canvasFinalImage(), nullptr);
    // The animation state is held in two places, the batch and the generation context. Both have
    // to come back to standBy, or parts of the app reading one or the other would disagree.
    EXPECT_EQ(r.animation.animationBatchState(), AnimationBatchState::standBy);
    EXPECT_EQ(g.animationBatchState(), AnimationBatchState::standBy);
    EXPECT_TRUE(g.generatedVideoFrames().empty());
    EXPECT_EQ(g.currentVideoFrameIndex(), 0);
    EXPECT_FALSE(r.restorer->showImageHasDifferentModelAlert()) << "same model, same compute units";

    // The id is written in capitals and without braces although the sample's was parsed from small
    // letters. The first line is logged before the image checks and the second after them, which
    // the next test relies on to see where a restore stopped.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "Restore: 0F8FAD5B-D9CB-469F-A165-70867728950E",
                                   "item: 0F8FAD5B-D9CB-469F-A165-70867728950E --- coreml-selected --- CPU, Neural Engine"}));
    EXPECT_EQ(closed.count(), 1) << "a phone closes the sheet";

    // A checkmark means the present setting equals the sample's. After a full restore this has to
    // hold for each row with a button; the Model row has none and is passed over.
    for (const SettingRow& row : r.restorer->settingRows()) {
        if (row.hasButton) {
            EXPECT_EQ(row.buttonSymbol(), "checkmark") << row.label.toStdString();
        }
    }
}

TEST(SettingsRestoreAll, StopsWithoutAnImageAddressOrAThumbnail)
{
    // Two ways to lack an image. In the first round the address is gone but the loaded image is
    // still there; in the second the address is there but the image is null. Either one alone must
    // stop the restore.
    for (const bool withAddress : {false, true}) {
        Restore r;
        Item item = sampleItem();
        if (!withAddress)
            item.imageURL.reset();
        else
            r.restorer->setLoadedImage(nullptr);  // the thumbnail has not arrived
        r.restorer->setItem(item);
        QSignalSpy closed(r.restorer.get(), &SettingsRestorer::closeRequested);
        const QString prompt = r.generation.positivePrompt();
        testsupport::CapturedConsole console;

        r.restorer->restoreAllTapped();

        // One line and not two: the restore logged its start and stopped before logging the item.
        // The checks that follow confirm that it stopped before the first write to the settings,
        // the state, the record and the result pane.
        EXPECT_EQ(console.lines(), std::vector<std::string>{"Restore: 0F8FAD5B-D9CB-469F-A165-70867728950E"});
        EXPECT_EQ(r.generation.positivePrompt(), prompt);
        EXPECT_TRUE(std::holds_alternative<GenerationStates::Startup>(r.generation.state()));
        EXPECT_EQ(r.last.restoredLibraryImage(), nullptr);
        EXPECT_EQ(r.resultImages.lastGeneratedImage(), nullptr);
        EXPECT_EQ(closed.count(), 0) << "the popup stays open";
    }
}

TEST(SettingsRestoreAll, SchedulerAndSpacingRows)
{
    using S = StableDiffusionScheduler;
    // Each case starts from PNDM, so an expected pndmScheduler means "unchanged". The icon then
    // tells whether the sample's scheduler equals the one in use.
    struct Row {
        std::optional<QString> name;
        const char* selectedId;  // the selected model; "coreml-gone" is not in the catalogue
        S expected;
        const char* icon;  // the Scheduler row's button afterwards
        const char* why;
    };
    const QString dpmName = QStringLiteral("DPM Solver Multistep (DPM-Solver++)");
    const Row rows[] = {
        {lcmName, "coreml-selected", S::pndmScheduler, "arrow.counterclockwise", "LCM needs an LCM model"},
        {lcmName, "coreml-lcm", S::lcmScheduler, "checkmark", "the selected model is LCM"},
        {lcmName, "coreml-gone", S::pndmScheduler, "arrow.counterclockwise", "unknown model: no LCM"},
        {dpmName, "coreml-selected", S::dpmSolverMultistepScheduler, "checkmark", "any other case applies"},
        {QStringLiteral("dpm solver multistep (dpm-solver++)"), "coreml-selected", S::pndmScheduler, "arrow.counterclockwise",
         "case differs"},
        {std::nullopt, "coreml-selected", S::pndmScheduler, "arrow.counterclockwise", "absent"},
    };
    for (const Row& row : rows) {
        Restore r;
        // Replaces the fixture's selected model. The flag is true for "coreml-lcm" only, and
        // "coreml-gone" stands for a selected model that the catalogue cannot find, for which LCM
        // is refused as well.
        r.selected = catalogueModel(row.selectedId, "x", std::string(row.selectedId) == "coreml-lcm");
        r.generation.setScheduler(S::pndmScheduler);
        r.generation.setTimeStepSpacing(TimeStepSpacing::leading);
        Item item = sampleItem();
        item.scheduler = row.name;
        // Reset in each case so that the spacing set two lines earlier must survive: an absent
        // value in a sample leaves the control as it is and does not set a default.
        item.schedulerTimeSpacing.reset();
        r.restorer->setItem(item);

        r.restorer->restoreAllTapped();

        EXPECT_EQ(r.generation.scheduler(), row.expected) << row.why;
        EXPECT_EQ(r.row(RowKind::scheduler).buttonSymbol(), row.icon) << row.why;
        EXPECT_EQ(r.generation.timeStepSpacing(), TimeStepSpacing::leading) << "an absent spacing stays";
        EXPECT_EQ(r.last.lastSchedulerName(), row.name) << "the record keeps the stored text";
        // The row follows whether the stored name resolves, not whether restore-all applied it.
        // LCM on an ordinary model keeps its text and a visible arrow, since the user may still
        // apply it by hand; a name in other letter case resolves to nothing, so its text is empty
        // and its button has opacity 0.
        const bool resolves = schedulerNamed(row.name).has_value();
        EXPECT_EQ(r.row(RowKind::scheduler).valueText.isEmpty(), !resolves) << row.why;
        EXPECT_EQ(r.row(RowKind::scheduler).buttonOpacity, resolves ? 1.0 : 0.0) << row.why;
        EXPECT_EQ(r.row(RowKind::timeSpacing).buttonOpacity, 0.0);
    }

    // A sample whose prompt names an LCM LoRA takes LCM on any SD model.
    {
        Restore r;
        // Made without the LCM flag, so the LoRA named in the prompt is the one reason left for
        // taking the LCM scheduler.
        r.selected = catalogueModel("coreml-selected", "x");
        r.generation.setScheduler(S::pndmScheduler);
        Item item = sampleItem();
        item.prompt = QStringLiteral("a cat <lora:lcm-lora-sdv1-5:1>");
        item.scheduler = lcmName;
        r.restorer->setItem(item);
        r.restorer->restoreAllTapped();
        EXPECT_EQ(r.generation.scheduler(), S::lcmScheduler);
    }

    // The row applies LCM whatever the selected model is.
    Restore r;
    Item item = sampleItem();
    item.scheduler = lcmName;
    r.restorer->setItem(item);
    r.restorer->restoreAllTapped();
    // Restore-all passed over LCM because the selected model is not an LCM one, so the fixture's
    // starting scheduler is still in place. Without this check the row's button below might find
    // LCM already set and prove nothing.
    ASSERT_EQ(r.generation.scheduler(), S::dpmSolverMultistepScheduler);
    // Pressing one row is an explicit choice, so the model test that restore-all makes is not made
    // here.
    r.restorer->applyRow(int(RowKind::scheduler));
    EXPECT_EQ(r.generation.scheduler(), S::lcmScheduler);
    EXPECT_EQ(r.row(RowKind::scheduler).valueText, lcmName);
    EXPECT_EQ(r.row(RowKind::scheduler).buttonSymbol(), "checkmark");
}

TEST(SettingsRestoreAll, DifferentModelFlag)
{
    using CU = StableDiffusion::MLComputeUnits;
    // The flag needs three things: a state other than start-up, a model id on the sample, and a
    // difference. A difference is either another model the catalogue knows or other compute units.
    // The last case of the table has different units but no model id, and the flag stays down.
    struct Row {
        bool startup;
        std::optional<QString> modelID;
        std::optional<QString> processing;
        CU units;
        bool raised;
        const char* why;
    };
    const QString cpuGpu = QStringLiteral("CPU, GPU");
    const Row rows[] = {
        {true, QStringLiteral("coreml-other"), cpuGpu, CU::all, false, "never from the start-up state"},
        {false, QStringLiteral("coreml-selected"), cpuGpu, CU::all, true, "other compute units"},
        {false, QStringLiteral("coreml-selected"), cpuGpu, CU::cpuAndGPU, false, "same model and units"},
        {false, QStringLiteral("coreml-selected"), std::nullopt, CU::cpuAndGPU, true, "no processing counts as other units"},
        {false, QStringLiteral("coreml-other"), cpuGpu, CU::cpuAndGPU, true, "another catalogue model"},
        {false, QStringLiteral("coreml-unknown"), cpuGpu, CU::cpuAndGPU, false, "a model the catalogue does not know"},
        {false, std::nullopt, cpuGpu, CU::all, false, "no model id"},
    };
    for (const Row& row : rows) {
        Restore r;
        r.generation.setComputeUnits(row.units);
        // A new fixture is in Startup, so the cases that are to reach the comparison must first be
        // moved to another state.
        if (!row.startup)
            r.generation.setState(GenerationStates::UserCanceled{});
        Item item = sampleItem();
        item.modelID = row.modelID;
        item.processing = row.processing;
        r.restorer->setItem(item);

        r.restorer->restoreAllTapped();

        EXPECT_EQ(r.restorer->showImageHasDifferentModelAlert(), row.raised) << row.why;
        EXPECT_EQ(r.generation.computeUnits(), row.units) << "restoring never changes the units";
        if (row.raised) {
            // Starting a run makes the warning about the restored image out of date, so the flag
            // goes down by itself without the user dismissing it.
            r.running.setGenerationIsRunning(true);
            EXPECT_FALSE(r.restorer->showImageHasDifferentModelAlert()) << "a run withdraws the flag";
        }
    }
}

TEST(SettingsRestoreAll, AVideoSampleCompletesBothAnimationStatesAndQueuesTheReset)
{
    Restore r;
    Item item = sampleItem();
    // A video address turns the sample into an animation. The numbers agree with each other: 12
    // frames a second for 3 seconds are 36 frames.
    item.videoURL = QUrl(QStringLiteral("https://images.invalid/lighthouse.mp4"));
    item.frameRate = 12.0;
    item.videoFramesQty = 36;
    item.videoDuration = 3.0;
    r.restorer->setItem(item);
    // Frames and an index left from an earlier video, so that the moment of the reset can be seen:
    // still there right after the call, gone once the main queue has run.
    r.generation.setGeneratedVideoFrames({VideoImages{}});
    r.generation.setCurrentVideoFrameIndex(5);
    r.gallery.setIsRestoringAnimationFromGallery(true);

    r.restorer->restoreAllSettings(item);  // restoring from the gallery blocks the button, not the operation

    // The opposite of an image sample, which puts both states back to standBy: here both go to
    // complete, and at once, while the clearing of the frames waits in the queue.
    EXPECT_EQ(r.animation.animationBatchState(), AnimationBatchState::complete);
    EXPECT_EQ(r.generation.animationBatchState(), AnimationBatchState::complete);
    EXPECT_EQ(r.generation.generatedVideoFrames().size(), 1u) << "the reset is queued";
    EXPECT_EQ(r.last.lastVideoURL(), item.videoURL);
    EXPECT_EQ(r.last.lastFrameRate(), 12.0);
    EXPECT_EQ(r.last.lastVideoFramesQty(), 36);
    EXPECT_EQ(r.last.lastVideoDuration(), 3.0);

    r.restorer.reset();  // the sheet may go first; the queued reset still runs
    // Runs the queued reset with the restorer already destroyed, so that work may hold on to the
    // generation and the gallery but must not reach back into the restorer.
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(r.generation.generatedVideoFrames().empty());
    EXPECT_FALSE(r.gallery.isRestoringAnimationFromGallery());
    EXPECT_EQ(r.generation.currentVideoFrameIndex(), 0);
    // The late reset clears the frames, the index and the gallery's flag, but it must not undo the
    // completed state set earlier.
    EXPECT_EQ(r.animation.animationBatchState(), AnimationBatchState::complete);
}

TEST(SettingsRestoreAll, BadInputRestoresWhatItCan)
{
    Restore r;
    // A scheduler other than PNDM as the starting point, so that a fall-back to some default for
    // the unknown name would be more likely to show.
    r.generation.setScheduler(StableDiffusionScheduler::dpmSolverMultistepScheduler);
    // Built from nothing and not from sampleItem(), so model, units, style, seed and steps are all
    // absent. The address is set because restore-all stops without one; the loaded image comes
    // from the fixture.
    Item item;
    item.id = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-00000000000a"));
    item.prompt = QStringLiteral("only a prompt");
    item.imageURL = QUrl(QStringLiteral("https://images.invalid/x.jpg"));
    item.dateSaved = nan;
    item.scheduler = QStringLiteral("Euler SMEA Dy");
    item.schedulerTimeSpacing = QStringLiteral("karras");
    r.restorer->setItem(item);

    r.restorer->restoreAllTapped();

    EXPECT_EQ(r.generation.positivePrompt(), "only a prompt");
    EXPECT_EQ(r.generation.scheduler(), StableDiffusionScheduler::dpmSolverMultistepScheduler);
    // With no style in the sample the full prompt is the prompt itself, with no comma after it.
    EXPECT_EQ(r.last.lastFullPrompt(), "only a prompt");
    EXPECT_EQ(r.last.lastDateSaved(), 0) << "a date that is not a number records 0";
    EXPECT_EQ(r.last.lastModelID(), "");
    EXPECT_EQ(r.last.lastProcessing(), "");
    // Names that could not be resolved are still recorded word for word, so the record tells what
    // the sample said even when the controls did not change.
    EXPECT_EQ(r.last.lastSchedulerName(), "Euler SMEA Dy");
    EXPECT_EQ(r.last.lastTimeStepSpacingName(), "karras");
    EXPECT_EQ(r.row(RowKind::model).valueText, "");
    EXPECT_EQ(r.row(RowKind::timeSpacing).valueText, "");
}

TEST(SettingsRestoreRows, ValuesAndOneSettingPerButton)
{
    Restore r;
    EXPECT_EQ(r.row(RowKind::seed).valueText, "4294967295");
    EXPECT_EQ(r.row(RowKind::steps).valueText, "25");
    // Six decimals, the form printf's %f gives. The other numbers are shown without any.
    EXPECT_EQ(r.row(RowKind::guidance).valueText, "7.500000");
    EXPECT_EQ(r.row(RowKind::scheduler).valueText, pndmName);
    EXPECT_EQ(r.row(RowKind::timeSpacing).valueText, "Karras");
    EXPECT_EQ(r.row(RowKind::model).valueText, "Selected");
    EXPECT_FALSE(r.row(RowKind::model).hasButton);

    // Each button writes its setting and twin; everything else stays, and the popup stays open.
    struct Row {
        // The predicate checks the setting together with its twin. Scheduler and spacing are
        // checked by one value each.
        RowKind kind;
        std::function<bool(const GenerationContext&)> applied;
    };
    const Row rows[] = {
        {RowKind::prompt, [](const GenerationContext& g) { return g.positivePrompt() == "a lighthouse at dusk" && g.positivePrompt_Control() == g.positivePrompt(); }},
        {RowKind::style, [](const GenerationContext& g) { return g.stylePrompt() == "oil" && g.stylePrompt_Control() == "oil"; }},
        {RowKind::avoid, [](const GenerationContext& g) { return g.negativePrompt() == "blurry" && g.negativePrompt_Control() == "blurry"; }},
        {RowKind::seed, [](const GenerationContext& g) { return g.seed() == 4294967295.0 && g.seed_Control() == 4294967295.0; }},
        {RowKind::steps, [](const GenerationContext& g) { return g.steps() == 25.0f && g.steps_Control() == 25.0f; }},
        {RowKind::guidance, [](const GenerationContext& g) { return g.guidanceScale() == 7.5f && g.guidanceScale_Control() == 7.5f; }},
        {RowKind::scheduler, [](const GenerationContext& g) { return g.scheduler() == StableDiffusionScheduler::pndmScheduler; }},
        {RowKind::timeSpacing, [](const GenerationContext& g) { return g.timeStepSpacing() == TimeStepSpacing::karras; }},
    };
    for (const Row& row : rows) {
        Restore fresh;
        GenerationContext& g = fresh.generation;
        // Every starting value differs from the sample's, so all buttons begin as arrows. If one
        // matched by chance, its row would count as equal without having been pressed, and the
        // loop over the rows below would fail.
        g.setPositivePrompt("x");
        g.setStylePrompt("x");
        g.setNegativePrompt("x");
        g.setSeed(-1);
        g.setSteps(10);
        g.setGuidanceScale(3);
        g.setScheduler(StableDiffusionScheduler::dpmSolverMultistepScheduler);
        g.setTimeStepSpacing(TimeStepSpacing::linspace);
        QSignalSpy closed(fresh.restorer.get(), &SettingsRestorer::closeRequested);
        // A copy taken before the press. The rows are values, so this list does not change when
        // the settings do.
        const std::vector<SettingRow> before = fresh.restorer->settingRows();
        ASSERT_EQ(before.at(std::size_t(row.kind)).buttonSymbol(), "arrow.counterclockwise");

        fresh.restorer->applyRow(int(row.kind));

        EXPECT_TRUE(row.applied(fresh.generation)) << int(row.kind);
        const std::vector<SettingRow> after = fresh.restorer->settingRows();
        // Exactly the pressed row may now be equal. Another row turning equal would mean that the
        // button wrote a setting that is not its own.
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (after[i].hasButton) {
                EXPECT_EQ(after[i].alreadyEqual, i == std::size_t(row.kind)) << int(row.kind) << " row " << i;
            }
        }
        // One row changes a control and nothing more: no result is shown, no record is written,
        // and the sheet is not asked to close. Those belong to restore-all.
        EXPECT_TRUE(std::holds_alternative<GenerationStates::Startup>(fresh.generation.state()));
        EXPECT_EQ(fresh.last.lastPrompt(), "");
        EXPECT_EQ(closed.count(), 0);
    }
}

TEST(SettingsRestoreRows, TheListModelFollowsTheSettings)
{
    Restore r;
    QAbstractItemModel& rows = *r.restorer->rows();
    // Eight rows with a button plus the Model row, which shows a name only.
    ASSERT_EQ(rows.rowCount(), 9);
    const QModelIndex seed = rows.index(int(RowKind::seed), 0);
    // roleNames() maps a role number to its name, so key() looks the number up backwards. QML
    // delegates use the same names, so renaming a role breaks both this test and the page.
    const int symbolRole = rows.roleNames().key("buttonSymbol");
    EXPECT_EQ(rows.data(seed, rows.roleNames().key("valueText")).toString(), "4294967295");
    EXPECT_EQ(rows.data(seed, symbolRole).toString(), "arrow.counterclockwise");
    // The seed is changed on the generation context, past the restorer, so the list has to listen
    // to the settings itself. At least one signal is asked for, not an exact number, since one
    // change may refresh several rows.
    QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
    r.generation.setSeed(4294967295.0);  // e.g. typed in the controls panel
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(rows.data(seed, symbolRole).toString(), "checkmark");
}

TEST(SettingsRestoreBlocking, BlockedRestoreAllKeepsTheRowsUsable)
{
    // Each entry switches on a single reason for blocking, on a fixture of its own, so a reason
    // that is no longer looked at cannot hide behind another. A new reason in restoreAllBlocked
    // needs an entry here.
    const std::vector<std::pair<const char*, std::function<void(Restore&)>>> conditions = {
        {"generation running", [](Restore& r) { r.running.setGenerationIsRunning(true); }},
        {"extracting video frames paused", [](Restore& r) { r.generation.setPauseIsExtractingvideoFrames(true); }},
        {"animation running", [](Restore& r) { r.animation.setAnimationBatchState(AnimationBatchState::running); }},
        {"restoring an animation", [](Restore& r) { r.gallery.setIsRestoringAnimationFromGallery(true); }},
        {"upscaling", [](Restore& r) { r.generation.setIsUpscalingImage(true); }},
        {"reversing video", [](Restore& r) { r.generation.setIsReversingVideoPlayback(true); }},
        {"worker mode", [](Restore& r) { r.worker.setRemoteWorkerModeIsOn(true); }},
    };
    for (const auto& [name, block] : conditions) {
        Restore r;
        EXPECT_FALSE(r.restorer->restoreAllBlocked());
        // Attached before the reason is switched on. A binding in QML draws the button again on
        // this signal alone, so a state that changed without it would leave the button looking
        // usable.
        QSignalSpy blockedChanged(r.restorer.get(), &SettingsRestorer::restoreAllBlockedChanged);
        block(r);
        EXPECT_GE(blockedChanged.count(), 1) << name;
        EXPECT_TRUE(r.restorer->restoreAllBlocked()) << name;
        EXPECT_EQ(r.restorer->restoreAllOpacity(), 0.3) << name;

        // Called directly, as no button stands in between: the restorer itself has to refuse, and
        // the state stays at Startup.
        r.restorer->restoreAllTapped();
        EXPECT_TRUE(std::holds_alternative<GenerationStates::Startup>(r.generation.state())) << name;

        // Worker mode is the one reason that also takes the rows away. They are disabled and have
        // opacity 0, whereas under the other reasons they stay usable at full opacity.
        const bool workerMode = std::string(name) == "worker mode";
        for (const SettingRow& row : r.restorer->settingRows()) {
            if (!row.hasButton)
                continue;
            EXPECT_EQ(row.buttonEnabled, !workerMode) << name << " " << row.label.toStdString();
            EXPECT_EQ(row.buttonOpacity, workerMode ? 0.0 : 1.0) << name << " " << row.label.toStdString();
        }
        // The press also goes past the button's enabled state. Under worker mode the prompt must
        // stay as it was; under each other reason it becomes the sample's.
        r.restorer->applyRow(int(RowKind::prompt));
        EXPECT_EQ(r.generation.positivePrompt() == "a lighthouse at dusk", !workerMode) << name;
    }
}

// The grid cell makes its restorer in QML without objects of its own; the restorer must still act
// on the app's animation batch, which the browser showing the cell was built with.
TEST(SettingsRestoreBlocking, ACellsRestorerUsesItsBrowsersAnimationBatch)
{
    Restore r;
    SettingsRestorer::Parts parts = r.parts(DeviceIdiom::phone);
    // Takes away the batch that the fixture would supply, so the pointer found further down can
    // only have come by way of the cell and its browser.
    parts.animationBatch = nullptr;
    SettingsRestorer restorer(parts);
    ModelsGalleryViewModel::Parts browserParts;
    browserParts.animationBatch = &r.animation;
    ModelsGalleryViewModel browser(browserParts);
    ModelsGridItemViewModel cell;
    cell.setGallery(&browser);
    cell.setItem(sampleItem());
    restorer.setCell(&cell);
    EXPECT_EQ(restorer.animationBatch(), &r.animation);

    // The running state is set after the cell was attached, so it shows that the restorer reads
    // the batch it found and did not merely note its state at that time.
    r.animation.setAnimationBatchState(AnimationBatchState::running);
    EXPECT_TRUE(restorer.restoreAllBlocked()) << "a running animation blocks restore-all";
}

TEST(SettingsRestoreProfile, DesktopKeepsTheSheetOpenWithItsOwnTitle)
{
    struct Row {
        // Text size 12 with buttons of 24 on the desktop, 16 with 32 elsewhere. The tablet case is
        // there to show that it follows the phone and not the desktop.
        DeviceIdiom idiom;
        const char* title;
        double textSize, buttonSide;
        bool closes;
    };
    for (const Row& row : {Row{DeviceIdiom::desktop, "Restore Individual Settings:", 12, 24, false},
                           Row{DeviceIdiom::tablet, "Restore Image Settings:", 16, 32, true},
                           Row{DeviceIdiom::phone, "Restore Image Settings:", 16, 32, true}}) {
        Restore r(row.idiom);
        // The cell has an item but no thumbnail. While it is attached its image is the one that
        // counts, so the image the fixture loaded does not let the restore through.
        ModelsGridItemViewModel cell;
        Item item = sampleItem();
        cell.setItem(item);
        cell.setShowItemSettingRestorePopup(true);
        r.restorer->setCell(&cell);
        EXPECT_EQ(r.restorer->title(), row.title);
        EXPECT_EQ(r.restorer->textSize(), row.textSize);
        EXPECT_EQ(r.restorer->buttonSide(), row.buttonSide);

        // The cell's thumbnail has not loaded: nothing happens anywhere.
        r.restorer->restoreAllTapped();
        EXPECT_TRUE(cell.showItemSettingRestorePopup());

        // With the cell detached the restorer goes back to the item given to it directly. No new
        // image is needed: the one loaded in the fixture's constructor counts again, and the same
        // call now completes.
        r.restorer->setCell(nullptr);
        r.restorer->setItem(item);
        QSignalSpy closed(r.restorer.get(), &SettingsRestorer::closeRequested);
        r.restorer->restoreAllTapped();
        EXPECT_TRUE(std::holds_alternative<GenerationStates::Complete>(r.generation.state()));
        // The restore itself is done on all three idioms, as the state check before this shows;
        // the difference is just whether the sheet is asked to close.
        EXPECT_EQ(closed.count(), row.closes ? 1 : 0) << row.title;
    }
}

// ---------------------------------------------------------------------------------------------
// Screens


// Repeater rows are visual children only, so the search follows the item tree.
QQuickItem* findItem(QQuickItem* item, const QString& objectName)
{
    // Covers both ends of the search: a null item gives null back, and a match is returned before
    // its children are looked at. The walk is depth first, so with two items of the same name the
    // first one met wins.
    if (!item || item->objectName() == objectName)
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    return nullptr;
}

TEST(SettingsRestoreScreens, PopupOnPhoneAndDesktop)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        Restore r(idiom);
        // Together with the running generation this puts three looks on one picture: a checkmark,
        // arrows, and a blocked restore-all button.
        r.generation.setPositivePrompt(sampleItem().prompt);  // the Prompt row shows a checkmark
        r.running.setGenerationIsRunning(true);                 // restore-all drawn blocked
        {
            // The screen lives in an inner scope so that its window and engine are gone before the
            // restorer that the page refers to, and before the deferred deletions after the scope
            // are carried out.
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/RestorePopupPage.qml")), idiom,
                [&](QQmlEngine& engine, ScreenKit&) {
                    // The page finds its restorer under this name, so it has to match the one used
                    // in RestorePopupPage.qml. The unique_ptr remains the owner.
                    engine.rootContext()->setContextProperty(QStringLiteral("testRestorer"), r.restorer.get());
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            const std::string name = std::string("restore-popup-") + testsupport::profileName(idiom);
            // Compares the drawn page under a name that includes the idiom, and returns the
            // differences as text; an empty text is a match.
            const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;

            // The buttons reach the restorer: a row's button writes its setting and turns to a checkmark.
            QQuickItem* styleButton = findItem(screen.window().contentItem(), QStringLiteral("settingButton1"));
            // The rows' items carry their index in their names, and 1 is the Style row, which is
            // why the press is expected to write the style prompt. Changing the order of the rows
            // changes what this presses.
            QQuickItem* styleIcon = findItem(screen.window().contentItem(), QStringLiteral("settingButtonIcon1"));
            ASSERT_TRUE(styleButton && styleIcon);
            // Remembered before the press, so the test asks for a different symbol afterwards and
            // does not depend on how the icon font codes it.
            const QString arrow = styleIcon->property("text").toString();
            QMetaObject::invokeMethod(styleButton, "clicked");
            EXPECT_EQ(r.generation.stylePrompt(), "oil");
            EXPECT_NE(styleIcon->property("text").toString(), arrow);
            // Emitting the signal does not ask whether the button is enabled, so the refusal seen
            // next comes from the restorer's own check of the running generation.
            QMetaObject::invokeMethod(findItem(screen.window().contentItem(), QStringLiteral("restoreAllButton")), "clicked");
            EXPECT_TRUE(std::holds_alternative<GenerationStates::Startup>(r.generation.state())) << "blocked while running";
        }
        // Objects released with deleteLater() wait for a DeferredDelete event. Delivering those
        // here deletes them while the fixture still exists, and not during the next idiom's round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace

namespace {

// Wraps a recipe as a web UI does, as PNG text under the key "parameters". The result of
// pngDataWithText is dereferenced unchecked, so the text must be one it can write. An empty recipe
// gives an image that counts as having no parameters.
QByteArray recipePng(const QString& parameters)
{
    QImage image(4, 4, QImage::Format_RGB888);
    image.fill(Qt::blue);
    image.setText(QStringLiteral("parameters"), parameters);
    return *pngDataWithText(image, QStringLiteral("parameters"));
}

TEST(SettingsRestoreRecipe, APngsRecipeFillsTheControlsAndSaysWhatItCouldNot)
{
    Restore r;
    RecipeOpener opener(r.restorer.get());
    // A style must be present for the recipe to empty it. If it stayed, the next run would join it
    // to a prompt that is already complete.
    r.generation.setStylePrompt(QStringLiteral("old style"));
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral(
        "a lighthouse, (storm:1.3)\nwith waves\nNegative prompt: blurry\nSteps: 33, Sampler: PLMS, CFG scale: 5.5, "
        "Seed: 123, Size: 512x512, Model: Selected, Denoising strength: 0.35"))));
    const GenerationContext& g = r.generation;
    EXPECT_EQ(g.positivePrompt(), QStringLiteral("a lighthouse, (storm:1.3)\nwith waves"));
    EXPECT_EQ(g.positivePrompt_Control(), g.positivePrompt());
    EXPECT_EQ(g.stylePrompt(), QString()) << "the recipe's prompt is whole";
    EXPECT_EQ(g.negativePrompt(), QStringLiteral("blurry"));
    EXPECT_EQ(g.steps(), 33.0f);
    EXPECT_EQ(g.steps_Control(), 33.0f);
    EXPECT_EQ(g.guidanceScale(), 5.5f);
    EXPECT_EQ(g.seed(), 123.0);
    // The denoising strength reaches its control too, although the notice below has no line about
    // it.
    EXPECT_EQ(g.strength(), 0.35);
    // PLMS is another name for the PNDM scheduler, so the recipe's sampler is applied under
    // Kavro's own name, and the notice uses that name as well.
    EXPECT_EQ(g.scheduler(), StableDiffusionScheduler::pndmScheduler);
    // The sampler and the numbers stay for every later run, and the style is gone: the notice
    // says what changed.
    EXPECT_EQ(opener.notice(), QStringLiteral("The recipe's settings were applied\n"
                                              "The style prompt \"old style\" was emptied: the recipe's prompt holds its style\n"
                                              "The negative prompt is now \"blurry\"\n"
                                              "The sampler is now PNDM\n"
                                              "Now set: steps 33, guidance scale 5.5, seed 123\n"
                                              "The recipe's model is the selected one, \"Selected\" (same name)"));

    // What Kavro cannot do is said; the rest is applied.
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral(
        "a fox\nSteps: 12, Sampler: Euler SMEA Dy, CFG scale: 4, Seed: 9, Size: 832x1216, Model: Some Model, Model hash: abcdef0123"))));
    // The same opener and controls are used again, so the values of the first recipe are the
    // starting point here. PNDM below is therefore what the first recipe left, not something this
    // one chose.
    EXPECT_EQ(g.positivePrompt(), QStringLiteral("a fox"));
    EXPECT_EQ(g.steps(), 12.0f);
    EXPECT_EQ(g.scheduler(), StableDiffusionScheduler::pndmScheduler) << "an unknown sampler leaves the choice";
    const QString notice = opener.notice();
    EXPECT_TRUE(notice.contains(QStringLiteral("\"Euler SMEA Dy\""))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("\"Some Model\" is not the selected one"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("Size 832x1216"))) << notice.toStdString();

    // Failure is told in two ways, by the return value and by a notice that replaces the one of
    // the recipe before.
    EXPECT_FALSE(opener.openImageBytes(recipePng(QString())));
    EXPECT_EQ(opener.notice(), QStringLiteral("This image carries no generation parameters"));
}

// The notice heads what the recipe changed with what it could not apply, read back from the
// controls after the recipe went in.
TEST(SettingsRestoreRecipe, TheNoticeSaysWhatChangedAfterWhatCouldNotBeApplied)
{
    // Scheduler and spacing start out different from the recipe's, while style and seed start out
    // equal. The notice is expected to name the first two and to leave out the others: it lists
    // changes, not everything the recipe contained. Steps go unmentioned too, since 20 is already
    // the starting value.
    Restore r;
    r.generation.setScheduler(StableDiffusionScheduler::dpmSolverMultistepScheduler);
    r.generation.setTimeStepSpacing(TimeStepSpacing::linspace);
    r.generation.setStylePrompt(QString());
    r.generation.setSeed(1);
    RecipeOpener opener(r.restorer.get());
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral("a cat\nSteps: 20, Sampler: Euler a, Schedule type: Karras, Seed: 1"))));
    EXPECT_EQ(r.generation.scheduler(), StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    EXPECT_EQ(r.generation.timeStepSpacing(), TimeStepSpacing::karras);
    EXPECT_EQ(opener.notice(), QStringLiteral("The recipe's settings were applied\nThe negative prompt is now empty\n"
                                              "The sampler is now Euler a\nThe schedule type is now Karras"));
    // The size and the model "Other" cannot be met here, so the heading changes to "except:". What
    // did change, such as the sampler, must still be listed after that.
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral("a fox\nSteps: 20, Sampler: DPM++ 2M, Seed: 3, Size: 832x1216, Model: Other"))));
    const QString notice = opener.notice();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("The recipe's settings were applied, except:\n"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("\nThe sampler is now DPM++ 2M"))) << notice.toStdString();
}

TEST(SettingsRestoreRecipe, ARecipesLoRAsAreMatchedWithTheAddedOnesByHash)
{
    Restore r;
    testsupport::TemporaryDirectory dir;
    // The file is added as "my-ink" while the recipe calls it "ink", so only the hash can bring
    // the two together.
    std::filesystem::create_directories(dir / "loras");
    const QByteArray bytes("the bytes of a LoRA");
    QFile file(QString::fromStdString((dir / "loras" / "my-ink.safetensors").string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing writes out what is still buffered, so the library and its hash see the whole file.
    file.close();
    LoRALibrary library(dir / "loras");
    r.generation.setLoRALibrary(&library);
    // A recipe gives a LoRA's hash as the first 12 hex digits of the file's SHA-256. It is
    // computed from the bytes just written, so the text above can change without a second edit
    // here.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(12));

    RecipeOpener opener(r.restorer.get());
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral("a cat <lora:ink:0.6> <lora:gone:1>\nSteps: 20, Seed: 3, "
                                                               "Lora hashes: \"ink: %1, gone: 0123456789ab\"")
                                                    .arg(hash))));
    EXPECT_EQ(r.generation.positivePrompt(), QStringLiteral("a cat <lora:my-ink:0.6> <lora:gone:1>"))
        << "the LoRA added under another name is named as added";
    EXPECT_TRUE(opener.notice().contains(QStringLiteral("The LoRA \"gone\" (0123456789ab) is not added"))) << opener.notice().toStdString();
    // A match by hash is complete, whatever the name, so the notice must not mention it. The word
    // would turn up under either name, because "my-ink" contains "ink".
    EXPECT_FALSE(opener.notice().contains(QStringLiteral("ink"))) << opener.notice().toStdString();

    // The same name, another file: used, and said.
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral("a cat <lora:my-ink:1>\nSteps: 20, Seed: 3, "
                                                               "Lora hashes: \"my-ink: 0123456789ab\""))));
    EXPECT_EQ(r.generation.positivePrompt(), QStringLiteral("a cat <lora:my-ink:1>"));
    EXPECT_TRUE(opener.notice().contains(QStringLiteral("The LoRA \"my-ink\" added here is another file than the recipe's "
                                                        "(0123456789ab)")))
        << opener.notice().toStdString();
}

// A recipe's ControlNets among those added, by hash then name, come back on with their settings;
// those it does not use go off; those not added and a missing control image are said.
TEST(SettingsRestoreRecipe, ARecipesControlNetsAreSwitchedOnWithTheirSettingsAndTheMissingSaid)
{
    Restore r;
    testsupport::TemporaryDirectory dir;
    // Lays out an imported ControlNet as the library expects it: a folder named after it, ending
    // in .mlmodelc, with its facts in ImportedModel.json. The stream is a temporary, so the file
    // is closed by the end of the statement.
    const auto imported = [&](const std::string& name, const std::string& hash) {
        std::filesystem::create_directories(dir / "controlnet" / (name + ".mlmodelc"));
        std::ofstream(dir / "controlnet" / (name + ".mlmodelc") / "ImportedModel.json")
            << R"({"architecture": "Stable Diffusion 1.x", "controlNet": true, "modelHash": ")" + hash + R"("})";
    };
    // Three different matches are prepared. "my-canny" has the recipe's hash under another name,
    // "my-scribble" has the recipe's name but another hash, and "depth" is not in the recipe at
    // all. The recipe's third one, openpose, has no counterpart here.
    imported("my-canny", "d14c016b");
    imported("my-scribble", "aaaabbbb");
    imported("depth", "");
    ControlNetLibrary library(dir / "controlnet");
    ControlNetLibrary::Settings on;
    // Switched on beforehand, since otherwise its being off at the end would not show that the
    // recipe turned it off.
    on.enabled = true;
    library.setSettings(QStringLiteral("depth"), on);
    // Just this one gets a control image, so the notice has to ask for an image for "my-canny" and
    // stay silent about "my-scribble".
    library.setControlImage(QStringLiteral("my-scribble"), QImage(8, 8, QImage::Format_RGB32));
    r.generation.setControlNetLibrary(&library);
    // Counts how often the generation context announces a change. One recipe alters three
    // ControlNets here, yet a single announcement is expected once they are all set.
    int announced = 0;
    QObject::connect(&r.generation, &GenerationContext::controlNetsChanged, [&] { ++announced; });

    RecipeOpener opener(r.restorer.get());
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral(
        "a house\nSteps: 20, Seed: 3, "
        "ControlNet 0: \"Module: canny, Model: control_v11p_sd15_canny [d14c016b], Weight: 0.7, Resize Mode: Resize and Fill, "
        "Low Vram: False, Processor Res: 512, Threshold A: 50, Threshold B: 150, Guidance Start: 0.1, Guidance End: 0.9, "
        "Pixel Perfect: False, Control Mode: Balanced\", "
        "ControlNet 1: \"Module: invert, Model: my-scribble [ffffffff], Weight: 1.2, Resize Mode: Just Resize, "
        "Guidance Start: 0, Guidance End: 1\", "
        "ControlNet 2: \"Module: openpose, Model: control_openpose [12345678], Weight: 1, Guidance Start: 0, Guidance End: 1\""))));
    EXPECT_EQ(announced, 1) << "the section reads them again";

    // Collected by name because the order of the entries is not part of the test. References into
    // a std::map stay valid when later lookups insert, so canny can still be used after scribble
    // is fetched.
    std::map<QString, ControlNetLibrary::Settings> settings;
    for (const auto& entry : library.entries())
        settings[entry.name] = entry.settings;
    const ControlNetLibrary::Settings& canny = settings[QStringLiteral("my-canny")];
    EXPECT_TRUE(canny.enabled) << "matched by hash under another name";
    EXPECT_DOUBLE_EQ(canny.weight, 0.7);
    EXPECT_DOUBLE_EQ(canny.guidanceStart, 0.1);
    EXPECT_DOUBLE_EQ(canny.guidanceEnd, 0.9);
    EXPECT_EQ(canny.resizeMode, StableDiffusion::ControlImageResizeMode::resizeAndFill);
    EXPECT_EQ(canny.preprocessor, StableDiffusion::ControlPreprocessor::canny);
    // The recipe's Threshold A is the lower limit and Threshold B the upper one for the canny
    // preprocessor.
    EXPECT_EQ(canny.lowThreshold, 50);
    EXPECT_EQ(canny.highThreshold, 150);
    const ControlNetLibrary::Settings& scribble = settings[QStringLiteral("my-scribble")];
    EXPECT_TRUE(scribble.enabled) << "matched by name";
    EXPECT_EQ(scribble.preprocessor, StableDiffusion::ControlPreprocessor::invert);
    EXPECT_EQ(scribble.resizeMode, StableDiffusion::ControlImageResizeMode::justResize);
    EXPECT_FALSE(settings[QStringLiteral("depth")].enabled) << "the recipe does not use it";

    const QString notice = opener.notice();
    // The texts are UTF-8, since the first ends in an ellipsis character, so they are converted
    // with fromUtf8 and not as Latin-1.
    for (const char* said : {"The ControlNet control_openpose [12345678] is not added; add it with Add ControlNet…",
                             "The ControlNet \"my-canny\" has no control image yet", "The ControlNet \"depth\" is now off"})
        EXPECT_TRUE(notice.contains(QString::fromUtf8(said))) << said << "\n" << notice.toStdString();
    EXPECT_FALSE(notice.contains(QStringLiteral("\"my-scribble\" has no control image"))) << notice.toStdString();

    // A thousand ControlNets not added, one with a weight that is no number: a few named, the rest counted.
    QString many = QStringLiteral("a house\nSteps: 20, Seed: 3, ControlNet 0: \"Model: my-canny [d14c016b], Weight: nan\"");
    // Adds 999 that are not in the library, numbered 1 to 999. Three are named in the notice and
    // 999 - 3 = 996 are counted, so a long recipe cannot make the notice grow without limit. One
    // arg() call fills both places marked %1.
    for (int i = 1; i < 1000; ++i)
        many += QStringLiteral(", ControlNet %1: \"Model: net%1, Weight: 1\"").arg(i);
    ASSERT_TRUE(opener.openImageBytes(recipePng(many)));
    const QString bounded = opener.notice();
    EXPECT_EQ(bounded.count(QStringLiteral("is not added")), 3) << bounded.toStdString();
    EXPECT_TRUE(bounded.contains(QStringLiteral("996 more ControlNets of the recipe are not added"))) << bounded.toStdString();
    EXPECT_TRUE(bounded.contains(QStringLiteral("ControlNet 0: Weight \"nan\" could not be read; 1 is used"))) << bounded.toStdString();
    // The weight was 0.7 after the first recipe. An unreadable number must lead to 1, as the
    // notice says, and neither keep the old weight nor store a NaN.
    for (const auto& entry : library.entries()) {
        if (entry.name == QStringLiteral("my-canny")) {
            EXPECT_DOUBLE_EQ(entry.settings.weight, 1.0);
        }
    }
}

TEST(SettingsRestoreRecipe, OtherToolsImagesApplyTheirSettingsAndOnlyWhatWasAppliedIsSaidToBe)
{
    struct Case {
        QByteArray png;
        QString prompt;
        QString negativePrompt;
        float steps;  // 20: left as it was
        const char* notice;
        const char* why;
    };
    // Like recipePng but with a free choice of key, since ComfyUI stores its graph under "prompt"
    // and not under "parameters". The text is taken as UTF-8.
    auto withText = [](const char* key, const QByteArray& text) {
        QImage image(4, 4, QImage::Format_RGB888);
        image.fill(Qt::blue);
        image.setText(QString::fromLatin1(key), QString::fromUtf8(text));
        return *pngDataWithText(image, QString::fromLatin1(key));
    };
    // The long style named in the notices is the one a new generation context starts with; these
    // cases do not set one. In the ComfyUI case the sampler node links to its texts by node id:
    // "positive" points to node 6 and "negative" to node 7, so the two prompts are found by
    // following the links.
    const std::vector<Case> cases = {
        {withText("parameters", "a red cat\nNegative prompt: blurry\nSteps: 31, Sampler: Euler a, CFG scale: 7, Seed: 5\n"
                                "Template: a {red|blue} cat\nNegative Template: blurry"),
         "a red cat", "blurry", 31,
         "The recipe's settings were applied\nThe style prompt \"intricate details, breathtaking, amazing, award-winning\" was emptied: the recipe's prompt holds its style\n"
         "The negative prompt is now \"blurry\"\nThe sampler is now Euler a\nNow set: steps 31, guidance scale 7, seed 5",
         "a prompt extension's template lines after the settings"},
        {withText("parameters", "just a prompt, (detailed:1.1)"), "just a prompt, (detailed:1.1)", "", 20,
         "The recipe's prompt was applied; it holds no other settings\nThe style prompt \"intricate details, breathtaking, amazing, award-winning\" was emptied: the recipe's prompt holds its style\n"
         "The negative prompt is now empty",
         "no settings: not said to be applied; the style and negative prompt it empties are"},
        {withText("prompt", R"({"3": {"class_type": "KSampler", "inputs": {"seed": 9, "steps": 12, "cfg": 4.5,
             "sampler_name": "euler", "scheduler": "normal", "denoise": 1, "positive": ["6", 0], "negative": ["7", 0]}},
             "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a comfy fox"}},
             "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "ugly"}}})"),
         "a comfy fox", "ugly", 12,
         "The recipe's settings were applied\nThe style prompt \"intricate details, breathtaking, amazing, award-winning\" was emptied: the recipe's prompt holds its style\n"
         "The negative prompt is now \"ugly\"\nThe sampler is now Euler\nThe schedule type is now Normal\nNow set: steps 12, guidance scale 4.5, seed 9",
         "ComfyUI's graph alone: its \"normal\" is a schedule of its own"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, because the notice lists differences from the starting
        // values. Values left by the case before would remove lines from the expected text.
        Restore r;
        RecipeOpener opener(r.restorer.get());
        ASSERT_TRUE(opener.openImageBytes(c.png)) << c.why;
        EXPECT_EQ(r.generation.positivePrompt(), c.prompt) << c.why;
        EXPECT_EQ(r.generation.negativePrompt(), c.negativePrompt) << c.why;
        EXPECT_EQ(r.generation.steps(), c.steps) << c.why;
        EXPECT_EQ(opener.notice(), QString::fromUtf8(c.notice)) << c.why << ": " << opener.notice().toStdString();
    }

    Restore r;
    RecipeOpener opener(r.restorer.get());
    // The graph can be read but holds nothing that samples, so opening fails with a reason of its
    // own, and the steps stay at the starting 20.
    EXPECT_FALSE(opener.openImageBytes(withText("prompt", R"({"1": {"class_type": "SaveImage", "inputs": {}}})")));
    EXPECT_EQ(opener.notice(), QStringLiteral("This image's ComfyUI workflow has no KSampler node to read settings from"));
    EXPECT_EQ(r.generation.steps(), 20.0f);
}

TEST(SettingsRestoreRecipe, AnOpenedFileIsReadOffTheMainThreadAndTheLastOneApplied)
{
    Restore r;
    RecipeOpener opener(r.restorer.get());
    testsupport::TemporaryDirectory dir;
    // The file is closed, and so fully written, when the local QFile goes out of scope at the
    // return. The opener may then read it from another thread.
    const auto write = [&](const char* name, const QString& recipe) {
        QFile file(QString::fromStdString((dir / name).string()));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(recipePng(recipe));
        return QUrl::fromLocalFile(file.fileName());
    };
    const QUrl first = write("first.png", QStringLiteral("first\nSteps: 11, Sampler: Euler, Seed: 1"));
    const QUrl second = write("second.png", QStringLiteral("second\nSteps: 12, Sampler: Euler, Seed: 2"));
    QSignalSpy read(&opener, &RecipeOpener::imageRead);
    // The second file is opened before the first result can be delivered, as this thread has not
    // gone back to its event loop. Whichever reading ends first, the later request must win.
    opener.openImage(first);
    opener.openImage(second);
    EXPECT_TRUE(opener.reading());
    EXPECT_NE(r.generation.steps(), 12.0f) << "nothing applied on the calling turn";
    // Results are applied on the main thread, so it has to be served until the opener reports that
    // it is done. Waiting without handling events would never finish.
    testsupport::serveMainThreadUntil([&] { return !opener.reading(); });
    ASSERT_EQ(read.count(), 1) << "the first file's reading is dropped";
    // The signal's argument tells whether the recipe was applied. The count was asserted first
    // because front() on an empty list is undefined.
    EXPECT_TRUE(read.front().front().toBool());
    EXPECT_EQ(r.generation.positivePrompt(), QStringLiteral("second"));
    EXPECT_EQ(r.generation.steps(), 12.0f);

    // A file that does not exist goes through the same path: reading ends, a notice explains it,
    // and the settings of the previous recipe stay in place.
    opener.openImage(QUrl::fromLocalFile(QString::fromStdString((dir / "missing.png").string())));
    testsupport::serveMainThreadUntil([&] { return !opener.reading(); });
    EXPECT_EQ(opener.notice(), QStringLiteral("The image could not be read"));
    EXPECT_EQ(r.generation.positivePrompt(), QStringLiteral("second"));
}

// The window closes while a file is read: the reading that comes back finds no opener and
// touches no setting.
TEST(SettingsRestoreRecipe, AReadingThatOutlivesItsOpenerAppliesNothing)
{
    Restore r;
    testsupport::TemporaryDirectory dir;
    QFile file(QString::fromStdString((dir / "late.png").string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(recipePng(QStringLiteral("late\nSteps: 13, Sampler: Euler, Seed: 3")));
    file.close();
    // Held by pointer so that it can be destroyed at a chosen moment, between the start of the
    // reading and its delivery.
    auto opener = std::make_unique<RecipeOpener>(r.restorer.get());
    opener->openImage(QUrl::fromLocalFile(file.fileName()));
    opener.reset();
    // The pool is emptied first, so the reading has ended, and then its posted result is
    // delivered. Without these steps the checks could pass simply because the result had not come
    // back yet.
    globalPool().waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_NE(r.generation.positivePrompt(), QStringLiteral("late"));
    EXPECT_NE(r.generation.steps(), 13.0f);
}

TEST(SettingsRestoreRecipe, APastedRecipeIsOfferedNotApplied)
{
    Restore r;
    RecipeOpener opener(r.restorer.get());
    // Counts changes of the offer. After one ordinary edit and one paste it must stand at 1, so an
    // edit that leaves the offer as it was sends no signal.
    QSignalSpy offered(&opener, &RecipeOpener::pastedRecipeOfferedChanged);
    opener.promptEdited(QStringLiteral("a cat, (fluffy:1.2)"));
    EXPECT_FALSE(opener.pastedRecipeOffered()) << "a prompt with weights is no recipe";
    const QString pasted = QStringLiteral("a cat\nNegative prompt: dog\nSteps: 21, Sampler: DPM++ 2M, CFG scale: 6, Seed: 5");
    opener.promptEdited(pasted);
    EXPECT_TRUE(opener.pastedRecipeOffered());
    EXPECT_EQ(offered.count(), 1);
    EXPECT_NE(r.generation.steps(), 21.0f) << "nothing applied before the user says so";
    // Applying uses up the offer and puts the pasted text's parts where they belong: the prompt
    // control ends up with "a cat" alone, without the negative prompt and settings lines.
    opener.applyPastedRecipe();
    EXPECT_FALSE(opener.pastedRecipeOffered());
    EXPECT_EQ(r.generation.positivePrompt(), QStringLiteral("a cat"));
    EXPECT_EQ(r.generation.negativePrompt(), QStringLiteral("dog"));
    EXPECT_EQ(r.generation.steps(), 21.0f);
    EXPECT_EQ(r.generation.seed(), 5.0);

    // The same text is offered again after it was applied once, so neither applying nor dismissing
    // may mark a text as seen for good. Dismissing just withdraws the offer.
    opener.promptEdited(pasted);
    opener.dismiss();
    EXPECT_FALSE(opener.pastedRecipeOffered()) << "kept as a prompt";
}

// An edit reads only the end of a long prompt unless that end is a settings line.
TEST(SettingsRestoreRecipe, ALongPromptIsReadAsARecipeOnlyWhenItEndsInSettings)
{
    Restore r;
    RecipeOpener opener(r.restorer.get());
    const QString settings = QStringLiteral("Steps: 21, Sampler: DPM++ 2M, CFG scale: 6, Seed: 5");
    // 13 characters repeated 800000 times make 10.4 million, all on one line. At this size,
    // reading the whole text on each edit would be felt while typing, so the decision has to come
    // from the end of the text.
    const QString longPrompt = QStringLiteral("(a cat:1.2), ").repeated(800000);  // 10 MB
    struct Case {
        QString text;
        bool offered;
        const char* why;
    };
    // What counts is the last line that belongs to the settings. Blank lines after it and template
    // lines are passed over, but settings that merely end a longer line do not count: 3000 times
    // "x, " puts 9000 characters in front of them, still on that same line.
    const std::vector<Case> cases = {
        {longPrompt, false, "a long prompt alone"},
        {longPrompt + QLatin1Char('\n') + settings + QStringLiteral("\n  \n"), true, "a long prompt with its settings"},
        {longPrompt + settings, false, "settings at the end of a long line are prompt text"},
        {QStringLiteral("a\n") + QStringLiteral("x, ").repeated(3000) + settings, false,
         "a last line longer than any settings line"},
        {settings + QLatin1Char('\n'), true, "settings alone"},
        {longPrompt + QLatin1Char('\n') + settings + QStringLiteral("\nTemplate: a {red|blue} cat\nNegative Template: blur"), true,
         "settings followed by an extension's template lines"},
    };
    // One opener takes all the texts in turn, so a case that expects no offer after one that had
    // it also shows that the earlier offer is withdrawn.
    for (const auto& c : cases) {
        opener.promptEdited(c.text);
        EXPECT_EQ(opener.pastedRecipeOffered(), c.offered) << c.why;
    }
    opener.promptEdited(longPrompt + QLatin1Char('\n') + settings);
    opener.applyPastedRecipe();
    // The repeated text ends in a comma and a space, and trimming removes that one space: 10400000
    // becomes 10399999 characters. Reading just the end of the text is for making the offer;
    // applying must take the whole prompt.
    EXPECT_EQ(r.generation.positivePrompt().size(), longPrompt.size() - 1) << "the prompt, trimmed, applied whole";
}

}  // namespace

namespace {

// A recipe's size within the selected model's range, and its hires fix, become the controls';
// one outside it is said.
TEST(SettingsRestoreRecipe, ARecipesSizeAndHiresFixAreApplied)
{
    Restore r;
    RecipeOpener opener(r.restorer.get());
    const GenerationContext& g = r.generation;
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral(
        "a fox\nSteps: 20, Seed: 9, Size: 512x768, Model: Selected, Denoising strength: 0.45, Hires upscale: 1.25, "
        "Hires steps: 10, Hires upscaler: Latent"))));
    // The hires pass is given as a factor here, and the notice states the size it leads to: 512 x
    // 1.25 = 640 and 768 x 1.25 = 960. Steps are not listed as changed, because 20 was already
    // set.
    EXPECT_EQ(g.imageWidth(), 512);
    EXPECT_EQ(g.imageHeight(), 768);
    EXPECT_TRUE(g.hiresFix());
    EXPECT_EQ(g.hiresSettings(), (HiresSettings{1.25, std::nullopt, 10, 0.45, QStringLiteral("Latent")}));
    EXPECT_EQ(opener.notice(), QStringLiteral("The recipe's settings were applied\n"
                                              "The style prompt \"intricate details, breathtaking, amazing, award-winning\" "
                                              "was emptied: the recipe's prompt holds its style\n"
                                              "The negative prompt is now empty\n"
                                              "The size is now 512 × 768\n"
                                              "The hires fix is now on: to 640 × 960 with Latent, 10 steps, denoising 0.45\n"
                                              "Now set: seed 9\n"
                                              "The recipe's model is the selected one, \"Selected\" (same name)"))
        << opener.notice().toStdString();

    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral("a fox\nSteps: 20, Seed: 9, Size: 512x512, Model: Selected"))));
    // Zero stands for "the size the model makes by itself". A recipe that asks for just that size,
    // 512 x 512 here, is stored as zero, while the notice still gives the real numbers.
    EXPECT_EQ(g.imageWidth(), 0) << "the model's own size";
    EXPECT_EQ(g.imageHeight(), 0);
    EXPECT_FALSE(g.hiresFix()) << "a one-pass recipe";
    EXPECT_TRUE(opener.notice().contains(QStringLiteral("\nThe size is now 512 × 512\nThe hires fix is now off")))
        << opener.notice().toStdString();

    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral(
        "a fox\nSteps: 20, Seed: 9, Size: 512x768, Model: Selected, Hires resize: 1024x1536, Hires upscaler: Latent"))));
    EXPECT_TRUE(opener.notice().contains(QStringLiteral("The hires fix's size 1024x1536 does not fit the model")))
        << opener.notice().toStdString();

    // An SD3 model makes its own size only: another is said before any run, not met halfway.
    r.selected.isSD3 = true;
    // The selected model is changed between two recipes, so its limits have to be looked up anew
    // for each one. With no custom size set, a size other than the model's own is refused as a
    // whole and the width is not taken over.
    r.selected.customSize.reset();
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral("a fox\nSteps: 20, Seed: 9, Size: 768x1280, Model: Selected"))));
    EXPECT_NE(g.imageWidth(), 768) << "not applied";
    EXPECT_TRUE(opener.notice().contains(QStringLiteral("only its own size"))) << opener.notice().toStdString();
}

}  // namespace

namespace {

// A library pipeline that runs as many steps as the configuration's scheduler gives it (the
// pipelines' rule: all of the schedule, or its last int(steps x strength) from a start), and
// records each run's size and the steps it made.
class StepCountingPipeline final : public StableDiffusion::StableDiffusionPipelineProtocol {
public:
    // The size tells the first pass from the hires pass, and steps is the number really made, not
    // the number asked for.
    struct Run {
        int width, height, steps;
    };
    // Mutable because generateImages is const in the protocol, yet each call has to leave its
    // record here.
    mutable std::vector<Run> runs;

    void loadResources() override {}
    void unloadResources() noexcept override {}
    bool canSafetyCheck() const override { return false; }
    StableDiffusion::PipelineImages generateImages(const StableDiffusion::PipelineConfiguration& c,
                                                   const StableDiffusion::PipelineProgressHandler& handler) const override
    {
        using StableDiffusion::PipelineMode;
        // The step count is not taken from the configuration but from a real scheduler, so the
        // test measures what the library's own schedule makes of it. The strength is handed over
        // only when the run starts from an image, as it has no meaning for a run from noise.
        const auto schedulers = StableDiffusion::makeSchedulers(1, c);
        const int steps = int(schedulers.front()
                                  ->calculateTimesteps(c.pipelineMode() == PipelineMode::imageToImage ? std::optional<float>(c.strength)
                                                                                                       : std::nullopt)
                                  .size());
        // Entered with 0 and counted up in the loop, so a run that the handler stops early shows
        // the steps it reached and not the planned number.
        runs.push_back({c.width, c.height, 0});
        for (int step = 0; step < steps; ++step) {
            ++runs.back().steps;
            // An empty latent of the shape the handler expects: 4 channels at an eighth of the
            // image's size, so 512 x 768 gives {1, 4, 96, 64}.
            const StableDiffusion::MLShapedArray<float> latent(0.0f, {1, 4, c.height / 8, c.width / 8});
            // The handler answers false to cancel, and the run then ends without an image.
            if (!handler({nullptr, c.prompt, step, steps, {latent}, c}))
                return {};
        }
        // One blank image of the requested size, as the second pass needs a result of the first to
        // start from.
        return {StableDiffusion::CGImage(c.width, c.height)};
    }
    StableDiffusion::PipelineImages decodeToImages(const std::vector<StableDiffusion::MLShapedArray<float>>&,
                                                   const StableDiffusion::PipelineConfiguration&) const override
    {
        return {};
    }
};

// A web UI hires recipe replayed from its PNG runs the steps it was written with: the first
// pass's 20, then exactly the 10 hires steps at strength 0.5 (the web UI's rule; int(10 x 0.5) = 5
// would be diffusers'). A hires step count beyond the control is brought into it, and said.
TEST(SettingsRestoreRecipe, AWebUIHiresRecipeRunsItsWrittenStepCounts)
{
    Restore r;
    RecipeOpener opener(r.restorer.get());
    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral(
        "a fox\nSteps: 20, Sampler: DPM++ 2M, Schedule type: Karras, CFG scale: 7, Seed: 9, Size: 512x768, Model: Selected, "
        "Denoising strength: 0.5, Hires upscale: 2, Hires steps: 10, Hires upscaler: Latent, Version: v1.10.1"))));
    // Built after the recipe went in, so the test follows the same way a run would: recipe,
    // controls, request, library configuration. A value lost at any of these stages changes the
    // counted steps.
    const GenerationRequest request = r.generation.makeRequest();
    ASSERT_TRUE(request.hires);
    // The first pass gets the request's size, steps and schedule by hand. The scheduler and
    // spacing go through toLibrary because Kavro's enums are separate types from the library's.
    StableDiffusion::PipelineConfiguration first(request.prompt.toStdString());
    first.width = request.width;
    first.height = request.height;
    first.stepCount = request.stepCount;
    first.schedulerType = toLibrary(request.scheduler);
    first.schedulerTimestepSpacing = toLibrary(request.timeStepSpacing);
    StepCountingPipeline pipeline;
    const auto images = StableDiffusion::generateImagesWithHiresFix(
        pipeline, first, libraryHiresFix(QSize(request.width, request.height), *request.hires),
        [](const StableDiffusion::PipelineProgress&) { return true; });
    ASSERT_EQ(images.size(), 1u);
    // Two runs are required before they are indexed: the first pass and the hires pass. One run
    // would mean that the hires pass was left out.
    ASSERT_EQ(pipeline.runs.size(), 2u);
    EXPECT_EQ(pipeline.runs[0].steps, 20);
    EXPECT_EQ(pipeline.runs[1].width, 1024);
    EXPECT_EQ(pipeline.runs[1].height, 1536);
    // The pipeline runs int(steps x strength) of a schedule, so to make 10 steps at strength 0.5
    // the second pass has to be given a longer one, for instance 20 steps: int(20 x 0.5) = 10.
    EXPECT_EQ(pipeline.runs[1].steps, 10) << "the written hires steps";

    ASSERT_TRUE(opener.openImageBytes(recipePng(QStringLiteral(
        "a fox\nSteps: 20, Seed: 9, Size: 512x768, Model: Selected, Denoising strength: 0.5, Hires upscale: 2, "
        "Hires steps: 1000000000, Hires upscaler: Latent"))));
    // A huge count is limited to the control's maximum of 150 and not refused, so the rest of the
    // recipe still applies. The notice names both numbers, because the result will not match the
    // recipe exactly.
    EXPECT_EQ(r.generation.hiresSettings().steps, 150);
    EXPECT_TRUE(opener.notice().contains(QStringLiteral("Hires steps 1000000000 is beyond what the control allows: set to 150")))
        << opener.notice().toStdString();
}

}  // namespace
