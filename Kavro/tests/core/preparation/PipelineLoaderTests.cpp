#include "core/engine/Pipeline.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "core/library/ThumbnailLeftovers.h"
#include "core/preparation/PipelineLoader.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/FakePipelines.h"
#include "testsupport/FileContents.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDModelFolder.h"
#include "testsupport/ZipFixture.h"

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;
using Kavro::AttentionVariant;
using Kavro::MLComputeUnits;
using Kavro::ModelInfo;
using Kavro::PipelineLoader;
using PhaseKind = Kavro::PipelineLoader::Phase::Kind;
using testsupport::HttpReply;

namespace {

// An entry without a split-einsum V2 package, so every compute-unit choice names its own folder.
ModelInfo entryWithoutV2(const std::string& id)
{
    ModelInfo model = testsupport::sampleModel(id);
    model.supportsAttentionV2 = false;
    return model;
}

std::string describe(const PipelineLoader::Phase& phase)
{
    switch (phase.kind()) {
    case PhaseKind::downloading: return phase.fraction() == 0 ? "downloading 0" : "downloading";
    case PhaseKind::failed: return "failed";
    case PhaseKind::undetermined: return "undetermined";
    case PhaseKind::waitingToDownload: return "waitingToDownload";
    case PhaseKind::downloaded: return "downloaded";
    case PhaseKind::uncompressing: return "uncompressing";
    case PhaseKind::readyOnDisk: return "readyOnDisk";
    case PhaseKind::loaded: return "loaded";
    }
    return "?";
}

// Every phase a subscriber sees, from any thread. Progress after `downloading` 0 is left out: a
// quick transfer may end before its first progress value reaches the main thread.
class PhaseLog {
public:
    explicit PhaseLog(PipelineLoader& loader)
        : subscription_(loader.statePublisher().subscribe([this](const PipelineLoader::Phase& phase) {
              std::lock_guard lock(mutex_);
              const std::string name = describe(phase);
              if (name != "downloading")
                  names_.push_back(name);
              if (phase.kind() == PhaseKind::failed)
                  errors_.push_back(phase.errorDescription());
          }))
    {
    }
    std::vector<std::string> names() const
    {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<std::string> errors() const
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::string> errors_;
    Kavro::Subscription subscription_;
};

using Names = std::vector<std::string>;

// Every item under a folder with its contents (links by target), to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> items;
    if (!fs::exists(fs::symlink_status(folder)))
        return items;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const std::string name = fs::relative(it->path(), folder).generic_string();
        if (fs::is_symlink(status))
            items[name] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            items[name] = "folder";
        else
            items[name] = testsupport::readFile(it->path());
    }
    return items;
}

class PipelineLoaderTest : public ::testing::Test {
protected:
    PipelineLoaderTest() { setModelBase(server.url("/models/")); }
    ~PipelineLoaderTest() override { qunsetenv("KAVRO_MODEL_BASE"); }

    static void setModelBase(const QUrl& base) { qputenv("KAVRO_MODEL_BASE", base.toString().toUtf8()); }

    PipelineLoader::Environment environment(Kavro::DeviceProfile profile = testsupport::fixedProfile())
    {
        return {root.paths(), profile, factory, {}};
    }

    std::shared_ptr<PipelineLoader> loader(const ModelInfo& model, MLComputeUnits units = MLComputeUnits::cpuOnly,
                                           bool useDefault = true)
    {
        return std::make_shared<PipelineLoader>(model, units, useDefault, UINT32_MAX, environment());
    }

    fs::path models() const { return root.paths().sdModelsFolder(); }

    // A small model folder for `name`, as an archive holds it.
    static std::vector<testsupport::ZipEntry> modelArchive(const std::string& top)
    {
        return {testsupport::zipFolder(top + "/"), {.name = top + "/vocab.json", .data = "{}"},
                {.name = top + "/merges.txt", .data = ""}, testsupport::zipFolder(top + "/VAEDecoder.mlmodelc/"),
                testsupport::zipFolder(top + "/TextEncoder.mlmodelc/"), testsupport::zipFolder(top + "/Unet.mlmodelc/"),
                {.name = top + "/Unet.mlmodelc/model.json", .data = "{\"inputs\": []}", .deflate = true}};
    }

    void serveArchive(const std::string& folderName, const std::vector<testsupport::ZipEntry>& entries)
    {
        server.route("/models/" + folderName + ".zip", HttpReply{.body = testsupport::zipArchiveBytes(entries)});
    }

    // Runs the preparation to its end while the main thread delivers progress. Returns the
    // pipeline, or null when the preparation threw (its text in `error`).
    std::shared_ptr<Kavro::Pipeline> prepare(PipelineLoader& loader, std::vector<std::string> controlNet = {})
    {
        auto future = loader.preparePipeline(std::move(controlNet));
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        testsupport::runMainQueueUntilIdle();
        try {
            return future.result();
        } catch (const std::exception& caught) {
            error = caught.what();
            return nullptr;
        }
    }

