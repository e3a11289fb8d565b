// One recipe in 32-bit floats gives the same picture, byte for byte, whatever the number of
// threads the runtime computes it with: recipes travel between machines of different core counts.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <runtime/PackedProducts.h>

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

struct Generated {
    std::vector<std::uint8_t> pixels;
    std::vector<float> latents;  // the last step's denoised latents
};

Generated generateAt(const StableDiffusionPipeline& pipeline, int threads) {
    const int previous = at::get_num_threads();
    at::set_num_threads(threads);
    PipelineConfiguration c("a red cat");
    c.negativePrompt = "a dog";
    c.width = 256;
    c.height = 256;
    c.stepCount = 2;
    c.seed = 7;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    c.useDenoisedIntermediates = true;
    Generated out;
    const auto images = pipeline.generateImages(c, [&](const PipelineProgress& p) {
        const auto& latent = p.currentLatentSamples.front();
        out.latents.assign(latent.scalars().begin(), latent.scalars().end());
        return true;
    });
    at::set_num_threads(previous);
    if (images.size() == 1 && images.front()) {
        const auto pixels = images.front()->pixels();
        out.pixels.assign(pixels.begin(), pixels.end());
    }
    return out;
}

std::size_t differingBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t n = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n;
}

}  // namespace

// The tiny SD 1.x checkpoint imported at 256 pixels runs every kind of layer the real one does:
// linear layers and attention products of many rows, 1 x 1 and 3 x 3 convolutions, group and
// layer normalisations, in the text encoder, the UNet and the decoder.
TEST(ThreadCount, AFloat32PictureIsTheSameAtOneTwoAndThreeThreads) {
    TemporaryDirectory directory;
    const fs::path file = directory / "tiny.safetensors";
    testsupport::writeSDCheckpoint(file, testsupport::quickSD1CheckpointSize, at::kHalf, 11);
    testsupport::writeSDBenchTokenizer(directory / "tokenizer");
    CheckpointImportOptions options;
    options.imageSize = 256;
    options.tokenizerFolder = directory / "tokenizer";
    importCheckpoint(file, directory / "Imported", options);
    StableDiffusionPipeline pipeline{directory / "Imported", {}, MLModelConfiguration{MLComputeUnits::cpuOnly}};

    const Generated one = generateAt(pipeline, 1);
    ASSERT_EQ(one.pixels.size(), 256u * 256u * 4u);
    ASSERT_FALSE(one.latents.empty());
    for (const int threads : {2, 3}) {
        const Generated other = generateAt(pipeline, threads);
        EXPECT_EQ(differingBytes(one.pixels, other.pixels), 0u) << "picture bytes at " << threads << " threads";
        ASSERT_EQ(other.latents.size(), one.latents.size());
        EXPECT_EQ(std::memcmp(other.latents.data(), one.latents.data(), one.latents.size() * sizeof(float)), 0)
            << "latents at " << threads << " threads";
    }

    // Its convolution and linear weights stay at the 16 bits of the checkpoint where the packed
    // kernels run; the picture is the one the weights widened at load (as before, and on a CPU
    // without AVX2) give, within the precision check's bound.
    if (!runtime::packedProductKernelsRun()) return;
    runtime::setPackedProductKernelsWithheld(true);
    const StableDiffusionPipeline widened{directory / "Imported", {}, MLModelConfiguration{MLComputeUnits::cpuOnly}};
    const Generated before = generateAt(widened, 1);
    runtime::setPackedProductKernelsWithheld(false);
    ASSERT_EQ(before.pixels.size(), one.pixels.size());
    double difference = 0, magnitude = 0;
    for (std::size_t i = 0; i < one.pixels.size(); ++i) {
        const double d = double(one.pixels[i]) - double(before.pixels[i]);
        difference += d * d;
        magnitude += double(before.pixels[i]) * double(before.pixels[i]);
    }
    EXPECT_LT(std::sqrt(difference / magnitude), bfloat16ErrorBound);
}
