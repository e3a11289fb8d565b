// Flows through the whole main window about what the next run takes and what the pane shows
// around a run, with real clicks, keys, wheel turns and drops, and the window's picture kept and
// checked: LoRAs that follow the loaded model, the Size header's summary with the second pass's
// error in its own line, a text-to-image recipe dropped while a guide image is left on, a cancelled
// run that leaves the result as it was, and the negative prompt kept or forgotten with the prompt;
// a VAE added and chosen in the panel that the next run decodes with, and added upscalers chosen
// for the window's upscale and the hires fix, replayed by the recipes that name them.

#include "WindowFlow.h"

#include "core/engine/LoRALibrary.h"
#include "core/engine/VAELibrary.h"
#include "testsupport/CheckpointSizes.h"
#include "testsupport/TorchSaveFiles.h"
#include "testsupport/UpscalerFiles.h"

#include <StableDiffusion/LoRA.h>

#include <nlohmann/json.hpp>

#include <future>

namespace {

using namespace Kavro;
namespace fs = std::filesystem;

// A picture with a recipe, as the last session kept it or another tool wrote it.
void writeRecipePicture(const fs::path& file, QSize size, const QString& recipe)
{
    fs::create_directories(file.parent_path());
    QImage picture(size, QImage::Format_RGB888);
    picture.fill(Qt::darkCyan);
    picture.setText(parametersKey, recipe);
    QFile out(QString::fromStdString(file.string()));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(*pngDataWithText(picture, parametersKey));
}

// A LoRA file of one module, of the family its metadata names.
void writeLoRA(const fs::path& file, const std::string& baseModel)
{
    const std::string module = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
    testsupport::writeFilledSafeTensors(file, {{module + ".lora_down.weight", {8, 32}, 0.0f, testsupport::WeightType::float16},
                                               {module + ".lora_up.weight", {32, 8}, 0.0f, testsupport::WeightType::float16}},
                                        {{"ss_base_model_version", baseModel}});
}

// An imported SD 1.x model folder, as far as LoRAs ask: its family and its weights' description.
void writeSD1ModelFolder(const fs::path& model)
{
    fs::create_directories(model);
    std::ofstream(model / "ImportedModel.json") << R"({"architecture": "Stable Diffusion 1.x"})";
    nlohmann::json weights = {
        {"weights", {{"model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight", {32, 32}},
                     {"model.diffusion_model.input_blocks.3.0.op.weight", {32, 32, 3, 3}}}},
        {"models", {{"Unet.mlmodelc", {{"p0", {"model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight", 0, 32}}}}}}};
    std::ofstream(model / StableDiffusion::checkpointWeightsFileName) << weights.dump();
}

bool isEnabledIn(const LoRALibrary& library, const QString& name)
{
    for (const auto& entry : library.entries())
        if (entry.name == name)
            return entry.enabled;
    return false;
}

QString textOf(const QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// Every text the item shows, one per line.
QString shownTexts(QQuickItem* item)
{
    QStringList texts;
    for (const QQuickItem* child : item->findChildren<QQuickItem*>())
        if (child->isVisible() && !child->property("text").toString().isEmpty())
            texts << child->property("text").toString();
    return texts.join(QLatin1Char('\n'));
}

// Opens the panel's disclosure group named `name` with a click on its header, unless it is open
// already, and lets it finish opening.
bool openGroup(flow::Window& w, const char* name)
{
    QQuickItem* group = w.item(name);
    QQuickItem* label = flow::itemIn(group, "label");
    QQuickItem* content = flow::itemIn(group, "content");
    if (!label || !content || content->childItems().isEmpty())
        return false;
    QQuickItem* column = content->childItems().front();
    if (content->height() == 0) {
        if (!flow::bringIntoSight(w, label))
            return false;
        QTest::mouseClick(w.window, Qt::LeftButton, {}, flow::Window::centre(label));
    }
    testsupport::serveMainThreadUntil([&] { return column->implicitHeight() > 0 && content->height() == column->implicitHeight(); });
    flow::settle();
    return content->height() > 0;
}

// Opens the picker named `name` with a click and walks its list with the arrow keys to `choice`,
// then Enter; true when the picker shows it then.
bool pickWithKeys(flow::Window& w, const char* name, const QString& choice)
{
    QQuickItem* picker = w.item(name);
    if (!picker || !flow::bringIntoSight(w, picker))
        return false;
    const int target = int(picker->property("model").toStringList().indexOf(choice));
    const int current = picker->property("currentIndex").toInt();
    if (target < 0 || !flow::clickLaidOut(w, name))
        return false;
    for (int at = current; at < target; ++at)
        w.key(Qt::Key_Down);
    for (int at = current; at > target; --at)
        w.key(Qt::Key_Up);
    w.key(Qt::Key_Return);
    return picker->property("currentText").toString() == choice;
}

// The Size group's header: its "Size" title and the summary beside it.
struct SizeHeader {
    explicit SizeHeader(flow::Window& w)
        : group(w.item("imageSizeGroup")), title(flow::itemIn(group, "title")), summary(flow::itemIn(group, "summary"))
    {
    }
    // Both drawn whole, side by side, inside the window.
    std::string layoutProblems(const flow::Window& w) const
    {
        if (!title || !summary)
            return "no header";
        const QRectF t = flow::sceneRect(title), s = flow::sceneRect(summary);
        std::string problems;
        if (t.intersects(s))
            problems += "the summary is drawn over the title; ";
        if (s.left() < 0 || s.right() > w.window->width() || t.left() < 0)
            problems += "cut at the window's edge; ";
        if (summary->property("truncated").toBool())
            problems += "the summary is cut short; ";
        return problems;
    }
    QQuickItem* group;
    QQuickItem* title;
    QQuickItem* summary;
};

}  // namespace

// A LoRA added while no model folder is loaded is grey with "No model is loaded" and its switch
// does nothing; once a model of its family is loaded (as "Use This Model" loads one) it is
// switchable at once, while one of another family stays grey with that family named.
TEST(RunSettingsFlow, ALoRAIsSwitchableOnceAModelOfItsFamilyIsLoaded)
{
    testsupport::AppObjects objects;
    const fs::path support = objects.root.paths().applicationSupport();
    writeRecipePicture(support / "LastResult.png", QSize(512, 512), QStringLiteral("a lighthouse\nSteps: 30, Seed: 77, Size: 512x512"));
    writeLoRA(support / "ink.safetensors", "sd_v1");
    writeLoRA(support / "xl detail.safetensors", "sdxl_base_v1-0");
    const fs::path model = support / "ImportedModel";
    writeSD1ModelFolder(model);

    // The start-up's pipeline stands for no model folder at all.
    const auto scripted = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, scripted));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    LoRALibrary& library = objects.services.loraLibrary();
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));

    for (const char* file : {"ink.safetensors", "xl detail.safetensors"}) {
        ASSERT_TRUE(flow::bringIntoSight(w, w.item("addLoRAButton")));
        ASSERT_TRUE(flow::clickLaidOut(w, "addLoRAButton"));
        ASSERT_TRUE(flow::chooseInDialog(support / file)) << file;
        w.window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));
    }
    ASSERT_EQ(library.entries().size(), 2u);
    QQuickItem* inkSwitch = w.item("loraRow.ink.switch");
    QQuickItem* inkRow = w.item("loraRow.ink");
    ASSERT_TRUE(inkSwitch && inkRow);
    EXPECT_FALSE(inkSwitch->isEnabled());
    EXPECT_EQ(textOf(w.item("loraRow.ink.reason")), QStringLiteral("No model is loaded"));
    ASSERT_TRUE(flow::bringIntoSight(w, inkSwitch));
    ASSERT_TRUE(flow::clickLaidOut(w, "loraRow.ink.switch"));
    EXPECT_FALSE(isEnabledIn(library, QStringLiteral("ink"))) << "no model: the switch does nothing";
    QImage before;
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("lora-no-model"), &before).join(QLatin1Char('\n')).toStdString(), "");

    // The model comes in: the list follows it without another LoRA being added.
    auto loaded = std::make_shared<Pipeline>(nullptr, 0xFFFFFFFFu, PipelineModelKind::sd);
    loaded->setWeightChanges(nullptr, model);
    generation.setPipeline(loaded);
    flow::settle();
    inkSwitch = w.item("loraRow.ink.switch");
    inkRow = w.item("loraRow.ink");
    ASSERT_TRUE(inkSwitch && inkRow);
    EXPECT_TRUE(inkSwitch->isEnabled());
    EXPECT_FALSE(w.shown("loraRow.ink.reason"));
    EXPECT_DOUBLE_EQ(inkRow->opacity(), 1.0) << "drawn at full strength";
    ASSERT_TRUE(flow::bringIntoSight(w, inkSwitch));
    const QRect rowArea = flow::sceneRect(inkRow).toAlignedRect().intersected(QRect(QPoint(0, 0), w.window->size()));
    ASSERT_TRUE(flow::clickLaidOut(w, "loraRow.ink.switch"));
    EXPECT_TRUE(isEnabledIn(library, QStringLiteral("ink")));
    QQuickItem* xlSwitch = w.item("loraRow.xl detail.switch");
    ASSERT_NE(xlSwitch, nullptr);
    EXPECT_FALSE(xlSwitch->isEnabled());
    EXPECT_TRUE(textOf(w.item("loraRow.xl detail.reason")).contains(QStringLiteral("is for Stable Diffusion XL")))
        << textOf(w.item("loraRow.xl detail.reason")).toStdString();

    QImage after;
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("lora-model-loaded"), &after).join(QLatin1Char('\n')).toStdString(), "");
    // The row is drawn differently now: no longer dimmed, its switch on.
    ASSERT_FALSE(rowArea.isEmpty());
    EXPECT_NE(after.copy(rowArea), before.copy(flow::sceneRect(inkRow).toAlignedRect().intersected(rowArea)))
        << "the row's picture did not change";
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// At 768 × 512 with the hires fix on at twice the size, the second pass is too large: the Size
// header keeps its title and says so in a few words beside it, and the reason is in the red "Second
// pass" line only; the same after a restart.
TEST(RunSettingsFlow, TheSizeHeaderSummarisesAndTheSecondPassLineSaysWhy)
{
    std::shared_ptr<UserDefaults> defaults;
    const auto start = [&](const std::function<void(flow::Window&, GenerationContext&)>& act) {
        testsupport::AppObjects objects(testsupport::fixedProfile(), defaults);
        defaults = objects.defaults;
        const auto library = std::make_shared<enginetest::ScriptedPipeline>();
        KavroApp* running = nullptr;
        KavroApp app(flow::scriptedParts(objects, running, library));
        running = &app;
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.endStatesAtOnce();
        flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
        act(w, *app.sharedObjects().generation);
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    };
    start([](flow::Window& w, GenerationContext& generation) {
        generation.setImageWidth(768);
        generation.setImageHeight(512);
        SizeHeader header(w);
        ASSERT_TRUE(header.group && header.summary);
        ASSERT_TRUE(flow::bringIntoSight(w, header.group));
        EXPECT_EQ(textOf(header.summary), QStringLiteral("768 × 512"));
        ASSERT_TRUE(openGroup(w, "imageSizeGroup"));
        QQuickItem* hires = flow::itemIn(header.group, "hiresSwitch");
        ASSERT_TRUE(flow::bringIntoSight(w, hires));
        ASSERT_TRUE(flow::clickLaidOut(w, "hiresSwitch"));
        ASSERT_TRUE(generation.hiresFix());

        EXPECT_EQ(textOf(header.summary), QStringLiteral("768 × 512 → too large"));
        EXPECT_EQ(header.layoutProblems(w), "");
        QQuickItem* secondPass = flow::itemIn(header.group, "hiresTarget");
        ASSERT_TRUE(secondPass && secondPass->isVisible());
        EXPECT_TRUE(textOf(secondPass).contains(QStringLiteral("1536 is above 1024"))) << textOf(secondPass).toStdString();
        EXPECT_EQ(secondPass->property("color").value<QColor>(), QColor(Qt::red));
        EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("size-header-too-large")).join(QLatin1Char('\n')).toStdString(), "");
        // Imagine keeps the settings for the next start, whatever the run then says.
        ASSERT_TRUE(flow::clickLaidOut(w, "generateButton"));
        testsupport::serveMainThreadUntil(
            [&] { return !std::holds_alternative<GenerationStates::Running>(generation.state()); });
        flow::settle();
    });
    start([](flow::Window& w, GenerationContext& generation) {
        ASSERT_TRUE(generation.hiresFix()) << "kept across the restart";
        SizeHeader header(w);
        ASSERT_TRUE(flow::bringIntoSight(w, header.group));
        EXPECT_EQ(textOf(header.summary), QStringLiteral("768 × 512 → too large"));
        EXPECT_EQ(header.layoutProblems(w), "");
        EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("size-header-after-restart")).join(QLatin1Char('\n')).toStdString(), "");
    });
}

