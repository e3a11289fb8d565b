// What a recipe sets in the controls: the ranges its numbers are brought into, the LCM sampler's
// rule, the model it is matched with, and what it says it changed.

#include "core/recipes/GenerationParameters.h"
#include "core/recipes/RecipeApplication.h"
#include "core/recipes/RunRecipe.h"
#include "testsupport/CatalogueFixture.h"

#include <gtest/gtest.h>

#include <map>

using namespace Kavro;

namespace {

ModelInfo recipeModel(const std::string& id, const std::string& shortName, bool isLCM = false)
{
    ModelInfo model = testsupport::sampleModel(id);
    model.modelShortName = shortName;
    model.isLCM = isLCM;
    return model;
}

// A catalogue of three with the first selected, and controls as a fresh install holds them.
struct RecipeWorld {
    RecipeWorld()
    {
        catalogue = {recipeModel("coreml-selected", "Selected"), recipeModel("coreml-other", "Other Model"),
                     recipeModel("coreml-lcm", "Fast LCM", true)};
        selected = catalogue[0];
        controls.stylePrompt = QString();
        controls.steps = 20;
        controls.guidanceScale = 7.5f;
        controls.seed = -1;
        controls.scheduler = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        controls.spacing = TimeStepSpacing::linspace;
    }

    RecipeSurroundings surroundings() const
    {
        RecipeSurroundings s;
        s.selectedModel = selected;
        s.models = std::make_shared<const ModelList>(catalogue);
        s.modelHash = [this](const ModelInfo& model) {
            const auto found = hashes.find(model.modelId);
            return found == hashes.end() ? QString::fromStdString(model.modelId) : found->second;
        };
        s.lorasOn = lorasOn;
        s.vaes = vaes;
        for (const QString& on : lorasOn)
            s.loras.push_back({on, QString()});
        return s;
    }

    // The recipe applied as the controls take it: its values set, then everything it says, in the
    // order the notice shows it.
    struct Applied {
        RecipeApplication application;
        RecipeControls after;
        QStringList said;
    };
    Applied apply(const char* text) const
    {
        const auto parameters = parseGenerationParameters(QString::fromUtf8(text));
        EXPECT_TRUE(parameters) << text;
        Applied applied{recipeApplication(recipeSettings(parameters.value_or(GenerationParameters{})), controls, surroundings()),
                        controls, {}};
        const RecipeApplication& a = applied.application;
        RecipeControls& after = applied.after;
        after.stylePrompt.clear();
        after.scheduler = a.scheduler.value_or(after.scheduler);
        after.spacing = a.spacing.value_or(after.spacing);
        after.seed = a.seed.value_or(after.seed);
        after.steps = a.steps.value_or(after.steps);
        after.guidanceScale = a.guidanceScale.value_or(after.guidanceScale);
        after.clipSkip = a.clipSkip;
        after.vae = a.vae.value_or(after.vae);
        after.imageSize = a.imageSize.value_or(after.imageSize);
        after.hiresFix = a.hiresFix.value_or(after.hiresFix);
        after.hires = a.hires.value_or(after.hires);
        after.negativePrompt = a.negativePrompt;
        if (a.guideImageOff)
            after.guideImageRunSize.reset();
        applied.said = a.restore.notApplied + a.restore.changed + recipeChanges(a, controls, after);
        if (!a.restore.model.isEmpty())
            applied.said << a.restore.model;
        return applied;
    }

