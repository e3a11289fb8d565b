/*
 * Builds one support folder on disk, filled with tiny generated models and add-ons, and runs app
 * objects over it for tests. The first call to supportFolder() does all the writing; later calls
 * reuse the result, so tests in one process share its files and see each other's changes.
 * catalogue() gives a view over that folder, and AppWindow takes such a catalogue and one of its
 * models, prepares a pipeline and hands it to a GenerationContext. runMainQueueUntilIdle() drains
 * work posted to the main queue.
 */
#include "HeadlessFixture.h"

#include "core/catalogue/ModelInfo.h"
#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/VAELibrary.h"
#include "core/preparation/ModelImport.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <StableDiffusion/CheckpointImporter.h>

#include <QCoreApplication>
#include <QPainter>

#include <limits>
#include <memory>

namespace headlesstest {

namespace fs = std::filesystem;
using namespace Kavro;

namespace {

// A LoRA on the first attention's query projection of the model (64 wide).
void writeStyleLoRA(const fs::path& file)
{
    testsupport::writeSeededLoRA(file, {"lora_unet_down_blocks_1_attentions_0_transformer_blocks_0_attn1_to_q", 4, 64, 64, 3});
}

// Fills base and returns only paths into it, so the caller must keep base on disk for as long as
// the result is used.
SupportFolder make(const fs::path& base)
{
    SupportFolder folder{base / "support", base / "scratch", base / "bundled"};
    fs::create_directories(folder.root / "sd-models");
    fs::create_directories(folder.scratch);
    fs::create_directories(folder.bundled);
    // The raw input files sit beside the support folder, outside the root and bundled paths that
    // catalogue() passes on.
    const fs::path source = base / "source";
    fs::create_directories(source);
    testsupport::writeSDBenchTokenizer(source / "tokenizer");
    const testsupport::SDCheckpointSize& size = testsupport::quickSD1CheckpointSize;

    // The user's model, imported as the app imports one and listed under the app's user models.
    testsupport::writeSDCheckpoint(source / "tiny.safetensors", size, testsupport::WeightType::float16, 5);
    ModelImportRequest request;
    request.input = source / "tiny.safetensors";
    request.displayName = "Tiny";
    request.imageSize = 256;
    StableDiffusion::CheckpointImportOptions options;
    options.imageSize = 256;
    options.tokenizerFolder = source / "tokenizer";
    options.name = "Tiny";
    // The same id names the folder the import writes to and goes into the ModelInfo below, which
    // ties the listed entry to its files.
    const std::string id = importedModelId("Tiny");
    const auto summary =
        StableDiffusion::importCheckpoint(request.input, importedModelFolder(folder.root / "sd-models", id), options);
    // Needs the summary the import returns, so it can only come after it.
    const ModelInfo tiny = importedModelInfo(request, summary, id);
    // Listed, but its folder is gone: not installed.
    ModelInfo gone = tiny;
    gone.modelId = "user-gone";
    gone.modelVersion = "user-gone";
    gone.modelShortName = "Gone";

    // A second model a tool imported into the models folder under a name of its own.
    testsupport::writeSDCheckpoint(source / "dream.safetensors", size, testsupport::WeightType::float16, 11);
    // The options are reused, so this import keeps Tiny's image size of 256 and its tokenizer;
    // only the name changes. It is not added to the userModels list below.
    options.name = "Dream Shaper";
    StableDiffusion::importCheckpoint(source / "dream.safetensors", folder.root / "sd-models" / "dreamshaper", options);
    // A folder that holds no loadable model.
    fs::create_directories(folder.root / "sd-models" / "half-removed" / "Unet.mlmodelc");

    {
        // The block ends this object's life before the function goes on, so it is gone by the time
        // a test opens the same file.
        UserDefaults defaults(folder.root / "UserDefaults.json");
        defaults.set(QStringLiteral("userModels"), QByteArray::fromStdString(ModelInfo::encodeList({tiny, gone})));
        defaults.set(QStringLiteral("disableSafetyOnStartup"), true);
        defaults.set(QStringLiteral("computeUnits"), std::int64_t(0));  // the CPU alone
    }

    writeStyleLoRA(source / "style.safetensors");
    LoRALibrary(folder.root / "loras").add(source / "style.safetensors");
    testsupport::writeFilledSafeTensors(source / "kavrostyle.safetensors", {{"emb_params", {1, 768}, 1.0f, testsupport::WeightType::float16}});
    EmbeddingLibrary(folder.root / "embeddings").add(source / "kavrostyle.safetensors");
    testsupport::writeControlNetFile(source / "canny.safetensors", size, 4);
    ControlNetLibrary controlNets(folder.root / "controlnet");
    controlNets.add(source / "canny.safetensors", QStringLiteral("canny"));
    ControlNetLibrary::Settings settings;
    settings.preprocessor = StableDiffusion::ControlPreprocessor::canny;
    settings.weight = 0.75;
    // The settings are stored under the name given to add() above, so the two strings must match.
    controlNets.setSettings(QStringLiteral("canny"), settings);
    // Dream Shaper's VAE as a file of its own, as SD 1.5's published VAEs are, and Tiny's under an
    // SDXL VAE's name.
    testsupport::writeVAEFile(source / "dream.safetensors", source / "vae-ft-mse.safetensors");
    testsupport::writeVAEFile(source / "tiny.safetensors", source / "sdxl_vae.safetensors");
    VAELibrary vaes(folder.root / "vae");
    vaes.add(source / "vae-ft-mse.safetensors");
    vaes.add(source / "sdxl_vae.safetensors");
    // PNG is lossless, so the file holds the same pixels that squarePicture() returns.
    squarePicture().save(QString::fromStdString((folder.scratch / "square.png").string()));
    return folder;
}

}  // namespace

const SupportFolder& supportFolder()
{
    // Declared before the folder that is built inside it, so it is destroyed after it at exit.
    // Both are function statics: make() runs once, on the first call.
    static const auto temporary = std::make_unique<testsupport::TemporaryDirectory>();
    static const SupportFolder folder = make(temporary->path());
    return folder;
}

HeadlessCatalogue catalogue()
{
    const SupportFolder& folder = supportFolder();
    // The device profile is a fixed one, not read from the machine the tests run on.
    return HeadlessCatalogue(AppPaths(folder.root, folder.bundled), DeviceProfile(DeviceIdiom::desktop, 16'000'000'000ULL));
}

QImage squarePicture()
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor(20, 30, 40));
    QPainter painter(&image);
    // The white square covers pixels 64 to 191 both ways, leaving a dark border 64 wide on each
    // side (256 - 64 - 128 = 64).
    painter.fillRect(64, 64, 128, 128, Qt::white);
    return image;
}

// Returns at once when nothing is pending. Work that posts more work keeps the loop going until
// the count reaches zero, but work another thread has yet to post is not waited for.
void runMainQueueUntilIdle()
{
    while (MainPoster::pendingCount() > 0)
        QCoreApplication::processEvents();
}

AppWindow::AppWindow(const HeadlessCatalogue& catalogue, const InstalledModel& model)
{
    PipelineServices services;
    // The pipeline services get pointers to batch and last, not copies, so both must outlive
    // whatever uses them.
    services.batchResults = &batch;
    services.lastGeneration = &last;
    PipelineLoader::Environment environment{catalogue.paths(), catalogue.profile()};
    environment.pipelineServices = services;
    auto loader = std::make_shared<PipelineLoader>(model.model, StableDiffusion::MLComputeUnits::cpuOnly, false,
                                                   std::numeric_limits<std::uint32_t>::max(), environment);
    // The result is taken here, so the hub below is given a pipeline that has already been
    // prepared.
    pipeline = loader->preparePipeline({}).result();
    hub = std::make_unique<GenerationContext>(*defaults, catalogue.profile(), nullptr, &tools);
    hub->setPipeline(pipeline);
}

}  // namespace headlesstest
