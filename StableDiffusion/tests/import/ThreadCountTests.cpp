// One recipe gives the same picture, byte for byte, whatever the number of threads the runtime
// computes it with, in each precision and on each class of CPU: recipes travel between machines of
// different core counts. And a float32 picture is the same picture on every class of CPU: the
// same bytes wherever the packed kernels run (8 or 16 lanes), within rounding of the library's own
// operations where they do not.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <runtime/BandedConvolution.h>
#include <runtime/CpuClass.h>
#include <runtime/EightBitProducts.h>

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

constexpr int side = 256;

struct Generated {
    std::vector<std::uint8_t> pixels;
    std::vector<float> latents;  // the last step's denoised latents
};

Generated generateAt(const StableDiffusionPipeline& pipeline, int threads) {
    const int previous = at::get_num_threads();
    at::set_num_threads(threads);
    PipelineConfiguration c("a red cat");
    c.negativePrompt = "a dog";
    c.width = side;
    c.height = side;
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

double relativeDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double difference = 0, magnitude = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const double d = double(a[i]) - double(b[i]);
        difference += d * d;
        magnitude += double(b[i]) * double(b[i]);
    }
    return std::sqrt(difference / magnitude);
}

// The decoder's convolutions at 64 x 64 (64 channels) and above run in bands, as at full size they
// do: a band twice as tall where it is written over its residual (the whole 64 x 64 picture, in
// Winograd's tiles of 4), so that the test's pictures take the bands' paths too.
class SmallBands {
public:
    SmallBands() : from_(runtime::bandedConvolutionsFrom()), bytes_(runtime::convolutionBandBytes()) {
        runtime::setBandedConvolutionsFrom(std::size_t(64) * 64 * 64 * 4);
        runtime::setConvolutionBandBytes(std::size_t(64) * 64 * 32 * 4);
    }
    ~SmallBands() {
        runtime::setBandedConvolutionsFrom(from_);
        runtime::setConvolutionBandBytes(bytes_);
    }

private:
    std::size_t from_, bytes_;
};

}  // namespace

// A checkpoint whose UNet and lower autoencoder levels are 64 channels wide, so that its 3 x 3
// convolutions take Winograd's tiles as SD 1.5's do, imported once per process at 256 pixels:
// every kind of layer the real one runs. The float32 picture a CPU with AVX2
// draws (8-lane kernels, one thread) is made once too, the one every class is held to.
class PictureOnEachClass : public testing::TestWithParam<runtime::CpuClass> {
protected:
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory;
        const fs::path file = *directory / "winograd.safetensors";
        testsupport::writeSDCheckpoint(file, testsupport::winogradSD1CheckpointSize, at::kHalf, 11);
        testsupport::writeSDBenchTokenizer(*directory / "tokenizer");
        CheckpointImportOptions options;
        options.imageSize = side;
        options.tokenizerFolder = *directory / "tokenizer";
        importCheckpoint(file, *directory / "Imported", options);
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
        reference.reset();
    }
    static fs::path folder() { return *directory / "Imported"; }
    // The float32 picture of the AVX2 class at one thread; none where this CPU lacks AVX2.
    static const std::optional<Generated>& avx2Picture() {
        if (!reference) {
            const auto classes = runtime::emulatedCpuClasses();
            reference.emplace();
            if (std::find(classes.begin(), classes.end(), runtime::CpuClass::avx2) != classes.end()) {
                const runtime::CpuClassScope avx2(runtime::CpuClass::avx2);
                const SmallBands bands;
                const StableDiffusionPipeline pipeline{folder(), {}, float32Only()};
                reference->emplace(generateAt(pipeline, 1));
            }
        }
        return *reference;
    }
    static MLModelConfiguration float32Only() { return {MLComputeUnits::cpuOnly, nullptr, /*eightBitProducts=*/false}; }

    static TemporaryDirectory* directory;
    static std::optional<std::optional<Generated>> reference;
};
TemporaryDirectory* PictureOnEachClass::directory = nullptr;
std::optional<std::optional<Generated>> PictureOnEachClass::reference;

// On one class of CPU (where this machine can run as it): float32, float32 with its 8-bit layers
// where the class has byte products, and mixed precision where it has native bfloat16, each
// decided by a first picture, then the same bytes at 1, 2 and 3 threads. The float32 picture is the
// AVX2 class's, byte for byte, wherever the packed kernels run (8 or 16 lanes), and within the
// precision check's bound of it on the library's own operations (a CPU without AVX2, whose weights
// are widened at load).
TEST_P(PictureOnEachClass, EachPrecisionGivesTheSamePictureAtOneTwoAndThreeThreads) {
    const runtime::CpuClass cpu = GetParam();
    const auto emulated = runtime::emulatedCpuClasses();
    if (std::find(emulated.begin(), emulated.end(), cpu) == emulated.end()) {
        GTEST_SKIP() << "this CPU cannot run as " << runtime::nameOf(cpu);
    }
    const auto& avx2 = avx2Picture();
    const runtime::CpuClassScope scope(cpu);
    const SmallBands bands;
    const auto features = runtime::cpuFeatures();
    struct Precision {
        std::string name;
        MLModelConfiguration configuration;
        bool runs;
    };
    const std::vector<Precision> precisions{
        {"float32", float32Only(), true},
        {"float32 with 8-bit layers", MLModelConfiguration{MLComputeUnits::cpuOnly},
         runtime::eightbit::byteProducts() != runtime::eightbit::ByteProducts::none},
        {"mixed precision", MLModelConfiguration{MLComputeUnits::all}, features.nativeBFloat16()},
    };
    for (const Precision& precision : precisions) {
        if (!precision.runs) continue;
        SCOPED_TRACE(precision.name);
        const StableDiffusionPipeline pipeline{folder(), {}, precision.configuration};
        // The first picture makes the model's decisions; the ones after run on them.
        if (precision.name != "float32") generateAt(pipeline, 2);
        const Generated one = generateAt(pipeline, 1);
        ASSERT_EQ(one.pixels.size(), std::size_t(side) * side * 4);
        ASSERT_FALSE(one.latents.empty());
        for (const int threads : {2, 3}) {
            const Generated other = generateAt(pipeline, threads);
            EXPECT_EQ(differingBytes(one.pixels, other.pixels), 0u) << "picture bytes at " << threads << " threads";
            ASSERT_EQ(other.latents.size(), one.latents.size());
            EXPECT_EQ(std::memcmp(other.latents.data(), one.latents.data(), one.latents.size() * sizeof(float)), 0)
                << "latents at " << threads << " threads";
        }
        if (precision.name != "float32" || !avx2) continue;
        if (features.avx2) {
            EXPECT_EQ(differingBytes(one.pixels, avx2->pixels), 0u) << "another float32 picture than the AVX2 class's";
        } else {
            EXPECT_LT(relativeDifference(one.pixels, avx2->pixels), bfloat16ErrorBound);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CpuClasses, PictureOnEachClass,
                         testing::Values(runtime::CpuClass::baseline, runtime::CpuClass::avx2, runtime::CpuClass::avxVnni,
                                         runtime::CpuClass::avx512, runtime::CpuClass::avx512Vnni, runtime::CpuClass::avx512BFloat16),
                         [](const testing::TestParamInfo<runtime::CpuClass>& info) {
                             std::string name = runtime::nameOf(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
