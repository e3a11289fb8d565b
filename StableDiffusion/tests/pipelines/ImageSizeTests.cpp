// The sizes a run asks for, latents enlarged for a second pass, and the two passes put together.

#include <StableDiffusion/HiresFix.h>
#include <StableDiffusion/ImageSize.h>
#include <StableDiffusion/PipelineSteps.h>

#include <ATen/ATen.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace StableDiffusion;

// Each row asks imageSizeRefusal about one requested size against one model's own size. An empty
// optional means the size may run; otherwise the text names the offending side and its value. The
// limits apply to width and height separately: for a 512 model 1024 is still accepted on either
// side while 1032, the next multiple of 8, is refused.
TEST(ImageSize, SidesAreMultiplesOf8From256ToTwiceTheModelsOwn) {
    struct Case {
        ImageSize requested;
        ImageSize native;
        const char* refusal;  // a part of the refusal, or nullptr for an allowed size
        const char* why;
    };
    // ImageSize is written width first, which the refusals confirm: {1032, 512} complains of the
    // width and {512, 248} of the height. The 16 x 16 model is a special case, since twice its
    // side is 32 and still below the minimum of 256, so its own size has to be let through ahead
    // of the range limits.
    const Case cases[] = {
        {{512, 512}, {512, 512}, nullptr, "the model's own size"},
        {{512, 768}, {512, 512}, nullptr, "portrait"},
        {{768, 512}, {512, 512}, nullptr, "landscape"},
        {{256, 1024}, {512, 512}, nullptr, "both limits at once"},
        {{1024, 1024}, {512, 512}, nullptr, "twice the own side"},
        {{600, 800}, {512, 512}, nullptr, "any multiple of 8, as the web UI takes"},
        {{1016, 1016}, {1024, 1024}, nullptr, "an SDXL size off the 64 grid"},
        {{512, 520}, {512, 512}, nullptr, "one latent cell more"},
        {{1032, 512}, {512, 512}, "width 1032 is above 1024", "past twice"},
        {{512, 248}, {512, 512}, "height 248 is below 256", "below the smallest"},
        {{500, 512}, {512, 512}, "width 500 is not a multiple of 8", "off the grid"},
        {{512, 604}, {512, 512}, "height 604 is not a multiple of 8", "height checked too"},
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
            // The next line dereferences the optional, so a missing refusal has to end the test
            // here instead of being read as an empty value.
            ASSERT_TRUE(refusal) << c.why;
            // Matching a fragment pins the side, the value and the reason while leaving the rest
            // of the sentence free to change.
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << c.why << ": " << *refusal;
        }
    }
    // A side of 0 stands for the model's own, and each side is filled in alone, so 768 by 0
    // becomes 768 x 512. imageSizeRefusal itself rejects a width of 0, as a row above shows, so
    // zeros must be resolved before a size is checked.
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
    // Sides go to the nearest multiple of 8 once the picture is within the limits: 387 / 8 = 48.4
    // gives 384 and 510 / 8 = 63.75 gives 512. Outside the limits the picture is scaled first and
    // then clamped: 4000 x 500 shrinks by 1024 / 4000 to 1024 x 128, whose height is then raised
    // to 256 at the cost of the aspect.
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
        // Fitting and refusing must agree on the limits; if they drifted apart, a run could be
        // refused for a size that was chosen for it.
        EXPECT_FALSE(imageSizeRefusal(fittedImageSize(c.picture, c.native), c.native)) << c.why;
    }
}

// runSampleShape turns a configuration's pixels into a latent shape of batch, channels, height,
// width, at 8 pixels a cell. 512 wide by 768 high therefore becomes 96 by 64, and 600 by 800
// becomes 100 by 75. Batch and channels pass through from the model's shape.
TEST(ImageSize, TheRunsLatentShapeIsHeightFirstAndRefusesWhatTheModelDoesNotRun) {
    PipelineConfiguration c("p");
    EXPECT_EQ(runSampleShape(c, {2, 4, 64, 64}), (Shape{2, 4, 64, 64})) << "0 keeps the model's own";
    c.width = 512;
    c.height = 768;
    EXPECT_EQ(runSampleShape(c, {2, 4, 64, 64}), (Shape{2, 4, 96, 64}));
    c.width = 600;
    c.height = 800;
    EXPECT_EQ(runSampleShape(c, {2, 4, 64, 64}), (Shape{2, 4, 100, 75})) << "odd latent sides are run";
    // 1088 is 136 x 8, so it is on the grid and the upper limit of 1024 is what refuses it.
    c.width = 1088;
    c.height = 768;
    try {
        runSampleShape(c, {2, 4, 64, 64});
        // FAIL records the failure and returns, so reaching it means that no exception was thrown.
        // An exception of another type isn't caught below and fails the test as well.
        FAIL() << "1088 wide was run";
    } catch (const PipelineArgumentError& e) {
        EXPECT_EQ(e.kind(), PipelineArgumentError::Kind::imageSize);
        EXPECT_NE(std::string(e.what()).find("1088x768"), std::string::npos) << e.what();
    }
    // The way back swaps the order: a latent 128 high and 96 wide is a picture 768 wide and 1024
    // high.
    EXPECT_EQ(nativeImageSize({2, 4, 128, 96}), (ImageSize{768, 1024}));
}

