// The sizes a run asks for, latents enlarged for a second pass, and the two passes put together.

#include <StableDiffusion/HiresFix.h>
#include <StableDiffusion/ImageSize.h>
#include <StableDiffusion/PipelineSteps.h>

#include <ATen/ATen.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace StableDiffusion;

TEST(ImageSize, SidesAreMultiplesOf64From256ToTwiceTheModelsOwn) {
    struct Case {
        ImageSize requested;
        ImageSize native;
        const char* refusal;  // a part of the refusal, or nullptr for an allowed size
        const char* why;
    };
    const Case cases[] = {
        {{512, 512}, {512, 512}, nullptr, "the model's own size"},
        {{512, 768}, {512, 512}, nullptr, "portrait"},
        {{768, 512}, {512, 512}, nullptr, "landscape"},
        {{256, 1024}, {512, 512}, nullptr, "both limits at once"},
        {{1024, 1024}, {512, 512}, nullptr, "twice the own side"},
        {{1088, 512}, {512, 512}, "width 1088 is above 1024", "past twice"},
        {{512, 192}, {512, 512}, "height 192 is below 256", "below the smallest"},
        {{500, 512}, {512, 512}, "width 500 is not a multiple of 64", "off the grid"},
        {{512, 520}, {512, 512}, "height 520 is not a multiple of 64", "height checked too"},
        {{2048, 1536}, {1024, 1024}, nullptr, "SDXL goes to 2048"},
        {{0, 512}, {512, 512}, "width 0", "no width"},
        {{-64, 512}, {512, 512}, "width -64", "negative"},
        {{16, 16}, {16, 16}, nullptr, "a tiny model's own size stays allowed"},
    };
    for (const auto& c : cases) {
        const auto refusal = imageSizeRefusal(c.requested, c.native);
        if (!c.refusal) {
            EXPECT_FALSE(refusal) << c.why << ": " << refusal.value_or("");
        } else {
            ASSERT_TRUE(refusal) << c.why;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << c.why << ": " << *refusal;
        }
    }
    EXPECT_EQ(requestedImageSize(0, 0, {512, 512}), (ImageSize{512, 512}));
    EXPECT_EQ(requestedImageSize(768, 0, {512, 512}), (ImageSize{768, 512}));
}

// A run that starts from a picture takes the picture's size, or the allowed size nearest it in
// its own aspect.
TEST(ImageSize, APictureIsFittedToTheNearestSizeTheModelRunsAtInItsOwnAspect) {
    struct Case {
        ImageSize picture;
        ImageSize native;
        ImageSize fitted;
        const char* why;
    };
    const Case cases[] = {
        {{384, 512}, {512, 512}, {384, 512}, "a first pass's result keeps its size"},
        {{576, 768}, {512, 512}, {576, 768}, "a kept hires result keeps its size"},
        {{387, 510}, {512, 512}, {384, 512}, "a photo off the grid: each side to the nearest allowed"},
        {{1536, 2048}, {512, 512}, {768, 1024}, "too large: halved, aspect kept"},
        {{100, 100}, {512, 512}, {256, 256}, "too small: up to the smallest side"},
        {{4000, 500}, {512, 512}, {1024, 256}, "too long for both limits: each side clamped"},
        {{1536, 2048}, {1024, 1024}, {1536, 2048}, "an SDXL model runs at it"},
        {{48, 32}, {16, 16}, {16, 16}, "a model smaller than every allowed size keeps its own"},
        {{0, 512}, {512, 512}, {512, 512}, "no picture size"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fittedImageSize(c.picture, c.native), c.fitted) << c.why;
        EXPECT_FALSE(imageSizeRefusal(fittedImageSize(c.picture, c.native), c.native)) << c.why;
    }
}

TEST(ImageSize, TheRunsLatentShapeIsHeightFirstAndRefusesWhatTheModelDoesNotRun) {
    PipelineConfiguration c("p");
    EXPECT_EQ(runSampleShape(c, {2, 4, 64, 64}), (Shape{2, 4, 64, 64})) << "0 keeps the model's own";
    c.width = 512;
    c.height = 768;
    EXPECT_EQ(runSampleShape(c, {2, 4, 64, 64}), (Shape{2, 4, 96, 64}));
    c.width = 1088;
    try {
        runSampleShape(c, {2, 4, 64, 64});
        FAIL() << "1088 wide was run";
    } catch (const PipelineArgumentError& e) {
        EXPECT_EQ(e.kind(), PipelineArgumentError::Kind::imageSize);
        EXPECT_NE(std::string(e.what()).find("1088x768"), std::string::npos) << e.what();
    }
    EXPECT_EQ(nativeImageSize({2, 4, 128, 96}), (ImageSize{768, 1024}));
}

