// LoRAs in the app: tags in the prompt, the library of added files, and a run on a tiny imported
// model that applies them and records them.

#include "FakeDiffusionPipeline.h"

#include "core/engine/LoRALibrary.h"
#include "core/engine/LoRAPrompt.h"
#include "core/engine/Pipeline.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/FileContents.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"
#include "testsupport/TorchSaveFiles.h"

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <fstream>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

const testsupport::SDCheckpointSize& loraTinySD1 = testsupport::quickSD1CheckpointSize;

// A LoRA on the first attention's query projection of the tiny model (64 wide).
void writeStyleLoRA(const fs::path& file, std::uint64_t seed = 3)
{
    testsupport::writeSeededLoRA(file, {"lora_unet_down_blocks_1_attentions_0_transformer_blocks_0_attn1_to_q", 4, 64, 64, seed},
                                 {{"ss_tag_frequency", R"({"1_style": {"kavro style": 3}})"}});
}

QString sha256Start(const fs::path& file)
{
    const std::string bytes = testsupport::readFile(file);
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().left(12));
}

TEST(LoRAPromptTags, AreTakenOutOfTheTextTheEncoderSees)
{
    struct Row {
        const char* prompt;
        const char* text;
        std::vector<std::pair<QString, double>> loras;
    };
    const Row rows[] = {
        {"a cat <lora:style:0.8>", "a cat", {{"style", 0.8}}},
        {"<lora:style>, a cat, <LoRA:ink:-1>", "a cat", {{"style", 1.0}, {"ink", -1.0}}},
        {"a cat, <lora:style:0.5>, detailed", "a cat, detailed", {{"style", 0.5}}},
        // Some tools give the text encoder's weight after the UNet's; the first is the weight.
        {"a cat <lora:style:0.7:0.3>", "a cat", {{"style", 0.7}}},
        {"a cat <lora:style:much>", "a cat", {{"style", 1.0}}},
        {"no tags here <hypernet:x:1> (weighted:1.2)", "no tags here <hypernet:x:1> (weighted:1.2)", {}},
    };
    for (const auto& row : rows) {
        const PromptWithoutLoRAs taken = takeLoRATags(QString::fromUtf8(row.prompt));
        EXPECT_EQ(taken.text, QString::fromUtf8(row.text)) << row.prompt;
        std::vector<std::pair<QString, double>> loras;
        for (const auto& lora : taken.loras)
            loras.emplace_back(lora.name, lora.weight);
        EXPECT_EQ(loras, row.loras) << row.prompt;
    }
}

TEST(LoRALibraryFiles, AddCheckChooseAndDelete)
{
    testsupport::TemporaryDirectory dir;
    LoRALibrary library(dir / "support" / "loras");
    writeStyleLoRA(dir / "style.safetensors");
    std::ofstream(dir / "pickled.pt") << "\x80\x02" "cos\nsystem\n" ".";

    const auto added = library.add(dir / "style.safetensors");
    EXPECT_EQ(added.name, QStringLiteral("style"));
    EXPECT_EQ(added.summary.rank, 4);
    EXPECT_EQ(added.summary.triggerWords, std::vector<std::string>{"kavro style"});
    EXPECT_TRUE(fs::exists(dir / "support" / "loras" / "style.safetensors"));
    EXPECT_EQ(added.hash, sha256Start(dir / "style.safetensors")) << "recipes know a LoRA by this hash";
    EXPECT_THROW(library.add(dir / "style.safetensors"), std::runtime_error) << "the name is taken";
    EXPECT_THROW(library.add(dir / "pickled.pt"), StableDiffusion::LoRAError);

    ASSERT_EQ(library.entries().size(), 1u);
    EXPECT_FALSE(library.entries().front().enabled) << "added switched off";
    EXPECT_TRUE(library.choose({}).loras.empty());

    library.setEnabled(QStringLiteral("style"), true);
    library.setWeight(QStringLiteral("style"), 7.5);
    EXPECT_EQ(library.entries().front().weight, 2.0) << "clamped to the slider's range";
    auto choice = library.choose({});
    ASSERT_EQ(choice.loras.size(), 1u);
    EXPECT_EQ(choice.loras.front().weight, 2.0);

    // The prompt's weight wins; a name the library lacks is reported, never dropped in silence.
    choice = library.choose({{QStringLiteral("style"), 0.25}, {QStringLiteral("missing"), 1.0}, {QStringLiteral("../x"), 1.0}});
    ASSERT_EQ(choice.loras.size(), 1u);
    EXPECT_EQ(choice.loras.front().weight, 0.25);
    EXPECT_EQ(choice.unknown, (QStringList{QStringLiteral("missing"), QStringLiteral("../x")}));

    // The hash is kept from when the file was added, never read again for a run; a file put in
    // the folder by hand gets one the first time it is listed.
    writeStyleLoRA(dir / "support" / "loras" / "style.safetensors", 5);
    EXPECT_EQ(choice.hashes, (std::vector<NamedHash>{{QStringLiteral("style"), added.hash}}));
    EXPECT_EQ(library.choose({}).hashes, choice.hashes);
    writeStyleLoRA(dir / "support" / "loras" / "copied.safetensors", 4);
    EXPECT_EQ(library.entries().front().hash, sha256Start(dir / "support" / "loras" / "copied.safetensors"));
    EXPECT_EQ(library.entries().back().hash, added.hash);
    library.remove(QStringLiteral("copied"));

    library.remove(QStringLiteral("style"));
    EXPECT_TRUE(library.entries().empty());
    EXPECT_FALSE(fs::exists(dir / "support" / "loras" / "style.safetensors"));
}

