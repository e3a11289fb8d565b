// The model picker panel (family rows, filters, modes), deletion with its alerts and the busy line,
// and the controls panel's model section.
#include "ModelRowWorld.h"

#include "core/catalogue/FilteredModels.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "testsupport/FileContents.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/ScreenCheck.h"
#include "testsupport/ShellFakes.h"
#include "ui/library/LibraryBrowserFactory.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/picker/ModelImportViewModel.h"
#include "ui/picker/ModelPickerViewModel.h"
#include "ui/startup/StartupController.h"

#include "core/preparation/ModelCache.h"
#include "ui/controls/ModelSectionViewModel.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

using namespace modelrowworld;
using namespace Kavro;
using namespace Kavro::ModelPicker;
using Kind = PipelineState::Kind;
namespace fs = std::filesystem;

namespace {

// The filtered catalogue as the picker sees it: raising the flag notifies the picker, and a
// recomputation completes on a later turn of the main queue.
struct FakeFilteredModels {
    // Written through the setter in access(), so that a change of value also reaches the picker.
    // The tests read it directly.
    bool flag = false;
    // Counts recomputations when they are asked for, not when they complete, so a test can see a
    // request whose rows are not rebuilt yet.
    int updates = 0;
    int resets = 0;
    // Null until PickerWorld::picker() has built a picker; until then a raised flag is stored and
    // notifies nobody. Not owned.
    ModelPickerViewModel* picker = nullptr;

    // Hands out four callables: read the flag, write it, recompute, reset. They capture this, so
    // separate calls share one state and the object must stay in place while a picker holds them.
    FilteredModelsAccess access()
    {
        return {[this] { return flag; },
                [this](bool value) {
                    // An equal value stops here. The picker lowers the flag from inside the
                    // notification for raising it, and this check keeps repeated writes from
                    // notifying again.
                    if (flag == value)
                        return;
                    // Stored before the notification, because the picker reads the flag back
                    // through the getter while it handles the change.
                    flag = value;
                    if (picker)
                        picker->shouldUpdateFilteredModelsChanged();
                },
                [this](std::function<void()> completion) {
                    // The request is counted now and the completion is posted, so between the two
                    // a test sees the old rows. testsupport::runMainQueueUntilIdle() brings the
                    // rebuild.
                    ++updates;
                    MainPoster::post(nullptr, completion);
                },
                [this] { ++resets; }};
    }
};

// A picker over the row world, with installed state read from the disk.
struct PickerWorld : RowWorld {
    // The base class is built first, so its root folder can already be used for the library's
    // documents path.
    PickerWorld()
        : library(ModelsLibraryImagesModel::Parts{testsupport::inMemoryDefaults(), root.root() / "Documents", ":/none"})
    {
        // Each world has its own list, which tests may edit. The picker asks for it through
        // makeAllModels, so an edit shows at the next rebuild and not before.
        catalogue = rowEntries();
    }

    // Builds the picker from the world as it stands. The hooks, the importer and downloadsOff are
    // copied into the parts, so a test must set them before this call; the catalogue and the model
    // folders are looked up later, when asked for. A second call destroys the first picker and
    // leaves its reference dangling.
    ModelPickerViewModel& picker(std::optional<QString> viewed = QString("coreml-quant"))
    {
        ModelPickerViewModel::Parts parts;
        parts.rows = environment();
        // Asks the disk at each call and remembers nothing, so a deleted folder counts as not
        // installed as soon as the rows are built again.
        parts.rows.isModelDownloaded = [this](const ModelInfo& m) { return fs::exists(folderOf(m)); };
        // A row's request takes the same path as a test that raises the flag itself, including the
        // notification to the picker.
        parts.rows.requestFilteredModelsUpdate = [this] { filtered.access().setShouldUpdateFilteredModels(true); };
        parts.filteredModels = filtered.access();
        parts.makeAllModels = [this] { return catalogue; };
        parts.library = &library;
        parts.paths = root.paths();
        // An empty std::function tests false, which leaves the disk check above in force. A test
        // that sets its own answer replaces that check completely.
        if (isModelDownloaded)
            parts.rows.isModelDownloaded = isModelDownloaded;
        parts.installedModelsChanged = installedModelsChanged;
        parts.importer = importer;
        parts.downloadsOff = downloadsOff;
        made = std::make_unique<ModelPickerViewModel>(parts, bindings);
        // Linked before appear(), so that a request raised while the picker comes on screen would
        // already find it.
        filtered.picker = made.get();
        // Set before appear(), so the picker comes on screen with the rows of this model's family.
        // Empty text means the explorer, and std::nullopt means no model at all.
        made->setViewingdModelID(std::move(viewed));
        made->appear();
        return *made;
    }

    // The attention variant is worked out from the world's compute units at each call. install(),
    // the installed check and the tests' own checks therefore name the same folder only while
    // those units stay unchanged.
    fs::path folderOf(const ModelInfo& m) const
    {
        return root.paths().sdModelsFolder() / m.packageName(attentionVariant(generation.computeUnits(), m));
    }
    // Takes the id without its prefix: "full" stands for the entry coreml-full. Call it before
    // picker() if the first rows are to show the model as installed.
    void install(const std::string& id)
    {
        testsupport::writeModelFolderItems(folderOf(model(id)));
    }

    std::function<bool(const ModelInfo&)> isModelDownloaded;  // empty: whether the folder exists
    // Copied by picker(), so it has to be set before. Left empty, a deletion has nobody to tell.
    std::function<void()> installedModelsChanged;
    // Not owned. Null gives a picker without an importer.
    ModelImportViewModel* importer = nullptr;
    bool downloadsOff = false;
    ModelsLibraryImagesModel library;
    // Declared before the picker, so it is destroyed after it and the callables from access() stay
    // valid for the picker's whole life.
    FakeFilteredModels filtered;
    ModelList catalogue;
    // Declared last and so destroyed first, while the library, the filter and the catalogue it
    // points to still exist.
    std::unique_ptr<ModelPickerViewModel> made;
};

// Keeps the order of the models, so a comparison with an expected list checks the order of the
// rows as well as their content.
QStringList ids(const ModelList& models)
{
    QStringList list;
    for (const ModelInfo& m : models)
        list << QString::fromStdString(m.modelId);
    return list;
}

}  // namespace

// --- Panel ---------------------------------------------------------------------------------------

TEST(ModelPickerPanel, FamilyRowsAndTheFasterTier)
{
    // The five variants of one family in catalogue order. Without the quantized ones, full and
    // slowb remain.
    const QStringList family{"coreml-quant", "coreml-slowa", "coreml-full", "coreml-slowb", "coreml-gpu"};
    const QStringList fullOnly{"coreml-full", "coreml-slowb"};
    struct Row {
        bool remote, plus, worker;
        QStringList expected;
    };
    // Quantized entries are dropped when remote and plus hold and worker does not. The next three
    // rows each turn one of these conditions round and get the whole family back; the last turns
    // two.
    const Row rows[] = {
        {true, true, false, fullOnly}, {true, true, true, family}, {true, false, false, family},
        {false, true, false, family},  {false, false, false, family},
    };
    for (const Row& row : rows) {
        // The viewed model is coreml-gpu, which is itself left out in the first row. It still has
        // to name the family whose other members are listed.
        EXPECT_EQ(ids(visibleModels(rowEntries(), rowEntries(), "coreml-gpu",
                                    dropsQuantizedModels(row.remote, row.plus, row.worker))),
                  row.expected)
            << row.remote << row.plus << row.worker;
    }
    // An id in no catalogue entry keeps only an entry with that very id; families keep catalogue
    // order, whatever entry named them.
    EXPECT_TRUE(visibleModels(rowEntries(), rowEntries(), "coreml-none", false).empty());
    EXPECT_EQ(ids(visibleModels(rowEntries(), rowEntries(), "coreml-xl", false)),
              (QStringList{"coreml-kavro", "coreml-xl"}));
}

