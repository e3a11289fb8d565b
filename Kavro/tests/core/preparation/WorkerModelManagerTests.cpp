/*
 * Checks how model folders on disk are judged valid, listed in catalogue order and watched for
 * changes, using real folders in a temporary root and a small three-model catalogue. The fixture
 * tests write folders, build a manager through makeManager, then change the disk or post a
 * notification and compare the published list with the expected one. The manager's updates arrive
 * through the main queue, so a test must drain that queue or wait for the rescan signal before it
 * reads the list. A direct call to scanModelsFolder returns its answer at once and leaves the
 * published list alone.
 */
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/ModelCache.h"
#include "core/preparation/WorkerModelManager.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/FileContents.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <dirent.h>

namespace fs = std::filesystem;
using Kavro::MLComputeUnits;
using Kavro::ModelInfo;
using Kavro::WorkerModelManager;

namespace {

// The four items every valid folder shares, with the denoiser given.
void writeValidFolder(const fs::path& folder, const char* denoiser = "Unet.mlmodelc")
{
    // Several tests pass a folder whose parent, the models folder, does not exist yet, so they
    // rely on this call making the missing parents too.
    testsupport::writeModelFolderItems(folder, denoiser);
}

// Counts the entries in /proc/self/fd, one for each open descriptor of this process. The iterator
// holds a descriptor of its own while it walks, so each result is one higher than the count
// outside the call. That extra one is the same every time, so compare two results with each other
// and never with a fixed number.
int openDescriptors()
{
    int count = 0;
    for (const auto& item : fs::directory_iterator("/proc/self/fd")) {
        (void)item;
        ++count;
    }
    return count;
}

TEST(WorkerModelValidity, FolderNeedsADenoiserAndTheFourSharedItems)
{
    testsupport::TemporaryDirectory root;
    testsupport::CapturedConsole console;
    // Each row is a full list of the items to create, with nothing added by a helper, so a row can
    // leave out exactly one item. The text in why is printed when the row fails.
    const struct {
        const char* why;
        std::vector<std::string> items;
        bool valid;
    } rows[] = {
        {"whole UNet", {"Unet.mlmodelc", "vocab.json", "merges.txt", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"}, true},
        {"first UNet chunk", {"UnetChunk1.mlmodelc", "vocab.json", "merges.txt", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"}, true},
        {"second chunk alone", {"UnetChunk2.mlmodelc", "vocab.json", "merges.txt", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"}, false},
        {"SD3 transformer", {"MultiModalDiffusionTransformer.mlmodelc", "vocab.json", "merges.txt", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"}, true},
        {"no merges.txt", {"Unet.mlmodelc", "vocab.json", "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"}, false},
        // Kept as the test stands: an SDXL folder without the first text encoder is refused.
        {"SDXL without TextEncoder", {"Unet.mlmodelc", "vocab.json", "merges.txt", "VAEDecoder.mlmodelc", "TextEncoder2.mlmodelc"}, false},
    };
    int index = 0;
    for (const auto& row : rows) {
        // A numbered folder for each row keeps the items of one row from completing the next.
        // Without it, "no merges.txt" would find the merges.txt left by the rows before it.
        const fs::path folder = root / std::to_string(index++);
        fs::create_directories(folder);
        for (const auto& item : row.items)
            testsupport::writeFile(folder / item, "");  // a file counts as well as a folder
        EXPECT_EQ(WorkerModelManager::isValidModelFolder(folder), row.valid) << row.why;
    }
    // A dangling link exists too: contents are never looked at.
    const fs::path linked = root / "linked";
    writeValidFolder(linked);
    // The real item has to go first, since a symlink cannot be created under a name that is taken.
    // remove_all works whether the helper made the item as a file or as a folder.
    fs::remove_all(linked / "TextEncoder.mlmodelc");
    fs::create_symlink("/nonexistent/target", linked / "TextEncoder.mlmodelc");
    EXPECT_TRUE(WorkerModelManager::isValidModelFolder(linked));
}

class WorkerModelManagerTest : public ::testing::Test {
protected:
    // Builds the services around a catalogue of three models. The member initialisers below have
    // already run when this body starts, so root and defaults are ready for use here.
    WorkerModelManagerTest()
    {
        ModelInfo a = testsupport::sampleModel("coreml-a");
        ModelInfo b = testsupport::sampleModel("coreml-b");
        // This is why the tests name this model's folder coreml-b_split_einsum_compiled, while the
        // other two use split_einsum_v2.
        b.supportsAttentionV2 = false;  // split-einsum only
        ModelInfo c = testsupport::sampleModel("coreml-c");
        // Each model goes through its JSON text and is parsed again, which gives a plain
        // nlohmann::json whatever JSON type toJson returns.
        nlohmann::json entries = nlohmann::json::array();
        for (const ModelInfo& model : {a, b, c})
            entries.push_back(nlohmann::json::parse(model.toJson().dump()));
        // macList is deliberately in another order than entries: c, a, b against a, b, c. A scan
        // that returned entry order or alphabetical order would therefore fail the comparisons.
        const nlohmann::json document = {
            {"entries", entries},
            {"macList", {"coreml-c", "coreml-a", "coreml-b"}},
            {"phoneList", {"coreml-a"}},
            {"roles", {{"macDefault", "coreml-a"}, {"phoneDefault", "coreml-a"}}},
        };
        auto parts = testsupport::appParts(root);
        parts.builtInCatalogue =
            std::make_shared<const Kavro::BuiltInCatalogue>(Kavro::BuiltInCatalogue::fromJson(document));
        // The same defaults object stays in the fixture, so a test can still store user models
        // after the services exist, as the scan test does before it makes its manager.
        parts.defaults = defaults;
        services = std::make_unique<Kavro::AppServices>(std::move(parts));
        // The context is built from parts of the services, including a pointer to their settings,
        // so the services must be made first and outlive it.
        context = std::make_unique<Kavro::GenerationContext>(services->defaults(), services->profile(),
                                                             &services->settings());
    }

    // Gives the path only and does not create it. A fresh fixture has no models folder, which the
    // missing-folder test depends on.
    fs::path models() const { return root.paths().sdModelsFolder(); }

    // Draining the main queue before returning lets the first scan finish, so callers can check
    // the list and the console at once. Folders meant for that first scan must be written before
    // this call.
    std::unique_ptr<WorkerModelManager> makeManager()
    {
        auto manager = std::make_unique<WorkerModelManager>(*services, *context, cache);
        testsupport::runMainQueueUntilIdle();
        return manager;
    }

    // QStringList compares element by element, so an expected list built here checks the order as
    // well as the names.
    static QStringList ids(std::initializer_list<const char*> names)
    {
        QStringList list;
        for (const char* name : names)
            list << name;
        return list;
    }

    // Members are destroyed in reverse order, so the context goes before the services it points
    // into, and the temporary root goes last. A manager made in a test is a local and is released
    // before all of them.
    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    std::shared_ptr<Kavro::UserDefaults> defaults = testsupport::inMemoryDefaults();
    std::unique_ptr<Kavro::AppServices> services;
    std::unique_ptr<Kavro::GenerationContext> context;
    // The stub reports the original variant for every model without looking at the disk. It is
    // handed to the manager and is separate from the cache that the services own.
    Kavro::ModelCache cache{[](const ModelInfo&) { return Kavro::InstalledVariants{Kavro::AttentionVariant::original}; }};
};

// The folders cover a v2 model, a model without v2, one name outside the catalogue and one model
// with both a valid and an invalid variant. The expected list is c, a, b for every choice of
// units.
TEST_F(WorkerModelManagerTest, ScanListsAnyInstalledVariantUnderEveryUnitsInCatalogueOrderAndSkipsOthers)
{
    writeValidFolder(models() / "coreml-a_split_einsum_v2_compiled");
    writeValidFolder(models() / "coreml-b_split_einsum_compiled");
    writeValidFolder(models() / "coreml-c_split_einsum_v2_compiled");
    writeValidFolder(models() / "coreml-unknown_split_einsum_v2_compiled");  // not in the catalogue
    fs::create_directories(models() / "coreml-a_original_compiled");          // invalid, other variant

    // A user model, valid and installed, heads the desktop catalogue but is never listed.
    ModelInfo user = testsupport::sampleModel("coreml-user");
    user.isUserModel = true;
    writeValidFolder(models() / "coreml-user_split_einsum_v2_compiled");
    defaults->set(Kavro::ModelCatalogue::userModelsKey, QByteArray::fromStdString(ModelInfo::encodeList({user})));

    auto manager = makeManager();
    // Installed is installed whatever the units: they only choose among the variants on the disk.
    for (const MLComputeUnits units : {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU, MLComputeUnits::all,
                                       MLComputeUnits::cpuAndNeuralEngine})
        EXPECT_EQ(manager->scanModelsFolder(units), ids({"coreml-c", "coreml-a", "coreml-b"})) << int(units);
    EXPECT_FALSE(console.contains("Found Invalid folder for model coreml-a")) << "another variant is installed";
    // A model with nothing loadable in its only folder.
    fs::remove(models() / "coreml-b_split_einsum_compiled" / "merges.txt");
    // The direct scan now drops coreml-b, yet the published list checked below still has three
    // names, because scanModelsFolder only returns its result and no queued update has run in
    // between.
    EXPECT_EQ(manager->scanModelsFolder(MLComputeUnits::cpuOnly), ids({"coreml-c", "coreml-a"}));
    EXPECT_TRUE(console.contains("Found Invalid folder for model coreml-b"));
    // The first scan used the context's compute units: none chosen is CPU and Neural Engine.
    EXPECT_EQ(manager->availableWorkerModels(), ids({"coreml-c", "coreml-a", "coreml-b"}));
}

TEST_F(WorkerModelManagerTest, StartUpLinesComeInOrderBeforeTheFirstScan)
{
    auto manager = makeManager();
    const auto lines = console.lines();
    const std::vector<std::string> expected{"Initializing WorkerModelManager", "Directory Watcher set up",
                                            "Initial models update done", "got New List of worker models"};
    // Other console lines are skipped, but order and repeats are kept, so a start-up line logged
    // twice fails the comparison just as a swapped pair does.
    std::vector<std::string> seen;
    for (const auto& line : lines)
        if (std::find(expected.begin(), expected.end(), line) != expected.end())
            seen.push_back(line);
    EXPECT_EQ(seen, expected);
}

TEST_F(WorkerModelManagerTest, MissingFolderIsReportedAndGivesAnEmptyList)
{
    auto manager = makeManager();
    EXPECT_TRUE(console.contains("Failed to open directory: " + models().string()));
    EXPECT_FALSE(manager->directoryWatcher()->isWatching());
    EXPECT_EQ(manager->availableWorkerModels(), QStringList());

    // A rescan asked for finds a folder made meanwhile, and watches it from then on.
    writeValidFolder(models() / "coreml-a_split_einsum_v2_compiled");
    manager->updateAvailableModels();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(manager->availableWorkerModels(), ids({"coreml-a"}));
    EXPECT_TRUE(manager->directoryWatcher()->isWatching());
}

TEST_F(WorkerModelManagerTest, DeletingAModelFolderBringsARescan)
{
    writeValidFolder(models() / "coreml-a_split_einsum_v2_compiled");
    writeValidFolder(models() / "coreml-c_split_einsum_v2_compiled");
    auto manager = makeManager();
    ASSERT_EQ(manager->availableWorkerModels(), ids({"coreml-c", "coreml-a"}));
    // Called only to put an answer in the cache; the result itself does not matter. The last check
    // of this test needs an answer that was there and is gone after the rescan.
    cache.isModelDownloaded(testsupport::sampleModel("coreml-a"));
    ASSERT_TRUE(cache.cachedAnswer(testsupport::sampleModel("coreml-a").modelVersion).has_value());

    QSignalSpy rescans(manager.get(), &WorkerModelManager::availableWorkerModelsChanged);
    fs::remove_all(models() / "coreml-a_split_einsum_v2_compiled");
    // remove_all deletes in many steps, so one signal may come before the folder is wholly gone.
    // The loop checks the list after each signal, and a wait of ten seconds without one fails the
    // test. The wait also runs the event loop, which lets the rescan happen.
    while (manager->availableWorkerModels().contains("coreml-a"))
        ASSERT_TRUE(rescans.wait(10'000));
    EXPECT_EQ(manager->availableWorkerModels(), ids({"coreml-c"}));
    EXPECT_FALSE(cache.cachedAnswer(testsupport::sampleModel("coreml-a").modelVersion).has_value());
}

TEST_F(WorkerModelManagerTest, NotificationsRescanAndTheFolderOneReplacesTheWatcher)
{
    auto manager = makeManager();
    ASSERT_FALSE(manager->directoryWatcher()->isWatching());

    writeValidFolder(models() / "coreml-a_split_einsum_v2_compiled");
    services->notificationCenter().post(WorkerModelManager::userComputeUnitsChanged);
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(manager->availableWorkerModels(), ids({"coreml-a"}));
    EXPECT_TRUE(console.contains("Compute units changed, updating models"));

    // Posted from another thread, it still arrives on the main thread.
    std::thread([&] { services->notificationCenter().post(WorkerModelManager::modelsFolderLocationChanged); }).join();
    // The join above guarantees that the post is finished before the queue is drained. Draining
    // earlier could find nothing queued yet.
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(console.contains("Models folder location changed, updating directory watcher and models"));
    EXPECT_TRUE(manager->directoryWatcher()->isWatching());

    // The new watcher sees changes.
    QSignalSpy rescans(manager.get(), &WorkerModelManager::availableWorkerModelsChanged);
    writeValidFolder(models() / "coreml-c_split_einsum_v2_compiled.tmp");
    // The rename makes the final name appear in one step with its contents complete, so no scan
    // can meet that name half filled.
    fs::rename(models() / "coreml-c_split_einsum_v2_compiled.tmp", models() / "coreml-c_split_einsum_v2_compiled");
    while (!manager->availableWorkerModels().contains("coreml-c"))
        ASSERT_TRUE(rescans.wait(10'000));
}

TEST_F(WorkerModelManagerTest, TheWatcherFollowsTheModelsFolderWhenItIsMadeOrMadeAgain)
{
    struct Row {
        const char* why;
        bool folderAtStart;
        bool wipe;
    };
    const Row rows[] = {
        {"no models folder at start (a first run): it is watched once it is made", false, false},
        {"the folder wiped and made again: the new one is watched", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Both rows share one root, so what the row before left is wiped first. Only the parent is
        // made again, which leaves the first row without a models folder.
        fs::remove_all(models());
        fs::create_directories(models().parent_path());
        if (row.folderAtStart)
            writeValidFolder(models() / "coreml-a_split_einsum_v2_compiled");
        auto manager = makeManager();
        QSignalSpy rescans(manager.get(), &WorkerModelManager::availableWorkerModelsChanged);
        if (row.wipe) {
            ASSERT_EQ(manager->availableWorkerModels(), ids({"coreml-a"}));
            fs::remove_all(models());
            // Waiting for the empty list proves the removal was noticed before the folder is made
            // again; otherwise the old state could be mistaken for the new one.
            while (!manager->availableWorkerModels().isEmpty())
                ASSERT_TRUE(rescans.wait(10'000));
        }
        fs::create_directories(models());
        // The new folder is still empty, so this loop relies on the signal coming for a rescan
        // even when the list stays the same.
        while (!manager->directoryWatcher()->isWatching())
            ASSERT_TRUE(rescans.wait(10'000));
        // A model unpacked into the new folder is noticed by the new watcher alone.
        writeValidFolder(models().parent_path() / "unpacking");
        fs::rename(models().parent_path() / "unpacking", models() / "coreml-c_split_einsum_v2_compiled");
        while (!manager->availableWorkerModels().contains("coreml-c"))
            ASSERT_TRUE(rescans.wait(10'000));
        EXPECT_EQ(manager->availableWorkerModels(), ids({"coreml-c"}));
    }
}

TEST_F(WorkerModelManagerTest, TheCacheTheFilterAndTheScanAgreeOnWhatIsInstalled)
{
    struct Row {
        const char* why;
        // Sets up the disk for one row: folder is where the model would be installed, and
        // elsewhere is a path outside the models folder for links to point at.
        std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
        bool installed;
    };
    const Row rows[] = {
        {"a real folder", [](const fs::path& folder, const fs::path&) { writeValidFolder(folder); }, true},
        {"nothing", [](const fs::path&, const fs::path&) {}, false},
        {"a link to a valid folder elsewhere: never followed",
         [](const fs::path& folder, const fs::path& elsewhere) {
             writeValidFolder(elsewhere);
             fs::create_symlink(elsewhere, folder);
         },
         false},
        {"a dangling link", [](const fs::path& folder, const fs::path& elsewhere) { fs::create_symlink(elsewhere, folder); },
         false},
        {"a plain file", [](const fs::path& folder, const fs::path&) { testsupport::writeFile(folder, "not a model"); },
         false},
    };
    const ModelInfo model = *services->catalogue().model("coreml-a");
    const fs::path folder = models() / "coreml-a_split_einsum_v2_compiled";
    const fs::path elsewhere = root.root() / "elsewhere";
    auto& filtered = services->filteredModels();
    // With this option the filtered list keeps a model only when it counts as installed, so its
    // presence there can be compared with the other two answers.
    filtered.setModelFilterOption(Kavro::ModelFilterOption::downloaded);
    auto manager = makeManager();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(models());
        // The link row leaves a valid folder here, and removing the models folder deletes only the
        // link to it. Without this line the next row's dangling link would have a real target.
        fs::remove_all(elsewhere);
        fs::create_directories(models());
        row.make(folder, elsewhere);
        // This local name hides the fixture's stub cache. The services' own cache is the one under
        // test, as it has to look at the disk.
        auto& cache = services->modelCache();
        cache.clear();
        EXPECT_EQ(cache.isModelDownloaded(model), row.installed) << "the installed-answer cache";
        // Cleared again so that the filter must work out its own answer and cannot reuse the one
        // stored by the check above.
        cache.clear();
        const Kavro::ModelList kept = filtered.filteredModels(false);
        EXPECT_EQ(std::any_of(kept.begin(), kept.end(), [](const ModelInfo& m) { return m.modelId == "coreml-a"; }),
                  row.installed)
            << "the filtered catalogue";
        EXPECT_EQ(manager->scanModelsFolder(MLComputeUnits::cpuAndNeuralEngine).contains("coreml-a"), row.installed)
            << "the scan";
    }
}

TEST_F(WorkerModelManagerTest, WatcherClosesItsDescriptorWhenReleased)
{
    fs::create_directories(models());
    // Taken after the folder is made and just before the watcher, so any difference comes from the
    // watcher. The inner block ends its life before the final count.
    const int before = openDescriptors();
    {
        Kavro::DirectoryWatcher watcher(models(), [] {});
        EXPECT_TRUE(watcher.isWatching());
        EXPECT_GT(openDescriptors(), before);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(WorkerModelManagerTest, BadFilesystemStatesNeitherCrashNorThrow)
{
    // The models folder is a file.
    fs::create_directories(models().parent_path());
    testsupport::writeFile(models(), "not a folder");
    {
        auto manager = makeManager();
        EXPECT_EQ(manager->availableWorkerModels(), QStringList());
        EXPECT_TRUE(console.contains("Failed to open directory: "));
    }
    // The plain file must go before the folder can be made, because create_directories fails when
    // a file holds the name.
    fs::remove(models());

    // An entry that is a file, and one that is a dangling link: reported as invalid.
    fs::create_directories(models());
    testsupport::writeFile(models() / "coreml-a_split_einsum_v2_compiled", "file");
    fs::create_symlink("/nonexistent", models() / "coreml-c_split_einsum_v2_compiled");
    // An unreadable model folder (for root it reads anyway; either way no throw).
    writeValidFolder(models() / "coreml-b_split_einsum_compiled");
    fs::permissions(models() / "coreml-b_split_einsum_compiled", fs::perms::none);
    auto manager = makeManager();
    // Nothing is checked for coreml-b, because whether its folder can be read depends on the user
    // running the test.
    EXPECT_FALSE(manager->availableWorkerModels().contains("coreml-a"));
    EXPECT_FALSE(manager->availableWorkerModels().contains("coreml-c"));
    EXPECT_TRUE(console.contains("Found Invalid folder for model coreml-a"));
    // The permissions are given back before the models folder is deleted below; an ordinary user
    // could not empty a folder with no permissions.
    fs::permissions(models() / "coreml-b_split_einsum_compiled", fs::perms::owner_all);

    // The watched folder deleted: a rescan, an empty list.
    QSignalSpy rescans(manager.get(), &WorkerModelManager::availableWorkerModelsChanged);
    fs::remove_all(models());
    ASSERT_TRUE(rescans.wait(10'000));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(manager->availableWorkerModels(), QStringList());
}

}  // namespace