    // Nothing but model folders is left: no archive, no staging folder, no partial file.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        if (!fs::exists(models()))
            return names;
        for (const auto& item : fs::directory_iterator(models())) {
            const std::string name = item.path().filename().string();
            if (name.ends_with(".zip") || name.starts_with(".staging-") || name.find(".part") != std::string::npos)
                names.push_back(name);
        }
        return names;
    }

    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    testsupport::LoopbackHttpServer server;
    std::shared_ptr<testsupport::RecordingPipelineFactory> factory = std::make_shared<testsupport::RecordingPipelineFactory>();
    std::string error;
};

// ---------------------------------------------------------------------------------------------
// Names and the first look at the disk

TEST_F(PipelineLoaderTest, FolderNameFollowsTheComputeUnits)
{
    ModelInfo v1 = entryWithoutV2("coreml-one");
    ModelInfo v2 = entryWithoutV2("coreml-two");
    v2.supportsAttentionV2 = true;
    const struct {
        const ModelInfo& model;
        MLComputeUnits units;
        bool useDefault;
        std::string folder;
    } rows[] = {
        {v1, MLComputeUnits::cpuOnly, false, "coreml-one_original_compiled"},
        {v1, MLComputeUnits::cpuAndGPU, false, "coreml-one_original_compiled"},
        {v2, MLComputeUnits::cpuAndGPU, false, "coreml-two_split_einsum_v2_compiled"},
        {v1, MLComputeUnits::all, false, "coreml-one_split_einsum_compiled"},
        {v2, MLComputeUnits::cpuAndNeuralEngine, false, "coreml-two_split_einsum_v2_compiled"},
        // Start-up prepares the CPU and Neural Engine package whatever it is given.
        {v1, MLComputeUnits::cpuOnly, true, "coreml-one_split_einsum_compiled"},
        {v2, MLComputeUnits::cpuAndGPU, true, "coreml-two_split_einsum_v2_compiled"},
    };
    for (const auto& row : rows) {
        PipelineLoader named(row.model, row.units, row.useDefault, UINT32_MAX, environment());
        EXPECT_EQ(named.modelFolderName(), row.folder);
        EXPECT_EQ(named.modelFolderPath(), models() / row.folder);
        EXPECT_EQ(named.archivePath(), models() / (row.folder + ".zip"));
        EXPECT_EQ(named.uncompressPath(), models());
    }
}

TEST_F(PipelineLoaderTest, UnknownComputeUnitsAreReportedAndTakenAsNoneChosen)
{
    ModelInfo model = entryWithoutV2("coreml-one");
    EXPECT_EQ(Kavro::attentionVariant(static_cast<MLComputeUnits>(7), model), AttentionVariant::splitEinsum);
    model.supportsAttentionV2 = true;
    EXPECT_EQ(Kavro::attentionVariant(static_cast<MLComputeUnits>(-1), model), AttentionVariant::splitEinsumV2);
    EXPECT_TRUE(console.contains("Unknown MLComputeUnits"));
}

TEST_F(PipelineLoaderTest, FirstPhaseTellsWhatIsOnTheDisk)
{
    const ModelInfo model = entryWithoutV2("coreml-one");
    const fs::path folder = models() / "coreml-one_split_einsum_compiled";
    EXPECT_EQ(describe(loader(model)->state()), "waitingToDownload");
    fs::create_directories(models());
    testsupport::writeFile(folder.string() + ".zip", "");
    EXPECT_EQ(describe(loader(model)->state()), "downloaded");
    fs::create_directories(folder);
    EXPECT_EQ(describe(loader(model)->state()), "downloaded") << "a folder with no model in it is not installed";
    testsupport::writeModelFolderItems(folder);
    EXPECT_EQ(describe(loader(model)->state()), "readyOnDisk");
    // A late subscriber gets the current phase at once.
    auto late = loader(model);
    PhaseLog log(*late);
    EXPECT_EQ(log.names(), Names{"readyOnDisk"});
}

TEST_F(PipelineLoaderTest, LegacyFolderIsRenamedOnlyWhenTheNewOneIsMissing)
{
    const fs::path legacy = root.paths().legacyModelsFolder();
    fs::create_directories(legacy / "coreml-old_original_compiled");
    loader(entryWithoutV2("coreml-one"));
    EXPECT_TRUE(fs::exists(models() / "coreml-old_original_compiled"));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(console.contains("SD-MODELS Folder renamed successfully"));

    fs::create_directories(legacy / "kept");
    loader(entryWithoutV2("coreml-one"));
    EXPECT_TRUE(fs::exists(legacy / "kept"));
    EXPECT_FALSE(fs::exists(models() / "kept"));
}

// ---------------------------------------------------------------------------------------------
// The road: what is on the disk decides the phases

