// The import sheet's view model through its states, on the shared tiny checkpoint and small bad
// files made here, and the sheet on screen.
#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/UpscalerLibrary.h"
#include "core/shell/AppServices.h"
#include "platform/DedicatedThreads.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "ui/picker/ModelImportViewModel.h"
#include "core/engine/PreviewDecoderLibrary.h"

#include "testsupport/TinyDecoders.h"
#include "testsupport/TorchSaveFiles.h"
#include "testsupport/UpscalerFiles.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/FileContents.h"
#include "testsupport/SDBenchFolder.h"
#include "testsupport/ScreenCheck.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

using namespace Kavro;
namespace fs = std::filesystem;
using State = ModelImportViewModel::State;
using StableDiffusion::TinyDecoderFamily;

namespace {

const fs::path sharedTinyCheckpoint =
    fs::path(KAVRO_SHARED_FIXTURES) / "checkpoint-sd15-tiny" / "sd15-tiny-f16.safetensors";

// SDXL at the tiniest widths its layout allows: a base with both text encoders, and a refiner with
// the second alone. SD3 with a T5 encoder and no T5 tokenizer beside it, its position grid wide
// enough for its own image size.
const testsupport::SDCheckpointSize tinyXL{{64, 128}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}, false, 6, 128, 3, {1, 2}};
const testsupport::SDCheckpointSize tinyRefiner{
    {64, 128, 128}, {false, true, false}, 0, 0, 49408, {32, 32, 32, 32}, false, 5, 128, 3, {1, 2, 1}, true};
const testsupport::SD3CheckpointSize tinySD3{64, 2, 64, 1, 1000, {32, 32, 32, 32}, 1};

void writeImportBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

// A desktop app in a temporary folder, with a tokenizer and a say over the free space.
class ImportSheetWorld {
public:
    using StartJob = std::function<bool(ModelImportJob&, const ModelImportRequest&, const std::string&)>;
    explicit ImportSheetWorld(DeviceIdiom idiom = DeviceIdiom::desktop, bool withTokenizer = true, StartJob startJob = {},
                              bool withSections = true)
    {
        auto parts = testsupport::appParts(root, testsupport::fixedProfile(idiom));
        parts.builtInCatalogue = testsupport::fixtureCatalogue();
        services = std::make_unique<AppServices>(parts);
        if (withTokenizer)
            testsupport::writeSDBenchTokenizer(root.root() / "tokenizer");
        ModelImportViewModel::Parts sheet;
        sheet.catalogue = &services->catalogue();
        sheet.sdModelsFolder = root.paths().sdModelsFolder();
        sheet.tokenizerFolder = withTokenizer ? root.root() / "tokenizer" : fs::path();
        // The check is the job's own stage, tested with the job; the sheet shows its words.
        sheet.checkPrecision = false;
        sheet.isDesktop = idiom == DeviceIdiom::desktop;
        sheet.freeSpace = [this](const fs::path&) { return freeSpace; };
        sheet.modelsChanged = [this] { ++modelsChanged; };
        sheet.startJob = std::move(startJob);
        if (withSections) {
            sheet.controlNets = &services->controlNetLibrary();
            sheet.loras = &services->loraLibrary();
            sheet.embeddingsFolder = root.root() / "embeddings";
            sheet.upscalers = UpscalerLibrary(root.paths().upscalersFolder(), root.paths().upscalerModelsFolder());
            sheet.previewDecoderFolder = root.paths().previewDecoderFolder();
            sheet.sectionsChanged = [this] { ++sectionsChanged; };
        }
        // Inspections run on their own threads unless the test holds them.
        sheet.startInspection = [this](std::function<void()> work) {
            if (holdInspections)
                heldInspections.push_back(std::move(work));
            else
                startDedicatedThread("test-inspect", std::move(work));
        };
        importer = std::make_unique<ModelImportViewModel>(sheet);
    }

