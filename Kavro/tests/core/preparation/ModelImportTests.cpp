/*
 * Runs real imports of a tiny Stable Diffusion checkpoint inside temporary app folders and checks
 * what they leave on disk, in the catalogue and in the saved defaults. A job reports through
 * signals, the fixture turns these into one recorded outcome, and the test serves the main thread
 * until that outcome appears. Folders and entries are compared only after the main queue or the
 * dedicated threads, and usually the global pool, have been drained. The last two tests start no
 * job: one relists folders from their description files, the other checks the naming and flag
 * rules.
 */
#include "core/preparation/ModelImport.h"

#include "core/catalogue/ModelsLibrary.h"
#include "core/engine/Pipeline.h"
#include "core/preparation/PipelineLoader.h"
#include "core/shell/AppServices.h"
#include "platform/DedicatedThreads.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "ui/picker/ModelPickerViewModel.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/SDBenchFolder.h"

#include <StableDiffusion/MLModel.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace Kavro;
namespace fs = std::filesystem;
using StableDiffusion::CheckpointArchitecture;
using StableDiffusion::MLComputeUnits;

namespace {

const fs::path importTinyCheckpoint = fs::path(KAVRO_SHARED_FIXTURES) / "checkpoint-sd15-tiny" / "sd15-tiny-f16.safetensors";

// A missing folder gives an empty list, because directory_iterator would throw on it. Tests can
// therefore expect an empty vector whether the models folder was never created or was emptied
// again. The iteration order is unspecified, so a comparison with more than one name would need
// sorting first.
std::vector<std::string> importFolderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename().string());
    return names;
}

// An app whose services live in a temporary folder, with the defaults in their file there so a
// second instance reads what the first saved, as after a restart.
class ImportApp {
public:
    explicit ImportApp(const testsupport::TemporaryAppRoot& root) : parts_(testsupport::appParts(root))
    {
        // Drops the defaults that the fixture's parts may carry, so that two instances over the
        // same root share nothing but the files in it.
        parts_.defaults = {};
        parts_.builtInCatalogue = testsupport::fixtureCatalogue();
        services_ = std::make_unique<AppServices>(parts_);
    }
    AppServices& services() { return *services_; }

private:
    // Declared before services_, so it is built before the services that are made from it and
    // destroyed after them.
    AppServices::Parts parts_;
    std::unique_ptr<AppServices> services_;
};

// What the job's signals have said so far. The text is the new model's id after finished and the
// error message after failed; a cancelled job leaves it as it was.
struct ImportOutcome {
    // The value none means the job has not ended yet; the waiting loop runs on exactly that, so a
    // reused outcome must be reset before the next job.
    enum class Kind { none, finished, failed, cancelled } kind = Kind::none;
    QString text;
    int progressReports = 0;
    // A subset of progressReports: a report made during the precision check raises both counters.
    int checkingReports = 0;
};

class ModelImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test here has to check for
        // the checkpoint itself.
        if (!fs::exists(importTinyCheckpoint))
            GTEST_SKIP() << "the shared checkpoint fixture is not at " << importTinyCheckpoint;
        testsupport::writeSDBenchTokenizer(tokenizer);
    }

    fs::path models() const { return root.paths().sdModelsFolder(); }

    // Makes a job whose signals write into this fixture's outcome. The job keeps a pointer to the
    // catalogue, so the services passed in must outlive it; tests declare the job after the
    // services for that reason.
    std::unique_ptr<ModelImportJob> job(AppServices& services, bool checkPrecision = false)
    {
        auto made = std::make_unique<ModelImportJob>(
            ModelImportJob::Parts{&services.catalogue(), models(), tokenizer, checkPrecision});
        QObject::connect(made.get(), &ModelImportJob::progress, [this](const QString&, quint64 done, quint64 total, bool checking) {
            // Checked on every report, in the conversion and in the checking stage alike, so a
            // count that overruns its total fails whichever test is running.
            EXPECT_LE(done, total);
            ++outcome.progressReports;
            if (checking)
                ++outcome.checkingReports;
            if (onProgress)
                onProgress();
        });
        QObject::connect(made.get(), &ModelImportJob::finished, [this](const QString& id) {
            outcome.kind = ImportOutcome::Kind::finished;
            outcome.text = id;
        });
        QObject::connect(made.get(), &ModelImportJob::failed, [this](const QString& text) {
            outcome.kind = ImportOutcome::Kind::failed;
            outcome.text = text;
        });
        QObject::connect(made.get(), &ModelImportJob::cancelled, [this] { outcome.kind = ImportOutcome::Kind::cancelled; });
        return made;
    }

    // Waits in up to ten rounds and stops at the first ending signal. If none comes, it returns
    // with the outcome still none, and the caller's check of the kind reports the failure instead
    // of the test hanging.
    void serveUntilEnded()
    {
        // The check of the models runs whole model calls, long on a busy machine.
        for (int minute = 0; minute < 10 && outcome.kind == ImportOutcome::Kind::none; ++minute)
            testsupport::serveMainThreadUntil([this] { return outcome.kind != ImportOutcome::Kind::none; });
        // Work handed to the global pool can outlast the ending signal, so it is drained before
        // the test looks at files or saved defaults.
        globalPool().waitForDone();
    }

    // The size of 256 is what the tests later expect back as the model's custom size and as the
    // size of the generated image.
    ModelImportRequest tinyRequest(std::string name = "Tiny Dream") const
    {
        return {importTinyCheckpoint, std::move(name), ModelImportKind::standard, 256};
    }

    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    // Initialised from root, so it has to stay declared after it.
    const fs::path tokenizer = root.root() / "tokenizer";
    ImportOutcome outcome;
    std::function<void()> onProgress;
};

}  // namespace