TEST_F(PipelineLoaderTest, PhasesFollowWhatIsOnTheDisk)
{
    const std::string name = "coreml-one_split_einsum_compiled";
    const struct {
        const char* why;
        bool folder;
        bool archive;
        Names phases;
        int requests;
    } rows[] = {
        {"installed: nothing fetched or unpacked", true, false, {"readyOnDisk", "loaded"}, 0},
        {"archive only: unpacked, not fetched", false, true,
         {"downloaded", "uncompressing", "readyOnDisk", "loaded"}, 0},
        {"neither: fetched and unpacked", false, false,
         {"waitingToDownload", "downloading 0", "uncompressing", "readyOnDisk", "loaded"}, 1},
        {"a leftover archive beside the folder is dropped, the folder kept", true, true,
         {"readyOnDisk", "loaded"}, 0},
    };
    int requestsBefore = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(models());
        fs::create_directories(models());
        serveArchive(name, modelArchive(name));
        if (row.folder) {
            testsupport::writeModelFolderItems(models() / name);
            testsupport::writeFile(models() / name / "marker", "installed");
        }
        if (row.archive)
            testsupport::writeZipArchive(models() / (name + ".zip"), modelArchive(name));
        const auto before = snapshot(models() / name);

        auto preparing = loader(entryWithoutV2("coreml-one"));
        PhaseLog log(*preparing);
        ASSERT_NE(prepare(*preparing), nullptr) << error;
        EXPECT_EQ(log.names(), row.phases);
        EXPECT_EQ(server.requestCount("/models/" + name + ".zip") - requestsBefore, row.requests);
        requestsBefore = server.requestCount("/models/" + name + ".zip");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        if (row.folder)
            EXPECT_EQ(snapshot(models() / name), before);
        else
            EXPECT_EQ(testsupport::readFile(models() / name / "vocab.json"), "{}");
        EXPECT_EQ(factory->lastPipeline()->loads, 1);
    }
}

// A folder at the model's name that holds no model (emptied, half removed, or a link) is not
// installed: the package is fetched again and takes its place; a link's target is left alone.
TEST_F(PipelineLoaderTest, AFolderWithoutAModelIsDownloadedAgainAndReplaced)
{
    const std::string name = "coreml-one_split_einsum_compiled";
    const fs::path elsewhere = root.root() / "elsewhere";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a folder");
        fs::remove_all(models());
        fs::create_directories(models());
        serveArchive(name, modelArchive(name));
        if (link) {
            testsupport::writeModelFolderItems(elsewhere);
            fs::create_directory_symlink(elsewhere, models() / name);
        } else {
            fs::create_directories(models() / name);
            testsupport::writeFile(models() / name / "merges.txt", "left over");
        }
        auto preparing = loader(entryWithoutV2("coreml-one"));
        EXPECT_FALSE(preparing->isModelInstalled());
        PhaseLog log(*preparing);
        ASSERT_NE(prepare(*preparing), nullptr) << error;
        EXPECT_EQ(log.names(), (Names{"waitingToDownload", "downloading 0", "uncompressing", "readyOnDisk", "loaded"}));
        EXPECT_TRUE(Kavro::isInstalledModelFolder(models() / name));
        EXPECT_EQ(testsupport::readFile(models() / name / "merges.txt"), "");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_TRUE(console.contains("Replacing a model folder that holds no loadable model: "));
    }
    EXPECT_TRUE(Kavro::isInstalledModelFolder(elsewhere)) << "the link's target is untouched";
}

TEST_F(PipelineLoaderTest, OldPackageOfAVaeeEntryIsRemovedInsideTheModelsFolderOnly)
{
    testsupport::writeModelFolderItems(models() / "coreml-x_split_einsum_compiled");
    testsupport::writeModelFolderItems(models() / "coreml-x-vaee_split_einsum_compiled");
    auto vaee = loader(entryWithoutV2("coreml-x-vaee"));
    ASSERT_NE(prepare(*vaee), nullptr) << error;
    EXPECT_FALSE(fs::exists(models() / "coreml-x_split_einsum_compiled"));
    EXPECT_TRUE(console.contains("Old package deleted successfully"));

    // Any other entry removes nothing.
    testsupport::writeModelFolderItems(models() / "coreml-y_split_einsum_compiled");
    testsupport::writeModelFolderItems(models() / "coreml-x_split_einsum_compiled");
    auto plain = loader(entryWithoutV2("coreml-y"));
    ASSERT_NE(prepare(*plain), nullptr) << error;
    EXPECT_TRUE(fs::exists(models() / "coreml-x_split_einsum_compiled"));
}

// ---------------------------------------------------------------------------------------------
// The load step