    ModelList catalogue;
    std::map<std::string, QString> hashes;  // imported models' recorded checkpoint hashes
    ModelInfo selected;
    QStringList lorasOn;  // switched on in the LoRA list
    std::optional<std::vector<VAELibrary::Entry>> vaes;
    RecipeControls controls;
};

// A sampler and schedule type stay for every later run: a recipe that changes them says so, one
// that names those already chosen does not.
TEST(RecipeApplication, ARecipeThatChangesTheSamplerSaysSo)
{
    RecipeWorld world;
    world.controls.seed = 1;
    struct Case {
        const char* recipe;
        StableDiffusionScheduler scheduler;  // chosen before
        TimeStepSpacing spacing;
        QStringList said;
        const char* why;
    };
    using S = StableDiffusionScheduler;
    const std::vector<Case> cases = {
        {"a cat\nSteps: 20, Sampler: Euler a, Schedule type: Karras, Seed: 1", S::dpmSolverMultistepScheduler,
         TimeStepSpacing::linspace, {"The sampler is now Euler a", "The schedule type is now Karras"}, "both changed"},
        {"a dog\nSteps: 20, Sampler: Euler a, Schedule type: Uniform, Seed: 1", S::eulerAncestralDiscreteScheduler,
         TimeStepSpacing::karras, {"The schedule type is now Linear (Uniform)"}, "the web UI's name beside ours"},
        {"a dog\nSteps: 20, Sampler: Euler a, Schedule type: Uniform, Seed: 1", S::eulerAncestralDiscreteScheduler,
         TimeStepSpacing::linspace, {}, "nothing changed, nothing said"},
        {"a fox\nSteps: 20, Sampler: PLMS, Seed: 1", S::eulerDiscreteScheduler, TimeStepSpacing::linspace,
         {"The sampler is now PNDM"}, "named as the controls name it"},
    };
    for (const auto& c : cases) {
        world.controls.scheduler = c.scheduler;
        world.controls.spacing = c.spacing;
        const auto applied = world.apply(c.recipe);
        EXPECT_EQ(applied.said, c.said) << c.why << ": " << applied.said.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(applied.application.restore.settingsApplied) << c.why;
    }
}

// The negative prompt stays for every later run, so a recipe that changes it names it. A guide
// image left on would make the next run an image-to-image at the picture's size in one pass: a
// recipe of text-to-image switches it off and says so; one of image-to-image keeps it and says
// whose size runs when the two differ.
TEST(RecipeApplication, TheNegativePromptAndAGuideImageLeftOnAreSaid)
{
    struct Case {
        const char* why;
        const char* recipe;
        QString negativeBefore;
        std::optional<QSize> guide;
        bool guideOff;
        QStringList said;
        bool mask = false;
    };
    const QString off = QStringLiteral("The guide image is now off: the recipe makes its picture from text");
    const std::vector<Case> cases = {
        {"a new negative prompt", "a cat\nNegative prompt: fog, haze\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1", QStringLiteral("blurry"), {}, false,
         {QStringLiteral("The negative prompt is now \"fog, haze\"")}},
        {"none in the recipe empties it", "a cat\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1", QStringLiteral("blurry"), {}, false,
         {QStringLiteral("The negative prompt is now empty")}},
        {"the same one: nothing said", "a cat\nNegative prompt: blurry\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1", QStringLiteral("blurry"), {}, false, {}},
        {"text-to-image with a guide image on", "a cat\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1", QString(), QSize(768, 512), true, {off}},
        {"text-to-image with a hires fix and a guide image on",
         "a cat\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1, Size: 512x512, Denoising strength: 0.5, Hires upscale: 1.5, Hires upscaler: Latent",
         QString(), QSize(768, 512), true, {off}},
        {"text-to-image with a guide image and its mask on: the mask is named", "a cat\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1",
         QString(), QSize(768, 512), true, {QStringLiteral("The guide image and its mask are now off: the recipe makes its picture from text")}, true},
        {"image-to-image at another size keeps the guide image and says whose size runs",
         "a cat\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1, Size: 384x512, Denoising strength: 0.6", QString(), QSize(768, 512), false,
         {QStringLiteral("The guide image stays on: the run starts from it at its size, 768 × 512, not at the recipe's 384 × 512")}},
        {"image-to-image at the guide image's size: nothing said", "a cat\nSteps: 20, Sampler: DPM++ 2M, CFG scale: 7.5, Seed: 1, Size: 768x512, Denoising strength: 0.6",
         QString(), QSize(768, 512), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RecipeWorld world;
        world.controls.seed = 1;
        world.controls.negativePrompt = c.negativeBefore;
        world.controls.guideImageRunSize = c.guide;
        world.controls.mask = c.mask;
        const auto applied = world.apply(c.recipe);
        EXPECT_EQ(applied.application.guideImageOff, c.guideOff);
        QStringList said;
        for (const QString& line : applied.said)
            if (line.contains(QStringLiteral("negative prompt")) || line.contains(QStringLiteral("guide image")))
                said << line;
        EXPECT_EQ(said, c.said) << said.join(QLatin1Char('\n')).toStdString();
    }
}

TEST(RecipeApplication, NumbersBeyondTheControlsAreBroughtIntoThemAndSaid)
{
    struct Case {
        const char* recipe;
        bool lcmModel;
        float steps;
        float guidance;
        std::vector<const char*> said;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"p\nSteps: 1000000000, Sampler: Euler, CFG scale: 3e38, Seed: 1", false, 150, 20,
         {"Steps 1000000000 is beyond what the control allows: set to 150", "CFG scale 3e+38 is beyond what the control allows: set to 20"},
         "far too large"},
        {"p\nSteps: 30, Sampler: Euler, CFG scale: -4, Seed: 1", false, 30, 0.1f,
         {"CFG scale -4 is beyond what the control allows: set to 0.1"}, "negative guidance"},
        {"p\nSteps: 40, Sampler: LCM, CFG scale: 7, Seed: 1", true, 16, 5,
         {"Steps 40 is beyond what the control allows: set to 16", "CFG scale 7 is beyond what the control allows: set to 5"},
         "the LCM sampler's narrower ranges"},
        {"p\nSteps: 150, Sampler: Euler, CFG scale: 20, Seed: 1", false, 150, 20, {}, "the ends of the ranges stand"},
    };
    for (const auto& c : cases) {
        RecipeWorld world;
        if (c.lcmModel)
            world.selected = world.catalogue[2];
        const auto applied = world.apply(c.recipe);
        const RecipeRestore& restore = applied.application.restore;
        EXPECT_EQ(applied.application.steps, c.steps) << c.why;
        EXPECT_EQ(applied.application.guidanceScale, c.guidance) << c.why;
        EXPECT_TRUE(restore.settingsApplied) << c.why;
        EXPECT_EQ(restore.notApplied.size(), qsizetype(c.said.size())) << c.why << ": " << restore.notApplied.join(QLatin1Char('\n')).toStdString();
        for (const char* said : c.said)
            EXPECT_TRUE(restore.notApplied.contains(QString::fromUtf8(said))) << c.why << ": " << said;
    }
}

// A recipe's clip skip goes into the control (brought into its range); one without any ran on the
// text encoder's last layer, so it sets 1. Either stays for later runs, so a change is said.
TEST(RecipeApplication, TheClipSkipIsSetAndAChangeSaid)
{
    struct Case {
        const char* recipe;
        int before;
        int after;
        std::vector<const char*> said;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"p\nSteps: 20, Seed: 1, Clip skip: 2", 1, 2, {"Now set: clip skip 2"}, "a recipe's clip skip"},
        {"p\nSteps: 20, Seed: 1", 3, 1, {"Now set: clip skip 1"}, "none written: the last layer"},
        {"p\nSteps: 20, Seed: 1, Clip skip: 2", 2, 2, {}, "the same clip skip says nothing"},
        {"p\nSteps: 20, Seed: 1, Clip skip: 24", 1, 12,
         {"Clip skip 24 is beyond what the control allows: set to 12", "Now set: clip skip 12"}, "beyond the range"},
    };
    for (const auto& c : cases) {
        RecipeWorld world;
        world.controls.seed = 1;
        world.controls.steps = 20;
        world.controls.clipSkip = c.before;
        const auto applied = world.apply(c.recipe);
        EXPECT_EQ(applied.application.clipSkip, c.after) << c.why;
        EXPECT_EQ(applied.said.size(), qsizetype(c.said.size())) << c.why << ": " << applied.said.join(QLatin1Char('\n')).toStdString();
        for (const char* said : c.said)
            EXPECT_TRUE(applied.said.contains(QString::fromUtf8(said))) << c.why << ": " << said;
    }
}

