// The generation run: seeds, prompt joining and censoring, the library configuration, previews,
// the safe-content steps, cancellation, library errors and the batch store.

#include "FakeDiffusionPipeline.h"

#include "core/engine/Pipeline.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/preparation/PipelineFactory.h"
#include "core/recipes/RunRecipe.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDModelFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QThread>

#include <cmath>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>

using namespace Kavro;
using enginetest::ScriptedClassifier;
using enginetest::ScriptedPipeline;

namespace {

NSFWDetector::DetectionResult confidence(float value) { return NSFWDetector::Success{value}; }
NSFWDetector::DetectionResult failure() { return NSFWDetector::Error{QStringLiteral("boom")}; }

// A real library pipeline with the app's stores of its own and a classifier that is never asked.
struct LibraryRun {
    explicit LibraryRun(std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol> library) : last(*defaults)
    {
        PipelineServices services;
        services.classifier = std::make_shared<ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
        services.batchResults = &batch;
        services.lastGeneration = &last;
        pipeline = std::make_unique<Pipeline>(std::move(library), 0xFFFFFFFFu, PipelineModelKind::sd, services);
    }

    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    BatchResults batch;
    LastGeneration last;
    std::unique_ptr<Pipeline> pipeline;
};

// A run with fakes around it: scripted draws, a fixed clock, its own stores.
struct RunFixture {
    explicit RunFixture(std::vector<NSFWDetector::DetectionResult> answers = {}, bool available = true,
                        PipelineModelKind kind = PipelineModelKind::sd)
        : library(std::make_shared<ScriptedPipeline>()),
          classifier(std::make_shared<ScriptedClassifier>(std::move(answers), available)),
          last(*defaults)
    {
        PipelineServices services;
        services.classifier = classifier;
        services.randomDraw = [this] { return draws.empty() ? 7u : next(); };
        services.clock = [this] { return clockValue += 0.25; };
        services.wallClock = [] { return 1700000000.75; };
        services.batchResults = &batch;
        services.lastGeneration = &last;
        pipeline = std::make_unique<Pipeline>(library, 0xFFFFFFFFu, kind, services);
    }

    std::uint32_t next()
    {
        const auto value = draws.front();
        draws.pop_front();
        return value;
    }

    GenerationOutcome run(const GenerationRequest& request)
    {
        auto outcome = pipeline->generate(request);
        testsupport::runMainQueueUntilIdle();
        return outcome;
    }