TEST_F(PipelineLoaderTest, InitialiserFollowsTheFlags)
{
    using Kavro::PipelineModelKind;
    const struct {
        bool isXL, isSD3;
        const char* initialiser;
        PipelineModelKind kind;
    } rows[] = {
        {false, false, "SD", PipelineModelKind::sd},
        {true, false, "XL", PipelineModelKind::sdxl},
        {false, true, "SD3", PipelineModelKind::sd3},
        {true, true, "XL", PipelineModelKind::sdxl},
    };
    testsupport::writeModelFolderItems(models() / "coreml-one_split_einsum_compiled");
    for (const auto& row : rows) {
        ModelInfo model = entryWithoutV2("coreml-one");
        model.isXL = row.isXL;
        model.isSD3 = row.isSD3;
        model.isSD3XL = true;  // plays no part
        auto preparing = loader(model);
        const auto pipeline = prepare(*preparing);
        ASSERT_NE(pipeline, nullptr) << error;
        EXPECT_EQ(pipeline->modelKind(), row.kind);
        const auto call = factory->calls().back();
        EXPECT_EQ(call.initialiser, row.initialiser);
        EXPECT_EQ(call.resourcesAt, models() / "coreml-one_split_einsum_compiled");
        EXPECT_EQ(call.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_FALSE(call.disableSafety);
    }
}

// The user's 8-bit switch and device reach every model the load makes, and the loaded pipeline
// remembers them, so that a change made afterwards can say it applies with the next load.
TEST_F(PipelineLoaderTest, TheModelsLoadWithTheEightBitChoiceAndTheDeviceAndThePipelineRecordsThem)
{
    testsupport::writeModelFolderItems(models() / "coreml-one_split_einsum_compiled");
    const std::pair<bool, std::string> choices[] = {{false, "cpu"}, {true, "AMD Radeon RX 7800 XT"}, {true, "auto"}};
    for (const auto& [eightBitProducts, device] : choices) {
        PipelineLoader::Environment chosen = environment();
        chosen.eightBitProducts = eightBitProducts;
        chosen.device = device;
        const auto preparing = std::make_shared<PipelineLoader>(entryWithoutV2("coreml-one"), MLComputeUnits::cpuOnly,
                                                                true, UINT32_MAX, chosen);
        const auto pipeline = prepare(*preparing);
        ASSERT_NE(pipeline, nullptr) << error;
        EXPECT_EQ(factory->calls().back().eightBitProducts, eightBitProducts);
        EXPECT_EQ(factory->calls().back().device, device);
        ASSERT_TRUE(pipeline->loadedPackage());
        EXPECT_EQ(pipeline->loadedPackage()->eightBitProducts, eightBitProducts);
        EXPECT_EQ(pipeline->loadedPackage()->device, device);
    }
}

// The safety filter is prepared as the model loads, after its models and before it is ready, so
// the first run after a start does not load it.
TEST_F(PipelineLoaderTest, TheSafetyFilterIsPreparedWithTheModel)
{
    testsupport::writeModelFolderItems(models() / "coreml-one_split_einsum_compiled");
    PipelineLoader::Environment withFilter = environment();
    std::vector<std::string> seen;
    std::shared_ptr<PipelineLoader> preparing;
    withFilter.prepareSafetyFilter = [&] {
        seen.push_back(describe(preparing->state()) + (factory->lastPipeline()->loads > 0 ? " after the load" : ""));
    };
    preparing = std::make_shared<PipelineLoader>(entryWithoutV2("coreml-one"), MLComputeUnits::cpuOnly, true, UINT32_MAX, withFilter);
    PhaseLog log(*preparing);
    ASSERT_NE(prepare(*preparing), nullptr) << error;
    EXPECT_EQ(seen, (std::vector<std::string>{"readyOnDisk after the load"}));
    EXPECT_EQ(log.names().back(), "loaded");
}

TEST_F(PipelineLoaderTest, ReducedMemoryOnPhonesTabletsAndSmallDesktops)
{
    using Kavro::DeviceIdiom;
    const struct {
        DeviceIdiom idiom;
        std::uint64_t memory;
        bool reduced;
    } rows[] = {
        {DeviceIdiom::desktop, 9'000'000'000ULL, true},
        {DeviceIdiom::desktop, 9'000'000'001ULL, false},
        {DeviceIdiom::phone, 64'000'000'000ULL, true},
        {DeviceIdiom::tablet, 64'000'000'000ULL, true},
    };
    testsupport::writeModelFolderItems(models() / "coreml-one_split_einsum_compiled");
    for (const auto& row : rows) {
        auto preparing = std::make_shared<PipelineLoader>(entryWithoutV2("coreml-one"), MLComputeUnits::cpuOnly, true,
                                                          UINT32_MAX,
                                                          environment(testsupport::fixedProfile(row.idiom, row.memory)));
        ASSERT_NE(prepare(*preparing), nullptr) << error;
        EXPECT_EQ(factory->calls().back().reduceMemory, row.reduced) << row.memory;
    }
}

TEST_F(PipelineLoaderTest, ReducedMemoryWhenTheMachineHasLessThanTheModelNeedsWithEverythingLoaded)
{
    // A desktop over 9 GB, which the device rule alone leaves unreduced. The model needs twice its
    // compiled models' weights (a ControlNet's included, other files not) plus 2 GB: 12 GB here.
    // The files are sparse: their sizes cost no disk.
    using Kavro::DeviceIdiom;
    const fs::path folder = models() / "coreml-one_split_einsum_compiled";
    // A whole model folder first (anything less is not installed, and would be downloaded).
    testsupport::writeModelFolderItems(folder);
    const std::pair<fs::path, std::uint64_t> files[] = {
        {"Unet.mlmodelc/model.pt", 4'000'000'000ULL},
        {"controlnet/Canny.mlmodelc/model.pt", 1'000'000'000ULL},
        {"vocab.json", 20'000'000'000ULL},
    };
    for (const auto& [file, bytes] : files) {
        fs::create_directories((folder / file).parent_path());
        testsupport::writeFile(folder / file, "");
        fs::resize_file(folder / file, bytes);
    }
    const struct {
        std::uint64_t memory;
        bool reduced;
    } rows[] = {
        {11'999'999'999ULL, true},
        {12'000'000'000ULL, false},
        {64'000'000'000ULL, false},
    };
    for (const auto& row : rows) {
        auto preparing = std::make_shared<PipelineLoader>(
            entryWithoutV2("coreml-one"), MLComputeUnits::cpuOnly, true, UINT32_MAX,
            environment(testsupport::fixedProfile(DeviceIdiom::desktop, row.memory)));
        ASSERT_NE(prepare(*preparing), nullptr) << error;
        EXPECT_EQ(factory->calls().back().reduceMemory, row.reduced) << row.memory;
    }
}

TEST_F(PipelineLoaderTest, ControlNetLinkIsMadeOnlyForNamesAndNeverReplaced)
{
    const fs::path folder = models() / "coreml-one_split_einsum_compiled";
    testsupport::writeModelFolderItems(folder);
    auto withoutNames = loader(entryWithoutV2("coreml-one"));
    ASSERT_NE(prepare(*withoutNames), nullptr) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "controlnet")));
    EXPECT_EQ(factory->calls().back().controlNet, std::vector<std::string>{});

    auto withNames = loader(entryWithoutV2("coreml-one"));
    ASSERT_NE(prepare(*withNames, {"canny"}), nullptr) << error;
    EXPECT_EQ(fs::read_symlink(folder / "controlnet"), root.paths().controlNetFolder());
    EXPECT_EQ(factory->calls().back().controlNet, std::vector<std::string>{"canny"});

    fs::remove(folder / "controlnet");
    fs::create_symlink("/elsewhere", folder / "controlnet");
    auto again = loader(entryWithoutV2("coreml-one"));
    ASSERT_NE(prepare(*again, {"canny"}), nullptr) << error;
    EXPECT_EQ(fs::read_symlink(folder / "controlnet"), "/elsewhere");
}

TEST_F(PipelineLoaderTest, LoadThatIsCalledOffIsUndoneWithoutLoadedPhase)
{
    testsupport::writeModelFolderItems(models() / "coreml-one_split_einsum_compiled");
    auto preparing = loader(entryWithoutV2("coreml-one"));
    preparing->setCancelModelLoadingWithURL(preparing->modelFolderPath());
    PhaseLog log(*preparing);
    const auto pipeline = prepare(*preparing);
    ASSERT_NE(pipeline, nullptr) << error;
    EXPECT_EQ(log.names(), Names{"readyOnDisk"});
    EXPECT_EQ(factory->lastPipeline()->unloads, 1);  // still held, yet its models are released
    EXPECT_TRUE(console.contains("Pipeline unloaded"));
    EXPECT_TRUE(console.contains("Pipeline loaded in "));
}

TEST_F(PipelineLoaderTest, LoadFailuresEndInFailed)
{
    testsupport::writeModelFolderItems(models() / "coreml-one_split_einsum_compiled");
    for (const bool initialiser : {true, false}) {
        factory->failInit = initialiser;
        factory->failLoad = !initialiser;
        auto preparing = loader(entryWithoutV2("coreml-one"));
        PhaseLog log(*preparing);
        EXPECT_EQ(prepare(*preparing), nullptr);
        EXPECT_EQ(log.names(), (Names{"readyOnDisk", "failed"}));
        EXPECT_EQ(log.errors().back(), error);
    }
}

// ---------------------------------------------------------------------------------------------
// Removal

TEST_F(PipelineLoaderTest, DeleteModelRemovesOnlyTheFolderOfTheVariant)
{
    const fs::path original = models() / "coreml-one_original_compiled";
    const fs::path split = models() / "coreml-one_split_einsum_compiled";
    const fs::path target = root.root() / "shared-controlnets";
    fs::create_directories(target);
    testsupport::writeFile(target / "canny", "weights");

    const struct {
        MLComputeUnits units;
        fs::path removed;
    } rows[] = {{MLComputeUnits::cpuAndGPU, original}, {MLComputeUnits::cpuAndNeuralEngine, split}};
    for (const auto& row : rows) {
        testsupport::writeModelFolderItems(original);
        testsupport::writeModelFolderItems(split);
        testsupport::writeFile(models() / "coreml-one_split_einsum_compiled.zip", "archive");
        fs::create_symlink(target, row.removed / "controlnet");
        Kavro::deleteModel(entryWithoutV2("coreml-one"), row.units, root.paths());
        EXPECT_FALSE(fs::exists(fs::symlink_status(row.removed)));
        EXPECT_TRUE(fs::exists(row.removed == original ? split : original));
        EXPECT_TRUE(fs::exists(models() / "coreml-one_split_einsum_compiled.zip"));
        EXPECT_EQ(testsupport::readFile(target / "canny"), "weights");  // the link's target stays
        fs::remove_all(original);
        fs::remove_all(split);
    }
    EXPECT_TRUE(console.contains("Model coreml-one deleted successfully."));

    // Installed only in another variant than the units prefer: that is the one the model uses,
    // and the one that goes.
    testsupport::writeModelFolderItems(original);
    Kavro::deleteModel(entryWithoutV2("coreml-one"), MLComputeUnits::cpuAndNeuralEngine, root.paths());
    EXPECT_FALSE(fs::exists(original));
    // Nothing installed: nothing removed.
    Kavro::deleteModel(entryWithoutV2("coreml-one"), MLComputeUnits::cpuAndNeuralEngine, root.paths());
    EXPECT_TRUE(console.contains("Model coreml-one does not exist."));
}

// ---------------------------------------------------------------------------------------------
// Failures: each ends in `failed` with nothing left behind and other models untouched

TEST_F(PipelineLoaderTest, FailuresLeaveNothingBehindAndOtherModelsUntouched)
{
    const std::string name = "coreml-one_split_einsum_compiled";
    fs::create_directories(models() / "coreml-other_split_einsum_compiled/Unet.mlmodelc");
    testsupport::writeFile(models() / "coreml-other_split_einsum_compiled/vocab.json", "{\"other\": 1}");
    fs::create_symlink(root.paths().controlNetFolder(), models() / "coreml-other_split_einsum_compiled/controlnet");
    const auto others = snapshot(models());

    auto evil = modelArchive(name);
    evil.push_back({.name = name + "/../../escaped.txt", .data = "x"});
    auto linked = modelArchive(name);
    linked.push_back(testsupport::zipLink(name + "/vocab2.json", "/etc/passwd"));

    const struct {
        const char* why;
        std::optional<std::vector<testsupport::ZipEntry>> archive;  // else `reply`
        HttpReply reply;
        std::string errorPart;
    } rows[] = {
        {"hostile entry name", evil, {}, "../"},
        {"a link in the archive", linked, {}, "vocab2.json"},
        {"wrong top folder", modelArchive("coreml-one_original_compiled"), {}, "exactly one folder, named " + name},
        {"two top items", [&] {
             auto entries = modelArchive(name);
             entries.push_back({.name = "README.txt", .data = "hello"});
             return entries;
         }(), {}, "exactly one folder"},
        {"an HTML page instead of an archive", std::nullopt,
         HttpReply{.headers = {{"Content-Type", "text/html"}}, .body = "<html><body>Not here</body></html>"}, ""},
        {"missing package", std::nullopt, HttpReply{.status = 404, .reason = "Not Found", .body = "no"}, "HTTP 404"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.archive)
            serveArchive(name, *row.archive);
        else
            server.route("/models/" + name + ".zip", row.reply);
        auto preparing = loader(entryWithoutV2("coreml-one"));
        PhaseLog log(*preparing);
        EXPECT_EQ(prepare(*preparing), nullptr);
        EXPECT_EQ(log.names().back(), "failed");
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(models() / name));
        EXPECT_FALSE(fs::exists(root.root() / "escaped.txt"));
        EXPECT_EQ(snapshot(models()), others);
        EXPECT_EQ(factory->calls().size(), 0u);
    }
    EXPECT_TRUE(console.contains("Unzipping failed with error: "));
    EXPECT_TRUE(console.contains("Uncompress Path: file://"));
}

TEST_F(PipelineLoaderTest, UnpackFailureIsSentTwice)
{
    const std::string name = "coreml-one_split_einsum_compiled";
    serveArchive(name, modelArchive("wrong"));
    auto preparing = loader(entryWithoutV2("coreml-one"));
    PhaseLog log(*preparing);
    EXPECT_EQ(prepare(*preparing), nullptr);
    EXPECT_EQ(log.names(), (Names{"waitingToDownload", "downloading 0", "uncompressing", "failed",
                                  "failed"}));
}

TEST_F(PipelineLoaderTest, PlainHttpIsRefusedExceptOnLoopback)
{
    setModelBase(QUrl("http://models.example.invalid/bucket/"));
    auto preparing = loader(entryWithoutV2("coreml-one"));
    PhaseLog log(*preparing);
    EXPECT_EQ(prepare(*preparing), nullptr);
    EXPECT_NE(error.find("https is required"), std::string::npos) << error;
    EXPECT_EQ(log.names(), (Names{"waitingToDownload", "failed"}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PipelineLoaderTest, CancelledDownloadFailsAndLeavesNoArchive)
{
    const std::string name = "coreml-one_split_einsum_compiled";
    server.route("/models/" + name + ".zip", HttpReply{.patternLength = 1 << 20, .drip = true});
    server.release(1000);
    auto preparing = loader(entryWithoutV2("coreml-one"));
    PhaseLog log(*preparing);
    auto future = preparing->preparePipeline({});
    // Wait until bytes have arrived and been reported, then cancel as the start-up view does.
    ASSERT_TRUE(server.waitForRequests("/models/" + name + ".zip"));
    while (log.names().size() < 2)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_NE(preparing->downloader(), nullptr);
    preparing->downloader()->invalidateAndCancel();
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    testsupport::runMainQueueUntilIdle();
    EXPECT_THROW(future.result(), Kavro::DownloadError);
    EXPECT_EQ(log.names(), (Names{"waitingToDownload", "downloading 0", "failed"}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(models() / name));
}

TEST_F(PipelineLoaderTest, AQuitDuringTheLoadStopsItBetweenWeights)
{
    const std::string name = "coreml-one_split_einsum_compiled";
    testsupport::writeModelFolderItems(models() / name);
    const fs::path weights = testsupport::writeModelFolder(
        root.root() / "Weights.mlmodelc",
        {.source = "def forward(self, x):\n    return x * self.w\n",
         .inputs = {{"x", {1, 4}}},
         .outputs = {{"y", {1, 4}}},
         .parameters = {{"w", {1, 4}, 2.0}}});
    auto preparing = loader(entryWithoutV2("coreml-one"));
    // The quit comes once the models have begun to load; the next weight read ends the load.
    bool loadedAnyway = false;
    factory->duringLoad = [&] {
        preparing->cancelPreparation();
        (void)StableDiffusion::MLModel::load(weights, {});
        loadedAnyway = true;
    };
    PhaseLog log(*preparing);
    EXPECT_EQ(prepare(*preparing), nullptr);
    EXPECT_FALSE(loadedAnyway);
    EXPECT_EQ(error, "The model preparation was cancelled");
    EXPECT_EQ(log.names(), (Names{"readyOnDisk", "failed"}));
}

TEST_F(PipelineLoaderTest, ProbeThatCannotBeWrittenFailsTheUnpack)
{
    // A folder at the probe's name stops the write even for root.
    const std::string name = "coreml-one_split_einsum_compiled";
    fs::create_directories(models() / "tempTestFile.txt");
    testsupport::writeZipArchive(models() / (name + ".zip"), modelArchive(name));
    auto preparing = loader(entryWithoutV2("coreml-one"));
    EXPECT_EQ(prepare(*preparing), nullptr);
    EXPECT_EQ(error, "Cannot write to uncompress path: " + models().string());
    EXPECT_FALSE(fs::exists(models() / (name + ".zip")));
}

TEST_F(PipelineLoaderTest, ProbeNeverFollowsAPlantedLinkButReusesAPlainFile)
{
    const std::string name = "coreml-one_split_einsum_compiled";
    const fs::path victim = root.root() / "victim.txt";
    testsupport::writeFile(victim, "precious");
    fs::create_directories(models());
    fs::create_symlink(victim, models() / "tempTestFile.txt");
    testsupport::writeZipArchive(models() / (name + ".zip"), modelArchive(name));
    EXPECT_EQ(prepare(*loader(entryWithoutV2("coreml-one"))), nullptr);
    EXPECT_EQ(error, "Cannot write to uncompress path: " + models().string());
    EXPECT_EQ(testsupport::readFile(victim), "precious");

    fs::remove(models() / "tempTestFile.txt");
    testsupport::writeFile(models() / "tempTestFile.txt", "stale");
    testsupport::writeZipArchive(models() / (name + ".zip"), modelArchive(name));
    ASSERT_NE(prepare(*loader(entryWithoutV2("coreml-one"))), nullptr) << error;
    EXPECT_FALSE(fs::exists(models() / "tempTestFile.txt"));
}

TEST_F(PipelineLoaderTest, StaleLeftoversAreRemovedAtStart)
{
    const fs::path thumbnails = root.paths().documentsFolder() / Kavro::ModelsLibraryImagesModel::cacheFolderName;
    const fs::path victim = root.root() / "victim.part";
    testsupport::writeFile(victim, "precious");
    struct Row {
        const char* why;
        fs::path path;
        enum { file, folder, link } kind;
        bool removed;
    };
    const Row rows[] = {
        {"an unpack that never finished", models() / ".staging-coreml-one_split_einsum_compiled-1234", Row::folder, true},
        {"a download's partial file", models() / "coreml-two_original_compiled.zip.00c0ffee00c0ffee.part", Row::file, true},
        {"a thumbnail's partial file", thumbnails / ".download-aB3xY9.part", Row::file, true},
        {"an installed model", models() / "coreml-two_original_compiled", Row::folder, false},
        {"an import a live kavro-import is writing (it holds the lock)", models() / ".staging-My Model-77", Row::folder, false},
        {"an archive waiting to be unpacked", models() / "coreml-three_original_compiled.zip", Row::file, false},
        {"a partial-looking name we never make", models() / "notes.zip.part", Row::file, false},
        {"upper-case digits are not ours", models() / "coreml-two_original_compiled.zip.00C0FFEE00C0FFEE.part", Row::file, false},
        {"a folder named like a partial file", models() / "coreml-four.zip.00c0ffee00c0ffee.part", Row::folder, false},
        {"a link named like a partial file", models() / "coreml-five.zip.00c0ffee00c0ffee.part", Row::link, false},
        {"a thumbnail-like name with a longer tail", thumbnails / ".download-aB3xY9Z.part", Row::file, false},
        {"a cached thumbnail", thumbnails / "sample.jpg", Row::file, false},
        {"a ControlNet import killed mid-check", root.paths().controlNetFolder() / ".staging-canny.mlmodelc-55", Row::folder, true},
        {"a killed import's claim on a name", models() / ".staging-My Model.lock", Row::file, true},
        {"and a killed ControlNet import's", root.paths().controlNetFolder() / ".staging-canny.mlmodelc.lock", Row::file, true},
        {"a claim a live import holds", models() / ".staging-Live.lock", Row::file, false},
        {"a refiner placed in its base whose check was killed", models() / "Base" / "UnetRefiner.mlmodelc", Row::folder, true},
        {"the staging folder that names it", models() / "Base" / ".staging-UnetRefiner.mlmodelc-9", Row::folder, true},
        {"the base's own UNet", models() / "Base" / "Unet.mlmodelc", Row::folder, false},
        {"an imported ControlNet", root.paths().controlNetFolder() / "depth.mlmodelc", Row::folder, false},
    };
    for (const Row& row : rows) {
        fs::create_directories(row.path.parent_path());
        if (row.kind == Row::folder)
            fs::create_directories(row.path / "inside");
        else if (row.kind == Row::link)
            fs::create_symlink(victim, row.path);
        else
            testsupport::writeFile(row.path, "half");
    }
    // What an import writes: its staging folders are marked as an import's.
    testsupport::writeFile(models() / "Base" / ".staging-UnetRefiner.mlmodelc-9" / ".kavro-import", "");
    testsupport::writeFile(models() / "Base" / ".staging-UnetRefiner.mlmodelc-9" / "placed-refiner", "UnetRefiner.mlmodelc\n");
    testsupport::writeFile(root.paths().controlNetFolder() / ".staging-canny.mlmodelc-55" / ".kavro-import", "");
    const int importing = ::open((models() / ".staging-My Model-77").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(importing, LOCK_EX | LOCK_NB), 0);
    const int claiming = ::open((models() / ".staging-Live.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(claiming, LOCK_EX | LOCK_NB), 0);
    Kavro::removeStaleInstallLeftovers(root.paths());
    Kavro::removeStaleThumbnailDownloads(root.paths());
    ::close(importing);
    ::close(claiming);
    for (const Row& row : rows)
        EXPECT_EQ(!fs::exists(fs::symlink_status(row.path)), row.removed) << row.why;
    EXPECT_EQ(testsupport::readFile(victim), "precious");

    // The folder being cleaned may itself be a link (the user keeps the models elsewhere, and
    // downloads go there through it): our leftovers in it go, links inside it are still not
    // followed, and the link stays.
    const fs::path linkedModels = root.root() / "linked-models";
    const fs::path linkedThumbnails = root.root() / "linked-thumbnails";
    fs::create_directories(linkedModels / ".staging-coreml-six_original_compiled-1234" / "inside");
    fs::create_directories(linkedThumbnails);
    testsupport::writeFile(linkedModels / "coreml-six_original_compiled.zip.00c0ffee00c0ffee.part", "half");
    testsupport::writeFile(linkedModels / "coreml-six_original_compiled.zip", "waiting");
    fs::create_symlink(victim, linkedModels / "coreml-seven.zip.00c0ffee00c0ffee.part");
    testsupport::writeFile(linkedThumbnails / ".download-aB3xY9.part", "half");
    fs::remove_all(models());
    fs::remove_all(thumbnails);
    fs::create_symlink(linkedModels, models());
    fs::create_symlink(linkedThumbnails, thumbnails);
    Kavro::removeStaleInstallLeftovers(root.paths());
    Kavro::removeStaleThumbnailDownloads(root.paths());
    EXPECT_FALSE(fs::exists(linkedModels / ".staging-coreml-six_original_compiled-1234"));
    EXPECT_FALSE(fs::exists(linkedModels / "coreml-six_original_compiled.zip.00c0ffee00c0ffee.part"));
    EXPECT_FALSE(fs::exists(linkedThumbnails / ".download-aB3xY9.part"));
    EXPECT_TRUE(fs::exists(linkedModels / "coreml-six_original_compiled.zip"));
    EXPECT_TRUE(fs::is_symlink(linkedModels / "coreml-seven.zip.00c0ffee00c0ffee.part"));
    EXPECT_EQ(testsupport::readFile(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(models()) && fs::is_symlink(thumbnails));

    // A link on the way to the folder is not followed: nothing reached through it is removed.
    const fs::path outside = root.root() / "outside";
    fs::create_directories(outside / Kavro::ModelsLibraryImagesModel::cacheFolderName);
    testsupport::writeFile(outside / Kavro::ModelsLibraryImagesModel::cacheFolderName / ".download-aB3xY9.part", "theirs");
    fs::remove_all(root.paths().documentsFolder());
    fs::create_symlink(outside, root.paths().documentsFolder());
    Kavro::removeStaleThumbnailDownloads(root.paths());
    EXPECT_TRUE(fs::exists(outside / Kavro::ModelsLibraryImagesModel::cacheFolderName / ".download-aB3xY9.part"));
}

// ---------------------------------------------------------------------------------------------
// End to end: a real SD folder, zipped, served, unpacked and loaded by the library

TEST_F(PipelineLoaderTest, ServedModelIsInstalledAndLoadedByTheLibrary)
{
    const std::string name = "coreml-tiny_split_einsum_compiled";
    testsupport::TemporaryDirectory source;
    sdfixture::writeFolder(source.path());
    serveArchive(name, testsupport::zipEntriesOfTree(source.path(), name, true));

    auto preparing = std::make_shared<PipelineLoader>(entryWithoutV2("coreml-tiny"), MLComputeUnits::cpuOnly, true, 1234,
                                                      PipelineLoader::Environment{root.paths(),
                                                                                  testsupport::fixedProfile()});
    PhaseLog log(*preparing);
    const auto pipeline = prepare(*preparing);
    ASSERT_NE(pipeline, nullptr) << error;
    EXPECT_EQ(log.names(), (Names{"waitingToDownload", "downloading 0", "uncompressing",
                                  "readyOnDisk", "loaded"}));
    EXPECT_EQ(pipeline->maxSeed(), 1234u);
    EXPECT_NE(dynamic_cast<StableDiffusion::StableDiffusionPipeline*>(pipeline->pipeline().get()), nullptr);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(snapshot(models() / name), snapshot(source.path()));
}

}  // namespace