// The whole road: the checkpoint becomes a user model that the picker lists under "Imported
// Models", that is saved first in "userModels" and comes back first after a restart, and whose
// folder every compute-unit choice finds, loads and generates from.
TEST_F(ModelImportTest, ACheckpointBecomesAUserModelThatLoadsAndGeneratesAfterARestart)
{
    // Kept outside the block because the id is needed again after the first app has been
    // destroyed.
    std::string modelId;
    {
        ImportApp app(root);
        const auto importing = job(app.services(), /*checkPrecision=*/true);
        // The id is chosen by the caller and names the folder too: "Tiny Dream" becomes
        // user-tiny-dream, and the package lands in user-tiny-dream_original_compiled.
        ASSERT_TRUE(importing->start(tinyRequest(), importedModelId("Tiny Dream")));
        EXPECT_TRUE(importing->isRunning());
        serveUntilEnded();
        ASSERT_EQ(outcome.kind, ImportOutcome::Kind::finished) << outcome.text.toStdString();
        EXPECT_GT(outcome.progressReports, 0);
        // The last stage decided each model's precision on this computer, beside the model.
        if (StableDiffusion::cpuHasNativeBFloat16()) {
            EXPECT_GT(outcome.checkingReports, 0);
            for (const char* model : {"TextEncoder.mlmodelc", "Unet.mlmodelc", "VAEDecoder.mlmodelc", "VAEEncoder.mlmodelc"})
                EXPECT_TRUE(fs::exists(models() / "user-tiny-dream_original_compiled" / model / "precision.json")) << model;
        } else {
            EXPECT_EQ(outcome.checkingReports, 0) << "no check runs on this CPU, so the sheet announces none";
        }
        modelId = outcome.text.toStdString();
        EXPECT_EQ(modelId, "user-tiny-dream");

        const ModelListSnapshot users = app.services().catalogue().userModels();
        // Fatal rather than an expectation, since front() on an empty list is undefined.
        ASSERT_EQ(users->size(), 1u);
        const ModelInfo& model = users->front();
        EXPECT_TRUE(model.isUserModel);
        EXPECT_EQ(model.modelShortName, "Tiny Dream");
        EXPECT_EQ(model.parentId, ModelsLibrary::userImported);
        // A standard import of an SD 1.x checkpoint sets none of the family flags, which is why it
        // belongs to the plain imported group.
        EXPECT_FALSE(model.isXL || model.isSD3 || model.isLCM || model.isTurboXL);
        ASSERT_TRUE(model.customSize) << "256 is not SD 1.x's own size";
        EXPECT_EQ(*model.customSize, (ModelSize{256, 256}));
        EXPECT_EQ(app.services().catalogue().allModels()->front().modelId, modelId);
        EXPECT_EQ(importFolderEntries(models()), std::vector<std::string>{modelId + "_original_compiled"}) << "no staging left";

        // The picker: the model's family is the "Imported Models" group, and it is its row.
        const ModelList catalogue = *app.services().catalogue().allModels();
        const ModelsLibraryItem* family = ModelPicker::viewedLibraryItem(catalogue, modelId);
        ASSERT_NE(family, nullptr);
        EXPECT_EQ(family->modelShortName, "Imported Models");
        EXPECT_TRUE(ModelPicker::isUserImportedGroup(family));
        const ModelList rows = ModelPicker::visibleModels(catalogue, catalogue, modelId, false);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front().modelId, modelId);
    }
    // The restart: "userModels" was saved, and the imported model heads the catalogue again.
    ImportApp restarted(root);
    ModelCatalogue& catalogue = restarted.services().catalogue();
    ASSERT_EQ(catalogue.userModels()->size(), 1u);
    EXPECT_EQ(catalogue.allModels()->front().modelId, modelId);
    // The fixture's whole list plus one: the import neither replaced a built-in model nor was
    // listed twice.
    EXPECT_EQ(catalogue.allModels()->size(), testsupport::fixtureCatalogue()->macList().size() + 1);
    const ModelInfo model = *catalogue.model(modelId);

    // Only the original package is on the disk, so even the choices that would prefer a
    // split-einsum package must resolve to that folder. These loaders are asked for the path
    // alone; the real load follows once, on the CPU.
    for (MLComputeUnits units : {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
                                 MLComputeUnits::all}) {
        PipelineLoader loader(model, units, false, UINT32_MAX, restarted.services().loaderEnvironment());
        EXPECT_EQ(loader.modelFolderPath(), models() / (modelId + "_original_compiled")) << int(units);
    }
    auto loader = std::make_shared<PipelineLoader>(model, MLComputeUnits::cpuOnly, false, UINT32_MAX,
                                                   restarted.services().loaderEnvironment());
    auto future = loader->preparePipeline({});
    // The main thread is served while the future runs instead of blocking on it, so preparation
    // steps posted to this thread can still be carried out.
    testsupport::serveMainThreadUntil([&] { return future.isFinished(); });
    std::shared_ptr<Kavro::Pipeline> pipeline;
    // result() rethrows an exception stored in the future, so a failed load shows up here as a
    // test failure.
    ASSERT_NO_THROW(pipeline = future.result());
    ASSERT_NE(pipeline, nullptr);
    GenerationRequest request;
    request.prompt = QStringLiteral("a red cat");
    request.stepCount = 2;
    request.seed = 3;
    request.disableSafety = true;
    const GenerationOutcome generated = pipeline->generate(request);
    ASSERT_TRUE(generated.image);
    EXPECT_EQ(generated.image->size(), QSize(256, 256));
}