// Equality and hash have to take in the size and the starting latent. If a field were left out of
// the comparison, two runs that give different pictures would pass for the same one.
TEST(ImageSize, ConfigurationsOfOtherSizesOrStartingLatentsDiffer) {
    PipelineConfiguration a("p"), b("p");
    b.width = 768;
    EXPECT_NE(a, b);
    EXPECT_NE(a.hashValue(), b.hashValue());
    // Starting again from a copy of a removes the width difference, so the inequality below rests
    // on the starting latent and the strength.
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
    // Unequal odd sides of 5 and 7 make swapped axes show, which a square latent would hide.
    const at::Tensor latent = at::randn({1, 4, 5, 7}, at::TensorOptions().dtype(at::kFloat));
    // The copy reads Torch's buffer straight through, which works because a freshly made tensor is
    // contiguous and row-major, the same layout the shaped array takes.
    const MLShapedArray<float> ours(std::vector<float>(latent.data_ptr<float>(), latent.data_ptr<float>() + latent.numel()),
                                    {1, 4, 5, 7});
    struct Case {
        LatentUpscale mode;
        int height, width;
    };
    // 8 x 13 gives ratios that aren't whole, where the two nearest modes part. Going from 5 rows
    // to 8, output row 3 reads floor(3 x 5 / 8) = 1 under nearest but floor(3.5 x 5 / 8) = 2 under
    // nearest-exact. The 3 x 7 row shrinks the height while the width stays as it is.
    const Case cases[] = {
        {LatentUpscale::bilinear, 10, 14}, {LatentUpscale::bilinear, 8, 13}, {LatentUpscale::bilinear, 3, 7},
        {LatentUpscale::nearest, 10, 14},  {LatentUpscale::nearest, 8, 13},  {LatentUpscale::nearestExact, 8, 13},
    };
    for (const auto& c : cases) {
        at::Tensor expected;
        switch (c.mode) {
            // The false is align_corners: sampling is by pixel centres, and the corner values
            // aren't pinned to the corners of the result.
            case LatentUpscale::bilinear: expected = at::upsample_bilinear2d(latent, {c.height, c.width}, false); break;
            case LatentUpscale::nearest: expected = at::upsample_nearest2d(latent, {c.height, c.width}); break;
            case LatentUpscale::nearestExact: expected = at::_upsample_nearest_exact2d(latent, {c.height, c.width}); break;
        }
        const auto got = upscaledLatent(ours, c.height, c.width, c.mode);
        ASSERT_EQ(got.shape(), (Shape{1, 4, c.height, c.width}));
        // Flat indexing below is valid for a contiguous tensor, so the result is made one before
        // its pointer is used.
        const at::Tensor e = expected.contiguous();
        for (std::size_t i = 0; i < got.scalars().size(); ++i) {
            ASSERT_NEAR(got.scalars()[i], e.data_ptr<float>()[i], 1e-6f)
                << int(c.mode) << " to " << c.height << "x" << c.width << " at " << i;
        }
    }
}

