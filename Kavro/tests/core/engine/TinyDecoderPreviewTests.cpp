// Tiny preview decoders in a run: the one added for the model's family draws the step previews
// (and, when asked, the pictures, which the recipe then names); without one, or when it fails,
// the latent colour map draws them as before.
#include "FakeDiffusionPipeline.h"
#include "core/engine/Pipeline.h"
#include "core/engine/PreviewDecoderLibrary.h"
#include "core/engine/ResultStores.h"
#include "core/recipes/RunRecipe.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/TinyDecoders.h"

#include <StableDiffusion/TinyDecoderImporter.h>

#include <gtest/gtest.h>

using namespace Kavro;
using StableDiffusion::TinyDecoderFamily;

namespace tinypreviews {

// The decoders made once for every test: a TAESD and a TAESDXL of random weights.
struct AddedDecoders {
    testsupport::TemporaryDirectory dir;
    std::filesystem::path sd = dir / "decoders-sd";
    std::filesystem::path xl = dir / "decoders-xl";
    std::filesystem::path broken = dir / "decoders-broken";
    AddedDecoders()
    {
        testsupport::writeTinyDecoderFile(dir / "taesd_decoder.safetensors", 4, 11);
        testsupport::writeTinyDecoderFile(dir / "taesdxl_decoder.safetensors", 4, 12);
        PreviewDecoderLibrary(sd).add(dir / "taesd_decoder.safetensors", QStringLiteral("taesd_decoder"));
        PreviewDecoderLibrary(xl).add(dir / "taesdxl_decoder.safetensors", QStringLiteral("taesdxl_decoder"));
        PreviewDecoderLibrary(broken).add(dir / "taesd_decoder.safetensors", QStringLiteral("taesd_decoder"));
        std::filesystem::remove(broken / "taesd_decoder.mlmodelc" / "model.pt");
    }
};

const AddedDecoders& added()
{
    static const AddedDecoders decoders;
    return decoders;
}

struct TinyRun {
    std::shared_ptr<enginetest::ScriptedPipeline> library = std::make_shared<enginetest::ScriptedPipeline>();
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    BatchResults batch;
    LastGeneration last{*defaults};
    std::unique_ptr<Pipeline> pipeline;
    std::vector<ImageHandle> previews;

    TinyRun(PipelineModelKind kind, const std::filesystem::path& decoders)
    {
        PipelineServices services;
        services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
        services.batchResults = &batch;
        services.lastGeneration = &last;
        services.randomDraw = [] { return 7u; };
        pipeline = std::make_unique<Pipeline>(library, 0xFFFFFFFFu, kind, services);
        pipeline->setPreviewDecoderFolder(decoders);
        // The decoder runs as the package's models do: here in 32-bit floats throughout.
        LoadedPackage package;
        package.computeUnits = StableDiffusion::MLComputeUnits::cpuOnly;
        package.eightBitProducts = false;
        pipeline->setLoadedPackage(package);
        library->varyingLatents = true;
        library->decodedSide = 32;
    }
    GenerationOutcome run(const GenerationRequest& request)
    {
        auto subscription = pipeline->progressPublisher().subscribe([&](const auto& value) {
            if (value && !value->currentImages.empty() && value->currentImages[0])
                previews.push_back(value->currentImages[0]);
        });
        auto outcome = pipeline->generate(request);
        testsupport::runMainQueueUntilIdle();
        return outcome;
    }
};

GenerationRequest tinyRequest()
{
    GenerationRequest r;
    r.prompt = QStringLiteral("a cat");
    r.stepCount = 4;
    r.previews = 4;
    r.seed = 42u;
    r.disableSafety = true;
    return r;
}

// The pictures the decoder in `folder` draws of the fake pipeline's latents at steps 0 … 3.
std::vector<QImage> drawnBy(const std::filesystem::path& folder)
{
    StableDiffusion::MLModelConfiguration configuration{StableDiffusion::MLComputeUnits::cpuOnly};
    configuration.eightBitProducts = false;
    StableDiffusion::TinyDecoder decoder(folder, std::make_shared<StableDiffusion::MLModelConfiguration>(configuration));
    enginetest::ScriptedPipeline steps;
    steps.varyingLatents = true;
    std::vector<QImage> pictures;
    for (const auto& image : decoder.decode({steps.latents(0), steps.latents(1), steps.latents(2), steps.latents(3)}))
        pictures.push_back(*imageFromCGImage(image));
    return pictures;
}

}  // namespace tinypreviews
using namespace tinypreviews;