// Where no download address is configured, a variant that would have to be downloaded cannot be
// had: the family lists only its installed and imported variants, and says why.
TEST(ModelPickerPanel, WithoutADownloadAddressOnlyInstalledAndImportedModelsAreListed)
{
    for (const bool downloadsOff : {false, true}) {
        SCOPED_TRACE(downloadsOff ? "no download address" : "a download address");
        PickerWorld world;
        world.downloadsOff = downloadsOff;
        // slowb is marked as imported but gets no folder, while full gets a folder but is not
        // imported. Each of the two reasons for staying in the list is thus tested alone.
        for (ModelInfo& model : world.catalogue)
            if (model.modelId == "coreml-slowb")
                model.isUserModel = true;
        world.install("full");
        // The viewed variant has no folder and is not imported, so without an address it is
        // missing from the list, yet the family is still found through it.
        ModelPickerViewModel& picker = world.picker(QStringLiteral("coreml-gpu"));
        const QStringList listed = downloadsOff ? QStringList{"coreml-full", "coreml-slowb"}
                                                : QStringList{"coreml-quant", "coreml-slowa", "coreml-full", "coreml-slowb",
                                                              "coreml-gpu"};
        EXPECT_EQ(picker.groupModelIds(), listed);
        EXPECT_EQ(picker.rows()->rowCount(), picker.groupModelIds().size());
        // Compares the presence of the text with the flag, so a notice shown where downloads work
        // fails just as a missing one does.
        EXPECT_EQ(picker.downloadsOffNotice().contains(QStringLiteral("cannot be downloaded")), downloadsOff)
            << picker.downloadsOffNotice().toStdString();
        EXPECT_EQ(picker.showsCommunityLink(), !downloadsOff);
    }
}

TEST(ModelPickerPanel, RowAreaAndFamilyLayout)
{
    // The expected heights fit 74 for each row plus 32, with 124 as the least. One row would give
    // 106 and is raised to 124; three give 3 * 74 + 32 = 254.
    EXPECT_EQ(rowAreaMinimumHeight(0), 124);
    EXPECT_EQ(rowAreaMinimumHeight(1), 124);
    EXPECT_EQ(rowAreaMinimumHeight(3), 254);

    PickerWorld world;
    // The imported entry forms a group of its own, with a fixed title and source line in place of
    // the base model.
    ModelPickerViewModel& picker = world.picker(QString("coreml-user"));
    EXPECT_TRUE(picker.isUserImportedGroup());
    EXPECT_EQ(picker.familyTitle(), "Imported Models");
    EXPECT_EQ(picker.sourceLine(), "Source: Imported by user");
    EXPECT_EQ(picker.baseModelLine(), "") << "no base model line for imported models";
    EXPECT_EQ(picker.rowCount(), 1);
    EXPECT_EQ(picker.rowAreaMinimumHeight(), 124);

    // The rows are read after an explicit refresh, which rebuilds them at once for the new id.
    picker.setViewingdModelID(QString("coreml-full"));
    picker.refreshGroupModels();
    EXPECT_FALSE(picker.isUserImportedGroup());
    EXPECT_EQ(picker.baseModelLine(), "Base Model: Stable Diffusion v1.5");
    EXPECT_EQ(picker.rowAreaMinimumHeight(), 5 * 74 + 32);

    // No id and an empty id are different states: no id is a family view with nothing to list,
    // while an empty id opens the explorer.
    picker.setViewingdModelID(std::nullopt);
    EXPECT_FALSE(picker.hasViewedLibraryItem()) << "no id: family mode without a family";
    picker.refreshGroupModels();
    EXPECT_EQ(picker.rowCount(), 0);
}

TEST(ModelPickerPanel, ExplorerModeAndSelectedModel)
{
    PickerWorld world;
    // The stored selection belongs to another family than the viewed model, so the two rows
    // expected further down can come only from the selection.
    world.defaults().set("model", QString("coreml-xl"));
    ModelPickerViewModel& picker = world.picker(QString("coreml-full"));
    EXPECT_EQ(picker.rowCount(), 5);
    EXPECT_FALSE(world.library.hasOpenedTheExplorer());

    // This QString is empty but the optional holds a value, which is what selects the explorer.
    // std::nullopt would not.
    picker.setViewingdModelID(QString());
    EXPECT_TRUE(picker.isExplorerMode());
    EXPECT_TRUE(world.library.hasOpenedTheExplorer()) << "explorer mode marks the library opened";
    EXPECT_EQ(picker.rowCount(), 0) << "the browser widens to every family";

    // Leaves the explorer for the family of the stored selection. The id and the two rows
    // (coreml-kavro and coreml-xl) are there when the call returns; the reset of the filter comes
    // on a later turn of the main queue.
    picker.showSelectedModel();
    EXPECT_EQ(picker.viewingdModelID(), QString("coreml-xl"));
    EXPECT_EQ(picker.rowCount(), 2) << "family mode comes on screen with its rows";
    EXPECT_EQ(world.filtered.resets, 0) << "the filter reset is posted";
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(world.filtered.resets, 1);
}

// Follows one request through its steps: raising the flag makes the picker lower it and ask for an
// update within the same call, and the rows change when the posted completion runs.
TEST(ModelPickerPanel, AFilterRequestRebuildsTheRows)
{
    PickerWorld world;
    ModelPickerViewModel& picker = world.picker();
    world.catalogue.erase(world.catalogue.begin());  // a user model dropped out meanwhile
    // Goes through the setter and not the field, since it is the setter that notifies the picker.
    world.filtered.access().setShouldUpdateFilteredModels(true);
    EXPECT_FALSE(world.filtered.flag) << "lowered at once";
    EXPECT_EQ(world.filtered.updates, 1);
    // The erased entry was one of the family's five rows, so the count tells old rows from new
    // ones: 5 until the completion has run, 4 afterwards.
    EXPECT_EQ(picker.rowCount(), 5) << "rebuilt in the completion";
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(picker.rowCount(), 4);

    picker.setViewingdModelID(QString());
    world.filtered.access().setShouldUpdateFilteredModels(true);
    EXPECT_EQ(world.filtered.updates, 1) << "explorer mode leaves the request alone";
}

// "Use This Model" at the end of an import: the new model's row is listed and switched to at once,
// from either mode.
TEST(ModelPickerPanel, UseThisModelListsAndSwitchesToTheImportedModel)
{
    // The picker starts once with no rows and once with the family's rows, because the imported
    // model has none in either case and must be listed before it can be switched to.
    for (const bool fromExplorer : {true, false}) {
        SCOPED_TRACE(fromExplorer ? "from the explorer" : "from a family");
        PickerWorld world;
        ModelPickerViewModel& picker = world.picker(fromExplorer ? QString() : QString("coreml-quant"));
        StableDiffusion::CheckpointSummary summary{StableDiffusion::CheckpointArchitecture::stableDiffusion1};
        const ModelInfo imported = importedModelInfo({"/in/tiny.safetensors", "Tiny"}, summary, "user-tiny");
        // The services and the picker read different lists, so the new model is entered in both.
        // It goes to the front of the picker's list, which is why its row is expected first.
        world.services.catalogue().addUserModel(imported);
        world.catalogue.insert(world.catalogue.begin(), imported);

        EXPECT_TRUE(picker.useImportedModel("user-tiny"));
        EXPECT_EQ(picker.viewingdModelID(), QString("user-tiny"));
        ASSERT_FALSE(picker.groupModelIds().isEmpty());
        EXPECT_EQ(picker.groupModelIds().front(), "user-tiny") << "listed with its family, first";
        // A switch leaves two traces: the id stored under "model" and the main view changed to the
        // switching screen.
        EXPECT_EQ(world.defaults().stringForKey("model"), QString("user-tiny"));
        EXPECT_EQ(world.bindings.currentView(), int(StartupController::ViewKind::switchingModel));
        // An id without a row gives false, so the caller can tell that no switch was started.
        EXPECT_FALSE(picker.useImportedModel("user-gone")) << "no row, no switch";
    }
}

// --- Busy line -----------------------------------------------------------------------------------