// Cancelling, or quitting the app, mid-conversion or while the last stage checks the models: no
// folder, no staging folder, no entry.
TEST_F(ModelImportTest, CancelAndQuitMidImportLeaveNothing)
{
    // The whileChecking flag does two jobs: it switches the precision check on for the row and
    // selects the stage in which the import is stopped.
    struct Row {
        const char* name;
        bool quit;
        bool whileChecking;
    };
    for (const Row& row : {Row{"cancel", false, false}, Row{"quit", true, false}, Row{"cancel while checking", false, true},
                           Row{"quit while checking", true, true}}) {
        SCOPED_TRACE(row.name);
        // Without native bfloat16 no checking report arrives, so the stop below would never be
        // triggered.
        if (row.whileChecking && !StableDiffusion::cpuHasNativeBFloat16())
            continue;  // nothing to check on this CPU
        // Each row gets its own root, so a folder left behind by one row cannot be mistaken for
        // the result of the next.
        testsupport::TemporaryAppRoot rowRoot;
        outcome = {};
        auto parts = testsupport::appParts(rowRoot);
        parts.builtInCatalogue = testsupport::fixtureCatalogue();
        AppServices services(parts);
        const auto importing = std::make_unique<ModelImportJob>(
            ModelImportJob::Parts{&services.catalogue(), rowRoot.paths().sdModelsFolder(), tokenizer, row.whileChecking});
        bool stopped = false;
        QObject::connect(importing.get(), &ModelImportJob::progress, [&](const QString&, quint64, quint64, bool checking) {
            // Acts once, on the first report from the wanted stage. In "cancel while checking" the
            // conversion reports carry checking = false and pass by; the first one with true stops
            // the job.
            if (stopped || checking != row.whileChecking)
                return;
            stopped = true;
            if (row.quit) {
                // What the orderly quit does: no more main-thread work, every import asked to stop,
                // the threads waited for.
                MainPoster::beginShutdown();
                cancelModelImports();
            } else {
                importing->cancel();
            }
        });
        QObject::connect(importing.get(), &ModelImportJob::cancelled, [&] { outcome.kind = ImportOutcome::Kind::cancelled; });
        QObject::connect(importing.get(), &ModelImportJob::finished, [&] { outcome.kind = ImportOutcome::Kind::finished; });
        QObject::connect(importing.get(), &ModelImportJob::failed, [&] { outcome.kind = ImportOutcome::Kind::failed; });
        ASSERT_TRUE(importing->start(tinyRequest(), "user-tiny-dream"));
        if (row.quit) {
            // A quit row does not wait for an ending signal, since main-thread posting is shut
            // down by then. It waits for the stop to be triggered and then for the threads
            // themselves, at most 60 seconds.
            testsupport::serveMainThreadUntil([&] { return stopped; });
            EXPECT_TRUE(waitForDedicatedThreads(QDeadlineTimer(60'000)));
            // Posting is a process-wide state here, so it has to be reopened or the next row would
            // start with it shut down.
            MainPoster::endShutdown();
        } else {
            serveUntilEnded();
            EXPECT_EQ(outcome.kind, ImportOutcome::Kind::cancelled);
        }
        testsupport::runMainQueueUntilIdle();
        globalPool().waitForDone();
        EXPECT_EQ(importFolderEntries(rowRoot.paths().sdModelsFolder()), std::vector<std::string>{});
        EXPECT_TRUE(services.catalogue().userModels()->empty());
        // Stricter than an empty list: the key must be absent, so the stopped import saved nothing
        // at all.
        EXPECT_FALSE(services.defaults().dataForKey(ModelCatalogue::userModelsKey));
    }
}

// A quit that comes after the folder is in place but before the main thread added its entry
// takes the folder with it: a folder no entry lists would only waste the disk.
TEST_F(ModelImportTest, AFolderWhoseEntryNeverArrivesIsRemoved)
{
    auto parts = testsupport::appParts(root);
    parts.builtInCatalogue = testsupport::fixtureCatalogue();
    AppServices services(parts);
    const auto importing = job(services);
    // Shut down before the start, so the whole import runs while its final step on the main thread
    // cannot be delivered. This hits the gap between folder and entry every time, without
    // depending on timing.
    MainPoster::beginShutdown();
    ASSERT_TRUE(importing->start(tinyRequest(), "user-tiny-dream"));
    EXPECT_TRUE(waitForDedicatedThreads(QDeadlineTimer(60'000)));
    MainPoster::endShutdown();
    // Run after posting is open again, so that an entry still waiting in the queue would be added
    // now and caught by the checks below.
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(importFolderEntries(models()), std::vector<std::string>{});
    EXPECT_TRUE(services.catalogue().userModels()->empty());
}

// A revalidation that started before the import finished does not drop the new model.
TEST_F(ModelImportTest, ARevalidationInFlightKeepsAModelAddedMeanwhile)
{
    auto parts = testsupport::appParts(root);
    parts.builtInCatalogue = testsupport::fixtureCatalogue();
    AppServices services(parts);
    ModelCatalogue& catalogue = services.catalogue();
    ModelInfo gone = testsupport::sampleModel("user-gone");
    gone.isUserModel = true;
    ModelInfo added = testsupport::sampleModel("user-added");
    added.isUserModel = true;
    testsupport::installPackage(models(), gone, AttentionVariant::original);
    testsupport::installPackage(models(), added, AttentionVariant::original);
    catalogue.setUserModels({gone}, false);
    // Removed only after the model was listed, which gives the revalidation a real entry to drop.
    removeItemIfExists(models() / gone.packageName(AttentionVariant::original));
    // Joining ends the scan before the next line, while its result stays queued because this
    // thread has not served its queue yet. The new model is thus added after the scan looked and
    // before its result is applied.
    std::thread([&] { catalogue.revalidateUserModels(); }).join();  // its result is queued
    catalogue.addUserModel(added);
    testsupport::runMainQueueUntilIdle();
    globalPool().waitForDone();
    // One model means both halves worked: user-gone was dropped and user-added survived. Applying
    // the scan's list as a plain replacement would leave none.
    ASSERT_EQ(catalogue.userModels()->size(), 1u);
    EXPECT_EQ(catalogue.userModels()->front().modelId, "user-added");
    EXPECT_EQ(ModelInfo::decodeList(services.defaults().dataForKey(ModelCatalogue::userModelsKey)->toStdString()).size(), 1u);
}

// A kill between the folder's rename and the catalogue's save leaves a folder no entry names: the
// next start lists it again from what the import wrote there, and nothing else.
TEST(ImportedModelEntry, AFolderTheCatalogueLostIsListedAgainAtStart)
{
    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    auto parts = testsupport::appParts(root);
    parts.builtInCatalogue = testsupport::fixtureCatalogue();
    AppServices services(parts);
    ModelCatalogue& catalogue = services.catalogue();
    const fs::path models = root.paths().sdModelsFolder();
    // Builds the least a folder needs for this test: a Unet.mlmodelc directory and, unless the
    // description is empty, the ImportedModel.json that marks it as an import.
    const auto folder = [&](const std::string& name, const std::string& description) {
        fs::create_directories(models / name / "Unet.mlmodelc");
        if (!description.empty())
            testsupport::writeFile(models / name / "ImportedModel.json", description);
        return models / name;
    };
    folder("user-lost-dream_original_compiled",
           R"({"name": "Lost Dream", "architecture": "Stable Diffusion 1.x", "imageSize": 768, "kind": "lcm"})");
    // Only this folder gets an encoder, and the relisted entry is expected to support encoding
    // because of it.
    fs::create_directories(models / "user-lost-dream_original_compiled" / "VAEEncoder.mlmodelc");
    folder("user-lost-xl_original_compiled",
           R"({"name": "Lost XL", "architecture": "Stable Diffusion XL", "imageSize": 1024, "kind": "standard"})");
    ModelInfo listed = testsupport::sampleModel("user-listed");
    listed.isUserModel = true;
    catalogue.setUserModels({listed}, false);
    // Each row misses one condition for being relisted, so a row that slips through points to the
    // condition that was not applied.
    const struct {
        const char* why;
        std::string name;
        std::string description;
    } untouched[] = {
        {"listed already", "user-listed_original_compiled",
         R"({"name": "Listed", "architecture": "Stable Diffusion 1.x", "imageSize": 512})"},
        {"no description: not an import's", "user-stray_original_compiled", ""},
        {"a description that is not JSON", "user-broken_original_compiled", "{"},
        {"an architecture the app does not list", "user-odd_original_compiled",
         R"({"name": "Odd", "architecture": "Stable Diffusion 9", "imageSize": 512})"},
        {"no user model's name", "coreml-lost_original_compiled",
         R"({"name": "Lost", "architecture": "Stable Diffusion 1.x", "imageSize": 512})"},
        {"another suffix", "user-other_split_einsum_compiled",
         R"({"name": "Other", "architecture": "Stable Diffusion 1.x", "imageSize": 512})"},
    };
    for (const auto& row : untouched)
        folder(row.name, row.description);

    // The comparison is exact, in order as well as content, so any of the untouched folders being
    // picked up fails here.
    EXPECT_EQ(listUnlistedImportedModels(catalogue, models), (std::vector<std::string>{"user-lost-dream", "user-lost-xl"}));
    testsupport::runMainQueueUntilIdle();
    globalPool().waitForDone();
    // Keyed by id so that the checks below do not depend on where the relisted models were placed
    // in the list.
    std::map<std::string, ModelInfo> byId;
    for (const ModelInfo& model : *catalogue.userModels())
        byId[model.modelId] = model;
    // The model listed from the start plus the two found again. Fatal, because at() below throws
    // on a missing id.
    ASSERT_EQ(byId.size(), 3u);
    const ModelInfo& dream = byId.at("user-lost-dream");
    EXPECT_EQ(dream.modelShortName, "Lost Dream");
    EXPECT_TRUE(dream.isLCM);
    EXPECT_FALSE(dream.isXL);
    EXPECT_TRUE(dream.supportsEncoder);
    ASSERT_TRUE(dream.customSize.has_value());
    EXPECT_EQ(dream.customSize->width, 768);
    const ModelInfo& xl = byId.at("user-lost-xl");
    EXPECT_TRUE(xl.isXL);
    // 1024 needs no custom size for SDXL, whereas the 768 of the SD 1.x model above has to be
    // recorded.
    EXPECT_FALSE(xl.customSize.has_value());
    EXPECT_EQ(xl.parentId, ModelsLibrary::userImportedSDXL);
    EXPECT_EQ(ModelInfo::decodeList(services.defaults().dataForKey(ModelCatalogue::userModelsKey)->toStdString()).size(), 3u)
        << "saved, so the next start finds them listed";
    // The first call put both ids in the catalogue, so a second one over the same folders has
    // nothing to add.
    EXPECT_EQ(listUnlistedImportedModels(catalogue, models), std::vector<std::string>{}) << "once";
    // Folders that are passed over stay on the disk: relisting reads them but never cleans up.
    for (const auto& row : untouched)
        EXPECT_TRUE(fs::exists(models / row.name)) << row.why;
}

TEST(ImportedModelEntry, FlagsFamiliesAndIds)
{
    struct FlagRow {
        CheckpointArchitecture architecture;
        ModelImportKind kind;
        ImportedModelFlags flags;
        std::string_view family;
    };
    // A few-step SD 1.x/2.x model runs as LCM does; turbo is an SDXL family of its own.
    for (const FlagRow& row : {
             // Turbo on an SD 1.x checkpoint sets isLCM and not isTurboXL, so it shares the LCM
             // family with the row above it.
             FlagRow{CheckpointArchitecture::stableDiffusion1, ModelImportKind::standard, {}, ModelsLibrary::userImported},
             FlagRow{CheckpointArchitecture::stableDiffusion2, ModelImportKind::lcm, {.isLCM = true}, ModelsLibrary::userImportedLCM},
             FlagRow{CheckpointArchitecture::stableDiffusion1, ModelImportKind::turbo, {.isLCM = true}, ModelsLibrary::userImportedLCM},
         }) {
        EXPECT_EQ(importedModelFlags(row.architecture, row.kind), row.flags);
        EXPECT_EQ(importedModelFamily(row.flags), row.family);
    }
    EXPECT_EQ(importedModelFamily({.isXL = true}), ModelsLibrary::userImportedSDXL);
    // With all three flags set, turbo decides the family, ahead of both plain SDXL and LCM.
    EXPECT_EQ(importedModelFamily({.isXL = true, .isLCM = true, .isTurboXL = true}), ModelsLibrary::userImportedSDXLTurbo);
    EXPECT_EQ(importedModelFamily({.isSD3 = true}), ModelsLibrary::userImportedSD3);

    struct IdRow {
        const char* name;
        const char* id;
    };
    // Letters are lowered and each run of other characters becomes one dash, with none at the
    // ends. In "Ünïcode ✓ v2.1" the Ü vanishes at the start, ï splits n from code, the mark and
    // its spaces give one dash, and the dot another: n-code-v2-1. A name with nothing usable falls
    // back to "model".
    for (const IdRow& row : {IdRow{"Tiny Dream", "user-tiny-dream"}, IdRow{"  ../../etc  ", "user-etc"},
                             IdRow{"Ünïcode ✓ v2.1", "user-n-code-v2-1"}, IdRow{"", "user-model"},
                             IdRow{"***", "user-model"}}) {
        EXPECT_EQ(importedModelId(row.name), row.id) << row.name;
        // The id becomes part of a folder name, so no typed name may carry a path separator or a
        // parent step into it.
        EXPECT_TRUE(isPathSafeName(importedModelId(row.name)));
    }
    EXPECT_EQ(defaultImportName("/x/dreamy-v3.safetensors"), "dreamy-v3");
    // A folder given with a trailing slash still yields its own name, although filename() of such
    // a path is empty.
    EXPECT_EQ(defaultImportName("/x/layout/"), "layout");
}