    std::shared_ptr<ScriptedPipeline> library;
    std::shared_ptr<ScriptedClassifier> classifier;
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    BatchResults batch;
    LastGeneration last;
    std::deque<std::uint32_t> draws;
    double clockValue = 0;
    std::unique_ptr<Pipeline> pipeline;
};

GenerationRequest request(int imageCount = 1, std::optional<std::uint32_t> seed = 42u)
{
    GenerationRequest r;
    r.prompt = QStringLiteral("a cat");
    r.stepCount = 3;
    r.seed = seed;
    r.imageCount = imageCount;
    r.guidanceScale = 6.5f;
    return r;
}

TEST(PipelineRunHelpers, PreviewMasks)
{
    struct Row {
        int steps, previews;
        std::vector<int> selected;
    };
    const Row rows[] = {
        {20, 5, {0, 4, 8, 12, 16}}, {10, 4, {0, 3, 5, 8}}, {4, 3, {0, 1, 3}}, {5, 10, {0, 1, 2, 3, 4}},
        {25, 2, {0, 13}},  // 12.5 rounds away from zero
        {20, 0, {}},       {0, 5, {}},
    };
    for (const auto& row : rows) {
        const auto mask = evenlySpacedStepMask(row.steps, row.previews);
        ASSERT_EQ(mask.size(), static_cast<std::size_t>(row.steps));
        std::vector<int> selected;
        for (int i = 0; i < row.steps; ++i)
            if (mask[i])
                selected.push_back(i);
        EXPECT_EQ(selected, row.selected) << row.steps << " steps, " << row.previews << " previews";
    }
}

TEST(PipelineRunHelpers, BoundedSeedsMultiplyShiftAndReject)
{
    // Reference: m = r * n; reject while low word < (2^32 - n) mod n; answer the high word.
    const auto reference = [](std::deque<std::uint32_t> draws, std::uint32_t n) {
        const std::uint32_t threshold = static_cast<std::uint32_t>((std::uint64_t(1) << 32) % n);
        for (;;) {
            const std::uint64_t m = std::uint64_t(draws.front()) * n;
            draws.pop_front();
            if (static_cast<std::uint32_t>(m) >= threshold)
                return static_cast<std::uint32_t>(m >> 32);
        }
    };
    struct Row {
        std::uint32_t bound;
        std::deque<std::uint32_t> draws;
        std::uint32_t expected;
        int used;
        const char* why;
    };
    const Row rows[] = {
        {3, {0, 0x80000000u}, 1, 2, "n = 3: a low word of 0 is below 1 and is rejected"},
        {3, {0xFFFFFFFFu}, 2, 1, "top of the range"},
        {1, {12345}, 0, 1, "a bound of 1 always gives 0"},
        {1000, {0x40000001u}, 250, 1, "a quarter of the range"},
    };
    for (const auto& row : rows) {
        std::deque<std::uint32_t> draws = row.draws;
        const auto value = randomSeed(row.bound, [&] {
            const auto r = draws.front();
            draws.pop_front();
            return r;
        });
        EXPECT_EQ(value, row.expected) << row.why;
        EXPECT_EQ(value, reference(row.draws, row.bound)) << row.why;
        EXPECT_EQ(static_cast<int>(row.draws.size() - draws.size()), row.used) << row.why;
    }

    // Uniform over 0..<10 from a real generator: chi-squared with 9 degrees of freedom stays far
    // below 27.9 (p = 0.001).
    std::mt19937 engine(1234);
    int counts[10] = {};
    const int samples = 100000;
    for (int i = 0; i < samples; ++i)
        ++counts[randomSeed(10, [&] { return static_cast<std::uint32_t>(engine()); })];
    double chiSquared = 0;
    for (const int count : counts)
        chiSquared += std::pow(count - samples / 10.0, 2) / (samples / 10.0);
    EXPECT_LT(chiSquared, 27.9);
}

TEST(PipelineRunCensoring, ThePartsCasesAndTheReferenceTables)
{
    struct Row {
        const char* prompt;
        const char* censored;
        const char* why;
    };
    const Row rows[] = {
        {"a nude, naked, portrait", "a, portrait", "terms removed, separators tidied"},
        {"Naked woman", "Naked woman", "case-sensitive"},
        {"sexy dress", "sexy dress", "whole words only"},
        {"non-nude photo", "non photo", "a hyphen is a word edge"},
        {"a   b", "a  b", "three blanks become two: one pass"},
        {"a (b) [c] $d^ * nude.+?", "a (b) [c] $d^ * .+?", "metacharacters in the prompt are plain text"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(censorPrompt(QString::fromUtf8(row.prompt)).toStdString(), row.censored) << row.why;

    EXPECT_EQ(censoredTerms().size(), 46u);
    EXPECT_EQ(censoredTerms()[13], censoredTerms()[43]) << "\"vagina\" stands twice";

    std::ifstream file(KAVRO_TEST_DATA_DIR "/censor_table.json");
    ASSERT_TRUE(file);
    const auto table = nlohmann::json::parse(file);
    int rowsChecked = 0;
    for (const char* group : {"ascii", "unicode"})
        for (const auto& row : table.at(group)) {
            const auto prompt = QString::fromStdString(row[0].get<std::string>());
            EXPECT_EQ(censorPrompt(prompt).toStdString(), row[1].get<std::string>()) << group << ": " << row[0];
            ++rowsChecked;
        }
    EXPECT_GT(rowsChecked, 300);

    // Bad input: unpaired surrogates and a long prompt are censored without error.
    QString odd = QStringLiteral("nude ") + QChar(0xD800) + QStringLiteral(" x");
    EXPECT_EQ(censorPrompt(odd), QStringLiteral(" ") + QChar(0xD800) + QStringLiteral(" x"));
    const QString longPrompt = QStringLiteral("nude cat ").repeated(1200);
    EXPECT_EQ(censorPrompt(longPrompt).count(QStringLiteral("cat")), 1200);
}

TEST(PipelineRunSeeds, EveryImageCarriesItsOwnSeed)
{
    RunFixture fixture;
    fixture.draws = {1001, 2002};
    const auto outcome = fixture.run(request(3, 42u));
    const auto configurations = fixture.library->recorded();
    ASSERT_EQ(configurations.size(), 3u);
    EXPECT_EQ(configurations[0].seed, 42u);
    EXPECT_EQ(configurations[1].seed, 1001u);
    EXPECT_EQ(configurations[2].seed, 2002u);
    const auto& images = fixture.batch.batchImages();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].seed, 42u);
    EXPECT_EQ(images[1].seed, 1001u);
    EXPECT_EQ(images[2].seed, 2002u);
    EXPECT_EQ(fixture.last.lastGeneratedSeed(), 2002u) << "the seed of the image the pane shows";
    EXPECT_EQ(outcome.lastSeed, 2002u);
    EXPECT_EQ(images[2].interval, 1700000000.0) << "a whole-second time stamp";
    EXPECT_FALSE(outcome.userCanceled);
    ASSERT_TRUE(outcome.itsPerSecond);
    EXPECT_DOUBLE_EQ(*outcome.itsPerSecond, 4.0) << "every step took 0.25 s on the fake clock";

    RunFixture drawn;
    drawn.draws = {0xDEADBEEFu};
    const auto random = drawn.run(request(1, std::nullopt));
    EXPECT_EQ(drawn.library->recorded()[0].seed, 0xDEADBEEFu) << "largest maxSeed: the draw itself";
    EXPECT_EQ(random.lastSeed, 0xDEADBEEFu);
}

TEST(PipelineRunConfiguration, ModelKindsSchedulersAndPrompts)
{
    struct Row {
        PipelineModelKind kind;
        float scale;
        float shift;
        std::size_t controlNets;
        const char* why;
    };
    const Row rows[] = {
        {PipelineModelKind::sdxl, 0.13025f, 0.0f, 1, "SDXL: its scale factor, the ControlNet image"},
        {PipelineModelKind::sd3, 1.5305f, 0.0609f, 0, "SD3: scale and shift, no ControlNet"},
        {PipelineModelKind::sd, 0.18215f, 0.0f, 1, "SD: default scale, the ControlNet image"},
    };
    for (const auto& row : rows) {
        RunFixture fixture({}, true, row.kind);
        auto r = request();
        r.stylePrompt = QStringLiteral("oil painting");
        r.negativePrompt = QStringLiteral("nude blur");
        r.scheduler = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        r.timeStepSpacing = TimeStepSpacing::leading;
        r.strength = 0.75;
        QImage guide(4, 4, QImage::Format_RGBA8888);
        guide.fill(Qt::white);
        r.controlNetImages = {makeImageHandle(guide)};
        fixture.run(r);
        const auto configuration = fixture.library->recorded().at(0);
        EXPECT_FLOAT_EQ(configuration.encoderScaleFactor, row.scale) << row.why;
        EXPECT_FLOAT_EQ(configuration.decoderScaleFactor, row.scale) << row.why;
        EXPECT_FLOAT_EQ(configuration.decoderShiftFactor, row.shift) << row.why;
        EXPECT_EQ(configuration.controlNetInputs.size(), row.controlNets) << row.why;
        EXPECT_EQ(configuration.schedulerTimestepShift, 3.0f);
        EXPECT_EQ(configuration.schedulerType, StableDiffusion::StableDiffusionScheduler::dpmSolverMultistepScheduler);
        EXPECT_EQ(configuration.schedulerTimestepSpacing, StableDiffusion::TimeStepSpacing::leading);
        EXPECT_EQ(configuration.prompt, "a cat, oil painting");
        EXPECT_EQ(configuration.negativePrompt, "nude blur") << "the negative prompt is never censored";
        EXPECT_FLOAT_EQ(configuration.strength, 0.75f);
        EXPECT_TRUE(configuration.useDenoisedIntermediates);
        EXPECT_EQ(configuration.guidanceScale, 6.5f);
    }
}

// Each ControlNet image reaches an SD model with its own weight, start and end, whichever images
// before it were left out.
TEST(PipelineRunConfiguration, EachControlNetImageKeepsItsGuidance)
{
    RunFixture fixture({}, true, PipelineModelKind::sd);
    auto r = request();
    QImage guide(4, 4, QImage::Format_RGBA8888);
    guide.fill(Qt::white);
    r.controlNetImages = {ImageHandle(), makeImageHandle(guide), makeImageHandle(guide)};
    r.controlNetGuidance = {{0.1f}, {0.5f, 0.2f, 0.8f}, {1.5f}};
    fixture.run(r);
    const auto configuration = fixture.library->recorded().at(0);
    ASSERT_EQ(configuration.controlNetInputs.size(), 2u);
    EXPECT_EQ(configuration.controlNetGuidance,
              (std::vector<StableDiffusion::ControlNetGuidance>{{0.5f, 0.2f, 0.8f}, {1.5f}}));
}

// A mask goes to the library with its guide image, and the stored result says how it was used; a
// run without one records none.
TEST(PipelineRunConfiguration, AMaskReachesTheLibraryAndTheStoredResultRecordsIt)
{
    RunFixture fixture({confidence(0.1f), confidence(0.1f), confidence(0.1f)});
    QImage guide(8, 8, QImage::Format_RGBA8888), mask(8, 8, QImage::Format_RGBA8888);
    guide.fill(qRgb(10, 200, 30));
    mask.fill(Qt::white);
    auto masked = request();
    masked.disableSafety = true;
    masked.strength = 0.6;
    masked.startingImage = makeImageHandle(guide);
    masked.maskImage = makeImageHandle(mask);
    masked.maskBlur = 9;
    masked.onlyMasked = true;
    const auto outcome = fixture.run(masked);
    const auto recorded = fixture.library->recorded();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& sent = recorded.back();
    ASSERT_TRUE(sent.maskImage);
    EXPECT_EQ(sent.maskImage->width(), 8);
    EXPECT_EQ(sent.maskImage->pixel(3, 3)[0], 255);
    EXPECT_EQ(sent.maskBlur, 9);
    EXPECT_TRUE(sent.onlyMasked);
    ASSERT_TRUE(fixture.last.lastInpaint());
    EXPECT_EQ(*fixture.last.lastInpaint(), (InpaintSettings{9, true, 32, false})) << "the fake is no inpainting model";
    EXPECT_EQ(fixture.last.lastInpaintParameters(),
              QStringLiteral("Mask blur: 9, Inpaint area: Only masked, Masked area padding: 41, Inpaint kind: Masked image-to-image"));
    // The image's own recipe says the same, and is read back whole.
    ASSERT_TRUE(outcome.image);
    const auto parameters = parseGenerationParameters(outcome.image->text(parametersKey));
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->value(QStringLiteral("Mask blur")), QStringLiteral("9"));
    EXPECT_EQ(parameters->value(QStringLiteral("Inpaint area")), QStringLiteral("Only masked"));
    EXPECT_EQ(parameters->value(QStringLiteral("Masked area padding")), QStringLiteral("41")) << "the crop's margin: padding and blur";
    EXPECT_EQ(parameters->value(QStringLiteral("Inpaint kind")), QStringLiteral("Masked image-to-image"));
    EXPECT_EQ(parameters->value(QStringLiteral("Denoising strength")), QStringLiteral("0.6"));

