// The generation engine's small values: raw-valued choices, the library conversion, identity
// equality of ControlNet inputs, the per-step progress value, read-once settings, the stores and
// number texts.

#include "FakeDiffusionPipeline.h"

#include "core/engine/FrameValues.h"
#include "core/engine/GenerationEnums.h"
#include "core/engine/GenerationState.h"
#include "core/common/ImageHandle.h"
#include "core/common/NumberText.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/LastResultFile.h"
#include "core/engine/ResultStores.h"
#include "platform/MainPoster.h"
#include "core/engine/RunFlags.h"
#include "core/engine/StableDiffusionProgress.h"
#include "testsupport/AppFixtures.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace Kavro;

namespace {

// Checks the small values the generation engine stores, compares and shows, mostly through tables
// whose `why` text names the rule when a row fails. Text, JSON and library conversions come first,
// then equality, image conversion, and the progress value that decodes while it is being built.
// The settings and result stores follow, each test on its own in-memory defaults, with signals
// recorded to pin when and in which order they fire. Number texts are checked against known rows
// and a data file. The last test passes a picture from one slot object to another through a file,
// so the background write has to finish in between.
TEST(EngineRawValues, ConstructionIsExact)
{
    // Each text is tried against both enums, so a row with one filled optional also says that the
    // other enum rejects the text. Two empty optionals mean that neither knows it.
    struct Row {
        const char* text;
        std::optional<StableDiffusionScheduler> scheduler;
        std::optional<TimeStepSpacing> spacing;
        const char* why;
    };
    const Row rows[] = {
        {"DPM Solver Multistep (DPM-Solver++)", StableDiffusionScheduler::dpmSolverMultistepScheduler, {}, "raw value"},
        {"dpm solver multistep (dpm-solver++)", {}, {}, "case-sensitive"},
        {"", {}, {}, "empty text"},
        {"Discrete Flow Scheduler (SD3)", StableDiffusionScheduler::discreteFlowScheduler, {}, "last case"},
        {"PNDM", {}, {}, "no prefix match"},
        {"Euler", StableDiffusionScheduler::eulerDiscreteScheduler, {}, "the name recipes use"},
        {"Euler a", StableDiffusionScheduler::eulerAncestralDiscreteScheduler, {}, "the name recipes use"},
        {"Euler A", {}, {}, "case-sensitive"},
        {"Linear", {}, TimeStepSpacing::linspace, "raw value"},
        {"linspace", {}, {}, "the case name is not the raw value"},
        {" Linear", {}, {}, "no trimming"},
        {"Karras", {}, TimeStepSpacing::karras, "raw value"},
        {"karras", {}, {}, "case-sensitive"},
    };
    for (const auto& row : rows) {
        // The scheduler is looked up from a string_view and the spacing from a QString, so both
        // kinds of text are covered. An unknown text gives an empty optional rather than a default
        // case.
        EXPECT_EQ(fromRawValue<StableDiffusionScheduler>(std::string_view(row.text)), row.scheduler) << row.why;
        EXPECT_EQ(fromRawValue<TimeStepSpacing>(QString::fromUtf8(row.text)), row.spacing) << row.why;
    }
    // The round trip covers each case of the enum. Two cases sharing one raw value would fail
    // here, because the lookup can return just one of them.
    for (const auto state : allCases<ControlNetImageState>())
        EXPECT_EQ(fromRawValue<ControlNetImageState>(rawValue(state)), state);
    // The round trip above would pass with any set of distinct texts, so this pins one of the
    // actual words.
    EXPECT_EQ(rawValue(ControlNetImageState::poseAndFace), "poseAndFace");
}

// These texts are what lands in saved JSON, so changing one would make older data unreadable.
// Reading is strict: what fromRawValue answers with an empty optional becomes an exception here.
TEST(EngineRawValues, JsonIsTheRawValueAndNothingElse)
{
    EXPECT_EQ(nlohmann::json(TimeStepSpacing::karras).dump(), "\"Karras\"");
    // ordered_json is a different type from json, so the conversion has to work for both.
    EXPECT_EQ(nlohmann::ordered_json(ControlNetImageState::poseAndFace).dump(), "\"poseAndFace\"");
    EXPECT_EQ(nlohmann::json("Karras").get<TimeStepSpacing>(), TimeStepSpacing::karras);
    EXPECT_EQ(nlohmann::json("segmentedSubject").get<ControlNetImageState>(), ControlNetImageState::segmentedSubject);
    EXPECT_THROW(nlohmann::json("karras").get<TimeStepSpacing>(), DataCorruptedError);
    // A number is refused even when it could be the position of a case, which keeps the order of
    // the enum out of the stored data.
    EXPECT_THROW(nlohmann::json(2).get<StableDiffusionScheduler>(), DataCorruptedError);
    EXPECT_THROW(nlohmann::json("Poseandface").get<ControlNetImageState>(), DataCorruptedError);
}

// The app and the library each have an enum with the same case names in a different order. A cast
// between them would compile and silently pick another scheduler, so the cases are checked by
// name.
TEST(EngineRawValues, LibraryConversionGoesByName)
{
    namespace Library = StableDiffusion;
    // Fixes the premise of the next check: DPM-Solver++ stands at position 0 on the app's side.
    EXPECT_EQ(allCases<StableDiffusionScheduler>()[0], StableDiffusionScheduler::dpmSolverMultistepScheduler);
    // Position 0 in the library is PNDM: a conversion by position would turn DPM-Solver++ into it.
    EXPECT_EQ(toLibrary(StableDiffusionScheduler::dpmSolverMultistepScheduler), Library::StableDiffusionScheduler::dpmSolverMultistepScheduler);
    EXPECT_EQ(toLibrary(StableDiffusionScheduler::pndmScheduler), Library::StableDiffusionScheduler::pndmScheduler);
    EXPECT_EQ(toLibrary(StableDiffusionScheduler::lcmScheduler), Library::StableDiffusionScheduler::lcmScheduler);
    EXPECT_EQ(toLibrary(StableDiffusionScheduler::discreteFlowScheduler), Library::StableDiffusionScheduler::discreteFlowScheduler);
    EXPECT_EQ(toLibrary(StableDiffusionScheduler::eulerDiscreteScheduler), Library::StableDiffusionScheduler::eulerDiscreteScheduler);
    EXPECT_EQ(toLibrary(StableDiffusionScheduler::eulerAncestralDiscreteScheduler),
              Library::StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    EXPECT_EQ(toLibrary(TimeStepSpacing::linspace), Library::TimeStepSpacing::linspace);
    EXPECT_EQ(toLibrary(TimeStepSpacing::leading), Library::TimeStepSpacing::leading);
    EXPECT_EQ(toLibrary(TimeStepSpacing::karras), Library::TimeStepSpacing::karras);
}

// Every call allocates a new image behind a new handle. Two calls with one colour therefore give
// equal pixels but different identities, which the equality test below depends on.
ImageHandle solidImage(QColor colour, int side = 2)
{
    QImage image(side, side, QImage::Format_RGBA8888);
    image.fill(colour);
    return makeImageHandle(std::move(image));
}

// Images are compared by handle, not by pixels. Sharing a handle through a copy keeps two inputs
// equal, while rebuilding the same picture makes them differ.
TEST(EngineValueEquality, ControlNetImagesCompareByIdentity)
{
    const auto red = solidImage(Qt::red);
    SDControlNet left;
    left.name = QStringLiteral("canny");
    left.image = red;
    left.isInverted = false;
    SDControlNet right = left;
    EXPECT_EQ(left, right) << "a copy shares its images";

    right.image = solidImage(Qt::red);
    EXPECT_NE(left, right) << "equal pixels, distinct objects";

    // Each check starts again from a copy of `left`, so exactly one field differs and the result
    // can be put down to that field. Here the flag is false on one side and absent on the other,
    // and these must not be treated as the same.
    right = left;
    right.isInverted = std::nullopt;
    EXPECT_NE(left, right) << "an absent flag equals only an absent flag";

    right = left;
    right.name = std::nullopt;
    EXPECT_NE(left, right) << "an absent name never equals a present one";

    // The chosen form counts in the comparison even though the images themselves are unchanged.
    right = left;
    right.cnImageState = ControlNetImageState::depth;
    EXPECT_NE(left, right);

    // selectedImage picks the field that belongs to cnImageState. For poseAndFace that is
    // imageBoth, and the plain `image` field stays empty here.
    SDControlNet both;
    both.cnImageState = ControlNetImageState::poseAndFace;
    both.imageBoth = red;
    EXPECT_EQ(both.selectedImage(), red);
}

// `a` and `b` share the first argument and differ in all the others, while `a` and `c` differ in
// the first argument alone. Together they show that nothing but the id decides.
TEST(EngineValueEquality, ControlNetModelsAreEqualByIdAlone)
{
    const CNInfo a(QStringLiteral("canny"), "1", "_o", "_s", "_s2", true, false, false, "Canny", 1.0);
    const CNInfo b(QStringLiteral("canny"), "2", "_x", "_y", "_z", false, true, true, "Other", 9.5);
    const CNInfo c(QStringLiteral("depth"), "1", "_o", "_s", "_s2", true, false, false, "Canny", 1.0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(EngineImageHandle, LibraryImagesConvertBothWaysAndKeepPaddedRowsOut)
{
    // 3 pixels wide with 4 spare bytes per row: the spare bytes must not leak into the image.
    std::vector<std::uint8_t> pixels(16 * 2, 0xEE);
    // Writes 12 bytes of each 16-byte row and leaves the last four at 0xEE. Pixel (1, 1) starts at
    // 1 * 16 + 1 * 4 = 20 and receives 10, 101, 7, 255.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            auto* p = pixels.data() + y * 16 + x * 4;
            p[0] = static_cast<std::uint8_t>(10 * x);
            p[1] = static_cast<std::uint8_t>(100 + y);
            p[2] = 7;
            // The last column is half transparent while its red stays at 20. Premultiplying would
            // bring that red down to about 10, so this column can reveal a change of alpha
            // convention.
            p[3] = x == 2 ? 128 : 255;
        }
    const StableDiffusion::CGImage library(3, 2, 16, pixels);
    const auto handle = imageFromCGImage(library);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->format(), QImage::Format_RGBA8888);
    EXPECT_EQ(handle->pixelColor(1, 1), QColor(10, 101, 7, 255));
    EXPECT_EQ(qAlpha(handle->pixel(2, 0)), 128) << "straight alpha kept";

    // The way back must give an image equal to the padded one it came from, so a round trip loses
    // neither size nor pixels.
    const auto back = cgImageFromImage(*handle);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, library);

    // This format orders its channels differently in memory from RGBA8888, so copying its bytes
    // unchanged would swap red and blue on a little-endian machine.
    QImage argb(2, 1, QImage::Format_ARGB32_Premultiplied);
    argb.fill(QColor(0, 0, 255, 255));
    const auto fromOther = cgImageFromImage(argb);
    ASSERT_TRUE(fromOther);
    // Index 2 is the blue byte in R, G, B, A order. Swapped channels would put 0 here.
    EXPECT_EQ(fromOther->pixel(1, 0)[2], 255);
    // A null image gives an empty result in both functions, so callers have to test what they get
    // before using it.
    EXPECT_FALSE(cgImageFromImage(QImage()));
    EXPECT_FALSE(makeImageHandle(QImage()));
}

// Carries a single latent array, which is why the test below expects exactly one image slot. The
// pipeline is shared with the caller so that its decode count can be read afterwards.
StableDiffusion::PipelineProgress progressAt(int step, const std::shared_ptr<enginetest::CountingDecodePipeline>& pipeline)
{
    return StableDiffusion::PipelineProgress{pipeline, "a cat", step, 4,
                                             {StableDiffusion::MLShapedArray<float>(0.0f, {1, 4, 2, 2})},
                                             StableDiffusion::PipelineConfiguration("a cat")};
}

// The constructor does the decoding, so building a value is what costs time. The mask is looked up
// by step, and a step it does not select must not reach the decoder at all.
TEST(EngineProgressValue, DecodesOnlyTheStepsTheMaskSelects)
{
    // `decodes` counts the calls made to the decoder, including one that throws, so the throwing
    // row expects 1 decode and no image.
    struct Row {
        int step;
        bool throws;
        int decodes;
        bool image;
        const char* why;
    };
    // Selects steps 1 and 3. The last valid index is 3, so step 4 tests a lookup past the end,
    // which must count as not selected.
    const std::vector<bool> mask{false, true, false, true};
    const Row rows[] = {
        {1, false, 1, true, "mask true: one decode, its images"},
        {0, false, 0, false, "mask false: one empty slot, no decode"},
        {4, false, 0, false, "index beyond the mask: one empty slot, no decode"},
        {3, true, 1, false, "decode throws: one empty slot, the run goes on"},
    };
    for (const auto& row : rows) {
        // The capture has to be in place before the value is built, because the decoder's error is
        // written to the console during construction.
        testsupport::CapturedConsole console;
        auto pipeline = std::make_shared<enginetest::CountingDecodePipeline>();
        pipeline->decodeThrows = row.throws;
        const StableDiffusionProgress value(progressAt(row.step, pipeline), mask);
        EXPECT_EQ(pipeline->decodes, row.decodes) << row.why;
        // The slot is there even when nothing was decoded. The assertion stops the test before
        // index 0 is read from an empty list.
        ASSERT_EQ(value.currentImages.size(), 1u) << row.why;
        EXPECT_EQ(bool(value.currentImages[0]), row.image) << row.why;
        EXPECT_EQ(value.progress.step, row.step);
        // The error text appears in the row that throws and in no other, so a failed decode is
        // reported although the run goes on.
        EXPECT_EQ(console.contains("decoder exploded"), row.throws) << row.why;
    }
}

TEST(EngineReadOnceValues, StoredFlagsAndUpscalerName)
{
    struct Row {
        std::optional<UserDefaults::Value> stored;
        bool disclosed;
        QString upscaler;
        const char* why;
    };
    const Row rows[] = {
        {std::nullopt, false, "OFF", "absent"},
        {UserDefaults::Value(true), true, "OFF", "a flag; no text for the upscaler"},
        {UserDefaults::Value(std::int64_t(1)), false, "OFF", "a number counts as absent"},
        {UserDefaults::Value(QStringLiteral("Real-ESRGAN")), false, "Real-ESRGAN", "a text"},
    };
    for (const auto& row : rows) {
        const auto defaults = testsupport::inMemoryDefaults();
        // One value goes under all three keys, whatever kind they expect. A stored `true` is thus
        // a valid flag and at the same time a wrong kind for the upscaler name, which then falls
        // back to "OFF".
        if (row.stored) {
            for (const char* key : {"disclosedStartingImage", "disclosedControlNet", "selectedUpscalingModel"})
                defaults->set(QString::fromLatin1(key), *row.stored);
        }
        // Both objects are built after the store has been filled, since a value read once would
        // miss anything stored later.
        ToolState tools(*defaults);
        LastGeneration last(*defaults);
        EXPECT_EQ(tools.disclosedStartingImage(), row.disclosed) << row.why;
        EXPECT_EQ(tools.disclosedControlNet(), row.disclosed) << row.why;
        EXPECT_EQ(last.selectedUpscalingModel(), row.upscaler) << row.why;

        // The store now holds the opposite flag and another name. The getters must keep their
        // first answers, so a change made during a session does not reach these objects.
        defaults->set(QStringLiteral("disclosedStartingImage"), !row.disclosed);
        defaults->set(QStringLiteral("selectedUpscalingModel"), QStringLiteral("later"));
        EXPECT_EQ(tools.disclosedStartingImage(), row.disclosed) << "read once: " << row.why;
        EXPECT_EQ(last.selectedUpscalingModel(), row.upscaler) << "read once: " << row.why;
    }
}

TEST(EngineStores, InitialValuesAndNotifyOnEveryAssignment)
{
    const auto defaults = testsupport::inMemoryDefaults();
    LastGeneration last(*defaults);
    // With an empty store these are the built-in starting values. 8.5 has an exact binary form, so
    // comparing the float directly is sound.
    EXPECT_EQ(last.lastStepCount(), 20);
    EXPECT_EQ(last.lastGuidanceScale(), 8.5f);
    EXPECT_EQ(last.lastGeneratedSeed(), 0u);
    EXPECT_FALSE(last.restoredLibraryImage());

    BatchResults batch;
    EXPECT_TRUE(batch.batchImages().empty());
    EXPECT_FALSE(batch.viewingBatchImageIndex());
    EXPECT_TRUE(batch.batchGridQuads().empty());

    // The seed already is 0, so neither assignment changes anything and both must still notify.
    // Listeners may rely on a signal per assignment, not per change.
    QSignalSpy seedSpy(&last, &LastGeneration::lastGeneratedSeedChanged);
    last.setLastGeneratedSeed(0);
    last.setLastGeneratedSeed(0);
    EXPECT_EQ(seedSpy.count(), 2) << "equal values notify too";

    GenIsRunning running;
    QSignalSpy runningSpy(&running, &GenIsRunning::generationIsRunningChanged);
    running.setGenerationIsRunning(false);
    EXPECT_EQ(runningSpy.count(), 1);
}

TEST(EngineStores, CanvasClearKeepsBlendingAndBatchSize)
{
    CanvasResults canvas;
    // These two are set so that the end of the test can tell whether clear() left them alone.
    canvas.setDoCanvasBlending(false);
    canvas.setBeforeEneteringCanvasHadBatchSetToNumImages(4);
    canvas.setCanvasImages({CanvasImage{QUuid::createUuid(), solidImage(Qt::green), QSizeF(1, 1)}});
    canvas.setCanvasFinalImage(solidImage(Qt::blue));
    canvas.setIsPreparingCanvasFinalImage(true);
    canvas.setActiveCanvasQuadrant(QSizeF(2, 2));

    std::vector<std::string> order;
    // The signal is a generic parameter because the signals are members of different signatures.
    // The name is captured by value, as the connection outlives this call, and `order` by
    // reference.
    const auto record = [&](auto signal, const char* name) {
        QObject::connect(&canvas, signal, [&order, name] { order.emplace_back(name); });
    };
    // The recording starts after the setters above have run, so the list holds the notifications
    // of clear() alone.
    record(&CanvasResults::canvasImagesChanged, "images");
    record(&CanvasResults::activeCanvasQuadrantChanged, "quadrant");
    record(&CanvasResults::canvasCompImageChanged, "comp");
    record(&CanvasResults::canvasFinalImageChanged, "final");
    record(&CanvasResults::canvasCNImageChanged, "cn");
    record(&CanvasResults::canvasOriginalImageChanged, "original");
    record(&CanvasResults::isPreparingCanvasFinalImageChanged, "preparing");
    // Blending is recorded although it is not expected. Its absence from the list shows that
    // clear() does not even announce it.
    record(&CanvasResults::doCanvasBlendingChanged, "blending");

    canvas.clear();
    // The comp, cn and original images were not set in this test and are announced all the same,
    // so clear() notifies without looking for a change.
    EXPECT_EQ(order, (std::vector<std::string>{"images", "quadrant", "comp", "final", "cn", "original", "preparing"}));
    EXPECT_TRUE(canvas.canvasImages().empty());
    EXPECT_FALSE(canvas.canvasFinalImage());
    EXPECT_FALSE(canvas.isPreparingCanvasFinalImage());
    EXPECT_FALSE(canvas.doCanvasBlending());
    EXPECT_EQ(canvas.beforeEneteringCanvasHadBatchSetToNumImages(), 4);
}

// A run that has not reported progress yet is a state of its own. Telling it from startup by the
// variant's index works even though both values carry no data here.
TEST(EngineStates, RunningWithoutProgressIsNotStartup)
{
    const GenerationState startup = GenerationStates::Startup{};
    const GenerationState running = GenerationStates::Running{};
    EXPECT_NE(startup.index(), running.index());
    const GenerationState failed = GenerationStates::Failed{std::make_exception_ptr(std::runtime_error("No pipeline"))};
    EXPECT_EQ(errorDescription(std::get<GenerationStates::Failed>(failed).error), "No pipeline");
}

TEST(EngineNumberText, TableOfKnownTexts)
{
    struct Row {
        double value;
        const char* text;
    };
    // The rows mark the limits between the two notations. 0.0001 stays plain and 1e-05 does not;
    // 9999999999999998.0 stays plain and 1e+16 does not. Plain whole numbers get ".0", exponents
    // have at least two digits (1.5e-7 becomes 1.5e-07), and negative zero keeps its sign.
    const Row doubles[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.75, "0.75"},
        {12.0, "12.0"},
        {100000.0, "100000.0"},  // to_chars alone gives "1e+05"
        {0.19999999999999998, "0.19999999999999998"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e+16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e-7, "1.5e-07"},
        {-2.5e300, "-2.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& row : doubles)
        EXPECT_EQ(doubleText(row.value), row.text);

    EXPECT_EQ(floatText(0.1f), "0.1") << "the float's own digits, not 0.10000000149011612";
    EXPECT_EQ(floatText(8.5f), "8.5");
    EXPECT_EQ(floatText(1e16f), "1e+16");
    // The largest finite float needs just these eight digits to read back as the same float.
    EXPECT_EQ(floatText(3.4028235e38f), "3.4028235e+38");
    EXPECT_EQ(floatText(std::numeric_limits<float>::quiet_NaN()), "nan");
}

// Each line of the data file holds a kind, a hexadecimal bit pattern and the expected text. Going
// through bits keeps decimal parsing out of the input: 3ff0000000000000 of kind "d" is 1.0 and has
// to print as "1.0".
TEST(EngineNumberText, AgreesWithPythonAndNumpyOnRandomBitPatterns)
{
    std::ifstream file(KAVRO_TEST_DATA_DIR "/number_texts.txt");
    ASSERT_TRUE(file) << "missing test data";
    std::string line;
    int checked = 0;
    int mismatches = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string kind;
        std::string bits;
        std::string expected;
        fields >> kind >> bits >> expected;
        // Base 16 needs no prefix in the file. A pattern of any kind but "d" is narrowed to 32
        // bits before it becomes a float.
        const auto pattern = std::stoull(bits, nullptr, 16);
        const std::string actual = kind == "d" ? doubleText(std::bit_cast<double>(pattern))
                                               : floatText(std::bit_cast<float>(static_cast<std::uint32_t>(pattern)));
        // The counter rises just for differing texts, as it stands behind the &&. The first five
        // are printed, and later ones are still counted for the check at the end.
        if (actual != expected && ++mismatches <= 5)
            ADD_FAILURE() << kind << " " << bits << ": " << actual << " != " << expected;
        ++checked;
    }
    // Without this count a shortened data file would pass, having no mismatches.
    EXPECT_EQ(checked, 100000);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace

// The last result survives a restart: written whole when the slot is given it, read back into an
// empty slot at the next start; a file that is not a picture leaves the slot empty.
TEST(EngineStores, TheLastResultIsKeptAcrossRestarts)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path file = std::filesystem::path(folder.path().toStdString()) / "LastResult.png";
    QImage picture(8, 6, QImage::Format_RGBA8888);
    picture.fill(Qt::blue);
    // The newlines, commas and colons are there to show that the text comes through the file
    // unchanged.
    const QString recipe = QStringLiteral("a cat,\nlong prompt\nNegative prompt: dog\nSteps: 20, Seed: 1, Size: 8x6");
    picture.setText(QStringLiteral("parameters"), recipe);
    {
        // The inner scope destroys the first slots before the second ones exist, which stands for
        // closing the app.
        Kavro::ImageSlots imageSlots;
        // keep() ties the slot to the file for both directions: it loads what is there, and a
        // picture set later is written out. The file does not exist yet, so the slot stays empty.
        Kavro::LastResultFile::keep(imageSlots, file);
        EXPECT_EQ(imageSlots.lastGeneratedImage(), nullptr) << "nothing kept yet";
        imageSlots.setLastGeneratedImage(Kavro::makeImageHandle(picture));
        // The write runs on the global pool. Without this wait the reader below could find no
        // file, or an unfinished one.
        Kavro::globalPool().waitForDone();
    }
    Kavro::ImageSlots restarted;
    // The picture is in the slot as soon as keep() returns, so the checks below need no waiting.
    Kavro::LastResultFile::keep(restarted, file);
    ASSERT_NE(restarted.lastGeneratedImage(), nullptr);
    EXPECT_EQ(restarted.lastGeneratedImage()->size(), QSize(8, 6));
    EXPECT_EQ(restarted.lastGeneratedImage()->pixelColor(3, 3), QColor(Qt::blue));
    EXPECT_EQ(restarted.lastGeneratedImage()->text(QStringLiteral("parameters")), recipe) << "its recipe kept, newlines and all";

    QFile garbage(QString::fromStdString(file.string()));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
    garbage.write("not a picture");
    // Closing flushes the buffered bytes, so read() sees the garbage and not an empty file.
    garbage.close();
    EXPECT_EQ(Kavro::LastResultFile::read(file), nullptr);
}
