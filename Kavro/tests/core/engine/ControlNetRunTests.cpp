// ControlNets in a run: the request the settings hub makes from the ControlNet library (images
// prepared by their preprocessors, guidance, recipe), the pipeline prepared again only when the
// set of ControlNets changes, and a weight of 0 that leaves the picture as the plain run makes it.

#include "FakeDiffusionPipeline.h"

#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/preparation/PipelineFactory.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/ControlNets.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ControlNet.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <gtest/gtest.h>

#include <QPainter>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

// The checkpoint and its ControlNet are both written at this size, so that their layers fit one
// another.
const testsupport::SDCheckpointSize& controlRunTinySD1 = testsupport::quickSD1CheckpointSize;

// A drawing of a bright square on black: edges Canny finds.
QImage squareDrawing()
{
    // A new QImage holds uninitialised pixels, so the fill has to come before the square is drawn.
    // The square covers pixels 64 to 191 both ways, which leaves a black margin and four clear
    // edges.
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.fillRect(64, 64, 128, 128, Qt::white);
    return image;
}

// Gives 0 for identical pictures and at most 255 for pictures of one size. Different sizes give
// 256, which no channel can reach, so a check for "nearly the same" fails on them.
int largestChannelDifference(const QImage& a, const QImage& b)
{
    // One shared format puts four bytes to a pixel in a fixed order, so the loop can compare width
    // * 4 bytes of a line and leave any padding after them alone.
    const QImage left = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage right = b.convertToFormat(QImage::Format_RGBA8888);
    if (left.size() != right.size())
        return 256;
    int largest = 0;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width() * 4; ++x)
            largest = std::max(largest, std::abs(int(left.constScanLine(y)[x]) - int(right.constScanLine(y)[x])));
    return largest;
}

