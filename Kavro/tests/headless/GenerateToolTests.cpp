// kavro-generate run as a process on the tiny support folder: each option as the picture and its
// recipe show it, and each refusal with its message, its exit status and no file written (the
// command run in this process, which starts no libtorch per case, and a few of them as processes).

#include "GenerateCommand.h"
#include "HeadlessFixture.h"

#include "core/recipes/PngTextChunks.h"
#include "headless/ResultPng.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KAVRO_APP_SUPPORT"));
    environment.insert(QStringLiteral("KAVRO_BUNDLED_MODELS"), QString::fromStdString(headlesstest::supportFolder().bundled.string()));
    environment.insert(QStringLiteral("OMP_NUM_THREADS"), QStringLiteral("1"));
    return environment;
}

ToolRun generate(const QStringList& arguments, QProcessEnvironment environment = toolEnvironment(),
                 const fs::path& workingFolder = {})
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingFolder.empty())
        process.setWorkingDirectory(QString::fromStdString(workingFolder.string()));
    process.start(QStringLiteral(KAVRO_GENERATE_TOOL), arguments);
    process.waitForFinished(-1);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// What a stream the command wrote to holds, from its start.
QString readBack(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int ch; (ch = std::fgetc(file)) != EOF;)
        text.push_back(char(ch));
    return QString::fromStdString(text);
}

// The command run in this process, as the tool runs it, with the working folder `folder`.
ToolRun command(const QStringList& arguments, const fs::path& folder)
{
    struct WorkingFolder {
        explicit WorkingFolder(const fs::path& folder) : before(fs::current_path()) { fs::current_path(folder); }
        ~WorkingFolder() { fs::current_path(before); }
        fs::path before;
    } workingFolder(folder);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    if (!out || !err)
        return {};
    const int exitCode =
        Kavro::runGenerateCommand(QStringList{QStringLiteral("kavro-generate")} + arguments, out.get(), err.get(), {});
    return {exitCode, readBack(out.get()), readBack(err.get())};
}

QString path(const fs::path& file) { return QString::fromStdString(file.string()); }

// A folder of its own for each case's outputs.
fs::path outputs(const char* name)
{
    const fs::path folder = headlesstest::supportFolder().scratch / "generate" / name;
    fs::create_directories(folder);
    return folder;
}

QString recipeOf(const fs::path& file)
{
    QFile png(path(file));
    if (!png.open(QIODevice::ReadOnly))
        return {};
    const auto texts = Kavro::pngTextChunks(png);
    const auto found = texts.find(QStringLiteral("parameters"));
    return found == texts.end() ? QString() : found->second;
}

QStringList base(const fs::path& out)
{
    return {QStringLiteral("--app-support"), path(headlesstest::supportFolder().root), QStringLiteral("--model"),
            QStringLiteral("Tiny"), QStringLiteral("--prompt"), QStringLiteral("a cat"), QStringLiteral("--steps"),
            QStringLiteral("2"), QStringLiteral("--seed"), QStringLiteral("7"), QStringLiteral("-o"), path(out)};
}

