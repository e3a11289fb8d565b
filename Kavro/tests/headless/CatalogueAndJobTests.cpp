// The catalogue of an application-support folder under the app's names, and the name-level job
// that becomes the app's request, with the app's defaults, ranges and refusals.

#include "HeadlessFixture.h"

#include "core/engine/GenerationContext.h"
#include "headless/HeadlessJob.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

QStringList modelNames(const HeadlessCatalogue& catalogue)
{
    QStringList names;
    for (const InstalledModel& model : catalogue.models())
        names << model.name;
    return names;
}

TEST(HeadlessCatalogue, ListsWhatTheSupportFolderHoldsUnderTheAppsNames)
{
    const HeadlessCatalogue catalogue = headlesstest::catalogue();
    const fs::path models = headlesstest::supportFolder().root / "sd-models";
    // The user's list first; a listed model whose folder is gone, and a folder holding no model,
    // are not installed; a tool's import that no list names is.
    EXPECT_EQ(modelNames(catalogue), (QStringList{QStringLiteral("Tiny"), QStringLiteral("Dream Shaper")}));
    const auto tiny = catalogue.model(QStringLiteral("tiny"));
    ASSERT_TRUE(tiny) << "names are matched in any case";
    EXPECT_EQ(tiny->folder, models / "user-tiny_original_compiled");
    EXPECT_EQ(tiny->ownSize, QSize(256, 256)) << "the size the import recorded";
    EXPECT_EQ(tiny->kind, PipelineModelKind::sd);
    EXPECT_EQ(catalogue.model(QStringLiteral("user-tiny"))->name, QStringLiteral("Tiny")) << "also by its id";
    const auto dream = catalogue.model(QStringLiteral("Dream Shaper"));
    ASSERT_TRUE(dream);
    EXPECT_EQ(dream->folder, models / "dreamshaper");
    EXPECT_TRUE(dream->model.isUserModel);
    EXPECT_FALSE(catalogue.model(QStringLiteral("Gone")));

    ASSERT_EQ(catalogue.loras().size(), 1u);
    EXPECT_EQ(catalogue.lora(QStringLiteral("STYLE"))->name, QStringLiteral("style"));
    ASSERT_EQ(catalogue.embeddings().size(), 1u);
    EXPECT_EQ(catalogue.embeddings().front().name, QStringLiteral("kavrostyle"));
    ASSERT_EQ(catalogue.controlNets().size(), 1u);
    EXPECT_EQ(catalogue.controlNet(QStringLiteral("canny"))->settings.weight, 0.75) << "with the app's settings for it";
    EXPECT_TRUE(catalogue.upscalers().empty()) << "no bundled upscaler in this folder";

    const AppRunSettings run = catalogue.runSettings();
    EXPECT_TRUE(run.disableSafety);
    EXPECT_EQ(run.computeUnits, StableDiffusion::MLComputeUnits::cpuOnly);

    // A refusal names what is missing and what is there.
    try {
        catalogue.requireModel(QStringLiteral("Nope"));
        ADD_FAILURE() << "found";
    } catch (const HeadlessError& error) {
        EXPECT_STREQ(error.what(), "No installed model is named \"Nope\"; installed: \"Tiny\", \"Dream Shaper\"");
    }
    EXPECT_THROW(catalogue.requireLoRA(QStringLiteral("ink")), HeadlessError);
    EXPECT_THROW(catalogue.requireControlNet(QStringLiteral("depth")), HeadlessError);
    EXPECT_THROW(catalogue.requireUpscaler(QStringLiteral("Real-ESRGAN")), HeadlessError);
}

TEST(HeadlessCatalogue, TheBundledUpscalersAreListedByTheNamesTheAppShows)
{
    const headlesstest::SupportFolder& folder = headlesstest::supportFolder();
    const fs::path bundled = folder.scratch / "bundled-with-upscalers";
    fs::create_directories(bundled / "realesrganAnime512.mlmodelc");
    const HeadlessCatalogue catalogue(AppPaths(folder.root, bundled), DeviceProfile(DeviceIdiom::desktop, 0));
    ASSERT_EQ(catalogue.upscalers().size(), 1u);
    EXPECT_EQ(catalogue.upscalers().front().name, QStringLiteral("Real-ESRGAN (Anime)"));
    EXPECT_EQ(catalogue.upscaler(QStringLiteral("R-ESRGAN 4x+ Anime6B"))->name, QStringLiteral("Real-ESRGAN (Anime)"))
        << "the web UI's name for it";
    EXPECT_FALSE(catalogue.upscaler(QStringLiteral("Real-ESRGAN"))) << "the general one is not there";
}