TEST(ImageSize, ConfigurationsOfOtherSizesOrStartingLatentsDiffer) {
    PipelineConfiguration a("p"), b("p");
    b.width = 768;
    EXPECT_NE(a, b);
    EXPECT_NE(a.hashValue(), b.hashValue());
    b = a;
    b.startingLatent = MLShapedArray<float>(0.5f, {1, 4, 2, 2});
    b.strength = 0.5f;
    EXPECT_NE(a, b);
    EXPECT_EQ(b.pipelineMode(), PipelineMode::imageToImage) << "a starting latent starts image-to-image";
    PipelineConfiguration c = b;
    EXPECT_EQ(b, c);
    EXPECT_EQ(b.hashValue(), c.hashValue());
}

// Torch's interpolate is the reference: bilinear without corner alignment or antialiasing, nearest
// and nearest-exact, enlarging and reducing, on each axis alone.
TEST(ImageSize, LatentsAreEnlargedAsTorchInterpolatesThem) {
    const at::Tensor latent = at::randn({1, 4, 5, 7}, at::TensorOptions().dtype(at::kFloat));
    const MLShapedArray<float> ours(std::vector<float>(latent.data_ptr<float>(), latent.data_ptr<float>() + latent.numel()),
                                    {1, 4, 5, 7});
    struct Case {
        LatentUpscale mode;
        int height, width;
    };
    const Case cases[] = {
        {LatentUpscale::bilinear, 10, 14}, {LatentUpscale::bilinear, 8, 13}, {LatentUpscale::bilinear, 3, 7},
        {LatentUpscale::nearest, 10, 14},  {LatentUpscale::nearest, 8, 13},  {LatentUpscale::nearestExact, 8, 13},
    };
    for (const auto& c : cases) {
        at::Tensor expected;
        switch (c.mode) {
            case LatentUpscale::bilinear: expected = at::upsample_bilinear2d(latent, {c.height, c.width}, false); break;
            case LatentUpscale::nearest: expected = at::upsample_nearest2d(latent, {c.height, c.width}); break;
            case LatentUpscale::nearestExact: expected = at::_upsample_nearest_exact2d(latent, {c.height, c.width}); break;
        }
        const auto got = upscaledLatent(ours, c.height, c.width, c.mode);
        ASSERT_EQ(got.shape(), (Shape{1, 4, c.height, c.width}));
        const at::Tensor e = expected.contiguous();
        for (std::size_t i = 0; i < got.scalars().size(); ++i) {
            ASSERT_NEAR(got.scalars()[i], e.data_ptr<float>()[i], 1e-6f)
                << int(c.mode) << " to " << c.height << "x" << c.width << " at " << i;
        }
    }
}