TEST(GenerateTool, EachOptionShowsInThePictureAndItsRecipe)
{
    const fs::path scratch = headlesstest::supportFolder().scratch;
    const QString square = path(scratch / "square.png");
    QImage mask(256, 256, QImage::Format_RGB32);
    mask.fill(Qt::black);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            mask.setPixel(x, y, qRgb(255, 255, 255));
    mask.save(path(scratch / "mask.png"));
    QImage wide(384, 256, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    wide.save(path(scratch / "wide.png"));

    struct Case {
        const char* name;
        QStringList options;
        QSize size;
        QStringList recipeHolds;
    };
    const Case cases[] = {
        {"plain", {}, QSize(256, 256),
         {"a cat\nNegative prompt: malformation, bad anatomy", "Steps: 2, Sampler: DPM++ 2M, Schedule type: Uniform, CFG scale: 7.5, "
          "Seed: 7, Size: 256x256, Model hash: ", "Model: Tiny"}},
        {"settings",
         {"-n", "blurry", "--guidance", "6", "--sampler", "euler_ancestral", "--schedule", "karras", "--size", "320x256"},
         QSize(320, 256), {"a cat\nNegative prompt: blurry\n", "Sampler: Euler a, Schedule type: Karras, CFG scale: 6,", "Size: 320x256"}},
        {"clip skip", {"--clip-skip", "2"}, QSize(256, 256), {"Seed: 7, Size: 256x256, Model hash: ", "Clip skip: 2"}},
        {"web UI names", {"--sampler", "DPM++ 2M Karras"}, QSize(256, 256), {"Sampler: DPM++ 2M, Schedule type: Karras"}},
        {"ComfyUI's schedules", {"--sampler", "euler", "--schedule", "sgm_uniform"}, QSize(256, 256),
         {"Sampler: Euler, Schedule type: SGM Uniform"}},
        {"lora", {"--lora", "style:0.8"}, QSize(256, 256), {"a cat <lora:style:0.8>\n", "Lora hashes: \"style: "}},
        {"init and mask", {"--init", square, "--strength", "0.6", "--mask", path(scratch / "mask.png")}, QSize(256, 256),
         {"Denoising strength: 0.6", "Mask blur: 4"}},
        // Not stretched to the model's own size: the run takes the picture's, as the app does.
        {"init of another size", {"--init", path(scratch / "wide.png"), "--strength", "0.6"}, QSize(384, 256),
         {"Size: 384x256", "Denoising strength: 0.6"}},
        {"controlnet", {"--controlnet", "canny:" + square + ":1.5"}, QSize(256, 256),
         {"ControlNet 0: \"Module: canny, Model: canny [", "Weight: 1.5,"}},
        {"hires", {"--hires", "2"}, QSize(512, 512), {"Size: 256x256", "Hires upscale: 2, Hires steps: 0, Hires upscaler: Latent"}},
        {"hires to a size", {"--hires=384x512"}, QSize(384, 512), {"Hires resize: 384x512"}},
        // The CPU entry by its name, in another case than "cpu".
        {"device", {"--device", "CPU"}, QSize(256, 256), {"Seed: 7, Size: 256x256"}},
    };
    for (const Case& c : cases) {
        const fs::path out = outputs(c.name) / "out.png";
        const ToolRun run = generate(base(out) + c.options);
        ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err.toStdString();
        EXPECT_EQ(run.out, path(out) + QLatin1Char('\n')) << c.name << ": the path written, alone on standard output";
        EXPECT_TRUE(run.err.contains(QStringLiteral("step 1/"))) << c.name << ": plain progress lines off a terminal";
        EXPECT_EQ(QImage(path(out)).size(), c.size) << c.name;
        const QString recipe = recipeOf(out);
        for (const QString& held : c.recipeHolds)
            EXPECT_TRUE(recipe.contains(held)) << c.name << ": " << held.toStdString() << " not in\n" << recipe.toStdString();
    }
}

// A VAE the app has decodes the picture in place of the model's own, and the recipe names it as the
// web UI does (its short hash and its file's name), so that replaying it takes the same VAE; a VAE
// of another family, or a name that is none of the app's, is refused by name.
TEST(GenerateTool, AChosenVAEDecodesThePictureAndItsRecipeNamesIt)
{
    const fs::path folder = outputs("vae");
    const QString root = path(headlesstest::supportFolder().root);
    ASSERT_EQ(generate(base(folder / "own.png")).exitCode, 0);
    const ToolRun chosen = generate(base(folder / "chosen.png") + QStringList{"--vae", "vae-ft-mse"});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.err.toStdString();
    EXPECT_NE(QImage(path(folder / "chosen.png")), QImage(path(folder / "own.png")));
    const QString recipe = recipeOf(folder / "chosen.png");
    static const QRegularExpression named(QStringLiteral("Model: Tiny, VAE hash: [0-9a-f]{10}, VAE: vae-ft-mse\\.safetensors"));
    EXPECT_TRUE(named.match(recipe).hasMatch()) << recipe.toStdString();
    EXPECT_FALSE(recipeOf(folder / "own.png").contains(QStringLiteral("VAE"))) << "the model's own is not named, as in the web UI";

    const ToolRun replay = generate({"--app-support", root, "--recipe", path(folder / "chosen.png"), "-o", path(folder / "replay.png")});
    ASSERT_EQ(replay.exitCode, 0) << replay.err.toStdString();
    EXPECT_EQ(QImage(path(folder / "replay.png")), QImage(path(folder / "chosen.png"))) << "the recipe's VAE decodes again";
    const ToolRun own = generate({"--app-support", root, "--recipe", path(folder / "chosen.png"), "--vae", "None", "-o",
                                  path(folder / "own-again.png")});
    ASSERT_EQ(own.exitCode, 0) << own.err.toStdString();
    EXPECT_EQ(QImage(path(folder / "own-again.png")), QImage(path(folder / "own.png"))) << "\"None\": the model's own";

    const struct {
        const char* vae;
        const char* said;
    } refused[] = {
        {"sdxl_vae", "The VAE \"sdxl_vae\" is for Stable Diffusion XL models, not for Stable Diffusion 1.x/2.x ones"},
        {"../loras/style", "No VAE named \"../loras/style\" has been added; there are: sdxl_vae, vae-ft-mse"},
        {"", "--vae needs the name of a VAE the app has"},
    };
    for (const auto& row : refused) {
        const ToolRun run = generate(base(folder / "refused.png") + QStringList{"--vae", QString::fromUtf8(row.vae)});
        EXPECT_NE(run.exitCode, 0) << row.vae;
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(row.said))) << row.vae << ": " << run.err.toStdString();
    }
    EXPECT_FALSE(fs::exists(folder / "refused.png"));
}