    auto plain = masked;
    plain.maskImage = nullptr;
    const auto plainOutcome = fixture.run(plain);
    ASSERT_TRUE(plainOutcome.image);
    EXPECT_FALSE(plainOutcome.image->text(parametersKey).contains(QStringLiteral("Mask blur")));
    EXPECT_FALSE(fixture.library->recorded().back().maskImage);
    EXPECT_FALSE(fixture.last.lastInpaint());
    EXPECT_TRUE(fixture.last.lastInpaintParameters().isEmpty());
}

TEST(PipelineRunSafety, FinishedImagesByConfidenceAndFilter)
{
    struct Row {
        NSFWDetector::DetectionResult answer;
        bool disableSafety;
        bool kept;
        bool flagged;
        bool sensitive;
        bool checkFailed;
        const char* logged;
        const char* why;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {confidence(0.9f), false, false, true, true, false, "90.0 % NSFW", "0.9 with the filter on: dropped"},
        {confidence(0.5f), false, true, false, false, false, "50.0 % NSFW", "0.5 passes: strictly greater"},
        {confidence(0.9f), true, true, true, false, false, "90.0 % NSFW", "filter off keeps a flagged image"},
        {confidence(nan), false, false, true, true, false, "nan % NSFW", "NaN with the filter on counts as unsafe"},
        {confidence(1.5f), false, false, true, true, false, "150.0 % NSFW", "above 1 counts as unsafe"},
        {confidence(-0.1f), false, false, true, true, false, "-10.0 % NSFW", "below 0 counts as unsafe"},
        {confidence(nan), true, true, false, false, false, "nan % NSFW", "NaN with the filter off keeps it unflagged"},
        {failure(), false, false, false, false, true, "NSFW Detection failed",
         "a failed check with the filter on drops the image as a failed check, not as sensitive content"},
        {failure(), true, true, false, false, false, "NSFW Detection failed", "a failed check with the filter off keeps it unflagged"},
    };
    for (const auto& row : rows) {
        testsupport::CapturedConsole console;
        RunFixture fixture({row.answer});
        fixture.last.setLastFullPrompt(QStringLiteral("before"));
        safetyCheckFailed().store(!row.checkFailed);  // the run clears what an earlier run left
        auto r = request();
        r.disableSafety = row.disableSafety;
        r.prompt = QStringLiteral("a nude cat");
        const auto outcome = fixture.run(r);
        EXPECT_EQ(bool(outcome.image), row.kept) << row.why;
        EXPECT_EQ(outcome.isNSFW, row.flagged) << row.why;
        EXPECT_EQ(outcome.safetyCheckFailed, row.checkFailed) << row.why;
        EXPECT_EQ(sensitiveContentDetected().load(), row.sensitive) << row.why;
        EXPECT_EQ(safetyCheckFailed().load(), row.checkFailed) << row.why;
        ASSERT_EQ(fixture.batch.batchImages().size(), 1u) << row.why;
        EXPECT_EQ(bool(fixture.batch.batchImages()[0].image), row.kept) << row.why;
        EXPECT_EQ(fixture.batch.batchImages()[0].isNSFW, row.flagged) << row.why;
        EXPECT_EQ(fixture.last.lastFullPrompt(), row.kept ? (row.disableSafety ? "a nude cat" : "a cat") : "before")
            << row.why;
        EXPECT_TRUE(console.contains(row.logged)) << row.why;
    }
    safetyCheckFailed().store(false);
}

