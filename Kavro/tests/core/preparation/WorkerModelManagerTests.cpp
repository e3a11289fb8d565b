#include "core/shell/AppServices.h"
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
    for (const char* item : {denoiser, "VAEDecoder.mlmodelc", "TextEncoder.mlmodelc"})
        fs::create_directories(folder / item);
    testsupport::writeFile(folder / "vocab.json", "{}");
    testsupport::writeFile(folder / "merges.txt", "");
}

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
        const fs::path folder = root / std::to_string(index++);
        fs::create_directories(folder);
        for (const auto& item : row.items)
            testsupport::writeFile(folder / item, "");  // a file counts as well as a folder
        EXPECT_EQ(WorkerModelManager::isValidModelFolder(folder), row.valid) << row.why;
    }
    // A dangling link exists too: contents are never looked at.
    const fs::path linked = root / "linked";
    writeValidFolder(linked);
    fs::remove_all(linked / "TextEncoder.mlmodelc");
    fs::create_symlink("/nonexistent/target", linked / "TextEncoder.mlmodelc");
    EXPECT_TRUE(WorkerModelManager::isValidModelFolder(linked));
}

class WorkerModelManagerTest : public ::testing::Test {
protected:
    WorkerModelManagerTest()
    {
        ModelInfo a = testsupport::sampleModel("coreml-a");
        ModelInfo b = testsupport::sampleModel("coreml-b");
        b.supportsAttentionV2 = false;  // split-einsum only
        ModelInfo c = testsupport::sampleModel("coreml-c");
        nlohmann::json entries = nlohmann::json::array();
        for (const ModelInfo& model : {a, b, c})
            entries.push_back(nlohmann::json::parse(model.toJson().dump()));
        const nlohmann::json document = {
            {"entries", entries},
            {"macList", {"coreml-c", "coreml-a", "coreml-b"}},
            {"phoneList", {"coreml-a"}},
            {"roles", {{"macDefault", "coreml-a"}, {"phoneDefault", "coreml-a"}}},
        };
        auto parts = testsupport::appParts(root);
        parts.builtInCatalogue =
            std::make_shared<const Kavro::BuiltInCatalogue>(Kavro::BuiltInCatalogue::fromJson(document));
        parts.defaults = defaults;
        services = std::make_unique<Kavro::AppServices>(std::move(parts));
        context = std::make_unique<Kavro::GenerationContext>(services->defaults(), services->profile(),
                                                             &services->settings());
    }

    fs::path models() const { return root.paths().sdModelsFolder(); }

    std::unique_ptr<WorkerModelManager> makeManager()
    {
        auto manager = std::make_unique<WorkerModelManager>(*services, *context, cache);
        testsupport::runMainQueueUntilIdle();
        return manager;
    }

    static QStringList ids(std::initializer_list<const char*> names)
    {
        QStringList list;
        for (const char* name : names)
            list << name;
        return list;
    }

    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    std::shared_ptr<Kavro::UserDefaults> defaults = testsupport::inMemoryDefaults();
    std::unique_ptr<Kavro::AppServices> services;
    std::unique_ptr<Kavro::GenerationContext> context;
    Kavro::ModelCache cache{[](const ModelInfo&, MLComputeUnits) { return true; },
                            [] { return MLComputeUnits::cpuAndNeuralEngine; }};
};

TEST_F(WorkerModelManagerTest, ScanFollowsComputeUnitsCatalogueOrderAndSkipsOthers)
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
    EXPECT_EQ(manager->scanModelsFolder(MLComputeUnits::cpuAndNeuralEngine), ids({"coreml-c", "coreml-a", "coreml-b"}));
    EXPECT_EQ(manager->scanModelsFolder(MLComputeUnits::cpuOnly), QStringList());
    EXPECT_TRUE(console.contains("Found Invalid folder for model coreml-a"));
    // The first scan used the context's compute units: none chosen is CPU and Neural Engine.
    EXPECT_EQ(manager->availableWorkerModels(), ids({"coreml-c", "coreml-a", "coreml-b"}));
}