TEST(GenerateTool, ARecipeReplaysThePictureAndOptionsBesideItWin)
{
    const fs::path folder = outputs("replay");
    ASSERT_EQ(generate(base(folder / "first.png") + QStringList{"--lora", "style:0.5", "--sampler", "Euler", "--clip-skip", "2"}).exitCode, 0);
    const QString first = path(folder / "first.png");

    // Only the recipe and the output: the model, prompt, LoRA and settings all come from it.
    const ToolRun replay = generate({"--app-support", path(headlesstest::supportFolder().root), "--recipe", first, "-o",
                                 path(folder / "replay.png")});
    ASSERT_EQ(replay.exitCode, 0) << replay.err.toStdString();
    EXPECT_EQ(QImage(path(folder / "replay.png")), QImage(first));
    EXPECT_EQ(recipeOf(folder / "replay.png"), recipeOf(folder / "first.png"));

    const ToolRun reseeded = generate({"--app-support", path(headlesstest::supportFolder().root), "--recipe", first, "--seed", "8",
                                   "-o", path(folder / "reseeded.png")});
    ASSERT_EQ(reseeded.exitCode, 0) << reseeded.err.toStdString();
    EXPECT_NE(QImage(path(folder / "reseeded.png")), QImage(first));
    EXPECT_TRUE(recipeOf(folder / "reseeded.png").contains(QStringLiteral("Seed: 8,")));
    EXPECT_TRUE(recipeOf(folder / "reseeded.png").contains(QStringLiteral("<lora:style:0.5>")));

    // The recipe's clip skip is what made the picture: the last layer's conditioning makes another.
    const ToolRun lastLayer = generate({"--app-support", path(headlesstest::supportFolder().root), "--recipe", first,
                                        "--clip-skip", "1", "-o", path(folder / "last-layer.png")});
    ASSERT_EQ(lastLayer.exitCode, 0) << lastLayer.err.toStdString();
    EXPECT_NE(QImage(path(folder / "last-layer.png")), QImage(first));
    EXPECT_FALSE(recipeOf(folder / "last-layer.png").contains(QStringLiteral("Clip skip")));

    // Another tool's picture of a model not installed here: said, and a model must be given.
    QImage foreign = headlesstest::squarePicture();
    foreign.setText(QStringLiteral("parameters"), QStringLiteral("a dog <lora:ink:1>\nSteps: 3, Sampler: Euler a, CFG scale: 5, "
                                                                 "Seed: 11, Size: 256x256, Model: Somebody's Model"));
    Kavro::writeResultPng(folder / "foreign.png", foreign);
    const QStringList foreignRecipe{"--app-support", path(headlesstest::supportFolder().root), "--recipe",
                                    path(folder / "foreign.png"), "-o", path(folder / "from-foreign.png")};
    const ToolRun refused = generate(foreignRecipe);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("kavro-generate: The recipe names no installed model: give one with --model")))
        << refused.err.toStdString();
    const ToolRun given = generate(foreignRecipe + QStringList{"--model", "Tiny", "--prompt", "a dog"});
    EXPECT_EQ(given.exitCode, 0) << given.err.toStdString();
    EXPECT_TRUE(given.err.contains(
        QStringLiteral("kavro-generate: note: The recipe's model \"Somebody's Model\" is not installed; import it to match the recipe")))
        << given.err.toStdString();
    EXPECT_TRUE(recipeOf(folder / "from-foreign.png").contains(QStringLiteral("Steps: 3, Sampler: Euler a, Schedule type: Uniform, CFG scale: 5, Seed: 11,")));
}