// One pipeline goes through a chain of runs: plain, weight 0, weight 2, off, failing, off again.
// The steps depend on their order, because the list of prepared sets keeps growing and later
// checks count from what earlier runs left there.
TEST(ControlNetRun, ARunUsesTheControlNetsThatAreOnAndAWeightOfZeroMatchesThePlainRun)
{
    testsupport::TemporaryDirectory dir;
    testsupport::writeSDBenchTokenizer(dir / "tokenizer");
    testsupport::writeSDCheckpoint(dir / "tiny.safetensors", controlRunTinySD1, testsupport::WeightType::float16, 5);
    StableDiffusion::CheckpointImportOptions options;
    options.imageSize = 256;
    options.tokenizerFolder = dir / "tokenizer";
    const fs::path folder = dir / "Tiny";
    StableDiffusion::importCheckpoint(dir / "tiny.safetensors", folder, options);
    testsupport::writeControlNetFile(dir / "canny.safetensors", controlRunTinySD1, 4);
    ControlNetLibrary library(dir / "controlnet");
    library.add(dir / "canny.safetensors", QStringLiteral("canny"));
    // What the loader links for a model that runs ControlNets.
    fs::create_directory_symlink(library.folder(), folder / "controlnet");

    // The slot sits in the configuration that all the pipelines here are built with, and the
    // wrapper gets the same one through setWeightChanges, so they stay on one slot when the inner
    // pipeline is replaced.
    auto slot = std::make_shared<StableDiffusion::MLWeightChangesSlot>();
    const StableDiffusion::MLModelConfiguration configuration{StableDiffusion::MLComputeUnits::cpuOnly, slot};
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    BatchResults batch;
    LastGeneration last(*defaults);
    PipelineServices services;
    services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
    // The services hold plain pointers to these locals. Both are declared before the pipeline, so
    // they are destroyed after it.
    services.batchResults = &batch;
    services.lastGeneration = &last;
    // The first inner pipeline is built with an empty list of names, which is the plain set.
    auto pipeline = std::make_shared<Pipeline>(
        std::make_shared<StableDiffusion::StableDiffusionPipeline>(folder, std::vector<std::string>{}, configuration), 0xFFFFFFFFu,
        PipelineModelKind::sd, services);
    pipeline->setWeightChanges(slot, folder);
    std::vector<std::vector<std::string>> prepared;
    bool preparationFails = false;
    // The empty first argument matches the names the pipeline above was built with, so a plain run
    // finds its set already in hand.
    pipeline->setControlNetPreparer({}, [&](const std::vector<std::string>& names) {
        // The throw comes before the names are recorded, so a failed preparation does not lengthen
        // the list. The last count of this test relies on that.
        if (preparationFails)
            throw std::runtime_error("the ControlNet could not load");
        prepared.push_back(names);
        // Names are all that is handed over; the ControlNets themselves are reached through the
        // controlnet link in the model's folder.
        return std::make_shared<StableDiffusion::StableDiffusionPipeline>(folder, names, configuration);
    });

    ToolState tools(*defaults);
    GenerationContext hub(*defaults, testsupport::fixedProfile(DeviceIdiom::desktop), nullptr, &tools);
    hub.setControlNetLibrary(&library);
    hub.setPipeline(pipeline);
    hub.setPositivePrompt(QStringLiteral("a cat"));
    hub.setSteps(2);
    // The seed, steps and prompt stay the same for all the runs, so a difference between two
    // pictures comes from the ControlNet.
    hub.setSeed(9);
    hub.setDisableSafety(true);
    hub.setScheduler(StableDiffusionScheduler::pndmScheduler);
    // The request is made anew for each run, so it picks up the library's settings as they stand
    // at that moment. Draining the main queue afterwards keeps work posted by one run from
    // reaching into the next.
    const auto run = [&] {
        const GenerationOutcome outcome = pipeline->generate(hub.makeRequest());
        testsupport::runMainQueueUntilIdle();
        return outcome.image;
    };

    const ImageHandle plain = run();
    ASSERT_TRUE(plain);
    EXPECT_TRUE(prepared.empty()) << "a run without ControlNets keeps the pipeline it has";

    ControlNetLibrary::Settings settings;
    settings.enabled = true;
    settings.weight = 0.0;
    settings.preprocessor = StableDiffusion::ControlPreprocessor::canny;
    library.setSettings(QStringLiteral("canny"), settings);
    // The missing image is found while the request is being made, before the pipeline is touched,
    // so nothing is prepared for it. The message names the ControlNet so the user knows which one
    // to see to.
    try {
        (void)hub.makeRequest();
        ADD_FAILURE() << "a ControlNet without a control image ran";
    } catch (const GenerationRequestError& error) {
        EXPECT_NE(std::string(error.what()).find("\"canny\" is on but has no control image"), std::string::npos) << error.what();
    }

    // The image is kept apart from the settings: the later setSettings calls change weight and
    // switch without it having to be set again.
    library.setControlImage(QStringLiteral("canny"), squareDrawing());
    // This request is just looked at. The run below makes its own.
    const GenerationRequest request = hub.makeRequest();
    EXPECT_EQ(request.controlNetNames, std::vector<std::string>{"canny"});
    ASSERT_EQ(request.controlNetGuidance.size(), 1u);
    // A weight of 0 does not drop the ControlNet from the request: it is still prepared and takes
    // part at scale 0.
    EXPECT_EQ(request.controlNetGuidance[0].conditioningScale, 0.0f);
    const ImageHandle weightless = run();
    ASSERT_TRUE(weightless);
    // A channel may be off by 1 and the picture still counts as the same. The run at weight 2 has
    // to go beyond that same bound.
    EXPECT_LE(largestChannelDifference(*plain, *weightless), 1) << "a ControlNet at weight 0 changes nothing";
    EXPECT_EQ(prepared, (std::vector<std::vector<std::string>>{{"canny"}}));

    settings.weight = 2.0;
    library.setSettings(QStringLiteral("canny"), settings);
    const ImageHandle steered = run();
    ASSERT_TRUE(steered);
    EXPECT_GT(largestChannelDifference(*plain, *steered), 1) << "the ControlNet steered the run";
    // A pipeline is prepared for a set of names. The weight is not part of that set, so going from
    // 0 to 2 reuses what is there.
    EXPECT_EQ(prepared.size(), 1u) << "the same set runs on the pipeline prepared for it";
    // The recipe travels in the picture's own text. The hash is read from the library because it
    // comes from the import, and the thresholds of 100 and 200 and the range of 0 to 1 are
    // defaults, as the settings here leave them alone.
    const QString recipe = steered->text(QStringLiteral("parameters"));
    EXPECT_TRUE(recipe.contains(QStringLiteral("ControlNet 0: \"Module: canny, Model: canny [") + library.entries()[0].hash +
                                QStringLiteral("], Weight: 2, Resize Mode: Crop and Resize, Low Vram: False, Processor Res: 512, "
                                               "Threshold A: 100, Threshold B: 200, Guidance Start: 0, Guidance End: 1")))
        << recipe.toStdString();

    // Switched off, the run goes back to the plain UNet.
    settings.enabled = false;
    library.setSettings(QStringLiteral("canny"), settings);
    const ImageHandle again = run();
    ASSERT_TRUE(again);
    // The list is now {"canny"} followed by an empty set: going back to plain counts as a change
    // and is prepared like any other.
    EXPECT_EQ(prepared.size(), 2u);
    EXPECT_TRUE(prepared.back().empty());
    EXPECT_LE(largestChannelDifference(*plain, *again), 1);

    // A ControlNet that cannot be prepared fails its run, and leaves the plain runs working on the
    // pipeline it had unloaded for it.
    settings.enabled = true;
    library.setSettings(QStringLiteral("canny"), settings);
    // The plain set is in hand at this point, so switching "canny" on calls for a preparation, and
    // this makes it throw.
    preparationFails = true;
    // The preparer's exception comes out of generate() to the caller and is not turned into an
    // empty picture.
    EXPECT_THROW(run(), std::runtime_error);
    settings.enabled = false;
    library.setSettings(QStringLiteral("canny"), settings);
    const ImageHandle afterFailure = run();
    ASSERT_TRUE(afterFailure);
    // Had the failed attempt been taken for the current set, this run would have prepared the
    // plain one again and made the count 3.
    EXPECT_EQ(prepared.size(), 2u) << "the plain set was still in hand";
    EXPECT_LE(largestChannelDifference(*plain, *afterFailure), 1);
}