namespace {

// A pipeline that records what it is asked and reports each step's latents: ones scaled by the
// step, of the configuration's size.
class RecordingPipeline final : public StableDiffusionPipelineProtocol {
public:
    struct Log {
        std::vector<PipelineConfiguration> runs;
    };
    explicit RecordingPipeline(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    void loadResources() override {}
    void unloadResources() noexcept override {}
    bool canSafetyCheck() const override { return false; }

    PipelineImages generateImages(const PipelineConfiguration& configuration,
                                  const PipelineProgressHandler& handler) const override {
        log_->runs.push_back(configuration);
        const int height = configuration.height / 8, width = configuration.width / 8;
        const auto steps =
            makeSchedulers(1, configuration).front()->calculateTimesteps(
                configuration.pipelineMode() == PipelineMode::imageToImage ? std::optional<float>(configuration.strength)
                                                                           : std::nullopt);
        const int stepCount = static_cast<int>(steps.size());
        for (int step = 0; step < stepCount; ++step) {
            const MLShapedArray<float> latent = MLShapedArray<float>::filled({1, 4, height, width}, [&](std::span<float> out) {
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(step + 1) + float(i % 3);
            });
            if (handler && !handler(PipelineProgress{nullptr, configuration.prompt, step, stepCount, {latent}, configuration})) {
                return {};
            }
        }
        return {CGImage(configuration.width, configuration.height)};
    }

    PipelineImages decodeToImages(const std::vector<MLShapedArray<float>>&, const PipelineConfiguration&) const override {
        return {};
    }

private:
    std::shared_ptr<Log> log_;
};

}  // namespace

TEST(HiresFix, TheSecondPassRunsAtTheTargetSizeFromTheFirstPassEnlarged) {
    struct Case {
        const char* name;
        int hiresSteps;
        bool throughImage;
        int expectedSecondSteps;  // before the strength trims them
    };
    const Case cases[] = {
        {"latent, hires steps 10", 10, false, 10},
        {"latent, hires steps 0 take the first pass's", 0, false, 12},
        {"through an upscaler", 8, true, 8},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<RecordingPipeline::Log>();
        RecordingPipeline pipeline(log);
        PipelineConfiguration first("a cat");
        first.width = 512;
        first.height = 768;
        first.stepCount = 12;
        first.seed = 77;
        first.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        HiresFix hires;
        hires.width = 1024;
        hires.height = 1536;
        hires.steps = c.hiresSteps;
        hires.denoisingStrength = 0.5f;
        std::vector<std::pair<int, int>> reports;
        std::vector<std::pair<int, int>> enlarged;
        if (c.throughImage) {
            hires.enlargeImage = [&](const CGImage& image, int width, int height) {
                enlarged.emplace_back(image.width(), image.height());
                return CGImage(width, height);
            };
        }
        const auto images = generateImagesWithHiresFix(pipeline, first, hires, [&](const PipelineProgress& p) {
            reports.emplace_back(p.step, p.stepCount);
            return true;
        });
        ASSERT_EQ(log->runs.size(), 2u) << c.name;
        const PipelineConfiguration& one = log->runs[0];
        const PipelineConfiguration& two = log->runs[1];
        EXPECT_EQ(one.width, 512) << c.name;
        EXPECT_EQ(one.height, 768) << c.name;
        EXPECT_EQ(one.stepCount, 12) << c.name;
        EXPECT_TRUE(one.disableSafety) << c.name << ": nobody sees the first pass";
        EXPECT_EQ(two.width, 1024) << c.name;
        EXPECT_EQ(two.height, 1536) << c.name;
        EXPECT_EQ(two.stepCount, c.expectedSecondSteps) << c.name;
        EXPECT_EQ(two.strength, 0.5f) << c.name;
        EXPECT_EQ(two.seed, 77u) << c.name << ": the same seed";
        EXPECT_FALSE(two.disableSafety) << c.name;
        EXPECT_EQ(two.pipelineMode(), PipelineMode::imageToImage) << c.name;
        if (c.throughImage) {
            ASSERT_TRUE(two.startingImage) << c.name;
            EXPECT_FALSE(two.startingLatent) << c.name;
            EXPECT_EQ(enlarged, (std::vector<std::pair<int, int>>{{512, 768}})) << c.name;
        } else {
            ASSERT_TRUE(two.startingLatent) << c.name;
            EXPECT_FALSE(two.startingImage) << c.name;
            // The last step's latents of the first pass, enlarged bilinearly to [1, 4, 192, 128].
            const MLShapedArray<float> last = MLShapedArray<float>::filled({1, 4, 96, 64}, [&](std::span<float> out) {
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = 12.0f + float(i % 3);
            });
            EXPECT_EQ(*two.startingLatent, upscaledLatent(last, 192, 128, LatentUpscale::bilinear)) << c.name;
        }
        ASSERT_EQ(images.size(), 1u) << c.name;
        EXPECT_EQ(images.front()->width(), 1024) << c.name;
        // One run of 12 + trimmed second-pass steps, counted through.
        const int secondSteps = c.expectedSecondSteps / 2;
        ASSERT_EQ(reports.size(), std::size_t(12 + secondSteps)) << c.name;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i], (std::pair<int, int>{int(i), 12 + secondSteps})) << c.name << " report " << i;
        }
    }
}

TEST(HiresFix, AStopInEitherPassGivesNoImagesAndMoreThanOneImageIsRefused) {
    for (const int stopAt : {3, 14}) {
        auto log = std::make_shared<RecordingPipeline::Log>();
        RecordingPipeline pipeline(log);
        PipelineConfiguration first("a cat");
        first.width = first.height = 512;
        first.stepCount = 12;
        first.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        HiresFix hires;
        hires.width = hires.height = 1024;
        hires.denoisingStrength = 0.5f;
        int reports = 0;
        const auto images = generateImagesWithHiresFix(pipeline, first, hires, [&](const PipelineProgress&) {
            return ++reports <= stopAt;
        });
        EXPECT_TRUE(images.empty()) << stopAt;
        EXPECT_EQ(log->runs.size(), stopAt < 12 ? 1u : 2u) << stopAt;
    }
    auto log = std::make_shared<RecordingPipeline::Log>();
    RecordingPipeline pipeline(log);
    PipelineConfiguration two("a cat");
    two.imageCount = 2;
    EXPECT_THROW(generateImagesWithHiresFix(pipeline, two, HiresFix{}, {}), PipelineArgumentError);
    EXPECT_TRUE(log->runs.empty());
}