TEST(ModelPickerBusy, TextInOrderAndTheDownloadLine)
{
    struct Row {
        const char* why;
        BusyFacts facts;
        const char* line;
    };
    // Starts from facts in which nothing is going on and changes just those named, so each row of
    // the table shows what its line depends on.
    const auto busy = [](std::function<void(BusyFacts&)> change) {
        BusyFacts f;
        change(f);
        return f;
    };
    // Rows with several facts fix the order: a download comes before a generation, a generation
    // before a load, and a ControlNet download before frame extraction. Remote mode silences a
    // load but not a download. A ControlNet download by itself gives no line, though it names the
    // line when frames are being extracted too.
    const Row rows[] = {
        {"idle", BusyFacts{}, ""},
        {"generation and load", busy([](BusyFacts& f) { f.generationIsRunning = true; f.state = PipelineState::of(Kind::loading); }),
         "Generation in progress…"},
        {"animation batch", busy([](BusyFacts& f) { f.controlsDisabledDuringAnimBatch = true; }), "Generation in progress…"},
        {"load", busy([](BusyFacts& f) { f.state = PipelineState::of(Kind::loading); }), "Model loading in progress…"},
        {"load in remote mode", busy([](BusyFacts& f) { f.state = PipelineState::of(Kind::loading); f.remoteMode = true; }), ""},
        {"ControlNet download before frames", busy([](BusyFacts& f) { f.isDownloadingCN = true; f.siIsExtractingvideoFrames = true; }),
         "ControlNet download in progress…"},
        {"ControlNet download alone is not busy", busy([](BusyFacts& f) { f.isDownloadingCN = true; }), ""},
        {"frames", busy([](BusyFacts& f) { f.cnIsExtractingvideoFrames = true; }), "Extracting frames from video…"},
        {"preprocess", busy([](BusyFacts& f) { f.isGeneratingPreprocessImage = true; }), "Preprocessing ControlNet video…"},
        {"download wins", busy([](BusyFacts& f) { f.downloadInProgress = true; f.generationIsRunning = true; f.remoteMode = true; }),
         downloadInProgressText},
    };
    for (const Row& row : rows)
        EXPECT_EQ(statusLine(row.facts), QString::fromUtf8(row.line)) << row.why;

    // The id counts as well as the state: a missing id does not hide a download, but an empty one
    // does. A downloading state at -0.0, which compares equal to zero, is not a download in
    // progress.
    EXPECT_TRUE(isDownloadInProgress(QString("coreml-quant"), PipelineState::downloading(0.2)));
    EXPECT_TRUE(isDownloadInProgress(std::nullopt, PipelineState::of(Kind::uncompressing)));
    EXPECT_FALSE(isDownloadInProgress(QString(), PipelineState::downloading(0.2))) << "not with the empty id";
    EXPECT_FALSE(isDownloadInProgress(QString("x"), PipelineState::downloading(-0.0)));

    PickerWorld world;
    ModelPickerViewModel& picker = world.picker();
    // xl is not in the viewed family, so no row on screen shows this download. The line must come
    // from the shared state.
    world.preparing("xl", PipelineState::downloading(0.4));
    EXPECT_EQ(picker.statusLine(), downloadInProgressText) << "any model's download";
}

// --- Deletion ------------------------------------------------------------------------------------

TEST(ModelPickerDelete, RefusalsAndTheirTitles)
{
    struct Row {
        const char* why;
        const char* id;
        std::function<void(PickerWorld&)> setUp;
        const char* title;
    };
    // The table below keeps plain pointers into these two strings, so they have to stay alive and
    // unchanged for as long as the rows are used.
    const std::string active = "The model can't be deleted because it is currently active";
    const std::string missing = "The model can't be deleted because it isn't installed";
    // A model is active as the selected one, as the start-up model, or while it is being loaded or
    // unpacked. Those cases install the folder first, so that the refusal cannot be for a missing
    // model. A model still being downloaded has no folder here and is refused as not installed.
    const Row rows[] = {
        {"the selected model", "quant", [](PickerWorld& w) { w.install("quant"); }, active.c_str()},
        {"not installed", "full", [](PickerWorld&) {}, missing.c_str()},
        {"that model downloading", "full", [](PickerWorld& w) { w.preparing("full", PipelineState::downloading(0.3)); },
         missing.c_str()},
        {"the start-up model", "full",
         [](PickerWorld& w) { w.install("full"); w.bindings.setStartupModelId("coreml-full"); }, active.c_str()},
        {"the model being loaded", "full",
         [](PickerWorld& w) { w.install("full"); w.preparing("full", PipelineState::of(Kind::loading)); }, active.c_str()},
        {"the model being unpacked", "full",
         [](PickerWorld& w) { w.install("full"); w.preparing("full", PipelineState::of(Kind::uncompressing)); },
         active.c_str()},
    };
    for (const Row& row : rows) {
        PickerWorld world;
        // Runs before the picker is built, so the first rows already show the folders and states
        // it prepares.
        row.setUp(world);
        ModelPickerViewModel& picker = world.picker();
        // Captured after the picker is built, so the single line expected below is the one from
        // the refused request.
        testsupport::CapturedConsole console;
        // The request takes a row index, not an id, so the row is looked up first.
        picker.requestDelete(picker.rows()->indexOfModel(QString::fromStdString("coreml-" + std::string(row.id))));
        EXPECT_EQ(picker.deleteAlertName(), "cantDelete") << row.why;
        EXPECT_EQ(picker.deleteAlertTitle().toStdString(), row.title) << row.why;
        EXPECT_EQ(picker.deleteAlertMessage(), "\n" + QString::fromStdString(model(row.id).modelShortName)) << row.why;
        EXPECT_EQ(console.lines(), std::vector<std::string>{"can't delete: coreml-" + std::string(row.id)}) << row.why;
        // Dismissing a refusal clears the alert within the call, unlike a cancelled or confirmed
        // deletion, whose end is posted.
        picker.resetDeleteState();
        EXPECT_EQ(picker.deleteAlertName(), "") << row.why;
        EXPECT_EQ(picker.rowCount(), 5) << row.why;
    }
}

// The rows follow the live selection; so must the guard, or the model chosen while the picker is
// open could be deleted.
TEST(ModelPickerDelete, ModelSelectedWhileThePickerIsOpenIsActive)
{
    PickerWorld world;
    world.install("quant");
    world.install("full");
    ModelPickerViewModel& picker = world.picker();
    // A switch made while the picker is open: the new model is selected and becomes the one in use.
    world.services.defaults().set(QStringLiteral("model"), QStringLiteral("coreml-full"));
    // The start-up model counts as active too, so it moves along with the selection.
    world.bindings.setStartupModelId(QStringLiteral("coreml-full"));
    // Makes sure the settings already report the new selection; otherwise the refusal below would
    // prove nothing about it.
    ASSERT_EQ(world.services.settings().model().modelId, "coreml-full");

    picker.requestDelete(picker.rows()->indexOfModel("coreml-full"));
    EXPECT_EQ(picker.deleteAlertName(), "cantDelete");
    EXPECT_EQ(picker.deleteAlertTitle(), "The model can't be deleted because it is currently active");
    // Ends the first alert, so that the name read next can come only from the second request.
    picker.resetDeleteState();

    // quant has a folder, so this request cannot be refused as not installed. Being offered the
    // deletion shows that the old selection no longer counts.
    picker.requestDelete(picker.rows()->indexOfModel("coreml-quant"));
    EXPECT_EQ(picker.deleteAlertName(), "doDelete") << "the model selected before is no longer active";
}

// The picker must remember the model that was asked about and not its row. full is asked for at
// row 2; after the refresh it is at row 1 and slowb is at row 2. Confirming has to remove the
// folder of full.
TEST(ModelPickerDelete, ConfirmRemovesTheFolderAndTheRowThenTheRefreshListsItAgain)
{
    PickerWorld world;
    world.install("full");
    // Gives the row that moves into the old index a folder of its own, so a deletion by index
    // would show as a missing folder.
    world.install("slowb");
    ModelPickerViewModel& picker = world.picker();
    picker.requestDelete(2);
    ASSERT_EQ(picker.deleteAlertName(), "doDelete");
    EXPECT_EQ(picker.deleteAlertTitle(), "Do you wish to delete this model?");
    EXPECT_EQ(picker.deleteAlertMessage(), "\nFull Precision");

    // A refresh between the swipe and the confirm moves the rows.
    world.catalogue.erase(world.catalogue.begin());
    // Rebuilds the rows within the call, unlike a request through the filter flag, which waits for
    // a completion.
    picker.refreshGroupModels();
    ASSERT_EQ(picker.rows()->indexOfModel("coreml-full"), 1);

    testsupport::CapturedConsole console;
    // Does the visible work at once: the folder and the row are gone on return. The end of the
    // alert and the refresh are left to a later turn of the main queue.
    picker.deleteModel();
    EXPECT_FALSE(fs::exists(world.folderOf(model("full"))));
    EXPECT_TRUE(fs::exists(world.folderOf(model("slowb")))) << "the row now at the old index stays";
    EXPECT_EQ(picker.rows()->indexOfModel("coreml-full"), -1) << "the row goes at once";
    EXPECT_EQ(picker.groupModelIds(), (QStringList{"coreml-slowa", "coreml-slowb", "coreml-gpu"}));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Model coreml-full deleted successfully."});
    EXPECT_EQ(picker.deleteAlertName(), "doDelete") << "the reset is posted";
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(picker.deleteAlertName(), "");
    // The deletion asks for one refresh through the filter flag, and the picker has lowered the
    // flag again by now.
    EXPECT_EQ(world.filtered.updates, 1);
    EXPECT_FALSE(world.filtered.flag);
    // The model stays in the catalogue after its folder is gone, so the rebuilt family lists it
    // again, now as a variant that is not installed.
    EXPECT_NE(picker.rows()->indexOfModel("coreml-full"), -1) << "listed again with its family";
}