// An SDXL model takes the ControlNets of its own family that are on, through the same hub, the
// same preparation and the same recipe; an SD 1.x ControlNet that is on is left out of its runs.
// A control LoRA joins them as an SDXL ControlNet.
TEST(ControlNetRun, AnSDXLRunTakesTheControlNetsOfItsFamily)
{
    // The checkpoint, the SDXL ControlNet and the control LoRA further down are all written from
    // this one size, so their shapes agree.
    const testsupport::SDCheckpointSize tinyXL{{64, 128}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}, false, 6, 128, 3, {1, 2}};
    testsupport::TemporaryDirectory dir;
    testsupport::writeSDBenchTokenizer(dir / "tokenizer");
    testsupport::writeSDCheckpoint(dir / "xl.safetensors", tinyXL, testsupport::WeightType::float16, 5);
    StableDiffusion::CheckpointImportOptions options;
    options.imageSize = 256;
    options.tokenizerFolder = dir / "tokenizer";
    const fs::path folder = dir / "TinyXL";
    StableDiffusion::importCheckpoint(dir / "xl.safetensors", folder, options);
    testsupport::writeControlNetFile(dir / "xl-canny.safetensors", tinyXL, 4);
    testsupport::writeControlNetFile(dir / "sd15-canny.safetensors", controlRunTinySD1, 4);
    ControlNetLibrary library(dir / "controlnet");
    library.add(dir / "xl-canny.safetensors", QStringLiteral("xl-canny"));
    library.add(dir / "sd15-canny.safetensors", QStringLiteral("sd15-canny"));
    fs::create_directory_symlink(library.folder(), folder / "controlnet");
    ControlNetLibrary::Settings settings;
    settings.enabled = true;
    settings.weight = 2.0;
    // Both ControlNets get the same settings and an image, so neither a switch nor a missing image
    // can explain why one is left out of the run.
    for (const auto& entry : library.entries()) {
        library.setSettings(entry.name, settings);
        library.setControlImage(entry.name, squareDrawing());
    }
    for (const auto& entry : library.entries()) {
        // The family is read from the imported model's folder, so the test compares with what the
        // import recorded instead of a name written here.
        const QString misfit = ControlNetLibrary::misfit(entry, ControlNetLibrary::modelFamily(folder));
        EXPECT_EQ(misfit, entry.name == QStringLiteral("xl-canny") ? QString() : QStringLiteral("For Stable Diffusion 1.x models"))
            << entry.name.toStdString();
    }

    auto slot = std::make_shared<StableDiffusion::MLWeightChangesSlot>();
    const StableDiffusion::MLModelConfiguration configuration{StableDiffusion::MLComputeUnits::cpuOnly, slot, false};
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    BatchResults batch;
    LastGeneration last(*defaults);
    PipelineServices services;
    services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
    services.batchResults = &batch;
    // As in the SD 1.x test, these locals have to outlive the pipeline that points to them.
    services.lastGeneration = &last;
    auto pipeline = std::make_shared<Pipeline>(std::make_shared<StableDiffusion::StableDiffusionXLPipeline>(folder, configuration),
                                               0xFFFFFFFFu, PipelineModelKind::sdxl, services);
    pipeline->setWeightChanges(slot, folder);
    std::vector<std::vector<std::string>> prepared;
    pipeline->setControlNetPreparer({}, [&](const std::vector<std::string>& names) {
        prepared.push_back(names);
        // The same preparer contract as for SD 1.x, with an SDXL pipeline and the names as its
        // last argument.
        return std::make_shared<StableDiffusion::StableDiffusionXLPipeline>(folder, configuration, false, names);
    });

    ToolState tools(*defaults);
    GenerationContext hub(*defaults, testsupport::fixedProfile(DeviceIdiom::desktop), nullptr, &tools);
    hub.setPipeline(pipeline);
    hub.setPositivePrompt(QStringLiteral("a cat"));
    hub.setSteps(2);
    hub.setSeed(9);
    hub.setDisableSafety(true);
    const auto run = [&] {
        const GenerationOutcome outcome = pipeline->generate(hub.makeRequest());
        testsupport::runMainQueueUntilIdle();
        return outcome.image;
    };
    // Both ControlNets are already on, but the hub has no library yet, so this run is plain.
    const ImageHandle plain = run();
    ASSERT_TRUE(plain);

    // From here on the hub sees the library, and the next request takes in what is switched on
    // there.
    hub.setControlNetLibrary(&library);
    const GenerationRequest request = hub.makeRequest();
    EXPECT_EQ(request.controlNetNames, std::vector<std::string>{"xl-canny"}) << "the SD 1.x ControlNet does not fit";
    const ImageHandle steered = run();
    ASSERT_TRUE(steered);
    // A single entry shows that neither the plain run nor the request made just to be looked at
    // prepared anything.
    EXPECT_EQ(prepared, (std::vector<std::vector<std::string>>{{"xl-canny"}}));
    EXPECT_GT(largestChannelDifference(*plain, *steered), 1) << "the ControlNet steered the run";
    EXPECT_TRUE(steered->text(QStringLiteral("parameters")).contains(QStringLiteral(", Model: xl-canny [")))
        << steered->text(QStringLiteral("parameters")).toStdString();

    // A control LoRA added at the same door is listed as SDXL's, and the factory every door's
    // pipelines come from makes its ControlNet from the model's own UNet.
    testsupport::writeSafeTensors(dir / "control-lora-depth.safetensors", testsupport::controlLoRATensors(tinyXL, at::kHalf, 6, 2));
    // Added after the last run and given neither settings nor an image: what follows asks about
    // its family and its preparation, not about a picture.
    library.add(dir / "control-lora-depth.safetensors", QStringLiteral("xl-depth-lora"));
    // Without this flag the loop would pass in silence if the control LoRA were missing from the
    // list.
    bool listed = false;
    for (const auto& entry : library.entries()) {
        if (entry.name != QStringLiteral("xl-depth-lora")) continue;
        listed = true;
        EXPECT_EQ(ControlNetLibrary::misfit(entry, ControlNetLibrary::modelFamily(folder)), QString());
    }
    EXPECT_TRUE(listed);
    // The factory is called directly here, past the hub and the wrapper, so the control LoRA does
    // not need to be switched on.
    ASSERT_TRUE(LibraryPipelineFactory().makeXLPipeline(folder, configuration, false, {"xl-depth-lora"}));
    const fs::path made = StableDiffusion::controlNetMadeFor(folder, library.folder() / "xl-depth-lora.mlmodelc");
    // The ControlNet made from a control LoRA depends on the model's UNet, so it is kept in the
    // model's folder and not in the library, which other models may share.
    EXPECT_EQ(made.parent_path(), folder / "ControlLoRAs");
    EXPECT_TRUE(fs::is_regular_file(made / "model.json"));
}