    fs::path file(const std::string& name, const std::string& bytes)
    {
        const fs::path path = root.root() / name;
        writeImportBytes(path, bytes);
        return path;
    }
    // The shared checkpoint cut short: its header whole, its weights not.
    fs::path truncatedCheckpoint()
    {
        std::string bytes = testsupport::readFile(sharedTinyCheckpoint);
        bytes.resize(bytes.size() / 2);
        return file("cut.safetensors", bytes);
    }
    std::vector<std::string> models() const
    {
        std::vector<std::string> names;
        if (fs::is_directory(root.paths().sdModelsFolder()))
            for (const auto& item : fs::directory_iterator(root.paths().sdModelsFolder()))
                names.push_back(item.path().filename().string());
        return names;
    }
    void serveUntil(std::function<bool()> done)
    {
        testsupport::serveMainThreadUntil(std::move(done));
        globalPool().waitForDone();
    }
    // Until the inspection on its worker has answered.
    void settle()
    {
        serveUntil([this] { return importer->state() != State::reading; });
    }
    // Chooses the input as the file dialog does and waits for what the sheet finds.
    void read(const fs::path& input)
    {
        importer->choosePath(input);
        settle();
    }

    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    std::unique_ptr<AppServices> services;
    std::optional<std::uint64_t> freeSpace = 100'000'000'000ULL;
    int modelsChanged = 0;
    int sectionsChanged = 0;
    bool holdInspections = false;
    std::vector<std::function<void()>> heldInspections;
    std::unique_ptr<ModelImportViewModel> importer;
};

class ModelImportSheet : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(sharedTinyCheckpoint))
            GTEST_SKIP() << "the shared checkpoint fixture is not at " << sharedTinyCheckpoint;
    }
};

}  // namespace