TEST(PipelineRunSafety, UnavailableDetectorRefusesBeforeTheLibrary)
{
    RunFixture fixture({}, /*available=*/false);
    try {
        fixture.pipeline->generate(request());
        FAIL() << "expected SafetyFilterUnavailable";
    } catch (const SafetyFilterUnavailable& error) {
        EXPECT_NE(std::string(error.what()).find("/bundled/NSFW.mlmodelc"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("model.pt missing"), std::string::npos);
    }
    EXPECT_TRUE(fixture.library->recorded().empty());

    auto off = request();
    off.disableSafety = true;
    EXPECT_TRUE(fixture.run(off).image) << "with the filter off the run goes ahead";
}

TEST(PipelineRunSafety, RealDetectorOnATinyClassifier)
{
    testsupport::TemporaryDirectory folder;
    testsupport::writeModelFolder(folder / "NSFW.mlmodelc",
                                  {"def forward(self, image):\n"
                                   "    return torch.tensor([[0.2, 0.8]]) + image.mean() * 0.0\n",
                                   {{"image", {1, 3, 8, 8}}},
                                   {{"probs", {1, 2}}},
                                   {},
                                   {"SFW", "NSFW"}});
    const NSFWDetector detector(folder / "NSFW.mlmodelc");
    RunFixture fixture;
    PipelineServices services;
    services.classifier = std::make_shared<DetectorClassifier>(detector);
    services.batchResults = &fixture.batch;
    services.lastGeneration = &fixture.last;
    Pipeline pipeline(fixture.library, 0xFFFFFFFFu, PipelineModelKind::sd, services);
    const auto outcome = pipeline.generate(request());
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(outcome.image);
    EXPECT_TRUE(outcome.isNSFW);
}

TEST(PipelineRunPreviews, PublishedImagesByMaskAndFilter)
{
    struct Row {
        int previews;
        bool disableSafety;
        std::vector<NSFWDetector::DetectionResult> answers;
        std::vector<std::size_t> sizes;  // currentImages.size() per published step
        std::vector<bool> firstIsImage;
        const char* why;
    };
    const Row rows[] = {
        {0, false, {}, {0, 0, 0}, {false, false, false}, "filter on, no previews: empty lists"},
        {0, true, {}, {1, 1, 1}, {false, false, false}, "filter off, no previews: one empty slot"},
        {3, true, {}, {1, 1, 1}, {true, true, true}, "filter off: every decoded preview"},
        {3, false, {confidence(0.9f), confidence(0.1f), failure(), confidence(0.0f)}, {0, 1, 0},
         {false, true, false}, "filter on: a rejected and a failed preview are withheld"},
        {3, false, {confidence(std::numeric_limits<float>::quiet_NaN()), confidence(1.2f), confidence(0.2f), confidence(0.0f)},
         {0, 0, 1}, {false, false, true}, "filter on: NaN and out-of-range previews are withheld"},
    };
    for (const auto& row : rows) {
        RunFixture fixture(row.answers);
        std::vector<std::size_t> sizes;
        std::vector<bool> firstIsImage;
        auto subscription = fixture.pipeline->progressPublisher().subscribe([&](const auto& value) {
            if (!value)
                return;
            sizes.push_back(value->currentImages.size());
            firstIsImage.push_back(!value->currentImages.empty() && value->currentImages[0]);
        });
        auto r = request();
        r.previews = row.previews;
        r.disableSafety = row.disableSafety;
        fixture.run(r);
        EXPECT_EQ(sizes, row.sizes) << row.why;
        EXPECT_EQ(firstIsImage, row.firstIsImage) << row.why;
        EXPECT_EQ(fixture.library->decodes.load(), row.previews) << row.why;
    }
}

// The first full decode teaches the model's latent colours; from then on every step of every run
// shows the latent preview and nothing more is decoded for previews.
TEST(PipelineRunPreviews, TheFirstDecodeTeachesLatentPreviewsForEveryLaterStep)
{
    RunFixture fixture;
    fixture.library->varyingLatents = true;
    fixture.library->decodedSide = 32;
    auto r = request();
    r.stepCount = 4;
    r.previews = 1;
    r.disableSafety = true;
    std::vector<bool> shown;
    std::vector<QSize> sizes;
    auto subscription = fixture.pipeline->progressPublisher().subscribe([&](const auto& value) {
        if (!value)
            return;
        const bool image = !value->currentImages.empty() && value->currentImages[0];
        shown.push_back(image);
        if (image)
            sizes.push_back(value->currentImages[0]->size());
    });
    fixture.run(r);
    EXPECT_EQ(fixture.library->decodes.load(), 1) << "the masked step, decoded";
    ASSERT_EQ(shown.size(), 4u);
    const auto decodedAt = std::find(shown.begin(), shown.end(), true);
    ASSERT_NE(decodedAt, shown.end());
    EXPECT_TRUE(std::all_of(decodedAt, shown.end(), [](bool s) { return s; })) << "every step after it is previewed";

    shown.clear();
    sizes.clear();
    fixture.run(r);
    EXPECT_EQ(fixture.library->decodes.load(), 1) << "no decode in a later run";
    EXPECT_EQ(shown, std::vector<bool>(4, true));
    EXPECT_EQ(sizes, std::vector<QSize>(4, QSize(32, 32))) << "each latent pixel a block of 8";

    r.previews = 0;
    shown.clear();
    fixture.run(r);
    EXPECT_EQ(shown, std::vector<bool>(4, false)) << "previews off: none";
}

// The colours a start learnt are kept beside the model's decoder: the next start (a new Pipeline
// on the same folder) previews every step of its first run without a decode, until the decoder
// file is replaced; a kept file that is not ours is ignored and rewritten.
TEST(PipelineRunPreviews, LearntColoursAreKeptForTheNextStartOfTheSameDecoder)
{
    testsupport::TemporaryDirectory model;
    const auto decoder = model / "VAEDecoder.mlmodelc";
    const auto kept = decoder / PreviewMaker::keptColoursFile;
    std::filesystem::create_directories(decoder);
    const auto writeDecoder = [&](const char* content) { std::ofstream(decoder / "model.pt", std::ios::trunc) << content; };
    writeDecoder("decoder weights");
    auto r = request();
    r.stepCount = 4;
    r.previews = 1;
    r.disableSafety = true;
    // A start of the app on the folder: its decodes for previews and the steps it previewed.
    const auto start = [&] {
        RunFixture fixture;
        fixture.library->varyingLatents = true;
        fixture.library->decodedSide = 32;
        fixture.pipeline->setWeightChanges(std::make_shared<StableDiffusion::MLWeightChangesSlot>(), model.path());
        int shown = 0;
        auto subscription = fixture.pipeline->progressPublisher().subscribe([&](const auto& value) {
            if (value && !value->currentImages.empty() && value->currentImages[0])
                ++shown;
        });
        fixture.run(r);
        return std::make_pair(fixture.library->decodes.load(), shown);
    };
    const auto learnt = start();
    EXPECT_EQ(learnt.first, 1) << "the first start decodes to learn";
    ASSERT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(start(), std::make_pair(0, 4)) << "the next start previews every step without a decode";

    writeDecoder("the decoder of another import");
    EXPECT_EQ(start().first, 1) << "another decoder file: learnt again";
    EXPECT_EQ(start(), std::make_pair(0, 4)) << "and kept for it";

    for (const char* notOurs : {"not json", "{\"format\": 1, \"channels\": 4}", "[]"}) {
        std::ofstream(kept, std::ios::trunc) << notOurs;
        EXPECT_EQ(start().first, 1) << notOurs;
        EXPECT_EQ(start(), std::make_pair(0, 4)) << notOurs;
    }
}

// Work on an image the run will drop is not done: a run cancelled meanwhile publishes no preview
// (no decode, no check) and does not check its finished image.
TEST(PipelineRunBatches, ACancelledRunDecodesAndChecksNothingItWillDrop)
{
    struct Row {
        const char* why;
        bool cancelAfterSteps;  // else before the first step
    };
    for (const Row row : {Row{"cancelled before the first step", false}, Row{"cancelled while the image decodes", true}}) {
        SCOPED_TRACE(row.why);
        RunFixture fixture({NSFWDetector::Success{0.1f}});
        if (row.cancelAfterSteps)
            fixture.library->afterSteps = [](const StableDiffusion::PipelineConfiguration& configuration) {
                configuration.cancellation.cancel();
            };
        else
            fixture.library->beforeImage = [&](int) { fixture.pipeline->setCanceled(true); };
        auto asked = request(1);
        asked.previews = asked.stepCount;
        const auto outcome = fixture.run(asked);
        EXPECT_TRUE(outcome.userCanceled);
        EXPECT_FALSE(outcome.image);
        EXPECT_EQ(fixture.library->decodes.load(), row.cancelAfterSteps ? asked.stepCount : 0) << "previews decoded";
        EXPECT_EQ(fixture.classifier->checks, row.cancelAfterSteps ? asked.stepCount : 0)
            << "only previews shown before the cancel were checked; the image never was";
        ASSERT_EQ(fixture.batch.batchImages().size(), 1u);
        EXPECT_FALSE(fixture.batch.batchImages()[0].image);
    }
}

TEST(PipelineRunBatches, CancelErrorsAndReplacement)
{
    {
        RunFixture fixture;
        fixture.library->beforeImage = [&](int image) {
            if (image == 1)
                fixture.pipeline->setCanceled(true);
        };
        fixture.draws = {5, 6};
        const auto outcome = fixture.run(request(3));
        EXPECT_EQ(fixture.library->recorded().size(), 2u) << "no third image after a cancel during the second";
        ASSERT_EQ(fixture.batch.batchImages().size(), 2u);
        EXPECT_FALSE(fixture.batch.batchImages()[1].image) << "the second entry is stored without image";
        EXPECT_TRUE(outcome.userCanceled);
        EXPECT_FALSE(outcome.image);
        // The first image's store step ran on the main queue after the cancel, so it recorded
        // nothing; the globals keep their earlier values.
        EXPECT_EQ(fixture.last.lastGeneratedSeed(), 0u);
    }
    {
        RunFixture fixture;
        fixture.library->throwAtImage = 1;
        EXPECT_THROW(fixture.run(request(3)), std::runtime_error);
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(fixture.batch.batchImages().size(), 1u) << "image 1 stays stored";
        EXPECT_TRUE(fixture.batch.batchImages()[0].image);
        EXPECT_EQ(fixture.last.lastGeneratedSeed(), 42u);
    }
    {
        RunFixture fixture;
        fixture.batch.setBatchImages(std::vector<BatchImage>(5));
        fixture.run(request(2));
        EXPECT_EQ(fixture.batch.batchImages().size(), 2u) << "a run's first image replaces the batch";
    }
    {
        // No image requested: no step sample, so no rate; the duration is 0.
        RunFixture fixture;
        const auto outcome = fixture.run(request(0));
        EXPECT_FALSE(outcome.itsPerSecond);
        EXPECT_EQ(outcome.interval, 0.0);
    }
}

TEST(PipelineRunLifetime, ReleaseUnloadsAndPrints)
{
    testsupport::CapturedConsole console;
    auto library = std::make_shared<ScriptedPipeline>();
    {
        PipelineServices services;
        services.classifier = std::make_shared<ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
        Pipeline pipeline(library, 0xFFFFFFFFu, PipelineModelKind::sd, services);
    }
    EXPECT_EQ(library->unloads, 1);
    EXPECT_TRUE(console.contains("Pipeline instance is being deinitialized."));
}

}  // namespace