TEST(GenerateTool, AWebUIRecipeRunsKDiffusionsSamplersAndKavrosOwnRecipeReplaysIt)
{
    const fs::path folder = outputs("web-ui-samplers");
    const QString support = path(headlesstest::supportFolder().root);
    QImage foreign = headlesstest::squarePicture();
    foreign.setText(QStringLiteral("parameters"), QStringLiteral("a dog\nSteps: 3, Sampler: DPM++ 2M, Schedule type: Karras, CFG scale: 5, "
                                                                 "Seed: 11, Size: 256x256, Model: Tiny, Version: v1.10.1"));
    Kavro::writeResultPng(folder / "foreign.png", foreign);
    const ToolRun run = generate({"--app-support", support, "--recipe", path(folder / "foreign.png"), "--model", "Tiny", "-o",
                                  path(folder / "web-ui.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString written = recipeOf(folder / "web-ui.png");
    EXPECT_TRUE(written.contains(QStringLiteral("Sampler: DPM++ 2M (k-diffusion), Schedule type: Karras"))) << written.toStdString();

    const ToolRun replay = generate({"--app-support", support, "--recipe", path(folder / "web-ui.png"), "-o", path(folder / "replay.png")});
    ASSERT_EQ(replay.exitCode, 0) << replay.err.toStdString();
    EXPECT_EQ(QImage(path(folder / "replay.png")), QImage(path(folder / "web-ui.png")));

    // The same recipe under each sampler: each its own picture, ComfyUI's name for it the same.
    const std::vector<std::pair<const char*, const char*>> others{{"DPM++ 2M", "app"}, {"lms", "lms"}, {"DPM++ 2M SDE", "sde"}, {"dpmpp_2m", "comfy"},
                                                                  {"DPM++ SDE", "two-call-sde"}, {"dpm_2_ancestral", "dpm2a"}};
    for (const auto& [sampler, name] : others) {
        const fs::path out = folder / (std::string(name) + ".png");
        const ToolRun other = generate({"--app-support", support, "--recipe", path(folder / "web-ui.png"), "--sampler", sampler, "-o", path(out)});
        ASSERT_EQ(other.exitCode, 0) << name << ": " << other.err.toStdString();
        if (std::string(name) == "comfy")
            EXPECT_EQ(QImage(path(out)), QImage(path(folder / "web-ui.png"))) << "ComfyUI's dpmpp_2m is the web UI's DPM++ 2M";
        else
            EXPECT_NE(QImage(path(out)), QImage(path(folder / "web-ui.png"))) << name;
    }
    EXPECT_TRUE(recipeOf(folder / "lms.png").contains(QStringLiteral("Sampler: LMS, Schedule type: Karras")));
    // The SDE and ancestral samplers' noise comes from the recipe's seed: their recipes replay their pictures.
    for (const char* name : {"sde", "two-call-sde", "dpm2a"}) {
        const fs::path replayed = folder / (std::string(name) + "-replay.png");
        const ToolRun sde = generate({"--app-support", support, "--recipe", path(folder / (std::string(name) + ".png")), "-o", path(replayed)});
        ASSERT_EQ(sde.exitCode, 0) << sde.err.toStdString();
        EXPECT_EQ(QImage(path(replayed)), QImage(path(folder / (std::string(name) + ".png")))) << name;
    }
}

// UniPC, DEIS and TCD under the names recipes and ComfyUI give them: each makes its own picture,
// its recipe names it as the app does, and that recipe replays the picture (TCD's fresh noise comes
// from the seed). The web UI's UniPC needs three steps.
TEST(GenerateTool, UniPCDEISAndTCDRunAndTheirRecipesReplay)
{
    const fs::path folder = outputs("unipc-deis-tcd");
    const QString support = path(headlesstest::supportFolder().root);
    QImage foreign = headlesstest::squarePicture();
    foreign.setText(QStringLiteral("parameters"), QStringLiteral("a dog\nSteps: 3, Sampler: UniPC, CFG scale: 5, Seed: 11, Size: 256x256, "
                                                                 "Model: Tiny, Version: v1.10.1"));
    Kavro::writeResultPng(folder / "foreign.png", foreign);
    const struct {
        const char* sampler;  // none: the recipe's own
        const char* name;
        const char* written;
    } cases[]{
        {nullptr, "web-ui", "Sampler: UniPC, CFG scale: 5"},
        {"uni_pc", "uni-pc", "Sampler: UniPC (ComfyUI), Schedule type: "},
        {"uni_pc_bh2", "bh2", "Sampler: UniPC BH2, Schedule type: "},
        {"DEIS", "deis", "Sampler: DEIS, Schedule type: "},
        {"tcd", "tcd", "Sampler: TCD, Schedule type: "},
    };
    for (const auto& c : cases) {
        const fs::path out = folder / (std::string(c.name) + ".png");
        QStringList arguments{"--app-support", support, "--recipe", path(folder / "foreign.png"), "--model", "Tiny", "-o", path(out)};
        if (c.sampler)
            arguments << "--sampler" << c.sampler;
        const ToolRun run = generate(arguments);
        ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err.toStdString();
        EXPECT_TRUE(recipeOf(out).contains(QString::fromLatin1(c.written))) << c.name << ": " << recipeOf(out).toStdString();
        if (c.sampler)
            EXPECT_NE(QImage(path(out)), QImage(path(folder / "web-ui.png"))) << c.name;
        const fs::path replayed = folder / (std::string(c.name) + "-replay.png");
        const ToolRun replay = generate({"--app-support", support, "--recipe", path(out), "-o", path(replayed)});
        ASSERT_EQ(replay.exitCode, 0) << c.name << ": " << replay.err.toStdString();
        EXPECT_EQ(QImage(path(replayed)), QImage(path(out))) << c.name;
    }
    const ToolRun two = generate({"--app-support", support, "--model", "Tiny", "--prompt", "a cat", "--sampler", "UniPC", "--steps", "2",
                                  "-o", path(folder / "two.png")});
    ASSERT_EQ(two.exitCode, 2) << two.err.toStdString();
    EXPECT_TRUE(two.err.contains(QStringLiteral("kavro-generate: --steps takes a whole number of at least 3 and at most 150, not \"2\"")))
        << two.err.toStdString();
}

TEST(GenerateTool, ABatchIsWrittenAsNumberedFilesFromTheSupportFolderTheEnvironmentNames)
{
    const fs::path folder = outputs("batch");
    QProcessEnvironment environment = toolEnvironment();
    environment.insert(QStringLiteral("KAVRO_APP_SUPPORT"), path(headlesstest::supportFolder().root));
    const ToolRun run = generate({"--model", "Tiny", "--prompt", "a cat", "--steps", "2", "--batch", "2", "-o", path(folder / "cat.png")},
                             environment);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, path(folder / "cat.png") + "\n" + path(folder / "cat-2.png") + "\n");
    EXPECT_TRUE(run.err.contains(QStringLiteral("image 2/2 step 2/2")));
    const QString first = recipeOf(folder / "cat.png");
    const QString second = recipeOf(folder / "cat-2.png");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second) << "each picture has its own seed";
}

TEST(GenerateTool, RefusesBadInputWithAMessageAndWritesNothing)
{
    const headlesstest::SupportFolder& support = headlesstest::supportFolder();
    const QString square = path(support.scratch / "square.png");
    {
        std::ofstream(support.scratch / "notes.txt") << "not a picture";
        std::ofstream(support.scratch / "notes.png") << "not a picture either";
        QImage(8, 8, QImage::Format_RGB32).save(path(support.scratch / "plain.png"));
    }
    constexpr int misused = 2;
    constexpr int failed = 1;
    struct Case {
        QStringList options;  // beside the plain run's, or instead of them where `alone`
        int exitCode;
        const char* says;
        bool alone = false;
    };
    const Case cases[] = {
        {{}, misused, "-o OUT.png is needed", true},
        {{"--frobnicate"}, misused, "unknown option --frobnicate"},
        {{"--model", "Dream Shaper"}, misused, "--model is given twice"},
        {{"-o", "x.png", "--prompt", "a cat"}, misused, "--model is needed", true},
        {{"-o", "x.png", "--model", "Tiny"}, misused, "--prompt is needed", true},
        {{"--guidance", "much"}, misused, "--guidance takes a number, not \"much\""},
        {{"--batch", "0"}, misused, "--batch takes a whole number of at least 1"},
        {{"--size", "512"}, misused, "--size takes WIDTHxHEIGHT"},
        {{"--clip-skip", "0"}, misused, "--clip-skip takes a whole number from 1 to 12, not \"0\""},
        {{"--clip-skip", "13"}, misused, "--clip-skip takes a whole number from 1 to 12, not \"13\""},
        {{"--strength", "0.5"}, misused, "--strength needs --init"},
        {{"--mask", square}, misused, "--mask needs --init"},
        {{"--controlnet", "canny"}, misused, "--controlnet takes NAME:IMAGE[:WEIGHT]"},
        {{"--hires", "big"}, misused, "--hires takes WIDTHxHEIGHT or a scale"},
        {{"-o", "x.png", "--model", "Tiny", "--prompt", "a cat", "--seed", "-1"}, misused, "--seed takes a whole number from 0 to 4294967295", true},
        {{"-o", "x.png", "--model", "Tiny", "--prompt", "a cat", "--seed", "4294967296"}, misused, "--seed takes a whole number", true},
        {{"-o", "x.png", "--model", "Tiny", "--prompt", "a cat", "--steps", "0"}, misused, "--steps takes a whole number of at least 1", true},
        {{"-o", "x.png", "--model", "Tiny", "--prompt", "a cat", "--steps"}, misused, "--steps needs a value", true},
        {{"-o", "x.png", "--model", "Nope", "--prompt", "a cat", "--app-support", path(support.root)}, failed,
         "No installed model is named \"Nope\"; installed: \"Tiny\", \"Dream Shaper\"", true},
        {{"--lora", "ink:0.5"}, failed, "No LoRA is named \"ink\"; added: \"style\""},
        {{"--controlnet", "depth:" + square}, failed, "No ControlNet is named \"depth\"; added: \"canny\""},
        {{"--sampler", "DDPM"}, failed, "No sampler is named \"DDPM\""},
        {{"--schedule", "linear-quadratic"}, failed, "No schedule is named \"linear-quadratic\""},
        {{"--sampler", "lcm"}, failed, "The LCM sampler runs only with an LCM model or an LCM LoRA"},
        {{"--size", "100x100"}, failed, "The image size 100x100 does not fit the model (256x256)"},
        {{"--hires", "8"}, misused, "--hires takes WIDTHxHEIGHT or a scale from 1 to 4"},
        {{"--init", path(support.scratch / "missing.png")}, failed, "missing.png is not a file"},
        {{"--init", path(support.scratch / "notes.txt")}, failed, "notes.txt cannot be read as an image"},
        {{"--init", square, "--strength", "1.5"}, misused, "--strength takes a number from 0 to 1, not \"1.5\""},
        // Beyond what Kavro takes at all: the range said, on one line, exit 2.
        {{"-o", "x.png", "--model", "Tiny", "--prompt", "a cat", "--steps", "1000000"}, misused,
         "--steps takes a whole number of at least 1 and at most 150, not \"1000000\"", true},
        {{"--batch", "99999"}, misused, "--batch takes a whole number of at least 1 and at most 10000, not \"99999\""},
        {{"--size", "100000x100000"}, misused, "--size takes WIDTHxHEIGHT in pixels, each side at most 2048"},
        {{"--lora", "ink:5"}, misused, "--lora takes a weight from -2 to 2, not \"5\""},
        {{"--controlnet", "canny:" + square + ":3"}, misused, "--controlnet takes a weight from 0 to 2"},
        {{"--guidance", "50"}, misused, "--guidance takes a number from 0.1 to 20, not \"50\""},
        // Every device there is, listed on the one line.
        {{"--device", "no-such-gpu"}, misused, "--device: No device is named \"no-such-gpu\". The devices: auto, cpu"},
        {{"--device", "cpu", "--device", "auto"}, misused, "--device is given twice"},
        {{"--controlnet", "canny:" + path(support.scratch / "missing.png")}, failed, "The control image"},
        {{"--recipe", path(support.scratch / "plain.png")}, failed, "carries no generation parameters"},
        {{"--recipe", path(support.scratch / "notes.png")}, failed, "notes.png is not a PNG image"},
        // Checked before any step: no run that keeps nothing.
        {{"-o", "/proc/kavro-nope.png", "--model", "Tiny", "--prompt", "a cat"}, failed, "cannot be written", true},
        {{"--recipe", path(support.scratch / "missing.png")}, failed, "The recipe"},
        {{"-o", "x.jpg", "--model", "Tiny", "--prompt", "a cat"}, failed, "must be a .png file", true},
        {{"-o", path(support.scratch / "no-folder" / "x.png"), "--model", "Tiny", "--prompt", "a cat"}, failed, "does not exist", true},
        {{"-o", "x.png", "--model", "Tiny", "--prompt", "a cat", "--app-support", path(support.scratch / "no-folder")}, failed,
         "The application-support folder", true},
    };
    const fs::path folder = outputs("refused");
    const fs::path out = folder / "out.png";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const QStringList arguments = c.alone ? c.options : base(out) + c.options;
        const QString said = arguments.join(QLatin1Char(' '));
        // Every case as the command in this process; the first of each exit status, and the last,
        // as the tool's own process, whose exit status and standard error are the ones a shell sees.
        const bool asProcess = i == 0 || i + 1 == std::size(cases) || cases[i - 1].exitCode != c.exitCode;
        const ToolRun run = asProcess ? generate(arguments, toolEnvironment(), folder) : command(arguments, folder);
        EXPECT_EQ(run.exitCode, c.exitCode) << said.toStdString() << "\n" << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("kavro-generate: "))) << said.toStdString();
        EXPECT_TRUE(run.err.section(QLatin1Char('\n'), 0, 0).contains(QString::fromUtf8(c.says)))
            << said.toStdString() << ": the message is one line, the first";
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.says))) << said.toStdString() << "\nsaid: " << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << said.toStdString() << ": named a file it wrote";
        EXPECT_TRUE(fs::is_empty(folder)) << said.toStdString() << ": wrote something";
    }
}