TEST(TinyDecoderPreviews, TheDecoderOfTheModelsFamilyDrawsThemAndTheColourMapOtherwise)
{
    struct Row {
        const char* why;
        PipelineModelKind kind;
        std::filesystem::path decoders;
        PreviewDrawing drawing;
        bool tiny;  // drawn by the tiny decoder
    };
    const Row rows[] = {
        {"an SD model with TAESD added", PipelineModelKind::sd, added().sd, PreviewDrawing::tinyDecoderWhereAdded, true},
        {"an SDXL model with TAESDXL added", PipelineModelKind::sdxl, added().xl, PreviewDrawing::tinyDecoderWhereAdded, true},
        {"an SD model with only TAESDXL added", PipelineModelKind::sd, added().xl, PreviewDrawing::tinyDecoderWhereAdded, false},
        {"an SD3 model with only TAESD added", PipelineModelKind::sd3, added().sd, PreviewDrawing::tinyDecoderWhereAdded, false},
        {"the colour map asked for", PipelineModelKind::sd, added().sd, PreviewDrawing::colourMap, false},
        {"no decoder folder", PipelineModelKind::sd, {}, PreviewDrawing::tinyDecoderWhereAdded, false},
        {"a decoder that cannot load", PipelineModelKind::sd, added().broken, PreviewDrawing::tinyDecoderWhereAdded, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        TinyRun run(row.kind, row.decoders);
        auto r = tinyRequest();
        r.previewDrawing = row.drawing;
        run.run(r);
        if (row.tiny) {
            EXPECT_EQ(run.library->decodes.load(), 0) << "no full decode for a preview";
            ASSERT_EQ(run.previews.size(), 4u);
            const auto folder = row.decoders / (row.kind == PipelineModelKind::sdxl ? "taesdxl_decoder.mlmodelc" : "taesd_decoder.mlmodelc");
            const auto expected = drawnBy(folder);
            for (std::size_t step = 0; step < 4; ++step)
                EXPECT_EQ(*run.previews[step], expected[step]) << "step " << step;
        } else {
            // The colour map's way: one full decode teaches it, every later step is mapped.
            EXPECT_EQ(run.library->decodes.load(), 1);
            ASSERT_EQ(run.previews.size(), 4u);
            for (const auto& preview : run.previews)
                EXPECT_EQ(preview->size(), QSize(32, 32));
        }
    }
}

TEST(TinyDecoderPreviews, AFastFinalDecodeIsTheDecodersAndTheRecipeNamesIt)
{
    struct Row {
        const char* why;
        PipelineModelKind kind;
        std::filesystem::path decoders;
        bool asked;
        const char* vae;  // the recipe's VAE; empty: none named
    };
    const Row rows[] = {
        {"asked, TAESD added", PipelineModelKind::sd, added().sd, true, "TAESD"},
        {"asked, TAESDXL added for SDXL", PipelineModelKind::sdxl, added().xl, true, "TAESDXL"},
        {"asked, none for the family", PipelineModelKind::sd, added().xl, true, ""},
        {"not asked", PipelineModelKind::sd, added().sd, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        TinyRun run(row.kind, row.decoders);
        auto r = tinyRequest();
        r.previews = 0;
        r.tinyFinalDecode = row.asked;
        const auto outcome = run.run(r);
        ASSERT_FALSE(run.library->configurations.empty());
        EXPECT_EQ(run.library->configurations.back().finalDecoder != nullptr, *row.vae != '\0');
        ASSERT_TRUE(outcome.image);
        const auto recipe = parseGenerationParameters(outcome.image->text(parametersKey));
        ASSERT_TRUE(recipe);
        EXPECT_EQ(recipe->value(QStringLiteral("VAE")).value_or(QString()), QString::fromUtf8(row.vae));
        // Read back, the recipe asks for the same ending.
        EXPECT_EQ(recipeSettings(*recipe).tinyFinalDecode, *row.vae != '\0');
    }
}

TEST(TinyDecoderPreviews, TheLibraryNamesListsAndRemovesItsDecoders)
{
    testsupport::TemporaryDirectory dir;
    testsupport::writeTinyDecoderFile(dir / "taesd3_decoder.fp16.safetensors", 16, 3);
    testsupport::writeAutoencoderTinyFolder(dir / "taesdxl", 4, "madebyollin/taesdxl", 4);
    PreviewDecoderLibrary library(dir / "decoders");
    EXPECT_EQ(library.nameFor(dir / "taesd3_decoder.fp16.safetensors"), QStringLiteral("taesd3_decoder"));
    EXPECT_EQ(library.nameFor(dir / "taesdxl" / "config.json"), QStringLiteral("taesdxl"));
    EXPECT_EQ(library.add(dir / "taesd3_decoder.fp16.safetensors", QStringLiteral("taesd3_decoder")).family, TinyDecoderFamily::stableDiffusion3);
    EXPECT_EQ(library.add(dir / "taesdxl", QStringLiteral("taesdxl")).family, TinyDecoderFamily::stableDiffusionXL);
    EXPECT_EQ(library.nameFor(dir / "taesdxl"), QStringLiteral("taesdxl 2"));
    EXPECT_THROW(library.add(dir / "taesdxl", QStringLiteral("TAESDXL")), StableDiffusion::CheckpointImportError) << "a name in use";
    EXPECT_THROW(library.add(dir / "taesdxl", QStringLiteral("../x")), StableDiffusion::CheckpointImportError);
    ASSERT_EQ(library.entries().size(), 2u);
    EXPECT_EQ(library.decoderFor(TinyDecoderFamily::stableDiffusion3)->name, QStringLiteral("taesd3_decoder"));
    EXPECT_FALSE(library.decoderFor(TinyDecoderFamily::stableDiffusion));
    library.remove(QStringLiteral("taesdxl"));
    EXPECT_FALSE(library.decoderFor(TinyDecoderFamily::stableDiffusionXL));
}