// After Inpaint This and Done on a 768 × 512 result the header says the guide image's size runs;
// a dropped 384 × 512 text-to-image recipe with a ×1.5 hires fix then switches the guide image and
// its mask off and says so (and names the negative prompt it sets), the header shows 384 × 512 → 576 × 768, and
// Imagine makes that run, with no mask.
TEST(RunSettingsFlow, ATextToImageRecipeSwitchesALeftoverGuideImageOff)
{
    testsupport::AppObjects objects;
    const fs::path support = objects.root.paths().applicationSupport();
    writeRecipePicture(support / "LastResult.png", QSize(768, 512),
                       QStringLiteral("a lighthouse\nSteps: 3, Seed: 77, Size: 768x512"));
    const fs::path recipe = support / "recipe.png";
    writeRecipePicture(recipe, QSize(64, 64),
                       QStringLiteral("a heron in the reeds\nNegative prompt: fog\nSteps: 3, Sampler: Euler a, CFG scale: 6, "
                                      "Seed: 12, Size: 384x512, Denoising strength: 0.5, Hires upscale: 1.5, Hires steps: 2, "
                                      "Hires upscaler: Latent"));
    const auto library = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, library));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    ASSERT_TRUE(w.shown("resultView"));

    ASSERT_TRUE(flow::clickLaidOut(w, "inpaintThisButton"));
    ASSERT_TRUE(flow::paintMask(w));
    ASSERT_TRUE(generation.startingImage() && generation.maskImage());
    SizeHeader header(w);
    ASSERT_TRUE(flow::bringIntoSight(w, header.group));
    EXPECT_EQ(textOf(header.summary), QStringLiteral("768 × 512 · guide image")) << "what runs now";
    EXPECT_EQ(header.layoutProblems(w), "");

    flow::dropFile(w.window, QString::fromStdString(recipe.string()), flow::Window::centre(w.item("resultPane")));
    testsupport::serveMainThreadUntil([&] { return w.shown("recipeNotice"); });
    ASSERT_TRUE(w.shown("recipeNotice"));
    const QString notice = shownTexts(w.item("recipeNotice"));
    EXPECT_TRUE(notice.contains(QStringLiteral("The guide image and its mask are now off: the recipe makes its picture from text")))
        << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("The negative prompt is now \"fog\""))) << notice.toStdString();
    EXPECT_EQ(generation.startingImage(), nullptr);
    EXPECT_EQ(generation.maskImage(), nullptr);
    EXPECT_EQ(generation.negativePrompt(), QStringLiteral("fog"));
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("recipe-guide-image-off")).join(QLatin1Char('\n')).toStdString(), "");
    ASSERT_TRUE(flow::clickLaidOut(w, "dismissRecipeNotice"));
    ASSERT_TRUE(flow::bringIntoSight(w, header.group));
    EXPECT_EQ(textOf(header.summary), QStringLiteral("384 × 512 → 576 × 768"));
    EXPECT_EQ(header.layoutProblems(w), "");
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("recipe-header")).join(QLatin1Char('\n')).toStdString(), "");

    ASSERT_TRUE(flow::clickLaidOut(w, "generateButton"));
    testsupport::serveMainThreadUntil([&] {
        return std::holds_alternative<GenerationStates::Complete>(generation.state()) ||
               std::holds_alternative<GenerationStates::Failed>(generation.state());
    });
    flow::settle();
    const auto* complete = std::get_if<GenerationStates::Complete>(&generation.state());
    ASSERT_NE(complete, nullptr) << app.resultPane()->noticeMessage().toStdString();
    ASSERT_TRUE(complete->image);
    const QString ran = complete->image->text(parametersKey);
    EXPECT_TRUE(ran.contains(QStringLiteral("Size: 384x512"))) << ran.toStdString();
    EXPECT_TRUE(ran.contains(QStringLiteral("Hires upscale: 1.5"))) << ran.toStdString();
    EXPECT_FALSE(ran.contains(QStringLiteral("Mask blur"))) << "no masked run";
    ASSERT_FALSE(library->recorded().empty());
    EXPECT_EQ(library->recorded().front().width, 384);
    EXPECT_EQ(library->recorded().front().height, 512);
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// A run cancelled while it works leaves the pane as it was before it: the result with Expand,
// Inpaint This, "Generated in" and its size.
TEST(RunSettingsFlow, ACancelledRunLeavesTheResultWithItsActions)
{
    testsupport::AppObjects objects;
    const auto library = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, library));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    generation.setSteps(3);
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    ASSERT_TRUE(flow::clickLaidOut(w, "generateButton"));
    testsupport::serveMainThreadUntil([&] { return std::holds_alternative<GenerationStates::Complete>(generation.state()); });
    flow::settle();
    ASSERT_TRUE(w.shown("resultView"));
    const char* actions[] = {"upscaleControl", "inpaintThisButton", "resultShare", "resultGuideButton", "resultSize", "resultCaption"};
    for (const char* name : actions)
        EXPECT_TRUE(w.shown(name)) << name << " before the run";
    const QString caption = textOf(w.item("resultCaption"));
    const QString size = textOf(w.item("resultSize"));
    EXPECT_TRUE(caption.startsWith(QStringLiteral("Generated in"))) << caption.toStdString();

    // The next run waits in its first image until Cancel has been clicked.
    std::atomic<bool> started = false;
    std::promise<void> cancelled;
    std::shared_future<void> cancelDone = cancelled.get_future().share();
    library->beforeImage = [&](int) {
        started = true;
        cancelDone.wait();
    };
    ASSERT_TRUE(flow::clickLaidOut(w, "generateButton"));
    testsupport::serveMainThreadUntil([&] { return started.load(); });
    flow::settle();
    const bool clicked = flow::clickLaidOut(w, "cancelButton") || flow::clickLaidOut(w, "waitingCancel");
    cancelled.set_value();
    ASSERT_TRUE(clicked) << "a Cancel on screen";
    testsupport::serveMainThreadUntil([&] { return !std::holds_alternative<GenerationStates::Running>(generation.state()); });
    flow::settle();

    EXPECT_TRUE(w.shown("resultView"));
    EXPECT_FALSE(w.shown("cancelledView"));
    for (const char* name : actions)
        EXPECT_TRUE(w.shown(name)) << name << " after the cancel";
    EXPECT_EQ(textOf(w.item("resultCaption")), caption);
    EXPECT_EQ(textOf(w.item("resultSize")), size);
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("cancelled-run")).join(QLatin1Char('\n')).toStdString(), "");
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// "Remember Last Prompt" keeps the prompt and the negative prompt together across a restart, and
// once it is off both start from the defaults, the kept result's own prompts included.
TEST(RunSettingsFlow, TheNegativePromptIsKeptOrForgottenWithThePrompt)
{
    std::shared_ptr<UserDefaults> defaults;
    const auto start = [&](const std::function<void(flow::Window&, GenerationContext&)>& act) {
        testsupport::AppObjects objects(testsupport::fixedProfile(), defaults);
        defaults = objects.defaults;
        const auto library = std::make_shared<enginetest::ScriptedPipeline>();
        KavroApp* running = nullptr;
        KavroApp app(flow::scriptedParts(objects, running, library));
        running = &app;
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.endStatesAtOnce();
        flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
        app.sharedObjects().generation->setSteps(3);
        act(w, *app.sharedObjects().generation);
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    };
    const auto typeInto = [](flow::Window& w, const char* field, const char* text) {
        if (std::string(field) == "negativeField") {
            ASSERT_TRUE(openGroup(w, "avoidGroup"));
        }
        ASSERT_TRUE(flow::bringIntoSight(w, w.item(field)));
        ASSERT_TRUE(flow::clickLaidOut(w, field));
        w.key(Qt::Key_A, Qt::ControlModifier);
        w.type(text);
    };
    const auto imagine = [](flow::Window& w, GenerationContext& generation) {
        ASSERT_TRUE(flow::clickLaidOut(w, "generateButton"));
        testsupport::serveMainThreadUntil([&] { return std::holds_alternative<GenerationStates::Complete>(generation.state()); });
        flow::settle();
    };
    const auto flipRemember = [](flow::Window& w) {
        ASSERT_TRUE(flow::bringIntoSight(w, w.item("rememberLastPromptRow.switch")));
        ASSERT_TRUE(flow::clickLaidOut(w, "rememberLastPromptRow.switch"));
    };

    start([&](flow::Window& w, GenerationContext& generation) {
        flipRemember(w);
        ASSERT_TRUE(generation.rememberLastPrompt());
        typeInto(w, "promptField", "a heron");
        typeInto(w, "negativeField", "fog");
        EXPECT_EQ(generation.negativePrompt(), QStringLiteral("fog"));
        imagine(w, generation);
    });
    start([&](flow::Window& w, GenerationContext& generation) {
        EXPECT_EQ(generation.positivePrompt(), QStringLiteral("a heron"));
        EXPECT_EQ(generation.negativePrompt(), QStringLiteral("fog")) << "kept with the prompt";
        ASSERT_TRUE(openGroup(w, "avoidGroup"));
        ASSERT_TRUE(flow::bringIntoSight(w, w.item("negativeField")));
        EXPECT_EQ(textOf(w.item("negativeField")), QStringLiteral("fog")) << "and shown";
        EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("prompts-remembered")).join(QLatin1Char('\n')).toStdString(), "");
        flipRemember(w);
        ASSERT_FALSE(generation.rememberLastPrompt());
        imagine(w, generation);
    });
    start([&](flow::Window& w, GenerationContext& generation) {
        EXPECT_EQ(generation.positivePrompt(), GenerationContext::defaultPositivePrompt) << "forgotten, kept result or not";
        EXPECT_EQ(generation.negativePrompt(), GenerationContext::defaultNegativePrompt) << "forgotten with the prompt";
        ASSERT_TRUE(openGroup(w, "avoidGroup"));
        ASSERT_TRUE(flow::bringIntoSight(w, w.item("negativeField")));
        EXPECT_EQ(textOf(w.item("negativeField")), GenerationContext::defaultNegativePrompt);
        EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("prompts-forgotten")).join(QLatin1Char('\n')).toStdString(), "");
    });
}