// Each row prepares the same white image and looks at two pixels: the centre, which lies in the
// picture in every mode, and the corner, which shows what the resize mode did at the edge.
TEST(ControlNetRun, APreparedControlImageIsMadeByItsPreprocessorAndFittedToTheRunsSize)
{
    // Twice as wide as high, so that it cannot fill the square target without being cropped,
    // padded or stretched.
    QImage wide(400, 200, QImage::Format_RGB32);
    wide.fill(Qt::white);
    struct Row {
        StableDiffusion::ControlPreprocessor preprocessor;
        StableDiffusion::ControlImageResizeMode mode;
        QRgb centre;
        QRgb corner;
        const char* why;
    };
    // Cropping scales 400x200 to 128x64 and cuts 32 columns from either side, so the corner is
    // still image. Fitting inside gives 64x32 with 16 rows of padding above and below, so there
    // the corner is padding and the centre is image.
    const Row rows[] = {
        {StableDiffusion::ControlPreprocessor::none, StableDiffusion::ControlImageResizeMode::cropAndResize, qRgb(255, 255, 255),
         qRgb(255, 255, 255), "covered: all of it the image"},
        {StableDiffusion::ControlPreprocessor::invert, StableDiffusion::ControlImageResizeMode::cropAndResize, qRgb(0, 0, 0),
         qRgb(0, 0, 0), "inverted: white lines on black"},
        {StableDiffusion::ControlPreprocessor::none, StableDiffusion::ControlImageResizeMode::resizeAndFill, qRgb(255, 255, 255),
         qRgb(255, 255, 255), "fitted inside, padded with its border's median colour: white, not black"},
        {StableDiffusion::ControlPreprocessor::canny, StableDiffusion::ControlImageResizeMode::justResize, qRgb(0, 0, 0),
         qRgb(0, 0, 0), "a plain image has no edges"},
    };
    for (const auto& row : rows) {
        ControlNetLibrary::Settings settings;
        settings.preprocessor = row.preprocessor;
        settings.resizeMode = row.mode;
        const QImage prepared = ControlNetLibrary::preparedControlImage(wide, settings, QSize(64, 64));
        // An assertion that stops the test, since the pixel reads below need an image of this
        // size.
        ASSERT_EQ(prepared.size(), QSize(64, 64)) << row.why;
        // qRgb gives a fully opaque colour, so the comparison also requires the prepared image to
        // be opaque.
        EXPECT_EQ(prepared.pixel(32, 32), row.centre) << row.why;
        EXPECT_EQ(prepared.pixel(0, 0), row.corner) << row.why;
    }
    // No image in gives no image out, not a blank one of the run's size that could pass for a real
    // control image.
    EXPECT_TRUE(ControlNetLibrary::preparedControlImage(QImage(), {}, QSize(64, 64)).isNull());
}

}  // namespace