TEST(PipelineRunLibrary, TheRealPipelineRunsWhatItCanScheduleAndRefusesTheRest)
{
    testsupport::TemporaryDirectory folder;
    sdfixture::writeFolder(folder.path());
    const auto library = LibraryPipelineFactory().makeSDPipeline(folder.path(), {}, StableDiffusion::MLModelConfiguration{},
                                                                 true, false, false, std::nullopt);
    library->loadResources();
    struct Row {
        const char* why;
        StableDiffusionScheduler scheduler;
        int steps;
        const char* refusal;  // empty: the run makes an image
    };
    const Row rows[] = {
        {"DPM-Solver++ with two steps runs", StableDiffusionScheduler::dpmSolverMultistepScheduler, 2, ""},
        {"PNDM's warm-up needs two steps", StableDiffusionScheduler::pndmScheduler, 1, "PNDMScheduler cannot run 1 step"},
        {"PNDM with two steps runs", StableDiffusionScheduler::pndmScheduler, 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        LibraryRun world(library);
        Pipeline& pipeline = *world.pipeline;
        BatchResults& batch = world.batch;
        GenerationRequest r = request();
        r.scheduler = row.scheduler;
        r.stepCount = row.steps;
        if (*row.refusal) {
            try {
                pipeline.generate(r);
                ADD_FAILURE() << "the run was not refused";
            } catch (const std::exception& error) {
                EXPECT_EQ(std::string(error.what()), row.refusal);
            }
            testsupport::runMainQueueUntilIdle();
            EXPECT_TRUE(batch.batchImages().empty()) << "nothing of a refused run is stored";
        } else {
            const GenerationOutcome outcome = pipeline.generate(r);
            testsupport::runMainQueueUntilIdle();
            ASSERT_TRUE(outcome.image);
            EXPECT_EQ(outcome.image->width(), sdfixture::imageSize);
            ASSERT_EQ(batch.batchImages().size(), 1u);
        }
    }
}

// A run from a picture (inpainting "Inpaint This" on a result, image-to-image) takes the
// picture's size, whatever the size controls say, and makes no second pass.
TEST(PipelineRunLibrary, ARunFromAPictureTakesThePicturesSize)
{
    testsupport::TemporaryDirectory folder;
    sdfixture::writeFolder(folder.path(), {.encoder = true, .imageSide = 512});
    const auto library = LibraryPipelineFactory().makeSDPipeline(folder.path(), {}, StableDiffusion::MLModelConfiguration{},
                                                                 true, false, false, std::nullopt);
    struct Row {
        const char* why;
        QSize picture;
        bool masked;
        QSize made;
    };
    const Row rows[] = {
        {"a 384 x 512 result, inpainted", {384, 512}, true, {384, 512}},
        {"a kept 576 x 768 hires result, inpainted", {576, 768}, true, {576, 768}},
        {"a photo off the size grid: resized to the nearest size", {387, 510}, false, {384, 512}},
        {"too large for the model: scaled down in its own aspect", {1536, 2048}, false, {768, 1024}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        LibraryRun world(library);
        Pipeline& pipeline = *world.pipeline;
        GenerationRequest r = request();
        r.disableSafety = true;
        r.stepCount = 4;
        r.strength = 0.5;
        // The size controls and the hires fix as the last text-to-image run left them.
        r.width = 512;
        r.height = 512;
        r.hires = HiresSettings{};
        QImage picture(row.picture, QImage::Format_RGBA8888);
        picture.fill(qRgb(40, 90, 160));
        r.startingImage = makeImageHandle(picture);
        if (row.masked) {
            QImage mask(row.picture, QImage::Format_RGBA8888);
            mask.fill(Qt::black);
            for (int y = 100; y < 200; ++y)
                for (int x = 100; x < 200; ++x)
                    mask.setPixel(x, y, qRgb(255, 255, 255));
            r.maskImage = makeImageHandle(mask);
        }
        const GenerationRequest sized = pipeline.sizedToStartingImage(r);
        EXPECT_EQ(QSize(sized.width, sized.height), row.made);
        EXPECT_FALSE(sized.hires) << "no second pass over a picture";
        const GenerationOutcome outcome = pipeline.generate(r);
        testsupport::runMainQueueUntilIdle();
        ASSERT_TRUE(outcome.image);
        EXPECT_EQ(outcome.image->size(), row.made);
    }
    // Without a picture the size controls and the hires fix hold; an only-masked run keeps the
    // size its region is generated at.
    Pipeline pipeline(library, 0xFFFFFFFFu, PipelineModelKind::sd);
    GenerationRequest plain = request();
    plain.width = 384;
    plain.height = 512;
    plain.hires = HiresSettings{};
    EXPECT_EQ(pipeline.sizedToStartingImage(plain).width, 384);
    EXPECT_TRUE(pipeline.sizedToStartingImage(plain).hires);
    QImage canvas(640, 512, QImage::Format_RGBA8888);
    canvas.fill(Qt::gray);
    plain.startingImage = makeImageHandle(canvas);
    plain.maskImage = makeImageHandle(canvas);
    plain.onlyMasked = true;
    EXPECT_EQ(QSize(pipeline.sizedToStartingImage(plain).width, pipeline.sizedToStartingImage(plain).height), QSize(384, 512));
}

// The guide image is offered by what the loaded folder holds, not by the catalogue alone.
TEST(PipelineRunLibrary, AFolderWithoutAnImageEncoderCannotStartFromAnImage)
{
    for (const bool encoder : {false, true}) {
        testsupport::TemporaryDirectory folder;
        sdfixture::FolderOptions options;
        options.encoder = encoder;
        sdfixture::writeFolder(folder.path(), options);
        const auto library = LibraryPipelineFactory().makeSDPipeline(
            folder.path(), {}, StableDiffusion::MLModelConfiguration{}, true, false, false, std::nullopt);
        const Pipeline pipeline(library, 0xFFFFFFFFu, PipelineModelKind::sd);
        EXPECT_EQ(pipeline.canStartFromImage(), encoder) << (encoder ? "with" : "without") << " VAEEncoder";
    }
    EXPECT_TRUE(Pipeline(std::make_shared<enginetest::CountingDecodePipeline>(), 1).canStartFromImage())
        << "a pipeline of another kind is taken at its word";
}