TEST(HeadlessJobs, TakeTheAppsDefaultsAndRanges)
{
    GenerationSettings job;
    job.model = QStringLiteral("Tiny");
    job.prompt = QStringLiteral("a cat <lora:style:0.8>");
    const PreparedJob plain = prepareJob(job, headlesstest::catalogue());
    const GenerationRequest& request = plain.request;
    EXPECT_EQ(request.prompt, QStringLiteral("a cat")) << "the tag never reaches the text encoder";
    ASSERT_EQ(request.loras.size(), 1u);
    EXPECT_EQ(request.loras.front().weight, 0.8);
    EXPECT_EQ(request.loraHashes.front().name, QStringLiteral("style"));
    EXPECT_EQ(request.negativePrompt, GenerationContext::defaultNegativePrompt);
    EXPECT_TRUE(request.stylePrompt.isEmpty());
    EXPECT_EQ(request.scheduler, StableDiffusionScheduler::dpmSolverMultistepScheduler);
    EXPECT_EQ(request.timeStepSpacing, TimeStepSpacing::linspace);
    EXPECT_EQ(request.stepCount, 20);
    EXPECT_EQ(request.guidanceScale, 7.5f);
    EXPECT_EQ(request.strength, 0.5);
    EXPECT_FALSE(request.seed);
    EXPECT_TRUE(request.disableSafety) << "the app's stored choice";
    EXPECT_TRUE(plain.notices.isEmpty());

    job.steps = 500;
    job.guidanceScale = 50;
    job.loras = {{QStringLiteral("Style"), 0.0}};
    const PreparedJob clamped = prepareJob(job, headlesstest::catalogue());
    EXPECT_EQ(clamped.request.stepCount, 150);
    EXPECT_EQ(clamped.request.guidanceScale, 20.0f);
    EXPECT_TRUE(clamped.request.loras.empty()) << "a weight given beside the tag wins; 0 is off";
    EXPECT_EQ(clamped.notices, (QStringList{QStringLiteral("Steps 500 is beyond what the control allows: set to 150"),
                                            QStringLiteral("CFG scale 50 is beyond what the control allows: set to 20")}));

    // A ControlNet with the app's settings for it, the weight given overriding.
    job = {};
    job.model = QStringLiteral("Tiny");
    job.controlNets = {{QStringLiteral("canny"), headlesstest::squarePicture(), 1.5}};
    const PreparedJob steered = prepareJob(job, headlesstest::catalogue());
    EXPECT_EQ(steered.request.controlNetNames, std::vector<std::string>{"canny"});
    ASSERT_EQ(steered.request.controlNetGuidance.size(), 1u);
    EXPECT_EQ(steered.request.controlNetGuidance[0].controlImage.preprocessor, StableDiffusion::ControlPreprocessor::canny);
    EXPECT_EQ(steered.request.controlNetGuidance[0].conditioningScale, 1.5f);
}