// A recipe's VAE becomes the selected model's choice, found by its hash (whatever its file is called
// here) and else by its file's name; none named was the model's own. One not added, or of another
// family, is said and the choice stays.
TEST(RecipeApplication, TheRecipesVAEIsChosenForTheSelectedModelByHashThenName)
{
    struct Case {
        const char* settings;
        QString before;
        std::optional<QString> vae;
        std::vector<const char*> said;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"VAE hash: 735e4c3a44, VAE: renamed.safetensors", QString(), QStringLiteral("vae-ft-mse"),
         {"The model now decodes with the VAE \"vae-ft-mse\""}, "by its hash, under another file name"},
        {"VAE: vae-ft-mse.safetensors", QString(), QStringLiteral("vae-ft-mse"), {"The model now decodes with the VAE \"vae-ft-mse\""},
         "by its file's name"},
        {"Model: x", QStringLiteral("vae-ft-mse"), QString(), {"The model now decodes with its own VAE"}, "none named: the model's own"},
        {"VAE: vae-ft-mse.safetensors", QStringLiteral("vae-ft-mse"), QStringLiteral("vae-ft-mse"), {}, "already chosen: nothing said"},
        {"VAE: kl-f8-anime2.ckpt", QString(), std::nullopt,
         {"The recipe's VAE \"kl-f8-anime2.ckpt\" has not been added; add it with Add VAE… to match the recipe"}, "not added"},
        {"VAE: sdxl_vae.safetensors", QString(), std::nullopt,
         {"The VAE \"sdxl_vae\" is for Stable Diffusion XL models, not for Stable Diffusion 1.x/2.x ones"}, "another family"},
    };
    for (const auto& c : cases) {
        RecipeWorld world;
        world.controls.seed = 1;
        world.controls.steps = 20;
        world.controls.vae = c.before;
        world.vaes = std::vector<VAELibrary::Entry>{
            {QStringLiteral("sdxl_vae"), QStringLiteral("Stable Diffusion XL"), QStringLiteral("1b909373b2"), QStringLiteral("sdxl_vae.safetensors"), {}},
            {QStringLiteral("vae-ft-mse"), QStringLiteral("Stable Diffusion 1.x/2.x"), QStringLiteral("735e4c3a44"),
             QStringLiteral("vae-ft-mse.safetensors"), {}}};
        const QString recipe = QStringLiteral("p\nSteps: 20, Seed: 1, ") + QString::fromUtf8(c.settings);
        const auto applied = world.apply(recipe.toUtf8().constData());
        EXPECT_EQ(applied.application.vae, c.vae) << c.why;
        QStringList said = applied.said;
        said.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("The model \"x\"")) ||
                                                       line.startsWith(QStringLiteral("The recipe's model")); });
        EXPECT_EQ(said.size(), qsizetype(c.said.size())) << c.why << ": " << said.join(QLatin1Char('\n')).toStdString();
        for (const char* line : c.said)
            EXPECT_TRUE(said.contains(QString::fromUtf8(line))) << c.why << ": " << line;
    }
}