// A pickled LoRA is kept as it came, so a recipe's hash of it is the web UI's, and is chosen by
// its name as any other.
TEST(LoRALibraryFiles, APickledLoRAIsKeptAsItCame)
{
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    testsupport::TemporaryDirectory dir;
    LoRALibrary library(dir / "support" / "loras");
    writeStyleLoRA(dir / "style.safetensors");
    testsupport::writeTorchSaveCopy(dir / "style.safetensors", dir / "old-style.pt", testsupport::TorchSaveForm::legacy,
                                    /*underStateDict=*/false);
    const auto added = library.add(dir / "old-style.pt");
    EXPECT_EQ(added.summary.rank, 4);
    EXPECT_EQ(added.file, dir / "support" / "loras" / "old-style.pt");
    EXPECT_EQ(added.hash, sha256Start(dir / "old-style.pt"));
    EXPECT_THROW(library.add(dir / "old-style.pt"), std::runtime_error) << "the name is taken";
    ASSERT_EQ(library.entries().size(), 1u);
    EXPECT_EQ(library.entries().front().name, QStringLiteral("old-style"));
    EXPECT_EQ(library.choose({{QStringLiteral("old-style"), 0.5}}).loras.size(), 1u);
    library.remove(QStringLiteral("old-style"));
    EXPECT_FALSE(fs::exists(dir / "support" / "loras" / "old-style.pt"));
}

TEST(LoRARun, ATinyImportedModelAppliesThePromptsLoRAAndTheResultRecordsIt)
{
    testsupport::TemporaryDirectory dir;
    testsupport::writeSDBenchTokenizer(dir / "tokenizer");
    testsupport::writeSDCheckpoint(dir / "tiny.safetensors", loraTinySD1, testsupport::WeightType::float16, 5);
    StableDiffusion::CheckpointImportOptions options;
    options.imageSize = 256;
    options.tokenizerFolder = dir / "tokenizer";
    const fs::path folder = dir / "Tiny";
    StableDiffusion::importCheckpoint(dir / "tiny.safetensors", folder, options);

    LoRALibrary library(dir / "loras");
    writeStyleLoRA(dir / "style.safetensors");
    library.add(dir / "style.safetensors");
    EXPECT_TRUE(LoRALibrary::misfit(folder, library.entries().front().file).isEmpty());

    auto slot = std::make_shared<StableDiffusion::MLWeightChangesSlot>();
    StableDiffusion::MLModelConfiguration configuration{StableDiffusion::MLComputeUnits::cpuOnly, slot};
    auto libraryPipeline = std::make_shared<StableDiffusion::StableDiffusionPipeline>(folder, std::vector<std::string>{}, configuration);
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    BatchResults batch;
    LastGeneration last(*defaults);
    PipelineServices services;
    services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
    services.batchResults = &batch;
    services.lastGeneration = &last;
    Pipeline pipeline(libraryPipeline, 0xFFFFFFFFu, PipelineModelKind::sd, services);
    pipeline.setWeightChanges(slot, folder);

    std::vector<std::string> loaded;
    StableDiffusion::setModelResidencyObserver([&](const fs::path& model, bool resident) {
        if (resident)
            loaded.push_back(model.filename().string());
    });
    const auto run = [&](const QString& prompt) {
        const PromptWithoutLoRAs tagged = takeLoRATags(prompt);
        const auto choice = library.choose(tagged.loras);
        EXPECT_TRUE(choice.unknown.isEmpty());
        GenerationRequest request;
        request.prompt = tagged.text;
        request.loras = choice.loras;
        request.loraHashes = choice.hashes;
        request.stepCount = 2;
        request.seed = 9u;
        request.disableSafety = true;
        request.scheduler = StableDiffusionScheduler::pndmScheduler;
        const GenerationOutcome outcome = pipeline.generate(request);
        testsupport::runMainQueueUntilIdle();
        return outcome.image;
    };
    const ImageHandle plain = run(QStringLiteral("a cat"));
    loaded.clear();
    const ImageHandle styled = run(QStringLiteral("a cat <lora:style:0.8>"));
    StableDiffusion::setModelResidencyObserver({});
    ASSERT_TRUE(plain && styled);
    EXPECT_NE(*plain, *styled) << "the LoRA changed the image";
    EXPECT_EQ(loaded, std::vector<std::string>{"Unet.mlmodelc"}) << "only the model the LoRA changes loads again";
    EXPECT_EQ(last.lastFullPrompt(), QStringLiteral("a cat <lora:style:0.8>"));
    const QString recipe = styled->text(QStringLiteral("parameters"));
    EXPECT_TRUE(recipe.startsWith(QStringLiteral("a cat <lora:style:0.8>\n"))) << "the recipe's prompt turns the LoRA on again";
    EXPECT_TRUE(recipe.contains(QStringLiteral("Lora hashes: \"style: ") + library.entries().front().hash + QStringLiteral("\", ")))
        << recipe.toStdString();

    // A model imported before LoRAs could be applied at load refuses the run with what to do.
    fs::remove(folder / StableDiffusion::checkpointWeightsFileName);
    try {
        run(QStringLiteral("a cat <lora:style:1>"));
        ADD_FAILURE() << "ran";
    } catch (const StableDiffusion::LoRAError& e) {
        EXPECT_NE(std::string(e.what()).find("import the model again to use LoRAs"), std::string::npos);
    }
}

}  // namespace