TEST(GenerateTool, ARecipeSaysEveryValueItDoesNotApply)
{
    const fs::path folder = outputs("recipe-notes");
    QImage picture = headlesstest::squarePicture();
    picture.setText(QStringLiteral("parameters"),
                    QStringLiteral("a dog\nSteps: 2, Sampler: Euler a, CFG scale: 5, Seed: 11, Size: 256x256, Denoising strength: 0.5, "
                                   "Clip skip: 2, Model: Tiny, Version: Kavro 1.0"));
    Kavro::writeResultPng(folder / "image-to-image.png", picture);
    const ToolRun run = generate({"--app-support", path(headlesstest::supportFolder().root), "--recipe",
                                  path(folder / "image-to-image.png"), "-o", path(folder / "out.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    for (const char* said : {                             "kavro-generate: note: The recipe's picture was made from a starting image (Denoising strength 0.5): "
                             "without --init it runs from noise"})
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(said))) << said << "\nsaid: " << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("Version"))) << "what made the picture sets nothing to say";
    EXPECT_FALSE(run.err.contains(QStringLiteral("Clip skip"))) << "the clip skip is applied";
}

// The steps said are the ones asked for, whatever the sampler does inside; a count it cannot run is
// refused with the sampler's range, never an error naming the library's types.
TEST(GenerateTool, StepsAreSaidAsTheUserCountsThem)
{
    const fs::path folder = outputs("plms");
    const ToolRun two = generate(base(folder / "two.png") + QStringList{"--sampler", "PLMS"});
    ASSERT_EQ(two.exitCode, 0) << two.err.toStdString();
    EXPECT_TRUE(two.err.contains(QStringLiteral("step 2/2\n"))) << two.err.toStdString();
    EXPECT_FALSE(two.err.contains(QStringLiteral("/3"))) << "PLMS's repeated warm-up step is not the user's";
    // Heun calls the model three times for two steps; the user asked for two.
    const ToolRun heun = generate(base(folder / "heun.png") + QStringList{"--sampler", "Heun"});
    ASSERT_EQ(heun.exitCode, 0) << heun.err.toStdString();
    EXPECT_TRUE(heun.err.contains(QStringLiteral("step 2/2\n"))) << heun.err.toStdString();
    EXPECT_FALSE(heun.err.contains(QStringLiteral("/3"))) << heun.err.toStdString();

    const ToolRun one = generate({"--app-support", path(headlesstest::supportFolder().root), "--model", "Tiny", "--prompt", "a cat",
                                  "--sampler", "PLMS", "--steps", "1", "-o", path(folder / "one.png")});
    ASSERT_EQ(one.exitCode, 2) << one.err.toStdString();
    EXPECT_TRUE(one.err.contains(QStringLiteral("kavro-generate: --steps takes a whole number of at least 2 and at most 150, not \"1\"")))
        << one.err.toStdString();
    EXPECT_FALSE(one.err.contains(QStringLiteral("Scheduler"))) << one.err.toStdString();
}