// The LCM sampler needs an LCM model, or an LCM LoRA the recipe's prompt names (by "lcm" in its
// name); one switched on in the LoRA list that the prompt does not name goes off with the recipe,
// so it does not count.
TEST(RecipeApplication, TheLCMSamplerIsTakenWithAnLCMLoRA)
{
    struct Case {
        const char* recipe;
        bool lcmModel;
        bool lcmLoRAOn;
        bool taken;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"a cat <lora:lcm-lora-sdv1-5:1>\nSteps: 4, Sampler: LCM, CFG scale: 1.5, Seed: 1", false, false, true, "an LCM LoRA"},
        {"a cat <lora:Ink_LCM_v2:0.8>\nSteps: 4, Sampler: LCM, CFG scale: 1.5, Seed: 1", false, false, true, "any case"},
        {"a cat <lora:lcm-lora-sdv1-5:0>\nSteps: 4, Sampler: LCM, CFG scale: 1.5, Seed: 1", false, false, false, "at weight 0"},
        {"a cat <lora:ink:1>\nSteps: 4, Sampler: LCM, CFG scale: 1.5, Seed: 1", false, false, false, "another LoRA"},
        {"a cat\nSteps: 4, Sampler: LCM, CFG scale: 1.5, Seed: 1", true, false, true, "an LCM model"},
        {"a cat\nSteps: 4, Sampler: LCM, CFG scale: 1.5, Seed: 1", false, true, false, "an LCM LoRA on in the list goes off"},
        {"a cat <lora:lcm-lora-sdv1-5:1>\nSteps: 4, Sampler: LCM, CFG scale: 1.5, Seed: 1", false, true, true, "on and named"},
    };
    for (const auto& c : cases) {
        RecipeWorld world;
        if (c.lcmModel)
            world.selected = world.catalogue[2];
        if (c.lcmLoRAOn)
            world.lorasOn = {QStringLiteral("lcm-lora-sdv1-5")};
        world.controls.scheduler = StableDiffusionScheduler::eulerDiscreteScheduler;
        const auto applied = world.apply(c.recipe);
        const RecipeApplication& a = applied.application;
        EXPECT_EQ(a.scheduler == StableDiffusionScheduler::lcmScheduler, c.taken) << c.why;
        EXPECT_EQ(a.restore.notApplied.contains(QStringLiteral("The LCM sampler runs only with an LCM model or an LCM LoRA")), !c.taken)
            << c.why;
        EXPECT_EQ(a.steps, 4.0f) << c.why << ": within either sampler's range";
        EXPECT_EQ(a.guidanceScale, 1.5f) << c.why;
    }
}