// With a cache between the rows and the disk, removing the folder is not enough: the remembered
// answer would still say installed. The deletion therefore has to call installedModelsChanged,
// which clears the cache here.
TEST(ModelPickerDelete, ADeletionForgetsTheInstalledAnswersAndRescans)
{
    PickerWorld world;
    world.install("full");
    // The rows ask the app's kind of cache: answers remembered until told to forget them.
    Kavro::ModelCache cache([&](const ModelInfo& m) {
        // The folder's existence is turned into a set of variants: one variant when it is there,
        // and an empty set for not installed.
        return fs::exists(world.folderOf(m)) ? Kavro::InstalledVariants{Kavro::AttentionVariant::splitEinsum}
                                             : Kavro::InstalledVariants{};
    });
    int rescans = 0;
    // Both hooks are set before picker(), which copies them. The rows then ask the same cache that
    // the test questions directly.
    world.isModelDownloaded = [&](const ModelInfo& m) { return cache.isModelDownloaded(m); };
    world.installedModelsChanged = [&] {
        cache.clear();
        ++rescans;
    };
    ModelPickerViewModel& picker = world.picker();
    // Puts the answer "installed" into the cache. Without a remembered answer, the last check
    // could pass even if nothing had cleared it.
    ASSERT_TRUE(cache.isModelDownloaded(model("full")));
    picker.requestDelete(2);
    ASSERT_EQ(picker.deleteAlertName(), "doDelete");
    picker.deleteModel();
    EXPECT_FALSE(fs::exists(world.folderOf(model("full"))));
    // One deletion gives one notice, and it has been sent by the time deleteModel() returns.
    EXPECT_EQ(rescans, 1);
    EXPECT_FALSE(cache.isModelDownloaded(model("full"))) << "no screen goes on showing it as installed";
    // Runs the work the deletion has posted while the cache and the world it refers to still
    // exist.
    testsupport::runMainQueueUntilIdle();
}

// Cancelling keeps the folder but still asks for one refresh, just as a confirmed deletion does.
TEST(ModelPickerDelete, CancelOnlyRefreshes)
{
    PickerWorld world;
    world.install("full");
    ModelPickerViewModel& picker = world.picker();
    picker.requestDelete(2);
    picker.cancelDelete();
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(fs::exists(world.folderOf(model("full"))));
    EXPECT_EQ(world.filtered.updates, 1);
    EXPECT_EQ(picker.deleteAlertName(), "");
}

TEST(ModelPickerDelete, TheKeyboardGoesBackToTheRowsWhenTheAlertEnds)
{
    // Rows: quant (active), slowa, full, slowb, gpu. The row asked for is named by each request
    // as it is sent: once when the alert ends, once more after the refresh has rebuilt the rows.
    enum class End { cancel, confirm, ok };
    struct Case {
        const char* why;
        const char* row;
        bool fromKeyboard;
        End end;
        QStringList expected;
    };
    // The requests are compared by model id, because the index changes between the two. With full
    // removed, slowb moves from row 3 to row 2; once full is listed again, slowb is back at row 3,
    // and the second request must follow it there. Deleting gpu in the last row leaves no row
    // below, so slowb above it is asked for.
    const Case cases[] = {
        {"cancelled: the asking row", "full", true, End::cancel, {"coreml-full", "coreml-full"}},
        {"refused: the asking row", "quant", true, End::ok, {"coreml-quant", "coreml-quant"}},
        {"confirmed: the row that took its place, also once the deleted one is listed again", "full", true,
         End::confirm, {"coreml-slowb", "coreml-slowb"}},
        {"confirmed on the last row: the row above", "gpu", true, End::confirm, {"coreml-slowb", "coreml-slowb"}},
        {"a swipe leaves the focus alone", "full", false, End::cancel, {}},
    };
    for (const Case& c : cases) {
        PickerWorld world;
        world.install("full");
        world.install("gpu");
        ModelPickerViewModel& picker = world.picker();
        QStringList requested;
        // Turns the index into an id at the moment of the signal, when it still fits the rows. An
        // index outside them is recorded as "?" and fails the comparison instead of reading past
        // the list.
        QObject::connect(&picker, &ModelPickerViewModel::keyboardRowRequested, &picker, [&](int index) {
            requested << (index >= 0 && index < picker.rowCount() ? picker.groupModelIds()[index] : QString("?"));
        });
        // The second argument tells a request from the keyboard from a swipe. After a swipe no row
        // is asked for, so the expected list is empty.
        picker.requestDelete(picker.rows()->indexOfModel(QString("coreml-") + c.row), c.fromKeyboard);
        ASSERT_EQ(picker.deleteAlertName(), c.end == End::ok ? "cantDelete" : "doDelete") << c.why;
        if (c.end == End::cancel)
            picker.cancelDelete();
        else if (c.end == End::confirm)
            picker.deleteModel();
        else
            picker.resetDeleteState();
        // The refusal is left out of this check because its alert ends within resetDeleteState(),
        // so its first request may already have been sent.
        if (c.end != End::ok) {
            EXPECT_TRUE(requested.isEmpty()) << c.why << ": nothing while the alert is up (its end is posted)";
        }
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(picker.deleteAlertName(), "") << c.why;
        // Dismissing a refusal refreshes the rows as well, so the count is the same in the three
        // ways of ending the alert.
        EXPECT_EQ(world.filtered.updates, 1) << c.why << ": the refresh ran";
        EXPECT_EQ(requested, c.expected) << c.why;

        // A later refresh of its own does not take the keyboard again.
        requested.clear();
        picker.refreshGroupModels();
        EXPECT_TRUE(requested.isEmpty()) << c.why;
    }
}

TEST(ModelPickerDelete, AStoredIdWithDotsDeletesNothingOutside)
{
    PickerWorld world;
    // A copy of the imported entry, so it joins the same group, which then has two rows.
    ModelInfo hostile = model("user");
    hostile.modelId = "../../victim";
    world.catalogue.push_back(hostile);
    // Built the same way as folderOf(), so this is the very folder the picker would work out from
    // the stored id.
    const fs::path victim = world.root.paths().sdModelsFolder() / hostile.packageName(
        attentionVariant(world.generation.computeUnits(), hostile));
    // The folder has to exist, or the row would count as not installed and the request would end
    // in a refusal before any deletion was tried.
    fs::create_directories(victim);
    ModelPickerViewModel& picker = world.picker(QString("coreml-user"));
    ASSERT_EQ(picker.rowCount(), 2);
    // The copy was added at the end of the catalogue, so it is the second row of the group.
    picker.requestDelete(1);
    ASSERT_EQ(picker.deleteAlertName(), "doDelete");
    testsupport::CapturedConsole console;
    picker.deleteModel();
    EXPECT_TRUE(fs::exists(victim)) << "nothing outside the models folder is removed";
    ASSERT_EQ(console.lines().size(), 1u);
    // Searching backwards from position 0 tests whether the line begins with this text. What
    // follows it, the reason for the error, is left open.
    EXPECT_EQ(console.lines()[0].rfind("Error deleting model ../../victim", 0), 0u) << console.lines()[0];
}

