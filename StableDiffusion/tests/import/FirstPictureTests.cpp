// The first picture after an import is the picture the model makes from then on: the call that
// decides a model's precision (mixed precision kept or refused, which layers run in 8 bits) gives
// what the decided model gives, in this process and in a later one that reads the decision.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "runtime/PrecisionRecord.h"
#include "testsupport/Checkpoints.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> picture(const StableDiffusionPipeline& pipeline, int side) {
    PipelineConfiguration c("a lighthouse on a rocky shore");
    c.negativePrompt = "blurry";
    c.width = side;
    c.height = side;
    c.stepCount = 3;
    c.seed = 42;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    const auto images = pipeline.generateImages(c, [](const PipelineProgress&) { return true; });
    if (images.size() != 1 || !images.front()) return {};
    const auto pixels = images.front()->pixels();
    return {pixels.begin(), pixels.end()};
}

// How many bytes differ, and by how many levels at most.
std::string difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    std::size_t differing = 0;
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differing += a[i] != b[i];
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    }
    return std::to_string(differing) + " bytes differ, by up to " + std::to_string(largest);
}

}  // namespace

// Each precision this CPU runs, on a fresh import with and without the app's import check (which
// decides the models at their own size; the picture at another size is decided by its first
// generation): the first picture, the second in the same pipeline, and one from a pipeline loaded
// afresh in a "new process" (verdicts forgotten) are the same bytes.
TEST(FirstPicture, IsThePictureTheDecidedModelsMakeInEveryPrecision) {
    struct Precision {
        const char* name;
        MLModelConfiguration configuration;
        bool runs;
    };
    const std::vector<Precision> precisions = {
        {"mixed precision", {MLComputeUnits::all, nullptr, true}, cpuHasNativeBFloat16()},
        {"float32 with 8-bit layers", {MLComputeUnits::cpuOnly, nullptr, true}, cpuRunsEightBitProducts()},
        {"float32", {MLComputeUnits::cpuOnly, nullptr, false}, true},
    };
    TemporaryDirectory directory;
    const fs::path file = directory / "tiny.safetensors";
    testsupport::writeSDCheckpoint(file, testsupport::quickSD1CheckpointSize, at::kHalf, 5);
    testsupport::writeSDBenchTokenizer(directory / "tokenizer");
    int folders = 0;
    for (const Precision& precision : precisions) {
        if (!precision.runs) continue;
        // Unchecked, the first generation decides the model; checked, the check decides it at its
        // own size, and the first generation at another size decides that shape.
        for (const auto& [checked, side] : {std::pair{false, 256}, std::pair{true, 256}, std::pair{true, 320}}) {
            {
                SCOPED_TRACE(std::string(precision.name) + (checked ? ", import checked" : ", import unchecked") + ", "
                             + std::to_string(side) + " pixels");
                runtime::forgetPrecisionVerdicts();
                CheckpointImportOptions options;
                options.imageSize = 256;
                options.tokenizerFolder = directory / "tokenizer";
                options.eightBitProducts = precision.configuration.eightBitProducts;
                if (checked) options.check = importPrecisionCheck(precision.configuration.eightBitProducts);
                const fs::path folder = directory / ("Imported" + std::to_string(folders++));
                importCheckpoint(file, folder, options);

                std::vector<std::uint8_t> first, second;
                {
                    const StableDiffusionPipeline pipeline{folder, {}, precision.configuration};
                    first = picture(pipeline, side);
                    second = picture(pipeline, side);
                }
                ASSERT_EQ(first.size(), std::size_t(side) * side * 4);
                EXPECT_TRUE(first == second) << "the second picture: " << difference(first, second);
                runtime::forgetPrecisionVerdicts();
                const StableDiffusionPipeline later{folder, {}, precision.configuration};
                const auto third = picture(later, side);
                EXPECT_TRUE(first == third) << "a later process's picture: " << difference(first, third);
            }
        }
    }
}