// A recipe ran with the LoRAs its prompt names and no others: one switched on in the list that the
// prompt does not name goes off and is said; one it names stays on (its tag decides the weight).
TEST(RecipeApplication, LoRAsOnInTheListThatTheRecipeDoesNotNameGoOff)
{
    struct Case {
        const char* why;
        const char* recipe;
        QStringList on;
        QStringList off;
    };
    const std::vector<Case> cases = {
        {"none named, one on", "a cat\nSteps: 20, Seed: 1", {QStringLiteral("ink")}, {QStringLiteral("ink")}},
        {"named: stays", "a cat <lora:ink:0.6>\nSteps: 20, Seed: 1", {QStringLiteral("ink")}, {}},
        {"named in another case: stays", "a cat <lora:INK:1>\nSteps: 20, Seed: 1", {QStringLiteral("ink")}, {}},
        {"one of two named", "a cat <lora:pastel:1>\nSteps: 20, Seed: 1", {QStringLiteral("ink"), QStringLiteral("pastel")},
         {QStringLiteral("ink")}},
        {"none on: nothing to do", "a cat <lora:ink:1>\nSteps: 20, Seed: 1", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RecipeWorld world;
        world.controls.seed = 1;
        world.lorasOn = c.on;
        const auto applied = world.apply(c.recipe);
        EXPECT_EQ(applied.application.lorasOff, c.off);
        QStringList said;
        for (const QString& line : applied.said)
            if (line.contains(QStringLiteral(" is now off")))
                said << line;
        QStringList expected;
        for (const QString& name : c.off)
            expected << QStringLiteral("The LoRA \"%1\" is now off, as the recipe does not use it").arg(name);
        EXPECT_EQ(said, expected);
    }
}

TEST(RecipeApplication, TheModelIsMatchedByItsHashThenItsNameAndNamed)
{
    struct Case {
        const char* recipe;
        bool importedSelected;
        const char* said;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"p\nSteps: 20, Seed: 1, Model hash: 6CE0161689, Model: v1-5-pruned-emaonly", true,
         "The recipe's model is the selected one, \"My Import\" (same hash)", "imported under another name, found by hash"},
        {"p\nSteps: 20, Seed: 1, Model hash: 6ce0161689, Model: Selected", false,
         "The recipe's model is \"My Import\" (same hash), not the selected one; select it", "the hash before the name"},
        {"p\nSteps: 20, Seed: 1, Model hash: 0000000000, Model: other model", true,
         "The recipe's model is \"Other Model\" (same name), not the selected one", "no hash matches: the name"},
        {"p\nSteps: 20, Seed: 1, Model hash: 0000000000, Model: Nowhere", true,
         "The model \"Nowhere\" is not the selected one (My Import) nor any installed", "neither"},
        {"p\nSteps: 20, Seed: 1, Model hash: coreml-selected", false, "The recipe's model is the selected one, \"Selected\" (same hash)",
         "a built-in model goes by its catalogue name"},
    };
    for (const auto& c : cases) {
        RecipeWorld world;
        ModelInfo imported = recipeModel("user-my-import", "My Import");
        imported.isUserModel = true;
        world.catalogue.push_back(imported);
        world.hashes["user-my-import"] = QStringLiteral("6ce0161689");
        if (c.importedSelected)
            world.selected = imported;
        const auto applied = world.apply(c.recipe);
        const QString said = applied.said.join(QLatin1Char('\n'));
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << c.why << ": " << said.toStdString();
        EXPECT_EQ(applied.application.steps, 20.0f) << c.why;
    }
}

}  // namespace