TEST_F(WorkerModelManagerTest, StartUpLinesComeInOrderBeforeTheFirstScan)
{
    auto manager = makeManager();
    const auto lines = console.lines();
    const std::vector<std::string> expected{"Initializing WorkerModelManager", "Directory Watcher set up",
                                            "Initial models update done", "got New List of worker models"};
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

    // A folder that appears later is not noticed until something asks for a rescan.
    writeValidFolder(models() / "coreml-a_split_einsum_v2_compiled");
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(manager->availableWorkerModels(), QStringList());
    manager->updateAvailableModels();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(manager->availableWorkerModels(), ids({"coreml-a"}));
}

TEST_F(WorkerModelManagerTest, DeletingAModelFolderBringsARescan)
{
    writeValidFolder(models() / "coreml-a_split_einsum_v2_compiled");
    writeValidFolder(models() / "coreml-c_split_einsum_v2_compiled");
    auto manager = makeManager();
    ASSERT_EQ(manager->availableWorkerModels(), ids({"coreml-c", "coreml-a"}));
    cache.isModelDownloaded(testsupport::sampleModel("coreml-a"));
    ASSERT_TRUE(cache.cachedAnswer(testsupport::sampleModel("coreml-a").modelVersion).has_value());

    QSignalSpy rescans(manager.get(), &WorkerModelManager::availableWorkerModelsChanged);
    fs::remove_all(models() / "coreml-a_split_einsum_v2_compiled");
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
    EXPECT_FALSE(manager->directoryWatcher()->isWatching());

    // Posted from another thread, it still arrives on the main thread.
    std::thread([&] { services->notificationCenter().post(WorkerModelManager::modelsFolderLocationChanged); }).join();
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(console.contains("Models folder location changed, updating directory watcher and models"));
    EXPECT_TRUE(manager->directoryWatcher()->isWatching());

    // The new watcher sees changes.
    QSignalSpy rescans(manager.get(), &WorkerModelManager::availableWorkerModelsChanged);
    writeValidFolder(models() / "coreml-c_split_einsum_v2_compiled.tmp");
    fs::rename(models() / "coreml-c_split_einsum_v2_compiled.tmp", models() / "coreml-c_split_einsum_v2_compiled");
    while (!manager->availableWorkerModels().contains("coreml-c"))
        ASSERT_TRUE(rescans.wait(10'000));
}

TEST_F(WorkerModelManagerTest, WatcherClosesItsDescriptorWhenReleased)
{
    fs::create_directories(models());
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
    fs::remove(models());

    // An entry that is a file, and one that is a dangling link: reported as invalid.
    fs::create_directories(models());
    testsupport::writeFile(models() / "coreml-a_split_einsum_v2_compiled", "file");
    fs::create_symlink("/nonexistent", models() / "coreml-c_split_einsum_v2_compiled");
    // An unreadable model folder (for root it reads anyway; either way no throw).
    writeValidFolder(models() / "coreml-b_split_einsum_compiled");
    fs::permissions(models() / "coreml-b_split_einsum_compiled", fs::perms::none);
    auto manager = makeManager();
    EXPECT_FALSE(manager->availableWorkerModels().contains("coreml-a"));
    EXPECT_FALSE(manager->availableWorkerModels().contains("coreml-c"));
    EXPECT_TRUE(console.contains("Found Invalid folder for model coreml-a"));
    fs::permissions(models() / "coreml-b_split_einsum_compiled", fs::perms::owner_all);

    // The watched folder deleted: a rescan, an empty list.
    QSignalSpy rescans(manager.get(), &WorkerModelManager::availableWorkerModelsChanged);
    fs::remove_all(models());
    ASSERT_TRUE(rescans.wait(10'000));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(manager->availableWorkerModels(), QStringList());
}

}  // namespace
