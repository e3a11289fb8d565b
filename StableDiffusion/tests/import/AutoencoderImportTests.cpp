// A VAE file imported on its own and chosen for a run: every form people have it in (the original
// layout, the diffusers one, pickled) gives the decoder of a checkpoint that carries the same VAE,
// so the picture changes from the model's own and equals that checkpoint's; the family of models
// it is for is told and a run of another family is refused by its name.

#include <StableDiffusion/Autoencoder.h>
#include <StableDiffusion/AutoencoderImporter.h>
#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "testsupport/CheckpointFiles.h"
#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"
#include "testsupport/TorchSaveFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

const MLModelConfiguration float32{MLComputeUnits::cpuOnly, nullptr, false};

std::vector<std::uint8_t> picture(const StableDiffusionPipeline& pipeline, std::shared_ptr<const Autoencoder> vae = nullptr) {
    PipelineConfiguration c("a lighthouse on a rocky shore");
    c.negativePrompt = "blurry";
    c.width = 256;
    c.height = 256;
    c.stepCount = 2;
    c.seed = 42;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    c.autoencoder = std::move(vae);
    const auto images = pipeline.generateImages(c, [](const PipelineProgress&) { return true; });
    if (images.size() != 1 || !images.front()) return {};
    const auto pixels = images.front()->pixels();
    return {pixels.begin(), pixels.end()};
}

class AutoencoderImport : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeSDBenchTokenizer(tokenizer);
        // The model, and the checkpoint whose VAE the files carry.
        testsupport::writeSDCheckpoint(dir / "model.safetensors", testsupport::quickSD1CheckpointSize, at::kHalf, 5);
        testsupport::writeSDCheckpoint(dir / "other.safetensors", testsupport::quickSD1CheckpointSize, at::kHalf, 6);
        testsupport::writeCheckpointWithVAE(dir / "model.safetensors", dir / "other.safetensors", dir / "carried.safetensors");
        testsupport::writeVAEFile(dir / "other.safetensors", dir / "vae-ft-original.safetensors");
        testsupport::writeVAEFile(dir / "other.safetensors", dir / "vae-ft-diffusers.safetensors", /*diffusers=*/true);
    }

    CheckpointImportOptions options() const {
        CheckpointImportOptions o;
        o.imageSize = 256;
        o.tokenizerFolder = tokenizer;
        return o;
    }

    TemporaryDirectory dir;
    const fs::path tokenizer = dir / "tokenizer";
};

TEST_F(AutoencoderImport, EveryFormDecodesAsTheCheckpointThatCarriesIt) {
    importCheckpoint(dir / "model.safetensors", dir / "Model", options());
    importCheckpoint(dir / "carried.safetensors", dir / "Carried", options());
    const StableDiffusionPipeline model{dir / "Model", {}, float32};
    const StableDiffusionPipeline carried{dir / "Carried", {}, float32};
    const auto own = picture(model);
    const auto expected = picture(carried);
    ASSERT_EQ(own.size(), 256u * 256u * 4u);
    ASSERT_NE(own, expected) << "the fixture's two VAEs decode differently";

    struct Row {
        fs::path file;
        bool diffusers;
        const char* why;
    };
    std::vector<Row> rows{{dir / "vae-ft-original.safetensors", false, "the original layout"},
                          {dir / "vae-ft-diffusers.safetensors", true, "the diffusers layout"}};
    if (testsupport::torchSaveMissing().empty()) {
        testsupport::writeTorchSaveCopy(dir / "vae-ft-original.safetensors", dir / "vae-ft-pickled.ckpt", testsupport::TorchSaveForm::archive);
        rows.push_back({dir / "vae-ft-pickled.ckpt", false, "pickled under state_dict, as published"});
    } else {
        std::cout << "pickled form not tried: " << testsupport::torchSaveMissing() << "\n";
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const fs::path folder = dir / ("VAE-" + row.file.stem().string());
        const AutoencoderSummary summary = importAutoencoder(row.file, folder);
        EXPECT_EQ(summary.family, AutoencoderFamily::stableDiffusion);
        EXPECT_EQ(summary.diffusersLayout, row.diffusers);
        EXPECT_TRUE(summary.hasEncoder);
        EXPECT_EQ(summary.hash.size(), 10u);
        const auto vae = std::make_shared<const Autoencoder>(folder, float32);
        EXPECT_EQ(vae->name(), row.file.stem().string());
        EXPECT_TRUE(picture(model, vae) == expected) << "the picture of the checkpoint that carries the VAE";
    }
    EXPECT_EQ(picture(model), own) << "a run without it has the model's own again";
}

TEST_F(AutoencoderImport, TheFamilyIsToldAndAnotherFamilysRunIsRefusedByName) {
    fs::copy_file(dir / "vae-ft-original.safetensors", dir / "sdxl_vae.safetensors");
    struct Row {
        fs::path file;
        std::optional<AutoencoderFamily> asked;
        std::optional<AutoencoderFamily> family;  // none: refused
        const char* why;
    };
    const Row rows[] = {
        {dir / "vae-ft-original.safetensors", std::nullopt, AutoencoderFamily::stableDiffusion, "4 channels, nothing says SDXL"},
        {dir / "sdxl_vae.safetensors", std::nullopt, AutoencoderFamily::stableDiffusionXL, "its name says SDXL"},
        {dir / "vae-ft-original.safetensors", AutoencoderFamily::stableDiffusionXL, AutoencoderFamily::stableDiffusionXL, "chosen"},
        {dir / "vae-ft-original.safetensors", AutoencoderFamily::stableDiffusion3, std::nullopt, "4 channels are not SD3's latents"},
        {dir / "model.safetensors", std::nullopt, std::nullopt, "a whole model is no VAE"},
    };
    for (const Row& row : rows) {
        AutoencoderImportOptions options;
        options.family = row.asked;
        if (!row.family) {
            EXPECT_THROW(inspectAutoencoder(row.file, options), CheckpointImportError) << row.why;
            continue;
        }
        EXPECT_EQ(inspectAutoencoder(row.file, options).family, *row.family) << row.why;
    }

    importCheckpoint(dir / "model.safetensors", dir / "Model", options());
    importAutoencoder(dir / "sdxl_vae.safetensors", dir / "XL");
    const StableDiffusionPipeline model{dir / "Model", {}, float32};
    try {
        picture(model, std::make_shared<const Autoencoder>(dir / "XL", float32));
        ADD_FAILURE() << "an SDXL VAE ran with an SD 1.x model";
    } catch (const PipelineArgumentError& error) {
        EXPECT_EQ(error.kind(), PipelineArgumentError::Kind::autoencoder);
        EXPECT_EQ(std::string(error.what()), "The VAE \"sdxl_vae\" is for Stable Diffusion XL models, not for Stable Diffusion 1.x/2.x ones");
    }
    EXPECT_THROW(importAutoencoder(dir / "vae-ft-original.safetensors", dir / "XL"), CheckpointImportError) << "never over another";
    EXPECT_THROW(Autoencoder(dir / "Model", float32), AutoencoderFolderError) << "a model folder is no VAE folder";
}

}  // namespace