// Drops go to the zone under the pointer: a LoRA file dropped on the LoRA list's zone is added, a
// picture dropped on a ControlNet's well becomes its control image (and switches it on), one dropped
// on the guide image's row becomes the guide image; none of them is read as a recipe. With the
// guide image on, the Size group says the run makes one pass at the guide image's size, hires fix
// or not. The window-wide area still takes a recipe dropped on the picture: it switches the LoRA
// on in the list off, since the recipe does not name it, and says so.
TEST(RunSettingsFlow, DropsLandOnTheZoneUnderThePointer)
{
    testsupport::AppObjects objects;
    const fs::path support = objects.root.paths().applicationSupport();
    writeRecipePicture(support / "LastResult.png", QSize(512, 512), QStringLiteral("a lighthouse\nSteps: 30, Seed: 77, Size: 512x512"));
    writeLoRA(support / "ink.safetensors", "sd_v1");
    const fs::path model = support / "ImportedModel";
    writeSD1ModelFolder(model);
    testsupport::writeControlNetFile(support / "flow_canny.safetensors", testsupport::tinySD1CheckpointSize, 4);
    ControlNetLibrary& controlNets = objects.services.controlNetLibrary();
    controlNets.add(support / "flow_canny.safetensors", QStringLiteral("flow_canny"));
    // A picture with a recipe of its own: taken for a recipe, it would change the prompt.
    const fs::path picture = support / "heron.png";
    writeRecipePicture(picture, QSize(64, 64), QStringLiteral("a heron\nSteps: 3, Seed: 12, Size: 384x512"));

    const auto scripted = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, scripted));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    LoRALibrary& loras = objects.services.loraLibrary();
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    const QString prompt = generation.positivePrompt();
    const auto dropOn = [&](const char* zone, const fs::path& file) {
        QQuickItem* target = w.item(zone);
        if (!flow::bringIntoSight(w, target))
            return false;
        flow::dropFile(w.window, QString::fromStdString(file.string()), flow::Window::centre(target));
        return true;
    };
    const auto noRecipeRead = [&](const char* zone) {
        EXPECT_FALSE(w.shown("recipeNotice")) << zone << ": " << app.sharedObjects().generation->positivePrompt().toStdString();
        EXPECT_EQ(generation.positivePrompt(), prompt) << zone;
    };

    // The guide image's row.
    ASSERT_TRUE(openGroup(w, "guideImageSection"));
    ASSERT_TRUE(dropOn("startingImageRow", picture));
    testsupport::serveMainThreadUntil([&] { return generation.startingImage() != nullptr; });
    flow::settle();
    ASSERT_NE(generation.startingImage(), nullptr);
    noRecipeRead("the guide image");

    // With it on, the Size group says what runs, the hires fix switched on or not.
    ASSERT_TRUE(openGroup(w, "imageSizeGroup"));
    ASSERT_TRUE(flow::bringIntoSight(w, w.item("hiresSwitch")));
    ASSERT_TRUE(flow::clickLaidOut(w, "hiresSwitch"));
    ASSERT_TRUE(generation.hiresFix());
    const QString header = textOf(flow::itemIn(w.item("imageSizeGroup"), "summary"));
    ASSERT_TRUE(header.endsWith(QStringLiteral(" · guide image"))) << header.toStdString();
    const QString runs = header.section(QStringLiteral(" · "), 0, 0);
    EXPECT_TRUE(w.shown("guideImageNote"));
    EXPECT_TRUE(textOf(w.item("guideImageNote")).startsWith(QStringLiteral("A guide image is on: the next run starts from it at ") + runs))
        << textOf(w.item("guideImageNote")).toStdString();
    ASSERT_TRUE(flow::bringIntoSight(w, w.item("hiresTarget")));
    EXPECT_EQ(textOf(w.item("hiresTarget")), QStringLiteral("None while a guide image is on: one pass at ") + runs);
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("size-with-guide-image")).join(QLatin1Char('\n')).toStdString(), "");

    // The LoRA list's zone and a ControlNet's well, once a model of their family is loaded.
    auto loaded = std::make_shared<Pipeline>(nullptr, 0xFFFFFFFFu, PipelineModelKind::sd);
    loaded->setWeightChanges(nullptr, model);
    generation.setPipeline(loaded);
    flow::settle();
    ASSERT_TRUE(dropOn("loraDropZone", support / "ink.safetensors"));
    ASSERT_EQ(loras.entries().size(), 1u);
    EXPECT_EQ(loras.entries()[0].name, QStringLiteral("ink"));
    noRecipeRead("the LoRA zone");

    ASSERT_FALSE(controlNets.entries()[0].settings.enabled);
    ASSERT_TRUE(dropOn("controlNetRow.flow_canny.preview", picture));
    EXPECT_EQ(controlNets.controlImage(QStringLiteral("flow_canny")).size(), QSize(64, 64));
    EXPECT_TRUE(controlNets.entries()[0].settings.enabled) << "an image given switches the unit on";
    noRecipeRead("the control image");
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("drops-on-zones")).join(QLatin1Char('\n')).toStdString(), "");

    // The LoRA switched on, then a recipe without LoRAs dropped on the picture.
    ASSERT_TRUE(flow::bringIntoSight(w, w.item("loraRow.ink.switch")));
    ASSERT_TRUE(flow::clickLaidOut(w, "loraRow.ink.switch"));
    ASSERT_TRUE(isEnabledIn(loras, QStringLiteral("ink")));
    flow::dropFile(w.window, QString::fromStdString(picture.string()), flow::Window::centre(w.item("resultPane")));
    testsupport::serveMainThreadUntil([&] { return w.shown("recipeNotice"); });
    ASSERT_TRUE(w.shown("recipeNotice"));
    EXPECT_EQ(generation.positivePrompt(), QStringLiteral("a heron"));
    const QString notice = shownTexts(w.item("recipeNotice"));
    EXPECT_TRUE(notice.contains(QStringLiteral("The LoRA \"ink\" is now off, as the recipe does not use it"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("The guide image is now off"))) << notice.toStdString();
    EXPECT_FALSE(isEnabledIn(loras, QStringLiteral("ink")));
    EXPECT_TRUE(generation.makeRequest().loraHashes.empty()) << "the next run takes no LoRA";
    QQuickItem* inkSwitch = w.item("loraRow.ink.switch");
    ASSERT_NE(inkSwitch, nullptr);
    EXPECT_FALSE(inkSwitch->property("on").toBool()) << "the list shows it off";
    // The notice lies over the picture's column, clear of the docked panel.
    EXPECT_GE(flow::sceneRect(w.item("recipeNotice")).left(), flow::sceneRect(w.item("controlsDock")).right());
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("recipe-turns-lora-off")).join(QLatin1Char('\n')).toStdString(), "");
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// Remembered prompts are those last typed: typed and never run, they are there at the next start,
// and the kept result's recipe prompt (with a LoRA tag its run wrote) does not replace them.
TEST(RunSettingsFlow, APromptTypedAndNeverRunIsThereAtTheNextStart)
{
    std::shared_ptr<UserDefaults> defaults;
    const auto start = [&](const QString& keptRecipe, const std::function<void(flow::Window&, GenerationContext&)>& act) {
        testsupport::AppObjects objects(testsupport::fixedProfile(), defaults);
        defaults = objects.defaults;
        if (!keptRecipe.isEmpty())
            writeRecipePicture(objects.root.paths().applicationSupport() / "LastResult.png", QSize(512, 512), keptRecipe);
        const auto library = std::make_shared<enginetest::ScriptedPipeline>();
        KavroApp* running = nullptr;
        KavroApp app(flow::scriptedParts(objects, running, library));
        running = &app;
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.endStatesAtOnce();
        flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
        act(w, *app.sharedObjects().generation);
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    };
    const auto typeInto = [](flow::Window& w, const char* field, const char* text) {
        if (std::string(field) == "negativeField") {
            ASSERT_TRUE(openGroup(w, "avoidGroup"));
        }
        ASSERT_TRUE(flow::bringIntoSight(w, w.item(field)));
        ASSERT_TRUE(flow::clickLaidOut(w, field));
        w.key(Qt::Key_A, Qt::ControlModifier);
        w.type(text);
    };

    start({}, [&](flow::Window& w, GenerationContext& generation) {
        ASSERT_TRUE(flow::bringIntoSight(w, w.item("rememberLastPromptRow.switch")));
        ASSERT_TRUE(flow::clickLaidOut(w, "rememberLastPromptRow.switch"));
        ASSERT_TRUE(generation.rememberLastPrompt());
        typeInto(w, "promptField", "a heron");
        typeInto(w, "negativeField", "fog");
        // The window closes without a run.
    });
    start(QStringLiteral("a lighthouse <lora:tiny-pastel-lora:1>\nNegative prompt: haze\nSteps: 30, Seed: 77, Size: 512x512"),
          [&](flow::Window& w, GenerationContext& generation) {
              ASSERT_TRUE(w.shown("resultView")) << "the kept result is back";
              EXPECT_EQ(generation.positivePrompt(), QStringLiteral("a heron"));
              EXPECT_EQ(textOf(w.item("promptField")), QStringLiteral("a heron"));
              EXPECT_EQ(generation.negativePrompt(), QStringLiteral("fog"));
              EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("typed-prompt-kept")).join(QLatin1Char('\n')).toStdString(), "");
          });
}