// Remote mode turns the deletion off in two places: the rows offer no swipe, and a request made
// directly opens no alert, although the model is installed.
TEST(ModelPickerDelete, RemoteModeOffersNoSwipe)
{
    PickerWorld world;
    world.install("full");
    world.remoteMode();
    ModelPickerViewModel& picker = world.picker();
    EXPECT_FALSE(picker.swipeToDeleteEnabled());
    picker.requestDelete(2);
    EXPECT_EQ(picker.deleteAlertName(), "");
    world.preparing("quant", PipelineState::of(Kind::loading));
    EXPECT_EQ(picker.statusLine(), "") << "a load alone in remote mode is not busy";
}

// "Delete Model…" stands only on rows with a folder to delete; the active model's row keeps it, so
// its refusal can say why.
TEST(ModelPickerDelete, OfferedOnlyForInstalledModels)
{
    struct Row {
        const char* why;
        const char* id;
        std::function<void(PickerWorld&)> setUp;
        bool offered;
    };
    // Having a folder and not being in remote mode decides the offer. Being active does not matter
    // here; that is checked later, when the deletion is requested.
    const Row rows[] = {
        {"installed", "full", [](PickerWorld& w) { w.install("full"); }, true},
        {"the active model, installed", "quant", [](PickerWorld& w) { w.install("quant"); }, true},
        {"not installed", "full", [](PickerWorld&) {}, false},
        {"being downloaded", "full", [](PickerWorld& w) { w.preparing("full", PipelineState::downloading(0.3)); }, false},
        {"installed, remote mode", "full", [](PickerWorld& w) { w.install("full"); w.remoteMode(); }, false},
    };
    for (const Row& row : rows) {
        PickerWorld world;
        row.setUp(world);
        ModelPickerViewModel& picker = world.picker();
        const int index = picker.rows()->indexOfModel(QString::fromStdString("coreml-" + std::string(row.id)));
        // A row that is not found gives -1, which must not reach the row lookup below.
        ASSERT_GE(index, 0) << row.why;
        EXPECT_EQ(picker.rows()->row(index)->offersDelete(), row.offered) << row.why;
    }
}

// --- Model section -------------------------------------------------------------------------------

TEST(ModelSectionStatus, RowsOverWaitingStateAndRun)
{
    using ModelSection::Status;
    // downloadsOff stands last and has a default, so the rows that do not depend on it can leave
    // it out.
    struct Row {
        bool waiting;
        Kind state;
        bool accepted;
        const char* startupName;
        Status status;
        bool downloadsOff = false;
    };
    // The waiting flag decides first: with it, a model still being prepared asks for a restart,
    // and a ready or failed one offers the button. Without it the state decides. The downloading
    // state also covers a download that has not begun, so it needs a sign of one, either
    // acceptance or a start-up name; downloadsOff matters only when both are absent.
    const Row rows[] = {
        {true, Kind::downloading, false, "", Status::restartText},
        {true, Kind::uncompressing, false, "", Status::restartText},
        {true, Kind::loading, false, "", Status::restartText},
        {true, Kind::ready, false, "", Status::initiateButton},
        {true, Kind::failed, false, "", Status::initiateButton},
        {false, Kind::downloading, false, "", Status::downloadButton},
        {false, Kind::downloading, false, "", Status::none, true},  // no address: nothing to download
        {false, Kind::downloading, true, "", Status::downloadingText, true},
        {false, Kind::downloading, true, "", Status::downloadingText},
        {false, Kind::downloading, false, "Kavro", Status::downloadingText},
        {false, Kind::uncompressing, false, "", Status::installingText},
        {false, Kind::loading, false, "", Status::initiatingText},
        {false, Kind::ready, false, "", Status::none},
        {false, Kind::failed, false, "", Status::none},
    };
    // Compares names and not enum values, so a failure prints something readable.
    for (const Row& row : rows)
        EXPECT_EQ(ModelSection::statusName(ModelSection::modelStatus({row.waiting, row.state, row.accepted, row.startupName, row.downloadsOff})),
                  ModelSection::statusName(row.status))
            << row.waiting << " " << int(row.state) << " " << row.accepted << " " << row.startupName << " " << row.downloadsOff;

    // Nothing has been stored yet, and a missing value counts as not accepted. Only a real boolean
    // true is taken as consent; text and numbers are not converted.
    auto defaults = testsupport::inMemoryDefaults();
    EXPECT_FALSE(ModelSection::downloadAccepted(*defaults));
    defaults->set("didAcceptSDmodelDownload", QString("true"));
    EXPECT_FALSE(ModelSection::downloadAccepted(*defaults)) << "a string counts as not accepted";
    defaults->set("didAcceptSDmodelDownload", std::int64_t(1));
    EXPECT_FALSE(ModelSection::downloadAccepted(*defaults)) << "so does a number";
    defaults->set("didAcceptSDmodelDownload", true);
    EXPECT_TRUE(ModelSection::downloadAccepted(*defaults));

    // A whole size keeps one decimal, so 2.0 does not shrink to 2, while 1.52 keeps both of its
    // decimals. Without a size the brackets disappear too.
    EXPECT_EQ(ModelSection::downloadButtonTitle(2.0), "⇣ Download SD Model (2.0 GB)");
    EXPECT_EQ(ModelSection::downloadButtonTitle(1.52), "⇣ Download SD Model (1.52 GB)");
    EXPECT_EQ(ModelSection::downloadButtonTitle(std::nullopt), "⇣ Download SD Model");
    EXPECT_EQ(ModelSection::initiateButtonTitle("initiate"), "Initiate Model");
}

namespace {

// The model section by itself, over the row world's services. Time moves only when a test advances
// the clock, and a request for the download sheet is counted instead of opening anything.
struct SectionWorld : RowWorld {
    SectionWorld()
    {
        ModelSectionViewModel::Parts parts;
        parts.defaults = &services.defaults();
        parts.pipeStates = &services.pipeStates();
        parts.genIsRunning = &running;
        parts.allModels = [this] { return services.catalogue().allModels(); };
        parts.clock = &clock;
        // The counter lives in the world and not in the section, so a request that arrives after
        // the section is destroyed can still be counted.
        parts.openInitialDownloadView = [this] { ++initialDownloadRequests; };
        // Takes the model's version without the prefix; focusing this model later gives the id
        // coreml-gpu.
        section = std::make_unique<ModelSectionViewModel>(parts, "gpu");
    }
    testsupport::ManualMainClock clock;
    int initialDownloadRequests = 0;
    // Declared after the clock, so the section is destroyed while the clock it points to still
    // exists.
    std::unique_ptr<ModelSectionViewModel> section;
};

}  // namespace

// Walks one section through its states without rebuilding it: each change to the bindings, the
// pipeline state or the running flag must show in the status by the next read.
TEST(ModelSectionViewModel, TheRowFollowsTheSharedState)
{
    SectionWorld world;
    ModelSectionViewModel& section = *world.section;
    section.bindings()->setStartupModelId("");
    EXPECT_EQ(section.startupModelShortName(), "") << "nothing prepared yet: an empty title";
    EXPECT_EQ(section.statusName(), "downloadButton");
    EXPECT_EQ(section.downloadButtonTitle(), "⇣ Download SD Model (2.0 GB)");
    section.bindings()->setModel("no-such-version");
    EXPECT_EQ(section.downloadButtonTitle(), "⇣ Download SD Model") << "no entry, no size";
    // The pipeline state has not changed since the download button was shown. Naming a start-up
    // model is enough to read the same state as a download under way.
    section.bindings()->setStartupModelId("coreml-quant");
    EXPECT_EQ(section.statusName(), "downloadingText");
    EXPECT_EQ(section.statusText(), "⇣ Downloading model…");

    section.setModelWaitingRestart(true);
    EXPECT_EQ(section.statusText(), "Restart Kavro to initiate the selected model.");
    // The section is still waiting for a restart, so a ready model brings the button. Without the
    // waiting flag, ready would show nothing.
    world.services.pipeStates().setPipelineDownloaderState(PipelineState::of(Kind::ready));
    EXPECT_EQ(section.statusName(), "initiateButton");
    EXPECT_TRUE(section.initiateEnabled());
    // A running generation disables the button and replaces the status text, but the switch itself
    // must refuse too, since initiateModelSwitch() can be called without the button.
    world.running.setGenerationIsRunning(true);
    EXPECT_FALSE(section.initiateEnabled());
    EXPECT_EQ(section.statusText(), "Generation in progress…");
    const int before = section.bindings()->currentView();
    section.initiateModelSwitch();
    EXPECT_EQ(section.bindings()->currentView(), before) << "no switch while a generation runs";
    world.running.setGenerationIsRunning(false);
    section.initiateModelSwitch();
    EXPECT_EQ(section.bindings()->currentView(), int(ModelRowBindings::switchingModelView));
}