TEST(HeadlessJobs, RefuseWhatNoRunCanUse)
{
    struct Case {
        const char* why;
        std::function<void(GenerationSettings&)> change;
        const char* refusal;
    };
    const QImage picture = headlesstest::squarePicture();
    const Case cases[] = {
        {"no model", [](GenerationSettings& job) { job.model.clear(); }, "No model is named"},
        {"a model not installed", [](GenerationSettings& job) { job.model = QStringLiteral("Gone"); },
         "No installed model is named \"Gone\""},
        {"a LoRA not added", [](GenerationSettings& job) { job.loras = {{QStringLiteral("ink"), 1}}; }, "No LoRA is named \"ink\""},
        {"a LoRA the prompt names", [](GenerationSettings& job) { job.prompt = QStringLiteral("<lora:ink:1> a cat"); },
         "No LoRA is named \"ink\""},
        {"a ControlNet not added", [&](GenerationSettings& job) { job.controlNets = {{QStringLiteral("depth"), picture}}; },
         "No ControlNet is named \"depth\""},
        {"a ControlNet without its image", [](GenerationSettings& job) { job.controlNets = {{QStringLiteral("canny"), QImage()}}; },
         "has no control image"},
        {"one ControlNet twice",
         [&](GenerationSettings& job) { job.controlNets = {{QStringLiteral("canny"), picture}, {QStringLiteral("canny"), picture}}; },
         "is named twice"},
        {"strength above 1", [&](GenerationSettings& job) { job.startingImage = picture; job.strength = 1.5; },
         "The strength 1.5 is outside 0 … 1"},
        {"strength below 0", [&](GenerationSettings& job) { job.strength = -0.1; }, "outside 0 … 1"},
        {"a mask without its picture", [&](GenerationSettings& job) { job.maskImage = picture; }, "give the starting image too"},
        {"LCM without an LCM model or LoRA", [](GenerationSettings& job) { job.scheduler = StableDiffusionScheduler::lcmScheduler; },
         "The LCM sampler runs only with an LCM model or an LCM LoRA"},
        {"SD3's sampler on an SD model", [](GenerationSettings& job) { job.scheduler = StableDiffusionScheduler::discreteFlowScheduler; },
         "only with SD3 models"},
        {"no steps", [](GenerationSettings& job) { job.steps = 0; }, "The step count 0 is not a whole number of at least 1"},
        {"a negative prompt beyond the bound every door takes", [](GenerationSettings& job) { job.negativePrompt = QString(32001, QLatin1Char('n')); },
         "The negative prompt is 32001 characters long; at most 32000 are taken"},
        {"no images", [](GenerationSettings& job) { job.imageCount = 0; }, "The number of images 0 is not at least 1"},
        {"an empty size", [](GenerationSettings& job) { job.size = QSize(0, 512); }, "is not a size"},
        {"an unknown hires upscaler", [](GenerationSettings& job) { job.hires = HiresSettings{2.0, {}, 0, 0.7, QStringLiteral("Lanczos")}; },
         "No hires upscaler is named \"Lanczos\""},
        {"a bundled upscaler not there", [](GenerationSettings& job) { job.hires = HiresSettings{2.0, {}, 0, 0.7, QStringLiteral("R-ESRGAN 4x+")}; },
         "No upscaler is named"},
        {"a hires scale beyond 4", [](GenerationSettings& job) { job.hires = HiresSettings{8.0, {}, 0, 0.7, QStringLiteral("Latent")}; },
         "The hires scale 8 is outside 1 … 4"},
    };
    for (const Case& c : cases) {
        GenerationSettings job;
        job.model = QStringLiteral("Tiny");
        job.prompt = QStringLiteral("a cat");
        c.change(job);
        try {
            prepareJob(job, headlesstest::catalogue(), RangePolicy::refuse);
            ADD_FAILURE() << c.why << ": accepted";
        } catch (const HeadlessError& error) {
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << c.why << ": " << error.what();
        }
    }
}

TEST(HeadlessJobs, ARecipeGivesBackItsSettingsWithTheAppsNotices)
{
    GenerationParameters recipe;
    recipe.prompt = QStringLiteral("a cat <lora:style:0.5>");
    recipe.negativePrompt = QStringLiteral("blurry");
    recipe.settings = {{QStringLiteral("Steps"), QStringLiteral("12")},   {QStringLiteral("Sampler"), QStringLiteral("Euler a")},
                       {QStringLiteral("Schedule type"), QStringLiteral("Karras")},
                       {QStringLiteral("CFG scale"), QStringLiteral("6")},  {QStringLiteral("Seed"), QStringLiteral("42")},
                       {QStringLiteral("Size"), QStringLiteral("320x256")}, {QStringLiteral("Model"), QStringLiteral("dream shaper")},
                       {QStringLiteral("Lora hashes"), QStringLiteral("\"style: 000000000000, ink: 123456789abc\"")}};
    const RecipeJob read = jobFromRecipe(recipe, headlesstest::catalogue());
    EXPECT_EQ(read.job.model, QStringLiteral("Dream Shaper")) << "the model of the recipe's name";
    EXPECT_EQ(read.job.prompt, recipe.prompt);
    EXPECT_EQ(read.job.negativePrompt, QStringLiteral("blurry"));
    EXPECT_EQ(read.job.steps, 12);
    EXPECT_EQ(read.job.scheduler, StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    EXPECT_EQ(read.job.spacing, TimeStepSpacing::karras);
    EXPECT_EQ(read.job.guidanceScale, 6.0f);
    EXPECT_EQ(read.job.seed, 42u);
    EXPECT_EQ(read.job.size, QSize(320, 256));
    EXPECT_TRUE(read.notices.join(QLatin1Char('\n')).contains(QStringLiteral("ink"))) << read.notices.join(QLatin1Char('\n')).toStdString();

    recipe.set(QStringLiteral("Model"), QStringLiteral("Somebody's Model"));
    recipe.set(QStringLiteral("Sampler"), QStringLiteral("LCM"));
    const RecipeJob other = jobFromRecipe(recipe, headlesstest::catalogue());
    EXPECT_TRUE(other.job.model.isEmpty());
    EXPECT_FALSE(other.job.scheduler);
    EXPECT_TRUE(other.notices.contains(
        QStringLiteral("The recipe's model \"Somebody's Model\" is not installed; import it to match the recipe")));
    EXPECT_TRUE(other.notices.contains(QStringLiteral("The LCM sampler runs only with an LCM model or an LCM LoRA")));

    EXPECT_THROW(jobFromRecipePng(QByteArray("not a png"), headlesstest::catalogue()), HeadlessError);
}

}  // namespace