// "Add VAE…" in the docked panel: the file chosen in the dialog is imported off the main thread
// while the window goes on answering, and offered for the loaded model; chosen there, the next run
// decodes with it and its picture's recipe names it; "The model's own" chosen again, the next run
// decodes with the model's own and its recipe names none.
TEST(RunSettingsFlow, AVAEAddedInThePanelIsWhatTheNextRunDecodesWith)
{
    testsupport::AppObjects objects;
    const fs::path support = objects.root.paths().applicationSupport();
    fs::create_directories(support);
    testsupport::writeSDCheckpoint(support / "dream.safetensors", testsupport::quickSD1CheckpointSize, testsupport::WeightType::float16, 11);
    testsupport::writeVAEFile(support / "dream.safetensors", support / "vae-ft-mse.safetensors");

    const auto scripted = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, scripted, PipelineModelKind::sd, /*recordPackage=*/true));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    VAELibrary* vaes = generation.vaeLibrary();
    ASSERT_NE(vaes, nullptr);
    ASSERT_TRUE(generation.pipeline() && generation.pipeline()->loadedPackage());
    const QString model = QString::fromStdString(generation.pipeline()->loadedPackage()->model.modelId);
    QQuickItem* picker = w.item("vaePicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("The model's own"));

    ASSERT_TRUE(flow::bringIntoSight(w, w.item("addVAEButton")));
    ASSERT_TRUE(flow::clickLaidOut(w, "addVAEButton"));
    ASSERT_TRUE(flow::chooseInDialog(support / "vae-ft-mse.safetensors"));
    // The dialog closed with the import under way; the window goes on answering until it ends.
    testsupport::serveMainThreadUntil([&] { return vaes->entry(QStringLiteral("vae-ft-mse")) && !w.shown("vaeAdding"); });
    flow::settle();
    EXPECT_FALSE(w.shown("vaeAddError")) << textOf(w.item("vaeAddError")).toStdString();
    EXPECT_TRUE(w.item("addVAEButton")->isEnabled());
    w.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));

    const auto runOnce = [&]() -> QString {
        if (!flow::clickLaidOut(w, "generateButton"))
            return QStringLiteral("no generate button");
        testsupport::serveMainThreadUntil([&] { return std::holds_alternative<GenerationStates::Complete>(generation.state()); });
        flow::settle();
        const auto* complete = std::get_if<GenerationStates::Complete>(&generation.state());
        return complete && complete->image ? complete->image->text(parametersKey) : QStringLiteral("no picture");
    };

    ASSERT_TRUE(pickWithKeys(w, "vaePicker", QStringLiteral("vae-ft-mse")));
    EXPECT_EQ(vaes->chosenFor(model), QStringLiteral("vae-ft-mse"));
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("vae-chosen")).join(QLatin1Char('\n')).toStdString(), "");
    const QString withVAE = runOnce();
    ASSERT_FALSE(scripted->configurations.empty());
    EXPECT_NE(scripted->configurations.back().autoencoder, nullptr) << "the run decodes with the VAE chosen";
    EXPECT_TRUE(withVAE.contains(QStringLiteral("VAE hash: ") + vaes->entry(QStringLiteral("vae-ft-mse"))->hash + QStringLiteral(", VAE: vae-ft-mse.safetensors")))
        << withVAE.toStdString();

    ASSERT_TRUE(pickWithKeys(w, "vaePicker", QStringLiteral("The model's own")));
    EXPECT_EQ(vaes->chosenFor(model), QString());
    const QString own = runOnce();
    EXPECT_EQ(scripted->configurations.back().autoencoder, nullptr) << "the model's own decodes";
    EXPECT_FALSE(own.contains(QStringLiteral("VAE:"))) << own.toStdString();
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// Upscalers the user added, chosen in the window: the result's upscale options offer them, the
// Upscaling row keeps one for the runs to end with, and the hires fix enlarges with one; a recipe
// naming an added hires upscaler replays with it, one naming an upscaler not here says so and
// enlarges with Latent.
TEST(RunSettingsFlow, AddedUpscalersAreChosenForTheUpscaleAndTheHiresFix)
{
    testsupport::AppObjects objects;
    const fs::path support = objects.root.paths().applicationSupport();
    if (!testsupport::writeTinyUpscalers(support / "brought"))
        GTEST_SKIP() << testsupport::torchSaveMissing();
    writeRecipePicture(support / "LastResult.png", QSize(512, 512), QStringLiteral("a lighthouse\nSteps: 30, Seed: 77, Size: 512x512"));
    const auto scripted = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, scripted));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    ASSERT_TRUE(generation.upscalerLibrary());
    generation.upscalerLibrary()->add(support / "brought" / testsupport::tinyRrdbUpscaler);
    generation.upscalerLibrary()->add(support / "brought" / testsupport::tinyCompactUpscaler);
    LastGeneration& last = *app.resultPane()->parts().lastGeneration;
    last.setSelectedUpscalingModel(QStringLiteral("OFF"));
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));

    // With upscaling off, the result's upscale button offers the bundled models and the added ones.
    ASSERT_TRUE(flow::clickLaidOut(w, "upscaleButton"));
    ASSERT_TRUE(w.shown("upscaleOptions"));
    QStringList offered;
    for (int at = 0; w.item(("upscaleOption" + std::to_string(at)).c_str()); ++at)
        offered << textOf(w.item(("upscaleOption" + std::to_string(at)).c_str()));
    EXPECT_EQ(offered, (QStringList{"Real-ESRGAN", "Real-ESRGAN (Anime)", "Tiny-Compact", "Tiny-RRDB"}));
    // The popover grew to hold them: the last option and the hint lie inside its frame.
    const QObject* popover = w.window->findChild<QObject*>(QStringLiteral("upscaleOptions"));
    ASSERT_NE(popover, nullptr);
    QQuickItem* frame = popover->property("background").value<QQuickItem*>();
    ASSERT_NE(frame, nullptr);
    for (const char* option : {"upscaleOption3", "upscaleOptionsHint"}) {
        QQuickItem* item = w.item(option);
        ASSERT_NE(item, nullptr) << option;
        EXPECT_TRUE(flow::sceneRect(frame).contains(flow::sceneRect(item))) << option << " inside the popover";
    }
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("upscale-options-added")).join(QLatin1Char('\n')).toStdString(), "");
    w.key(Qt::Key_Escape);
    EXPECT_FALSE(w.shown("upscaleOptions"));

    // The Upscaling row: the added one is what runs end with.
    ASSERT_TRUE(pickWithKeys(w, "upscalingPicker", QStringLiteral("Tiny-Compact")));
    EXPECT_EQ(last.selectedUpscalingModel(), QStringLiteral("Tiny-Compact"));
    ASSERT_TRUE(pickWithKeys(w, "upscalingPicker", QStringLiteral("OFF")));

    // The hires fix's upscaler.
    ASSERT_TRUE(openGroup(w, "imageSizeGroup"));
    ASSERT_TRUE(flow::bringIntoSight(w, w.item("hiresSwitch")));
    if (!generation.hiresFix())
        ASSERT_TRUE(flow::clickLaidOut(w, "hiresSwitch"));
    ASSERT_TRUE(generation.hiresFix());
    ASSERT_TRUE(pickWithKeys(w, "hiresUpscalerBox", QStringLiteral("Tiny-RRDB")));
    ASSERT_TRUE(generation.makeRequest().hires);
    EXPECT_EQ(generation.makeRequest().hires->upscaler, QStringLiteral("Tiny-RRDB"));
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("hires-added-upscaler")).join(QLatin1Char('\n')).toStdString(), "");
    ASSERT_TRUE(pickWithKeys(w, "hiresUpscalerBox", QStringLiteral("Latent")));

    // Recipes dropped on the picture: an added upscaler replays with it, another is said.
    const struct {
        const char* upscaler;
        const char* runs;
        bool said;
    } recipes[] = {{"Tiny-RRDB", "Tiny-RRDB", false}, {"4x-UltraSharp", "Latent", true}};
    for (const auto& recipe : recipes) {
        SCOPED_TRACE(recipe.upscaler);
        const fs::path picture = support / (std::string(recipe.upscaler) + ".png");
        writeRecipePicture(picture, QSize(64, 64),
                           QStringLiteral("a heron\nSteps: 3, Seed: 12, Size: 512x512, Denoising strength: 0.5, Hires upscale: 2, "
                                          "Hires upscaler: ") + QString::fromLatin1(recipe.upscaler));
        flow::dropFile(w.window, QString::fromStdString(picture.string()), flow::Window::centre(w.item("resultPane")));
        testsupport::serveMainThreadUntil([&] { return w.shown("recipeNotice") && generation.positivePrompt() == QStringLiteral("a heron"); });
        flow::settle();
        EXPECT_EQ(generation.hiresSettings().upscaler, QString::fromLatin1(recipe.runs));
        EXPECT_EQ(w.item("hiresUpscalerBox")->property("currentText").toString(), QString::fromLatin1(recipe.runs));
        const QString notice = shownTexts(w.item("recipeNotice"));
        EXPECT_EQ(notice.contains(QStringLiteral("is not one Kavro has; Latent enlarges instead")), recipe.said) << notice.toStdString();
        generation.setPositivePrompt(QStringLiteral("a lighthouse"));
        flow::settle();
    }
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}