TEST(ModelSectionViewModel, DownloadClosesNowAndAsksForTheSheetOneSecondLater)
{
    SectionWorld world;
    ModelSectionViewModel& section = *world.section;
    section.downloadModelAction();
    EXPECT_FALSE(section.showControls());
    // Stops just short of a full second, and the next step completes it, so a request sent too
    // early and one sent too late both fail.
    world.clock.advance(0.999);
    EXPECT_EQ(world.initialDownloadRequests, 0);
    world.clock.advance(0.001);
    EXPECT_EQ(world.initialDownloadRequests, 1);
    world.section.reset();  // the panel is gone by then; the request stands on its own
}

TEST(ModelSectionViewModel, SheetFocusViewAllAndRestoredImage)
{
    SectionWorld world;
    ModelSectionViewModel& section = *world.section;
    // Turns the section's model version into the id of its catalogue entry, which is the family
    // the sheet opens on.
    section.focusCurrentModel();
    EXPECT_EQ(section.viewingdModelID(), QString("coreml-gpu"));
    EXPECT_TRUE(section.showsViewAllModelsBar());
    EXPECT_TRUE(section.scrollIndicatorsShown());

    // Empties the queue before the spy is attached, so that nothing posted by the focus call is
    // counted as a scroll of showAllModels().
    testsupport::runMainQueueUntilIdle();
    QSignalSpy scrolls(&section, &ModelSectionViewModel::scrollToTopRequested);
    section.showAllModels();
    // The empty id is the picker's explorer mode. The bar leading there is hidden because the
    // sheet is already showing it.
    EXPECT_EQ(section.viewingdModelID(), QString(""));
    EXPECT_FALSE(section.showsViewAllModelsBar());
    EXPECT_FALSE(section.scrollEnabled());
    EXPECT_EQ(scrolls.count(), 0) << "the scroll waits for the next turn";
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(scrolls.count(), 1);

    // A version without a catalogue entry must give no id and not an empty one, since an empty id
    // would open the explorer and hide the bar.
    section.bindings()->setModel("no-such-version");
    section.focusCurrentModel();
    EXPECT_FALSE(section.viewingdModelID()) << "no entry: nil, the bar shows";
    EXPECT_TRUE(section.showsViewAllModelsBar());
    EXPECT_FALSE(section.scrollIndicatorsShown());

    section.restoredImageChanged(false);
    EXPECT_TRUE(section.showControls()) << "a change back to none does nothing";
    section.restoredImageChanged(true);
    EXPECT_FALSE(section.showControls());
}

// --- Screens -------------------------------------------------------------------------------------

namespace {

// Loads a page with the object as a context property, runs act on the loaded page and compares the
// picture with the stored one for this name and idiom. A page with problems ends this function,
// not the calling test, so the caller's loop goes on to its next case. The object must outlive the
// call.
template <class SetUp>
void checkPage(const char* page, const char* property, QObject* object, DeviceIdiom idiom, const std::string& name,
               SetUp act)
{
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/") + QString::fromLatin1(page)), idiom,
            [&](QQmlEngine& engine, ScreenKit&) {
                // Set before the page is loaded, so its bindings find the object from the start.
                engine.rootContext()->setContextProperty(QString::fromLatin1(property), object);
            });
        ASSERT_TRUE(screen.problems().isEmpty()) << name << ": " << screen.problems().toStdString();
        // The change is made with the page already up, so the picture also shows that the page
        // follows it. What the change posts is run before the comparison.
        act();
        testsupport::runMainQueueUntilIdle();
        const std::string full = name + "-" + testsupport::profileName(idiom);
        const std::string differences = testsupport::checkScreen(screen, full, {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << full << ":\n" << differences;
    }
    // Deletions put off with deleteLater() wait for an event loop, which a test may not reach.
    // Sending them here, after the screen's block has closed, removes those objects before the
    // caller's own go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

TEST(ModelPickerScreens, ModesAndDeleteAlerts)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        struct Case {
            const char* name;
            QString viewed;
            std::function<void(ModelPickerViewModel&)> act;
        };
        // The two alerts differ only in the row asked for: row 2 is full, installed and not
        // active, so it gets the question; row 0 is quant, the active model, and gets the refusal.
        const Case cases[] = {
            {"picker-explorer", QString(""), [](ModelPickerViewModel&) {}},
            {"picker-family", QString("coreml-full"), [](ModelPickerViewModel&) {}},
            {"picker-delete", QString("coreml-full"), [](ModelPickerViewModel& p) { p.requestDelete(2); }},
            {"picker-cantdelete", QString("coreml-full"), [](ModelPickerViewModel& p) { p.requestDelete(0); }},
        };
        for (const Case& c : cases) {
            // A new world for each case, because an open alert or a request from one must not show
            // in the next picture.
            PickerWorld world;
            world.install("quant");
            world.install("full");
            // Gives one row of the family a download at 40 percent, so the family pictures show a
            // row at work beside the installed ones.
            world.preparing("slowb", PipelineState::downloading(0.4));
            ModelPickerViewModel& picker = world.picker(c.viewed);
            checkPage("ModelPickerPage.qml", "testPicker", &picker, idiom, c.name, [&] { c.act(picker); });
        }
    }
}

// On the desktop, with an importer: the Import button in the explorer's and the family's title rows.
TEST(ModelPickerScreens, ImportButtonsOnTheDesktop)
{
    for (const QString& viewed : {QString(""), QString("coreml-full")}) {
        PickerWorld world;
        world.install("full");
        // The importer gets a catalogue of its own, over the same models folder as the picker's
        // world.
        ModelCatalogue catalogue(ModelCatalogue::Parts{testsupport::fixtureCatalogue(), testsupport::fixedProfile(),
                                                       testsupport::inMemoryDefaults(), world.root.paths().sdModelsFolder()});
        ModelImportViewModel::Parts importParts;
        importParts.catalogue = &catalogue;
        importParts.sdModelsFolder = world.root.paths().sdModelsFolder();
        importParts.isDesktop = true;
        ModelImportViewModel importer(importParts);
        // Has to come before picker(), which copies the pointer into the picker's parts.
        world.importer = &importer;
        ModelPickerViewModel& picker = world.picker(viewed);
        const char* name = viewed.isEmpty() ? "picker-import-explorer" : "picker-import-family";
        checkPage("ModelPickerPage.qml", "testPicker", &picker, DeviceIdiom::desktop, name, [] {});
    }
}