TEST(GenerateTool, EachPictureOfABatchIsWrittenAsItIsFinished)
{
    const fs::path folder = outputs("batch-as-finished");
    // Standard output and error through one pipe, in the order the tool wrote them.
    QProcess process;
    process.setProcessEnvironment(toolEnvironment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KAVRO_GENERATE_TOOL), base(folder / "cat.png") + QStringList{"--batch", "2"});
    process.waitForFinished(-1);
    const QString said = QString::fromUtf8(process.readAll());
    ASSERT_EQ(process.exitCode(), 0) << said.toStdString();
    const auto at = [&](const QString& text) { return said.indexOf(text); };
    const QString first = path(folder / "cat.png") + QLatin1Char('\n');
    const QString second = path(folder / "cat-2.png") + QLatin1Char('\n');
    ASSERT_GE(at(first), 0) << said.toStdString();
    EXPECT_LT(at(first), at(QStringLiteral("image 2/2 step 1/"))) << "named before the second begins\n" << said.toStdString();
    EXPECT_GT(at(second), at(QStringLiteral("image 2/2 step 2/2"))) << said.toStdString();
}

TEST(GenerateTool, HelpAndAnInterruptThatKeepsNothingHalfMade)
{
    const ToolRun help = generate({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("usage: kavro-generate --model NAME --prompt TEXT")));
    EXPECT_TRUE(help.out.contains(QStringLiteral("OUT-2.png")));
    EXPECT_TRUE(help.out.contains(QStringLiteral("--device NAME         where the models compute: auto")));

    // Interrupted once its first step is reported: it stops, says so, and writes no picture.
    const fs::path folder = outputs("interrupted");
    QProcess process;
    process.setProcessEnvironment(toolEnvironment());
    QStringList arguments = base(folder / "out.png");
    arguments[arguments.indexOf(QStringLiteral("--steps")) + 1] = QStringLiteral("40");
    process.setReadChannel(QProcess::StandardError);
    process.start(QStringLiteral(KAVRO_GENERATE_TOOL), arguments);
    QByteArray err;
    while (!err.contains("step 1/40") && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(-1);
        err += process.readAllStandardError();
    }
    ::kill(pid_t(process.processId()), SIGINT);
    process.waitForFinished(-1);
    err += process.readAllStandardError();
    EXPECT_EQ(process.exitCode(), 130) << err.toStdString();
    EXPECT_TRUE(err.contains("kavro-generate: interrupted")) << err.toStdString();
    EXPECT_FALSE(err.contains("step 40/40"));
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace

namespace {

TEST(GenerateTool, OnATerminalProgressIsOneBarRedrawnInPlace)
{
    // util-linux's `script` gives the tool a terminal of its own.
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        GTEST_SKIP() << "no `script` program to give the tool a terminal";
    const fs::path out = outputs("terminal") / "out.png";
    QStringList command{QStringLiteral(KAVRO_GENERATE_TOOL)};
    for (const QString& argument : base(out))
        command << QLatin1Char('\'') + argument + QLatin1Char('\'');
    QProcess process;
    process.setProcessEnvironment(toolEnvironment());
    process.start(script, {QStringLiteral("-qec"), command.join(QLatin1Char(' ')), QStringLiteral("/dev/null")});
    process.waitForFinished(-1);
    const QString shown = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitCode(), 0) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("\r[###############---------------] 1/2\r[##############################] 2/2")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("step 1/2"))) << "no plain lines on a terminal";
    EXPECT_TRUE(fs::exists(out));
}

}  // namespace