namespace {

// A pipeline that records what it is asked and reports each step's latents: ones scaled by the
// step, of the configuration's size. It runs sizes as a model of 512 x 768 would.
class RecordingPipeline final : public StableDiffusionPipelineProtocol {
public:
    // The log lives outside the pipeline behind a shared pointer, so a test can read it after the
    // run and the const generateImages can still append to it.
    struct Log {
        std::vector<PipelineConfiguration> runs;
    };
    explicit RecordingPipeline(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    void loadResources() override {}
    void unloadResources() noexcept override {}
    bool canSafetyCheck() const override { return false; }

    // Both results are dropped, so an exception from either call is the whole effect. The shape
    // stands for a model of 512 x 768, which puts the limits at 1024 x 1536. Nothing is added to
    // the log, so a check never counts as a run.
    void requireRunnable(const PipelineConfiguration& configuration) const override {
        runSampleShape(configuration, {2, 4, 96, 64});
        makeSchedulers(1, configuration);
    }

    PipelineImages generateImages(const PipelineConfiguration& configuration,
                                  const PipelineProgressHandler& handler) const override {
        // The run is logged before its first step, so a run that is stopped early still counts as
        // started.
        log_->runs.push_back(configuration);
        // Sides are divided as they stand and 0 isn't replaced by the model's own size here, so a
        // configuration that reaches this line needs both sides set.
        const int height = configuration.height / 8, width = configuration.width / 8;
        // A strength is handed over for image-to-image alone. Without one the scheduler returns
        // the full schedule, and with one it returns the steps at its end, so the number of
        // reports follows the pipelines' own rule.
        const auto steps =
            makeSchedulers(1, configuration).front()->calculateTimesteps(
                configuration.pipelineMode() == PipelineMode::imageToImage ? std::optional<float>(configuration.strength)
                                                                           : std::nullopt);
        const int stepCount = static_cast<int>(steps.size());
        for (int step = 0; step < stepCount; ++step) {
            const MLShapedArray<float> latent = MLShapedArray<float>::filled({1, 4, height, width}, [&](std::span<float> out) {
                // The last of 12 steps holds values from 12 to 16. The i % 5 pattern moves on by 4
                // from one row of 64 to the next, so latents taken from the wrong step or shifted
                // by a row or column don't match.
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(step + 1) + float(i % 5);
            });
            // An empty handler means that nobody listens and the run goes on. A handler that
            // returns false ends the run with no images.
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

// Rows `top` ... `top + height` and columns `left` ... `left + width` of [1, C, h, w] latents.
MLShapedArray<float> window(const MLShapedArray<float>& latent, int top, int left, int height, int width) {
    const int channels = latent.shape()[1];
    // Batch 0 alone is read, and the window must lie inside the latent, since nothing here clamps
    // it.
    return MLShapedArray<float>::filled({1, channels, height, width}, [&](std::span<float> out) {
        for (int c = 0; c < channels; ++c)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    out[std::size_t((c * height + y) * width + x)] = latent[{0, c, top + y, left + x}];
    });
}

}  // namespace

// The web UI's second pass (setup_img2img_steps with its steps given): exactly the hires steps,
// the last of a schedule of int(steps / min(strength, 0.999)). Each row's numbers are the web
// UI's formula worked by hand; the pipelines' rule (int(schedule x strength) steps from the end)
// must then run exactly those steps of that schedule.
TEST(HiresFix, TheSecondPassRunsItsStepsOfTheWebUIsLongerSchedule) {
    struct Case {
        int steps;
        float strength;
        int schedule;  // int(steps / min(strength, 0.999))
        int runs;
        const char* why;
    };
    const Case cases[] = {
        {10, 0.5f, 20, 10, "the recipe's 10 steps, not int(10 x 0.5) = 5"},
        {10, 0.3f, 33, 10, "33.3 truncated: 33 x 0.3 would run only 9"},
        {20, 0.7f, 28, 20, "28.57 truncated"},
        {15, 0.35f, 42, 15, "42.86 truncated"},
        {20, 0.75f, 26, 20, "26.67 truncated"},
        {10, 1.0f, 10, 10, "strength 1 divides by 0.999: the whole schedule"},
        {10, 0.01f, 1000, 10, "1000 steps, the schedulers' most"},
        {20, 0.01f, 1000, 20, "2000 cut to the schedulers' most, still the last 20"},
        {10, 0.0f, 10, 0, "strength 0 runs no step"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The returned strength isn't simply the one asked for. For 10 steps at 0.3 the schedule
        // is 33 long and int(33 x 0.3) is 9, so the strength that comes back must be at least 10 /
        // 33 for the pipelines' rule to run 10.
        const PartialSchedule schedule = secondPassSchedule(c.steps, c.strength);
        EXPECT_EQ(schedule.stepCount, c.schedule);
        PipelineConfiguration second("p");
        second.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        second.stepCount = schedule.stepCount;
        const auto schedulers = makeSchedulers(1, second);
        const auto& scheduler = schedulers.front();
        const auto all = scheduler->calculateTimesteps(std::nullopt);
        const auto run = scheduler->calculateTimesteps(schedule.strength);
        ASSERT_EQ(int(run.size()), c.runs);
        // With no step run, front() would read an empty vector and the index would be one past the
        // end of the schedule.
        if (c.runs > 0) {
            // The count alone would also fit steps taken from the start of the schedule. Comparing
            // the first step run with the one c.runs from the end pins the position: for 10 of 20
            // that is element 10.
            EXPECT_EQ(run.front(), all[all.size() - std::size_t(c.runs)]) << "the last steps of the schedule";
        }
    }
    // A NaN compares false with every number, so a check written as "below 0 or above 1" would let
    // it through; it needs a refusal of its own.
    for (const float strength : {5.0f, -0.1f, std::nanf("")}) {
        EXPECT_THROW(secondPassSchedule(10, strength), PipelineArgumentError) << strength;
    }
    // A schedule that grows too long through a small strength is cut to 1000, but a step count
    // that is itself out of range is refused and not cut.
    for (const int steps : {0, -3, 1000000000}) EXPECT_THROW(secondPassSchedule(steps, 0.5f), PipelineArgumentError) << steps;
}

// The web UI's plain image-to-image (no "fix steps"): int(min(strength, 0.999) x steps) + 1 of
// the schedule's last steps, as a strength the pipelines' rule runs the same steps with.
TEST(HiresFix, AWebUIImageToImageStrengthRunsTheWebUIsSteps) {
    struct Case {
        int steps;
        float strength;
        int runs;
    };
    // Worked through, 20 steps at 0.75 give 15 + 1 = 16, and 25 at 0.05 give int(1.25) + 1 = 2. At
    // strength 1 the cap of 0.999 matters: int(9.99) + 1 = 10, where an uncapped strength would
    // ask for 11 of 10 steps.
    for (const Case c : {Case{20, 0.75f, 16}, Case{20, 0.5f, 11}, Case{30, 0.3f, 10}, Case{10, 1.0f, 10}, Case{25, 0.05f, 2}}) {
        // The raw strength wouldn't do here: the scheduler would run int(20 x 0.75) = 15 steps,
        // one short of the 16 expected, so the function returns a share that makes up the extra
        // step.
        const float share = webUIImageToImageStrength(c.steps, c.strength);
        PipelineConfiguration run("p");
        run.stepCount = c.steps;
        run.schedulerType = StableDiffusionScheduler::eulerDiscreteScheduler;
        EXPECT_EQ(int(makeSchedulers(1, run).front()->calculateTimesteps(share).size()), c.runs)
            << c.steps << " steps at " << c.strength;
    }
    // The formula's + 1 would still run one step at strength 0, so 0 is kept as 0.
    EXPECT_EQ(webUIImageToImageStrength(20, 0.0f), 0.0f);
}

// "Hires resize" to another aspect: enlarged to cover the target, the aspect kept, then the
// excess cropped about the centre in whole latent cells (the web UI's truncate_x and truncate_y).
TEST(HiresFix, AnotherAspectIsEnlargedToCoverAndCroppedAboutTheCentre) {
    struct Case {
        ImageSize first, target;
        // After the enlarged size come the cells cut at the left and then at the top. An odd
        // excess is halved downwards, so the extra cell goes from the right or the bottom: 1 cell
        // over gives 0 above, 3 over give 1 on the left.
        CoveringEnlargement expected;
        const char* why;
    };
    const Case cases[] = {
        {{512, 768}, {1024, 1536}, {{1024, 1536}, 0, 0}, "the same aspect: straight to the target"},
        {{512, 768}, {1024, 1024}, {{1024, 1536}, 0, 32}, "portrait to square: 64 rows cut, 32 above"},
        {{768, 512}, {1024, 1024}, {{1536, 1024}, 32, 0}, "landscape to square: 64 columns cut"},
        {{600, 800}, {1024, 768}, {{1024, 1365}, 0, 37}, "1024 x 800 // 600 = 1365; (1365 - 768) // 8 = 74 rows"},
        {{512, 512}, {1032, 1024}, {{1032, 1032}, 0, 0}, "one cell over: cut at the bottom"},
        {{512, 512}, {1024, 1048}, {{1048, 1048}, 1, 0}, "three cells over: one left, two right"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(coveringEnlargement(c.first, c.target), c.expected) << c.why;
    }
}

// Both routes to the second pass are run from the same first pass of 512 x 768 and 12 steps at
// strength 0.5, which doubles the hires steps into the schedule's length: 10 of 20, 8 of 16, and
// 12 of 24 when hires steps are 0. The logged configurations show what each pass was asked for.
TEST(HiresFix, TheSecondPassRunsAtTheTargetSizeFromTheFirstPassEnlarged) {
    struct Case {
        const char* name;
        int hiresSteps;
        bool throughImage;
        int width, height;
        int secondSteps;     // run
        int secondSchedule;  // of a schedule this long
        int cropTop;         // latent rows the enlargement loses above
    };
    const Case cases[] = {
        {"latent, hires steps 10", 10, false, 1024, 1536, 10, 20, 0},
        {"latent, hires steps 0 take the first pass's", 0, false, 1024, 1536, 12, 24, 0},
        {"latent, to a square: covered and cropped", 10, false, 1024, 1024, 10, 20, 32},
        {"through an upscaler", 8, true, 1024, 1536, 8, 16, 0},
        {"through an upscaler, to a square", 8, true, 1024, 1024, 8, 16, 32},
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
        hires.width = c.width;
        hires.height = c.height;
        hires.steps = c.hiresSteps;
        hires.denoisingStrength = 0.5f;
        std::vector<std::pair<int, int>> reports;
        std::vector<std::pair<int, int>> enlarged;
        if (c.throughImage) {
            // Setting this callback switches the second pass from enlarged latents to an enlarged
            // image. Recording the size of what comes in shows later that it was called once, with
            // the first pass's 512 x 768 result.
            hires.enlargeImage = [&](const CGImage& image, int width, int height) {
                enlarged.emplace_back(image.width(), image.height());
                CGImage big(width, height);
                // Column 0 carries its row number modulo 251. The square target cuts 32 cells, or
                // 256 rows, above, and a plain byte would wrap after 256 and hide exactly that
                // shift; modulo 251 it shows as a difference of 5.
                for (int y = 0; y < height; ++y) big.setPixel(0, y, std::uint8_t(y % 251), 0, 0, 255);
                return big;
            };
        }
        const auto images = generateImagesWithHiresFix(pipeline, first, hires, [&](const PipelineProgress& p) {
            reports.emplace_back(p.step, p.stepCount);
            return true;
        });
        // The two references below index the log, so any other number of runs has to end the test
        // first.
        ASSERT_EQ(log->runs.size(), 2u) << c.name;
        const PipelineConfiguration& one = log->runs[0];
        const PipelineConfiguration& two = log->runs[1];
        EXPECT_EQ(one.width, 512) << c.name;
        EXPECT_EQ(one.height, 768) << c.name;
        EXPECT_EQ(one.stepCount, 12) << c.name;
        EXPECT_TRUE(one.disableSafety) << c.name << ": nobody sees the first pass";
        EXPECT_EQ(two.width, c.width) << c.name;
        EXPECT_EQ(two.height, c.height) << c.name;
        EXPECT_EQ(two.stepCount, c.secondSchedule) << c.name;
        EXPECT_EQ(two.seed, 77u) << c.name << ": the same seed";
        // The first pass's disabled safety check must not carry over, since the second pass makes
        // the picture that is returned.
        EXPECT_FALSE(two.disableSafety) << c.name;
        EXPECT_EQ(two.pipelineMode(), PipelineMode::imageToImage) << c.name;
        if (c.throughImage) {
            ASSERT_TRUE(two.startingImage) << c.name;
            EXPECT_FALSE(two.startingLatent) << c.name;
            EXPECT_EQ(enlarged, (std::vector<std::pair<int, int>>{{512, 768}})) << c.name;
            ASSERT_EQ(two.startingImage->width(), c.width) << c.name;
            ASSERT_EQ(two.startingImage->height(), c.height) << c.name;
            // Row y of the start is row y + 8 x cropTop of the enlarged image.
            for (const int y : {0, 1, c.height - 1}) {
                EXPECT_EQ(two.startingImage->pixel(0, y)[0], (y + 8 * c.cropTop) % 251) << c.name << " row " << y;
            }
        } else {
            ASSERT_TRUE(two.startingLatent) << c.name;
            EXPECT_FALSE(two.startingImage) << c.name;
            // The last step's latents of the first pass, enlarged bilinearly to cover [192, 128]
            // and cut to the target's cells.
            const MLShapedArray<float> last = MLShapedArray<float>::filled({1, 4, 96, 64}, [&](std::span<float> out) {
                // This rebuilds what RecordingPipeline reports at its twelfth step, so a second
                // pass started from an earlier step's latents fails the comparison.
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = 12.0f + float(i % 5);
            });
            const auto covering = upscaledLatent(last, 192, 128, LatentUpscale::bilinear);
            // The comparison is exact, with no tolerance. For the square target the window keeps
            // rows 32 to 159 of the 192 enlarged ones.
            EXPECT_EQ(*two.startingLatent, window(covering, c.cropTop, 0, c.height / 8, c.width / 8)) << c.name;
        }
        ASSERT_EQ(images.size(), 1u) << c.name;
        EXPECT_EQ(images.front()->width(), c.width) << c.name;
        // One run of 12 + the second pass's steps, counted through.
        ASSERT_EQ(reports.size(), std::size_t(12 + c.secondSteps)) << c.name;
        // The caller sees one continuous run: with 10 hires steps the second pass's first report
        // is step 12 of 22, not step 0 of 10.
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i], (std::pair<int, int>{int(i), 12 + c.secondSteps})) << c.name << " report " << i;
        }
    }
}

// Whatever would be refused is refused before the first pass's first step, and nothing is enlarged.
TEST(HiresFix, EveryArgumentIsRefusedBeforeTheFirstStep) {
    struct Case {
        int width, height;
        int steps;
        float strength;
        int firstWidth;
        const char* why;
    };
    // Each row breaks one rule while the rest of the request is in order where it can be. 1544 is
    // 193 x 8 and so on the grid, just above the limit of 1536, and 2147483640 is a multiple of 8
    // too, so the grid check can't be what stops it. The last row has a good target and a first
    // pass wider than 1024.
    const Case cases[] = {
        {1024, 1540, 10, 0.5f, 512, "a side off the grid of 8"},
        {1024, 1544, 10, 0.5f, 512, "past twice the model's own"},
        {2147483640, 2147483640, 10, 0.5f, 512, "2^31 - 8 each way: nothing is enlarged to it"},
        {2147483647, 2147483647, 10, 0.5f, 512, "2^31 - 1 each way"},
        {0, 0, 10, 0.5f, 512, "no size"},
        {-64, 1024, 10, 0.5f, 512, "a negative side"},
        {1024, 1536, 10, 5.0f, 512, "strength 5 is not run as 1"},
        {1024, 1536, 10, -0.5f, 512, "a negative strength"},
        {1024, 1536, 10, std::nanf(""), 512, "no strength at all"},
        {1024, 1536, -1, 0.5f, 512, "negative hires steps"},
        {1024, 1536, 1000000000, 0.5f, 512, "a billion hires steps"},
        {1024, 1536, 10, 0.5f, 1032, "a first pass the model does not run"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<RecordingPipeline::Log>();
        RecordingPipeline pipeline(log);
        PipelineConfiguration first("a cat");
        first.width = c.firstWidth;
        first.height = 768;
        first.stepCount = 12;
        first.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        HiresFix hires;
        hires.width = c.width;
        hires.height = c.height;
        hires.steps = c.steps;
        hires.denoisingStrength = c.strength;
        int enlargements = 0, steps = 0;
        // The callback is set for each row, so an enlargement tried before the arguments are
        // checked would be counted, as would a step reported to the handler below.
        hires.enlargeImage = [&](const CGImage&, int width, int height) {
            ++enlargements;
            return CGImage(width, height);
        };
        EXPECT_THROW(generateImagesWithHiresFix(pipeline, first, hires,
                                                [&](const PipelineProgress&) {
                                                    ++steps;
                                                    return true;
                                                }),
                     PipelineArgumentError)
            << c.why;
        EXPECT_TRUE(log->runs.empty()) << c.why << ": a pass was started";
        EXPECT_EQ(steps, 0) << c.why;
        EXPECT_EQ(enlargements, 0) << c.why;
    }
}

TEST(HiresFix, AStopInEitherPassGivesNoImagesAndMoreThanOneImageIsRefused) {
    // The handler says yes to the first stopAt reports and no to the next. With 12 steps in the
    // first pass, 3 stops at its fourth step and 14 stops at the third step of the second pass.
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
        // A stop in the first pass must keep the second from starting, so one run is logged; a
        // stop in the second leaves two.
        EXPECT_EQ(log->runs.size(), stopAt < 12 ? 1u : 2u) << stopAt;
    }
    auto log = std::make_shared<RecordingPipeline::Log>();
    RecordingPipeline pipeline(log);
    PipelineConfiguration two("a cat");
    two.imageCount = 2;
    EXPECT_THROW(generateImagesWithHiresFix(pipeline, two, HiresFix{}, {}), PipelineArgumentError);
    EXPECT_TRUE(log->runs.empty());
}