// One screen is taken through the pointer and keyboard ways of deleting, each step starting from
// the focus the last one left. Installed are quant, which is active and refused, and full at row
// 2, which can be deleted. The order of the steps matters, as the last one removes the folder.
TEST(ModelPickerScreens, DeleteFromTheContextMenuOrWithTheDeleteKey)
{
    PickerWorld world;
    world.install("quant");
    world.install("full");
    ModelPickerViewModel& picker = world.picker(QString("coreml-full"));
    ASSERT_EQ(picker.rows()->indexOfModel("coreml-full"), 2);
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ModelPickerPage.qml")), DeviceIdiom::desktop,
            [&](QQmlEngine& engine, ScreenKit&) { engine.rootContext()->setContextProperty("testPicker", &picker); });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QWindow* window = &screen.window();
        // Mouse events need window coordinates, so the middle of the item is mapped from its own
        // coordinates to the scene.
        const auto centre = [](QQuickItem* item) {
            return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        };
        QQuickItem* row = screen.find(QStringLiteral("modelPicker.variantRow.2"));
        ASSERT_TRUE(row);

        // A row without a folder offers no deletion; with no import to offer either, no menu opens.
        const auto openMenus = [&] {
            int open = 0;
            // Walks the tree of visual items and looks at each item's plain QObject children,
            // because a menu is not itself a visual item and childItems() would not return it.
            std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
                // Looks at direct children only. A search through all levels would count the same
                // menu again for each item above it.
                for (QObject* menu : item->findChildren<QObject*>(QStringLiteral("modelPicker.rowMenu"), Qt::FindDirectChildrenOnly))
                    open += menu->property("opened").toBool() ? 1 : 0;
                for (QQuickItem* child : item->childItems())
                    walk(child);
            };
            walk(screen.window().contentItem());
            return open;
        };
        QQuickItem* missingRow = screen.find(QStringLiteral("modelPicker.variantRow.1"));
        ASSERT_TRUE(missingRow);
        QTest::mouseClick(window, Qt::RightButton, {}, centre(missingRow));
        EXPECT_EQ(openMenus(), 0) << "no menu on a row that is not installed";

        // A right click offers the deletion where the pointer is; choosing it asks as the swipe does.
        const QPoint click = centre(row) + QPoint(-200, 3);
        QTest::mouseClick(window, Qt::RightButton, {}, click);
        QQuickItem* menuDelete = screen.find(QStringLiteral("modelPicker.rowMenuDelete"));
        ASSERT_TRUE(menuDelete && menuDelete->isVisible()) << "the context menu is up";
        // The click is 200 to the left of the row's middle, so a menu opened at the middle falls
        // outside this box. The 16 by 16 margin leaves room for the menu's own edge around its
        // first entry.
        const QPointF menuCorner = menuDelete->mapToScene(QPointF(0, 0));
        EXPECT_TRUE(QRectF(click, QSizeF(16, 16)).contains(menuCorner))
            << "the menu opens at the click, not at " << menuCorner.x() << "," << menuCorner.y();
        EXPECT_EQ(picker.deleteAlertName(), "") << "the menu alone asks nothing";
        EXPECT_EQ(openMenus(), 1);
        std::string differences = testsupport::checkScreen(screen, "picker-context-menu-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;
        // Finds the item again at each call, because a refresh replaces the row items and a
        // pointer kept from before could be stale. An item that is not there counts as not having
        // the keyboard.
        const auto hasKeyboard = [&](const char* name) {
            QQuickItem* item = screen.find(QString::fromLatin1(name));
            return item && item->hasActiveFocus();
        };
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(menuDelete));
        EXPECT_EQ(picker.deleteAlertName(), "doDelete");
        EXPECT_EQ(picker.deleteAlertMessage(), "\nFull Precision");
        EXPECT_TRUE(hasKeyboard("modelPicker.deleteCancel")) << "the alert takes the keyboard, on its safe button";
        // Cancelling posts the end of the alert, so the queue has to run before the name and the
        // focus are read.
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(screen.find(QStringLiteral("modelPicker.deleteCancel"))));
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(picker.deleteAlertName(), "");
        EXPECT_TRUE(hasKeyboard("modelPicker.variantRow.2")) << "the row has the keyboard again (the refresh made new rows)";

        // Delete asks for the row that has the keyboard; Escape dismisses the alert and the row
        // keeps the keyboard.
        QTest::keyClick(window, Qt::Key_Delete);
        EXPECT_EQ(picker.deleteAlertName(), "doDelete");
        // visualFocus asks more than active focus: a control sets it when the focus came by way of
        // the keyboard, such as Tab, and not by a mouse click.
        EXPECT_TRUE(screen.find(QStringLiteral("modelPicker.deleteCancel"))->property("visualFocus").toBool())
            << "the button with the keyboard shows its frame, also when the alert opens again";
        differences = testsupport::checkScreen(screen, "picker-delete-key-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;
        QTest::keyClick(window, Qt::Key_Escape);
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(picker.deleteAlertName(), "");
        EXPECT_TRUE(fs::exists(world.folderOf(model("full")))) << "Escape deletes nothing";
        EXPECT_TRUE(hasKeyboard("modelPicker.variantRow.2"));

        // The arrows move the keyboard's row; the active model's row is refused as by a swipe, and
        // the refusal's one button is pressed from the keyboard.
        QTest::keyClick(window, Qt::Key_Up);
        // Two steps up from row 2 reach row 0, the active model.
        QTest::keyClick(window, Qt::Key_Up);
        EXPECT_TRUE(hasKeyboard("modelPicker.variantRow.0"));
        QTest::keyClick(window, Qt::Key_Delete);
        EXPECT_EQ(picker.deleteAlertName(), "cantDelete");
        EXPECT_TRUE(hasKeyboard("modelPicker.deleteOk"));
        QTest::keyClick(window, Qt::Key_Space);
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(picker.deleteAlertName(), "");
        EXPECT_TRUE(hasKeyboard("modelPicker.variantRow.0"));

        // Confirmed from the keyboard: the row that took the deleted one's place has the keyboard,
        // also once the refresh has listed the deleted variant again.
        QTest::keyClick(window, Qt::Key_Down);
        // Two steps down from row 0 reach row 2, the installed model that can be deleted.
        QTest::keyClick(window, Qt::Key_Down);
        QTest::keyClick(window, Qt::Key_Delete);
        ASSERT_EQ(picker.deleteAlertName(), "doDelete");
        // The alert opens with the keyboard on Cancel, so it takes one Tab to reach the confirming
        // button. Space on the first button would delete nothing.
        QTest::keyClick(window, Qt::Key_Tab);
        EXPECT_TRUE(hasKeyboard("modelPicker.deleteConfirm"));
        QTest::keyClick(window, Qt::Key_Space);
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(picker.deleteAlertName(), "");
        EXPECT_FALSE(fs::exists(world.folderOf(model("full"))));
        // slowb stood at row 2 while full was missing and is back at row 3 once full is listed
        // again. The focus has to follow the model and not stay at the index.
        ASSERT_EQ(picker.rows()->indexOfModel("coreml-slowb"), 3);
        EXPECT_TRUE(hasKeyboard("modelPicker.variantRow.3"));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ModelSectionScreens, StatusStatesAndTheSheet)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        struct Case {
            const char* name;
            std::function<void(PickerWorld&, ModelSectionViewModel&)> setUp;
        };
        // Each case combines the start-up id, the waiting flag and the pipeline state to bring up
        // one status. A loading model that waits asks for a restart; a ready one that waits gives
        // the button, drawn disabled here because a generation runs. The sheet case has no status
        // to show.
        const Case cases[] = {
            {"section-download", [](PickerWorld&, ModelSectionViewModel&) {}},
            {"section-downloading",
             [](PickerWorld& w, ModelSectionViewModel& s) {
                 s.bindings()->setStartupModelId("coreml-quant");
                 w.preparing("quant", PipelineState::downloading(0.3));
             }},
            {"section-restart",
             [](PickerWorld& w, ModelSectionViewModel& s) {
                 s.bindings()->setStartupModelId("coreml-quant");
                 s.setModelWaitingRestart(true);
                 w.preparing("quant", PipelineState::of(Kind::loading));
             }},
            {"section-initiate",
             [](PickerWorld& w, ModelSectionViewModel& s) {
                 s.bindings()->setStartupModelId("coreml-quant");
                 s.setModelWaitingRestart(true);
                 w.services.pipeStates().setPipelineDownloaderState(PipelineState::of(Kind::ready));
                 w.running.setGenerationIsRunning(true);
             }},
            {"section-sheet",
             [](PickerWorld& w, ModelSectionViewModel& s) {
                 s.bindings()->setStartupModelId("coreml-quant");
                 w.services.pipeStates().setPipelineDownloaderState(PipelineState::of(Kind::ready));
                 s.setShowModelsHelp(true);
             }},
        };
        for (const Case& c : cases) {
            PickerWorld world;
            world.install("quant");
            ModelSectionViewModel::Parts parts;
            parts.defaults = &world.services.defaults();
            parts.pipeStates = &world.services.pipeStates();
            parts.genIsRunning = &world.running;
            parts.allModels = [&world] { return world.services.catalogue().allModels(); };
            // The section builds its picker itself, so this repeats the wiring of
            // PickerWorld::picker() with the section's own bindings. The new picker is handed to
            // the given parent. world.filtered is not linked to it, so raising the flag here would
            // notify nobody.
            parts.makePicker = [&world](ModelRowBindings& bindings, QObject* parent) {
                ModelPickerViewModel::Parts p;
                p.rows = world.environment();
                p.filteredModels = world.filtered.access();
                p.makeAllModels = [&world] { return world.catalogue; };
                p.library = &world.library;
                p.paths = world.root.paths();
                return new ModelPickerViewModel(p, bindings, parent);
            };
            ModelSectionViewModel section(parts, "full");
            // The setup runs after the page is loaded, so the pictures also depend on the page
            // following the changes.
            checkPage("ModelSectionPage.qml", "testSection", &section, idiom, c.name,
                      [&] { c.setUp(world, section); });
        }
    }
}