// What the sheet shows after a file is chosen, and whether it lets the import start.
TEST_F(ModelImportSheet, ChoosingAFileFindsOrRefusesIt)
{
    struct Row {
        const char* name;
        std::function<fs::path(ImportSheetWorld&)> input;
        State state;
        const char* words;  // in the refusal, the error or the start refusal; empty: none
        bool withTokenizer = true;
        std::optional<std::uint64_t> freeSpace = 100'000'000'000ULL;
        // What a found checkpoint shows.
        const char* architecture = "Stable Diffusion 1.x";
        int imageSize = 512;
        const char* note = "";  // in the note; empty: no note
    };
    const Row rows[] = {
        {"a checkpoint", [](ImportSheetWorld&) { return sharedTinyCheckpoint; }, State::found, ""},
        {"a model folder's model_index.json stands for the folder",
         [](ImportSheetWorld& w) {
             createDirectory(w.root.root() / "layout");
             return w.file("layout/model_index.json", "{}");
         },
         State::refused, "not a whole model"},
        {"not a checkpoint", [](ImportSheetWorld& w) {
             createDirectory(w.root.root() / "pictures");
             return w.root.root() / "pictures";
         },
         State::refused, "not a model checkpoint"},
        // Said for what it is, without the reader's arithmetic on its first bytes.
        {"text under a checkpoint's name", [](ImportSheetWorld& w) { return w.file("notes.safetensors", "hello, world"); },
         State::refused, "This is not a .safetensors or .ckpt file."},
        {"a header length beyond the file", [](ImportSheetWorld& w) {
             return w.file("long.safetensors", std::string("\xff\xff\x00\x00\x00\x00\x00\x00{}", 10)); },
         State::refused, "This is not a .safetensors or .ckpt file."},
        {"a pickled checkpoint that asks to run code", [](ImportSheetWorld& w) { return w.file("old.ckpt", "\x80\x02" "cos\nsystem\n" "."); },
         State::refused, "asks to run `os.system`: refused"},
        {"a truncated checkpoint", [](ImportSheetWorld& w) { return w.truncatedCheckpoint(); }, State::refused,
         "damaged or incomplete"},
        {"no tokenizer beside the app", [](ImportSheetWorld&) { return sharedTinyCheckpoint; }, State::refused,
         "tokenizer that comes with Kavro is missing", false},
        {"too little free space", [](ImportSheetWorld&) { return sharedTinyCheckpoint; }, State::found,
         "Not enough free space", true, 1000},
        {"free space unknown: the import may try", [](ImportSheetWorld&) { return sharedTinyCheckpoint; },
         State::found, "", true, std::nullopt},
        {"an SDXL base",
         [](ImportSheetWorld& w) {
             testsupport::writeSDCheckpoint(w.root.root() / "xl.safetensors", tinyXL, testsupport::WeightType::float16, 21);
             return w.root.root() / "xl.safetensors";
         },
         State::found, "", true, 100'000'000'000ULL, "Stable Diffusion XL", 1024},
        // The import would make a model of its own, which a refiner cannot be.
        {"an SDXL refiner is refused before the start",
         [](ImportSheetWorld& w) {
             testsupport::writeSDCheckpoint(w.root.root() / "refiner.safetensors", tinyRefiner, testsupport::WeightType::float16, 22);
             return w.root.root() / "refiner.safetensors";
         },
         State::refused, "It needs a base"},
        {"an inpainting checkpoint says so",
         [](ImportSheetWorld& w) {
             // The UNet's first layer also takes the mask and the masked image: 9 channels.
             testsupport::writeInpaintingCopy(sharedTinyCheckpoint, w.root.root() / "inpainting.safetensors");
             return w.root.root() / "inpainting.safetensors";
         },
         State::found, "", true, 100'000'000'000ULL, "Stable Diffusion 1.x, an inpainting model"},
        {"SD3 whose T5 encoder is left out says so",
         [](ImportSheetWorld& w) {
             testsupport::writeSD3Checkpoint(w.root.root() / "sd3.safetensors", tinySD3, testsupport::WeightType::float16, 31);
             return w.root.root() / "sd3.safetensors";
         },
         State::found, "", true, 100'000'000'000ULL, "Stable Diffusion 3", 1024, "T5 text encoder is left out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImportSheetWorld world(DeviceIdiom::desktop, row.withTokenizer);
        world.freeSpace = row.freeSpace;
        ModelImportViewModel& sheet = *world.importer;
        world.read(row.input(world));
        EXPECT_EQ(sheet.state(), row.state);
        EXPECT_TRUE(sheet.sheetShown());
        const QString shown = sheet.errorText() + sheet.startRefusal();
        if (*row.words)
            EXPECT_TRUE(shown.contains(QString::fromUtf8(row.words))) << shown.toStdString();
        else
            EXPECT_TRUE(shown.isEmpty()) << shown.toStdString();
        EXPECT_EQ(sheet.canStart(), row.state == State::found && !*row.words);
        if (*row.note)
            EXPECT_TRUE(sheet.note().contains(QString::fromUtf8(row.note))) << sheet.note().toStdString();
        else
            EXPECT_TRUE(sheet.note().isEmpty()) << sheet.note().toStdString();
        if (row.state == State::found) {
            EXPECT_EQ(sheet.architecture(), row.architecture);
            EXPECT_EQ(sheet.precision(), "16-bit floats");
            EXPECT_EQ(sheet.imageSize(), row.imageSize);
            EXPECT_EQ(sheet.defaultImageSize(), row.imageSize);
            EXPECT_EQ(sheet.displayName(), QString::fromStdString(defaultImportName(sheet.inputName().toStdString())));
            EXPECT_FALSE(sheet.diskNeededText().isEmpty());
            EXPECT_EQ(sheet.freeSpaceText(), row.freeSpace ? byteCountText(*row.freeSpace) : QString("unknown"));
        }
    }
}

// A ControlNet, a LoRA, an embedding or an upscaler given to the model import is no model: the sheet says where
// it belongs and one click adds it there; without that section, it is refused with where it
// belongs. No model folder is written either way.
// A tiny preview decoder chosen as a model is added to the preview decoders, for the family its
// layers and name say, and draws the previews of that family's models from then on.
TEST_F(ModelImportSheet, APreviewDecoderGoesToThePreviewDecoders)
{
    struct Row {
        const char* why;
        std::function<fs::path(const fs::path& downloads)> write;
        const char* addedAs;
        TinyDecoderFamily family;
        const char* models;
    };
    const Row rows[] = {
        {"TAESD's single file",
         [](const fs::path& d) {
             testsupport::writeTinyDecoderFile(d / "taesd_decoder.safetensors", 4);
             return d / "taesd_decoder.safetensors";
         },
         "taesd_decoder", TinyDecoderFamily::stableDiffusion, "Stable Diffusion 1.x and 2.x"},
        {"an AutoencoderTiny folder for SD3, by its config.json",
         [](const fs::path& d) {
             testsupport::writeAutoencoderTinyFolder(d / "taesd3", 16, "madebyollin/taesd3");
             return d / "taesd3" / "config.json";
         },
         "taesd3", TinyDecoderFamily::stableDiffusion3, "Stable Diffusion 3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ImportSheetWorld world;
        const fs::path downloads = world.root.root() / "Downloads";
        fs::create_directories(downloads);
        const fs::path input = row.write(downloads);
        ModelImportViewModel& sheet = *world.importer;
        world.read(input);
        ASSERT_EQ(sheet.state(), State::elsewhere) << sheet.errorText().toStdString();
        EXPECT_EQ(sheet.section(), QStringLiteral("Preview decoder"));
        EXPECT_TRUE(sheet.sectionMessage().contains(QStringLiteral("draws the step previews of %1 models").arg(row.models)))
            << sheet.sectionMessage().toStdString();
        EXPECT_FALSE(sheet.canStart()) << "never imported as a model";
        sheet.addToSection();
        world.serveUntil([&] { return sheet.state() != State::converting; });
        ASSERT_EQ(sheet.state(), State::added) << sheet.errorText().toStdString();
        EXPECT_EQ(world.sectionsChanged, 1);
        EXPECT_TRUE(sheet.sectionMessage().contains(QStringLiteral("\u201c%1\u201d now draws").arg(row.addedAs))) << sheet.sectionMessage().toStdString();
        const auto decoder = PreviewDecoderLibrary(world.root.paths().previewDecoderFolder()).decoderFor(row.family);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->name, QString::fromUtf8(row.addedAs));
        EXPECT_TRUE(world.models().empty()) << "nothing half-imported among the models";
    }
}

TEST_F(ModelImportSheet, AFileThatIsNoModelGoesToItsOwnSection)
{
    const testsupport::SDCheckpointSize tiny{{32, 64}, {true, false}, 128, 2, 49408, {32, 32, 32, 32}};
    const std::string module = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
    struct Row {
        const char* why;
        std::function<fs::path(const fs::path& downloads)> write;
        const char* section;
        const char* addedAs;
    };
    std::vector<Row> rows = {
        {"a ControlNet file",
         [&](const fs::path& d) {
             testsupport::writeControlNetFile(d / "control_sd15_canny.safetensors", tiny, 4);
             return d / "control_sd15_canny.safetensors";
         },
         "ControlNet", "control_sd15_canny"},
        {"a ControlNet folder, by its weight file",
         [&](const fs::path& d) {
             testsupport::writeControlNetFolder(d / "depth", tiny, 5);
             return d / "depth" / "diffusion_pytorch_model.safetensors";
         },
         "ControlNet", "depth"},
        {"a LoRA",
         [&](const fs::path& d) {
             testsupport::writeFilledSafeTensors(d / "style.safetensors", {{module + ".lora_down.weight", {4, 32}, 1.0f, testsupport::WeightType::float16},
                                                                           {module + ".lora_up.weight", {32, 4}, 1.0f, testsupport::WeightType::float16}});
             return d / "style.safetensors";
         },
         "LoRA", "style"},
        {"an embedding",
         [&](const fs::path& d) {
             testsupport::writeFilledSafeTensors(d / "EasyNegative.safetensors", {{"emb_params", {2, 768}, 1.0f, testsupport::WeightType::float16}});
             return d / "EasyNegative.safetensors";
         },
         "Embedding", "EasyNegative"},
    };
    // The same files pickled by torch.save go where their safetensors twins go; ESRGAN's and
    // Real-ESRGAN's files, both ways, to the upscalers.
    testsupport::TemporaryDirectory pickled;
    if (testsupport::writeTinyUpscalers(pickled.path())) {
        for (const char* file : {testsupport::tinyRrdbUpscaler, testsupport::tinyCompactUpscaler})
            rows.push_back({file,
                            [file = pickled / file](const fs::path& d) {
                                fs::copy_file(file, d / file.filename());
                                return d / file.filename();
                            },
                            "Upscaler", std::string_view(file) == testsupport::tinyRrdbUpscaler ? "Tiny-RRDB" : "Tiny-Compact"});
    }
    if (testsupport::torchSaveMissing().empty()) {
        const std::pair<std::size_t, const char*> twins[] = {{0, "control_sd15_canny.pth"}, {2, "style.pt"}, {3, "EasyNegative.pt"}};
        for (const auto& [index, name] : twins) {
            const fs::path source = rows[index].write(pickled.path());
            testsupport::writeTorchSaveCopy(source, pickled / name, testsupport::TorchSaveForm::legacy, /*underStateDict=*/false);
            fs::remove(source);
            rows.push_back({name,
                            [&, file = pickled / name](const fs::path& d) {
                                fs::copy_file(file, d / file.filename());
                                return d / file.filename();
                            },
                            rows[index].section, rows[index].addedAs});
        }
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        {
            ImportSheetWorld world;
            const fs::path downloads = world.root.root() / "Downloads";
            fs::create_directories(downloads);
            const fs::path input = row.write(downloads);
            EXPECT_FALSE(looksLikeModelCheckpoint(input)) << "not the dialog's first choice";
            ModelImportViewModel& sheet = *world.importer;
            world.read(input);
            ASSERT_EQ(sheet.state(), State::elsewhere) << sheet.errorText().toStdString();
            EXPECT_EQ(sheet.section(), QString::fromUtf8(row.section));
            // The controls list upscalers under their Upscaling row.
            const QString listed = std::string_view(row.section) == "Upscaler" ? QStringLiteral("Upscaling") : QString::fromUtf8(row.section) + "s";
            EXPECT_TRUE(sheet.sectionMessage().contains(QStringLiteral("It belongs under %1").arg(listed)))
                << sheet.sectionMessage().toStdString();
            EXPECT_FALSE(sheet.canStart()) << "never imported as a model";
            sheet.start();
            EXPECT_EQ(sheet.state(), State::elsewhere);

            sheet.addToSection();
            world.serveUntil([&] { return sheet.state() != State::converting; });
            ASSERT_EQ(sheet.state(), State::added) << sheet.errorText().toStdString();
            EXPECT_EQ(world.sectionsChanged, 1);
            EXPECT_TRUE(sheet.sectionMessage().contains(QStringLiteral("\u201c%1\u201d is ready under %2").arg(row.addedAs, listed)))
                << sheet.sectionMessage().toStdString();
            QStringList names;
            if (std::string_view(row.section) == "ControlNet")
                for (const auto& entry : world.services->controlNetLibrary().entries())
                    names << entry.name;
            else if (std::string_view(row.section) == "LoRA")
                for (const auto& entry : world.services->loraLibrary().entries())
                    names << entry.name;
            else if (std::string_view(row.section) == "Upscaler")
                names = UpscalerLibrary(world.root.paths().upscalersFolder(), world.root.paths().upscalerModelsFolder()).names();
            else
                for (const auto& entry : EmbeddingLibrary(world.root.root() / "embeddings").list())
                    names << entry.name;
            EXPECT_EQ(names, QStringList{QString::fromUtf8(row.addedAs)});
            EXPECT_TRUE(world.models().empty()) << "nothing half-imported among the models";
            EXPECT_EQ(world.modelsChanged, 0);
        }
        {
            // Where the section cannot be reached from here: refused, with where it belongs.
            ImportSheetWorld world(DeviceIdiom::desktop, true, {}, false);
            fs::create_directories(world.root.root() / "Downloads");
            world.read(row.write(world.root.root() / "Downloads"));
            ASSERT_EQ(world.importer->state(), State::refused);
            EXPECT_TRUE(world.importer->errorText().contains(QStringLiteral("Add it with Add %1\u2026").arg(row.section)))
                << world.importer->errorText().toStdString();
            EXPECT_TRUE(world.models().empty());
        }
    }
    EXPECT_TRUE(looksLikeModelCheckpoint(sharedTinyCheckpoint)) << "a checkpoint is the dialog's first choice";
}

// The name and the choices before the start: a used name is refused with another offered, and a
// size the user picks is what the import records.
TEST_F(ModelImportSheet, NameKindAndSizeBeforeTheStart)
{
    ImportSheetWorld world;
    ModelInfo taken = testsupport::sampleModel("user-dreamy");
    taken.isUserModel = true;
    testsupport::installPackage(world.root.paths().sdModelsFolder(), taken, AttentionVariant::original);
    world.services->catalogue().setUserModels({taken}, false);
    createDirectory(world.root.paths().sdModelsFolder() / "user-dreamy-2_original_compiled");

    ModelImportViewModel& sheet = *world.importer;
    world.read(sharedTinyCheckpoint);
    sheet.setDisplayName("Dreamy");
    EXPECT_FALSE(sheet.canStart());
    EXPECT_TRUE(sheet.startRefusal().contains("already there")) << sheet.startRefusal().toStdString();
    EXPECT_EQ(sheet.suggestedName(), "Dreamy 3") << "Dreamy 2's folder is there too";
    sheet.useSuggestedName();
    EXPECT_EQ(sheet.displayName(), "Dreamy 3");
    EXPECT_TRUE(sheet.canStart());
    sheet.setDisplayName("   ");
    EXPECT_EQ(sheet.startRefusal(), "Give the model a name.");
    sheet.setDisplayName("Dreamy 3");

    sheet.setImageSize(300);
    EXPECT_EQ(sheet.state(), State::found) << "not a multiple of 64: nothing to read again";
    EXPECT_EQ(sheet.imageSize(), 512);
    sheet.setImageSize(256);
    EXPECT_EQ(sheet.state(), State::reading);
    world.settle();
    EXPECT_EQ(sheet.imageSize(), 256);
    sheet.setKind(int(ModelImportKind::lcm));
    EXPECT_EQ(sheet.kind(), int(ModelImportKind::lcm));
    EXPECT_EQ(sheet.kinds(), (QStringList{"Standard", "LCM", "Turbo"}));
}

// The sheet shows what the model predicts and why; its switch overrides the finding, and the
// choice goes with the import.
TEST_F(ModelImportSheet, ThePredictionSwitchShowsTheChoiceAndPassesItThrough)
{
    std::optional<ModelImportRequest> started;
    ImportSheetWorld world(DeviceIdiom::desktop, true, [&](ModelImportJob&, const ModelImportRequest& request, const std::string&) {
        started = request;
        return false;
    });
    ModelImportViewModel& sheet = *world.importer;
    world.read(sharedTinyCheckpoint);
    ASSERT_EQ(sheet.stateName(), "found");
    EXPECT_TRUE(sheet.predictionShown());
    EXPECT_FALSE(sheet.vPrediction());
    EXPECT_TRUE(sheet.predictionText().contains("noise")) << sheet.predictionText().toStdString();

    sheet.setVPrediction(true);
    world.settle();
    EXPECT_TRUE(sheet.vPrediction());
    EXPECT_TRUE(sheet.predictionText().contains("Predicts v (v-prediction), as chosen")) << sheet.predictionText().toStdString();
    sheet.start();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->prediction, StableDiffusion::PredictionType::v);

    // A new file starts from what that file says.
    world.read(sharedTinyCheckpoint);
    EXPECT_FALSE(sheet.vPrediction());
}

// From the start to each end: converting with progress, then done, cancelled or failed.
TEST_F(ModelImportSheet, ConvertingEndsDoneCancelledOrFailed)
{
    struct Row {
        const char* name;
        std::function<void(ImportSheetWorld&)> before;  // once the file is found
        bool cancelAtFirstProgress;
        State end;
        const char* words;
        ModelImportKind kind = ModelImportKind::standard;
    };
    const Row rows[] = {
        {"done", {}, false, State::done, "user-tiny-one"},
        // The kind the user says is kept with the folder as well as in the catalogue.
        {"done as LCM", {}, false, State::done, "user-tiny-one", ModelImportKind::lcm},
        {"cancelled", {}, true, State::cancelled, ""},
        // The models folder cannot be made: the disk's refusal reaches the sheet.
        {"failed",
         [](ImportSheetWorld& w) {
             createDirectory(w.root.paths().applicationSupport());
             writeImportBytes(w.root.paths().sdModelsFolder(), "a file where the models folder goes");
         },
         false, State::failed, "The import failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImportSheetWorld world;
        ModelImportViewModel& sheet = *world.importer;
        world.read(sharedTinyCheckpoint);
        sheet.setDisplayName("Tiny One");
        sheet.setImageSize(256);
        world.settle();
        sheet.setKind(int(row.kind));
        if (row.before)
            row.before(world);
        ASSERT_TRUE(sheet.canStart()) << sheet.startRefusal().toStdString();
        bool sawProgress = false;
        QObject::connect(&sheet, &ModelImportViewModel::progressChanged, [&] {
            if (sheet.state() != State::converting || sheet.progressText().isEmpty() || sheet.progress() <= 0)
                return;
            EXPECT_TRUE(sheet.progressText().startsWith("Writing ")) << sheet.progressText().toStdString();
            if (!sawProgress && row.cancelAtFirstProgress) {
                sheet.cancel();
                EXPECT_EQ(sheet.state(), State::cancelling);
            }
            sawProgress = true;
        });
        sheet.start();
        EXPECT_EQ(sheet.state(), State::converting);
        sheet.close();
        EXPECT_FALSE(sheet.sheetShown());
        EXPECT_EQ(sheet.state(), State::converting) << "closing the sheet does not stop the import";
        world.serveUntil([&] { return sheet.state() != State::converting && sheet.state() != State::cancelling; });
        EXPECT_EQ(sheet.state(), row.end);
        EXPECT_EQ(sawProgress, row.end != State::failed);
        const QString shown = sheet.errorText() + sheet.importedModelId();
        EXPECT_TRUE(shown.contains(QString::fromUtf8(row.words))) << shown.toStdString();
        if (row.end == State::done) {
            EXPECT_EQ(sheet.progress(), 1.0);
            EXPECT_EQ(world.modelsChanged, 1);
            EXPECT_EQ(world.services->catalogue().allModels()->front().modelId, "user-tiny-one");
            EXPECT_EQ(world.models(), std::vector<std::string>{"user-tiny-one_original_compiled"});
            const auto description = nlohmann::json::parse(testsupport::readFile(
                world.root.paths().sdModelsFolder() / "user-tiny-one_original_compiled" / "ImportedModel.json"));
            EXPECT_EQ(description.value("kind", ""), row.kind == ModelImportKind::lcm ? "lcm" : "standard");
            EXPECT_EQ(world.services->catalogue().allModels()->front().isLCM, row.kind == ModelImportKind::lcm);
        } else if (row.end == State::cancelled) {
            EXPECT_EQ(world.models(), std::vector<std::string>{});
            EXPECT_TRUE(world.services->catalogue().userModels()->empty());
        }
        sheet.close();
        EXPECT_EQ(sheet.state(), State::idle);
    }
}

// A file is read on a worker: the sheet says so at once and can be cancelled, and an answer that
// comes after a cancel or a newer choice changes nothing.
TEST_F(ModelImportSheet, ReadingRunsOnAWorkerAndStaysCancellable)
{
    ImportSheetWorld world;
    world.holdInspections = true;
    ModelImportViewModel& sheet = *world.importer;
    const fs::path text = world.file("notes.safetensors", "hello, world");

    sheet.choosePath(sharedTinyCheckpoint);
    EXPECT_EQ(sheet.state(), State::reading);
    EXPECT_TRUE(sheet.sheetShown());
    EXPECT_FALSE(sheet.canStart());
    sheet.cancel();
    EXPECT_EQ(sheet.state(), State::idle);
    EXPECT_FALSE(sheet.sheetShown());
    ASSERT_EQ(world.heldInspections.size(), 1u);
    world.heldInspections[0]();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(sheet.state(), State::idle) << "the cancelled reading's answer is dropped";
    EXPECT_FALSE(sheet.sheetShown());

    // A second choice while the first is read: only the second's answer counts, in either order.
    sheet.choosePath(sharedTinyCheckpoint);
    sheet.choosePath(text);
    ASSERT_EQ(world.heldInspections.size(), 3u);
    world.heldInspections[2]();
    world.heldInspections[1]();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(sheet.state(), State::refused);
    EXPECT_EQ(sheet.inputName(), "notes.safetensors");
}

TEST(ModelImportSheetOffer, PhonesAndTabletsAreNeverOffered)
{
    for (DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::tablet}) {
        ImportSheetWorld world(idiom);
        EXPECT_FALSE(world.importer->available());
        EXPECT_FALSE(world.importer->acceptsDrop({QUrl::fromLocalFile("/x/a.safetensors")}));
        world.importer->choosePath(sharedTinyCheckpoint);
        EXPECT_EQ(world.importer->state(), State::idle);
        EXPECT_FALSE(world.importer->sheetShown());
    }
    ImportSheetWorld desktop;
    EXPECT_TRUE(desktop.importer->acceptsDrop({QUrl::fromLocalFile("/x/a.safetensors")}));
    EXPECT_FALSE(desktop.importer->acceptsDrop({QUrl("https://example.com/a.safetensors")}));
    EXPECT_FALSE(desktop.importer->acceptsDrop({QUrl::fromLocalFile("/x/a"), QUrl::fromLocalFile("/x/b")}));
}

// The sheet at the desktop size: what was found with the choices, a refusal, a model converting
// and one imported.
TEST_F(ModelImportSheet, OnScreen)
{
    struct Case {
        const char* name;
        std::function<void(ImportSheetWorld&)> act;
    };
    // Holds the conversion where the test says: the job's signals come from the test alone.
    ModelImportJob* heldJob = nullptr;
    const auto holdJob = [&heldJob](ModelImportJob& job, const ModelImportRequest&, const std::string&) {
        heldJob = &job;
        return true;
    };
    const Case cases[] = {
        {"import-found-desktop",
         [](ImportSheetWorld& w) {
             w.freeSpace = 1'000'000;
             w.read(sharedTinyCheckpoint);
         }},
        {"import-reading-desktop",
         [](ImportSheetWorld& w) {
             w.holdInspections = true;
             w.importer->choosePath(sharedTinyCheckpoint);
         }},
        {"import-refused-desktop", [](ImportSheetWorld& w) { w.read(w.file("old.ckpt", "\x80\x02" "cos\nsystem\n" ".")); }},
        {"import-elsewhere-desktop",
         [](ImportSheetWorld& w) {
             const testsupport::SDCheckpointSize tiny{{32, 64}, {true, false}, 128, 2, 49408, {32, 32, 32, 32}};
             testsupport::writeControlNetFile(w.root.root() / "control_sd15_canny.safetensors", tiny, 4);
             w.read(w.root.root() / "control_sd15_canny.safetensors");
         }},
        {"import-converting-desktop",
         [&heldJob](ImportSheetWorld& w) {
             w.read(sharedTinyCheckpoint);
             w.importer->setDisplayName("Tiny One");
             w.importer->start();
             ASSERT_NE(heldJob, nullptr);
             emit heldJob->progress(QStringLiteral("Unet.mlmodelc"), 9'000'000, 24'000'000, false);
         }},
        {"import-checking-desktop",
         [&heldJob](ImportSheetWorld& w) {
             w.read(sharedTinyCheckpoint);
             w.importer->setDisplayName("Tiny One");
             w.importer->start();
             ASSERT_NE(heldJob, nullptr);
             emit heldJob->progress(QString(), 24'000'000, 24'000'000, true);
         }},
        {"import-done-desktop",
         [](ImportSheetWorld& w) {
             w.read(sharedTinyCheckpoint);
             w.importer->setDisplayName("Tiny One");
             w.importer->start();
             w.serveUntil([&] { return w.importer->state() != State::converting; });
             ASSERT_EQ(w.importer->state(), State::done) << w.importer->errorText().toStdString();
         }},
    };
    for (const Case& c : cases) {
        const bool held = std::string_view(c.name) == "import-converting-desktop"
                          || std::string_view(c.name) == "import-checking-desktop";
        heldJob = nullptr;
        ImportSheetWorld world(DeviceIdiom::desktop, true, held ? ImportSheetWorld::StartJob(holdJob) : ImportSheetWorld::StartJob());
        c.act(world);
        // The check counts no bytes: its bar moves rather than standing full.
        EXPECT_EQ(world.importer->checking(), std::string_view(c.name) == "import-checking-desktop") << c.name;
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ModelImportSheetPage.qml")),
                DeviceIdiom::desktop, [&](QQmlEngine& engine, ScreenKit&) {
                    engine.rootContext()->setContextProperty(QStringLiteral("testImporter"), world.importer.get());
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << c.name << ": " << screen.problems().toStdString();
            testsupport::runMainQueueUntilIdle();
            const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
            // Every shown button lies inside the sheet's own width ("Cancel Import" too).
            QQuickItem* footer = screen.find(QStringLiteral("modelImport.footer"));
            QQuickItem* buttons = screen.find(QStringLiteral("modelImport.buttons"));
            ASSERT_TRUE(footer && buttons) << c.name;
            const auto rect = [](const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
            int shown = 0;
            for (const QQuickItem* button : buttons->childItems())
                if (button->isVisible()) {
                    ++shown;
                    EXPECT_TRUE(rect(footer).contains(rect(button))) << c.name << ": " << button->property("text").toString().toStdString();
                }
            EXPECT_GE(shown, 1) << c.name;
            // So does every line of text: a long progress line wraps rather than running past it.
            for (const char* name : {"modelImport.progressText", "modelImport.prediction", "modelImport.reading",
                                     "modelImport.section", "modelImport.message"}) {
                const QQuickItem* text = screen.find(QString::fromLatin1(name));
                if (text && text->isVisible()) {
                    EXPECT_LE(rect(text).right(), rect(footer).right()) << c.name << ": " << name;
                }
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