// --- The section inside the controls panel --------------------------------------------------------

TEST(ModelSectionInPanel, KeepsThePanelAndThePresenterInStep)
{
    testsupport::ControlsPanelFixture fixture;
    MainScreenViewModel presenter;
    presenter.setShowControls(true);
    // Set before the panel exists, so the section has to take over a value that is already there
    // as well as later changes.
    presenter.setStartupModelId("coreml-fixture-5");
    testsupport::ManualMainClock clock;
    ControlsPanelParts parts = fixture.parts();
    // The panel calls this to get its section. The pipeline state and the running flag come from
    // the panel itself, so both watch the same objects.
    parts.makeModelSection = [&](ControlsPanelViewModel& panel) {
        ModelSectionViewModel::Parts section;
        section.defaults = &fixture.defaults();
        section.pipeStates = panel.pipeStates();
        section.genIsRunning = panel.genIsRunning();
        section.allModels = [&fixture] { return fixture.services().catalogue().allModels(); };
        section.clock = &clock;
        return ModelSectionViewModel::forPanel(panel, section);
    };
    auto panel = std::make_unique<ControlsPanelViewModel>(parts, &presenter);
    ModelSectionViewModel* section = panel->modelSection();
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->bindings()->model(), panel->model());
    EXPECT_EQ(section->bindings()->startupModelId(), "coreml-fixture-5");
    EXPECT_EQ(section->startupModelShortName(), QString::fromStdString(testsupport::sampleModel("coreml-fixture-5").modelShortName));

    // A row's choice reaches the panel; the panel's choice reaches the rows.
    section->bindings()->setModel("fixture-3");
    EXPECT_EQ(panel->model(), "fixture-3");
    panel->setModel("fixture-2");
    EXPECT_EQ(section->bindings()->model(), "fixture-2");

    section->showAllModels();
    // An id set in the section must reach the panel as empty text and not as an invalid value,
    // because the two mean different modes.
    EXPECT_EQ(panel->viewingdModelID(), QVariant(QString("")));
    panel->setViewingdModelID(QString("coreml-fixture-2"));
    EXPECT_EQ(section->viewingdModelID(), QString("coreml-fixture-2"));

    section->initiateModelSwitch();
    // The presenter holds the current view, so a switch started in the section is expected there.
    EXPECT_EQ(presenter.currentView(), int(ModelRowBindings::switchingModelView));

    // The first download closes the panel; the sheet is asked of the presenter a second later,
    // after the panel is gone.
    section->downloadModelAction();
    EXPECT_FALSE(presenter.showControls());
    // Destroys the panel while the request is still waiting on the clock. The section pointer must
    // not be used from here on.
    panel.reset();
    clock.advance(1.0);
    EXPECT_TRUE(presenter.showInitialDownloadView());
}

// The section has to react to the fixture's last generation through the panel, although nothing in
// the test calls the section itself.
TEST(ModelSectionInPanel, ARestoredImageClosesThePanel)
{
    testsupport::ControlsPanelFixture fixture;
    MainScreenViewModel presenter;
    presenter.setShowControls(true);
    ControlsPanelParts parts = fixture.parts();
    parts.makeModelSection = [&](ControlsPanelViewModel& panel) {
        ModelSectionViewModel::Parts section;
        // The remaining parts keep their defaults; what this test checks does not need them.
        section.pipeStates = panel.pipeStates();
        return ModelSectionViewModel::forPanel(panel, section);
    };
    ControlsPanelViewModel panel(parts, &presenter);
    fixture.lastGeneration().setRestoredLibraryImage(nullptr);
    EXPECT_TRUE(presenter.showControls()) << "a change to none does nothing";
    // Only the presence of an image matters, so its pixels are left unset.
    fixture.lastGeneration().setRestoredLibraryImage(makeImageHandle(QImage(4, 4, QImage::Format_RGB32)));
    EXPECT_FALSE(presenter.showControls());
}

// The whole panel with the model section in its slot, as the app builds it.
TEST(ModelSectionScreens, InsideTheControlsPanel)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        testsupport::ControlsPanelFixture fixture;
        MainScreenViewModel presenter;
        presenter.setStartupModelId("coreml-fixture-5");
        ControlsPanelParts parts = fixture.parts();
        parts.makeModelSection = [&](ControlsPanelViewModel& panel) {
            ModelSectionViewModel::Parts section;
            section.defaults = &fixture.defaults();
            section.pipeStates = panel.pipeStates();
            section.genIsRunning = panel.genIsRunning();
            section.allModels = [&fixture] { return fixture.services().catalogue().allModels(); };
            return ModelSectionViewModel::forPanel(panel, section);
        };
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ControlsPanelPage.qml")), idiom,
                [&](QQmlEngine& engine, ScreenKit&) {
                    // Installed before the page is loaded, because the page gets its panel through
                    // this factory, built from the parts above.
                    ControlsPanelFactory::install(engine, parts);
                    engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            // Checked before the picture, so that an empty slot is reported as such and not as a
            // mere difference between images.
            ASSERT_NE(screen.find("modelSection.content"), nullptr);
            const std::string name = std::string("controls-model-section-") + testsupport::profileName(idiom);
            const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The picker with the app's library browser: explorer mode shows the library, a tap on a sample
// there opens that model's family in the picker.
TEST(ModelPickerScreens, WithTheLibraryBrowser)
{
    PickerWorld world;
    // The browser gets an images model of its own, on in-memory defaults and the world's documents
    // folder. The picker goes on using world.library.
    ModelsLibraryImagesModel::Parts libraryParts;
    libraryParts.defaults = testsupport::inMemoryDefaults();
    libraryParts.documentsDirectory = world.root.paths().documentsFolder();
    ModelsLibraryImagesModel library(std::move(libraryParts));
    LibraryBrowserServices services;
    // The services hold plain pointers into the world and to the library above, so both have to
    // outlive the factory and the browsers it makes.
    services.app = &world.services;
    services.filteredModels = &world.services.filteredModels();
    services.library = &library;
    services.remoteGen = &world.gen;
    services.remoteWorker = &world.worker;
    services.reachability = &world.reachability;
    services.idiom = DeviceIdiom::desktop;
    LibraryBrowserFactory factory(std::move(services));
    ModelPickerViewModel& picker = world.picker(QString(""));
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ModelPickerPage.qml")), DeviceIdiom::desktop,
            [&](QQmlEngine& engine, ScreenKit&) {
                engine.rootContext()->setContextProperty(QStringLiteral("testPicker"), &picker);
                engine.rootContext()->setContextProperty(QStringLiteral("libraryBrowsers"), &factory);
            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QQuickItem* host = screen.find("modelPicker.libraryBrowser");
        ASSERT_NE(host, nullptr);
        // The property holds a plain object; the cast gives null for a different type, which the
        // next check catches.
        auto* browser = qobject_cast<ModelsGalleryViewModel*>(host->property("browserModel").value<QObject*>());
        ASSERT_NE(browser, nullptr);
        EXPECT_TRUE(browser->isLibraryPresentation());
        // Stands for the tap on a sample. The id and the rows of the picker have changed by the
        // time the call returns, while the page needs a turn of the main queue to bring up the
        // family's own browser.
        browser->openModel("coreml-full");
        EXPECT_EQ(picker.viewingdModelID(), QString("coreml-full"));
        EXPECT_EQ(picker.rowCount(), 5) << "the family's rows";
        testsupport::runMainQueueUntilIdle();
        QQuickItem* familyLoader = screen.find("modelPicker.familyBrowser");
        ASSERT_NE(familyLoader, nullptr);
        // The named item is a loader, so the browser has to be read from what it has loaded.
        auto* familyHost = familyLoader->property("item").value<QQuickItem*>();
        ASSERT_NE(familyHost, nullptr);
        auto* strip = qobject_cast<ModelsGalleryViewModel*>(familyHost->property("browserModel").value<QObject*>());
        ASSERT_NE(strip, nullptr);
        // The strip beside the rows must show the same variants in the same order as the picker,
        // and in its strip form instead of the full library.
        EXPECT_EQ(strip->groupModelIds(), picker.groupModelIds());
        EXPECT_FALSE(strip->isLibraryPresentation());
        const std::string differences = testsupport::checkScreen(screen, "picker-with-library-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
