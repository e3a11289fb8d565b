// kavro-generate --model NAME --prompt TEXT [options] -o OUT.png
//
// One picture (or a batch) from the command line, by the app's own engine and rules, from the
// models, LoRAs and ControlNets of the app's application-support folder. Progress goes to standard
// error (a bar on a terminal, one line per step otherwise), the paths written to standard output.

#include "GenerateCommand.h"

#include "core/engine/SamplingRanges.h"
#include "core/recipes/RunRecipe.h"
#include "headless/HeadlessEngine.h"
#include "headless/HeadlessJob.h"
#include "headless/ResultPng.h"

#include <QFile>
#include <QImageReader>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Kavro;

constexpr int done = 0;
constexpr int failed = 1;
constexpr int misused = 2;
constexpr int stoppedByInterrupt = 130;

constexpr const char* usageLine =
    "usage: kavro-generate --model NAME --prompt TEXT [-n NEGATIVE] [--steps N] [--guidance G] [--seed S]\n"
    "                      [--sampler NAME] [--schedule NAME] [--size WxH] [--lora NAME[:W]]...\n"
    "                      [--init IMAGE --strength S] [--mask IMAGE] [--controlnet NAME:IMAGE[:W]]...\n"
    "                      [--hires WxH|SCALE] [--recipe PNG] [--batch N] [--app-support DIR] -o OUT.png\n";

int help(std::FILE* out)
{
    std::fputs(usageLine, out);
    std::fputs(
        "\nMakes pictures with Kavro's models, as the app makes them with the same settings, and writes each\n"
        "as a PNG carrying its recipe (the \"parameters\" text other tools read).\n"
        "\n"
        "  --model NAME          an installed model, by the name the app shows\n"
        "  --prompt TEXT         what to draw; <lora:NAME:WEIGHT> in it turns a LoRA on\n"
        "  -n, --negative TEXT   what to avoid (the app's default negative prompt unless given)\n"
        "  --steps N             denoising steps (20; 3 for an LCM model)\n"
        "  --guidance G          how closely to follow the prompt (7.5; 1.015 for an LCM model)\n"
        "  --seed S              0 to 4294967295; a random one unless given\n"
        "  --sampler NAME        DPM++ 2M, Euler, Euler a, PLMS or LCM (also the app's, the web UI's and\n"
        "                        ComfyUI's names: dpmpp_2m, euler, euler_ancestral, lcm ...)\n"
        "  --schedule NAME       Uniform, DDIM, Karras, Normal, Simple, SGM Uniform, Exponential, DDIM\n"
        "                        Uniform or Beta (also Linear, Leading, sgm_uniform, ddim_uniform ...)\n"
        "  --size WxH            the picture's size (the model's own unless given)\n"
        "  --lora NAME[:W]       a LoRA the app has, at weight W (1)\n"
        "  --init IMAGE          start from this picture ...\n"
        "  --strength S          ... repainting this much of it, 0 to 1 (0.5)\n"
        "  --mask IMAGE          repaint only where this is white (with --init)\n"
        "  --controlnet NAME:IMAGE[:W]  a ControlNet the app has, steered by IMAGE at weight W\n"
        "                        (the app's weight and preprocessor for it unless given)\n"
        "  --hires WxH|SCALE     a second pass at this size, or the first pass's size times SCALE\n"
        "  --recipe PNG          the settings of a saved picture's recipe; options given beside it win\n"
        "  --batch N             N pictures: OUT.png, then OUT-2.png, OUT-3.png ... (the seeds after the\n"
        "                        first are random, as in the app)\n"
        "  --app-support DIR     the app's folder (KAVRO_APP_SUPPORT, else the app's own, unless given)\n"
        "  -o, --output OUT.png  where to write the picture\n"
        "  --help                this text\n"
        "\n"
        "The safe-content filter and the processing units follow the app's settings. Exit status: 0 done,\n"
        "1 failed (an unknown name, an unreadable file, a setting the model cannot run ...), 2 wrong\n"
        "command line, 130 interrupted (the pictures finished by then are written).\n",
        out);
    return done;
}

// A refusal of the command line itself: exit status 2.
struct UsageError {
    std::string text;
};

std::string text(const QString& value) { return value.toStdString(); }

std::optional<long long> wholeNumber(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::size_t used = 0;
    try {
        const long long value = std::stoll(text, &used);
        return used == text.size() ? std::optional(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> decimal(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::size_t used = 0;
    try {
        const double value = std::stod(text, &used);
        return used == text.size() && std::isfinite(value) ? std::optional(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QSize> sizeText(const std::string& text)
{
    const auto x = text.find_first_of("xX");
    if (x == std::string::npos)
        return std::nullopt;
    const auto width = wholeNumber(text.substr(0, x));
    const auto height = wholeNumber(text.substr(x + 1));
    if (!width || !height || *width < 1 || *height < 1 || *width > 16384 || *height > 16384)
        return std::nullopt;
    return QSize(int(*width), int(*height));
}

// "NAME" or "NAME:W"; a colon not followed by a number belongs to the name.
std::pair<std::string, std::optional<double>> nameAndWeight(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && colon > 0)
        if (const auto weight = decimal(text.substr(colon + 1)))
            return {text.substr(0, colon), weight};
    return {text, std::nullopt};
}

QImage readImage(const std::string& path, const char* what)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        throw HeadlessError(std::string("The ") + what + " " + path + " is not a file");
    QImageReader reader(QString::fromStdString(path));
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        throw HeadlessError(std::string("The ") + what + " " + path + " cannot be read as an image: "
                            + reader.errorString().toStdString());
    return image;
}

// What the command line says, before any file or name is looked at.
struct CommandLine {
    std::optional<std::string> model, prompt, negative, sampler, schedule, init, mask, recipe, appSupport, output;
    std::optional<int> steps;
    std::optional<float> guidance;
    std::optional<std::uint32_t> seed;
    std::optional<QSize> size;
    std::optional<double> strength;
    std::optional<HiresSettings> hires;
    std::vector<LoRAUse> loras;
    struct ControlNet {
        std::string name, image;
        std::optional<double> weight;
    };
    std::vector<ControlNet> controlNets;
    std::optional<int> batch;
    bool help = false;
};

CommandLine parse(const QStringList& arguments)
{
    CommandLine line;
    for (int i = 1; i < arguments.size(); ++i) {
        std::string option = text(arguments[i]);
        std::optional<std::string> inlineValue;
        if (option.starts_with("--") && option.find('=') != std::string::npos) {
            inlineValue = option.substr(option.find('=') + 1);
            option = option.substr(0, option.find('='));
        }
        const auto value = [&]() -> std::string {
            if (inlineValue)
                return *std::exchange(inlineValue, std::nullopt);
            if (i + 1 >= arguments.size())
                throw UsageError{option + " needs a value"};
            return text(arguments[++i]);
        };
        const auto once = [&](auto& field, auto parsed) {
            if (field)
                throw UsageError{option + " is given twice"};
            field = parsed;
        };
        if (option == "--help" || option == "-h") {
            line.help = true;
        } else if (option == "--model") {
            once(line.model, value());
        } else if (option == "--prompt") {
            once(line.prompt, value());
        } else if (option == "-n" || option == "--negative") {
            once(line.negative, value());
        } else if (option == "--steps") {
            const std::string given = value();
            const auto steps = wholeNumber(given);
            if (!steps || *steps < 1 || *steps > 100000)
                throw UsageError{"--steps takes a whole number of at least 1, not \"" + given + "\""};
            once(line.steps, int(*steps));
        } else if (option == "--guidance") {
            const std::string given = value();
            const auto guidance = decimal(given);
            if (!guidance)
                throw UsageError{"--guidance takes a number, not \"" + given + "\""};
            once(line.guidance, float(*guidance));
        } else if (option == "--seed") {
            const std::string given = value();
            const auto seed = wholeNumber(given);
            if (!seed || *seed < 0 || *seed > 4294967295LL)
                throw UsageError{"--seed takes a whole number from 0 to 4294967295, not \"" + given + "\""};
            once(line.seed, std::uint32_t(*seed));
        } else if (option == "--sampler") {
            once(line.sampler, value());
        } else if (option == "--schedule") {
            once(line.schedule, value());
        } else if (option == "--size") {
            const std::string given = value();
            const auto size = sizeText(given);
            if (!size)
                throw UsageError{"--size takes WIDTHxHEIGHT in pixels, such as 512x768, not \"" + given + "\""};
            once(line.size, *size);
        } else if (option == "--lora") {
            const auto [name, weight] = nameAndWeight(value());
            if (name.empty())
                throw UsageError{"--lora needs a name"};
            line.loras.push_back({QString::fromStdString(name), weight.value_or(1.0)});
        } else if (option == "--init") {
            once(line.init, value());
        } else if (option == "--strength") {
            const std::string given = value();
            const auto strength = decimal(given);
            if (!strength)
                throw UsageError{"--strength takes a number from 0 to 1, not \"" + given + "\""};
            once(line.strength, *strength);
        } else if (option == "--mask") {
            once(line.mask, value());
        } else if (option == "--controlnet") {
            const std::string given = value();
            const auto colon = given.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == given.size())
                throw UsageError{"--controlnet takes NAME:IMAGE[:WEIGHT], not \"" + given + "\""};
            const auto [image, weight] = nameAndWeight(given.substr(colon + 1));
            line.controlNets.push_back({given.substr(0, colon), image, weight});
        } else if (option == "--hires") {
            const std::string given = value();
            HiresSettings hires;
            if (const auto size = sizeText(given))
                hires.resize = *size;
            else if (const auto scale = decimal(given))
                hires.upscale = *scale;
            else
                throw UsageError{"--hires takes WIDTHxHEIGHT or a scale such as 2, not \"" + given + "\""};
            once(line.hires, hires);
        } else if (option == "--recipe") {
            once(line.recipe, value());
        } else if (option == "--batch") {
            const std::string given = value();
            const auto batch = wholeNumber(given);
            if (!batch || *batch < 1 || *batch > 10000)
                throw UsageError{"--batch takes a whole number of at least 1, not \"" + given + "\""};
            once(line.batch, int(*batch));
        } else if (option == "--app-support") {
            once(line.appSupport, value());
        } else if (option == "-o" || option == "--output") {
            once(line.output, value());
        } else {
            throw UsageError{"unknown option " + text(arguments[i])};
        }
        if (inlineValue)
            throw UsageError{option + " takes no value"};
    }
    if (line.help)
        return line;
    if (!line.output)
        throw UsageError{"-o OUT.png is needed"};
    if (!line.recipe && !line.model)
        throw UsageError{"--model is needed (or --recipe with a model installed)"};
    if (!line.recipe && !line.prompt)
        throw UsageError{"--prompt is needed (or --recipe)"};
    if (line.strength && !line.init)
        throw UsageError{"--strength needs --init"};
    if (line.mask && !line.init)
        throw UsageError{"--mask needs --init"};
    return line;
}

// OUT.png for the first picture, OUT-2.png, OUT-3.png … for the others.
fs::path outputPath(const fs::path& first, int index)
{
    if (index == 0)
        return first;
    return first.parent_path() / (first.stem().string() + "-" + std::to_string(index + 1) + first.extension().string());
}

// Progress on standard error: a bar redrawn in place on a terminal, one plain line per step otherwise.
class ProgressReport {
public:
    explicit ProgressReport(std::FILE* err) : err_(err), terminal_(::isatty(::fileno(err)) == 1) {}
    ~ProgressReport() { finish(); }

    void operator()(const JobProgress& progress)
    {
        const std::string image = progress.imageCount > 1
            ? "image " + std::to_string(progress.image + 1) + "/" + std::to_string(progress.imageCount) + " "
            : std::string();
        if (!terminal_) {
            std::fprintf(err_, "%sstep %d/%d\n", image.c_str(), progress.step, progress.stepCount);
            return;
        }
        constexpr int width = 30;
        const int filled = progress.stepCount > 0 ? progress.step * width / progress.stepCount : 0;
        std::fprintf(err_, "\r%s[%s%s] %d/%d", image.c_str(), std::string(std::size_t(filled), '#').c_str(),
                     std::string(std::size_t(width - filled), '-').c_str(), progress.step, progress.stepCount);
        std::fflush(err_);
        drawn_ = true;
    }

    void finish()
    {
        if (drawn_)
            std::fputc('\n', err_);
        drawn_ = false;
    }

private:
    std::FILE* err_;
    bool terminal_;
    bool drawn_ = false;
};

void note(std::FILE* err, const QString& line) { std::fprintf(err, "kavro-generate: note: %s\n", line.toUtf8().constData()); }

HeadlessJob jobOf(const CommandLine& line, const HeadlessCatalogue& catalogue, QStringList& notices)
{
    HeadlessJob job;
    if (line.recipe) {
        QFile file(QString::fromStdString(*line.recipe));
        if (!file.open(QIODevice::ReadOnly))
            throw HeadlessError("The recipe " + *line.recipe + " cannot be read: " + file.errorString().toStdString());
        RecipeJob read = jobFromRecipePng(file.read(64 << 20), catalogue);
        job = std::move(read.job);
        notices << read.notices;
    }
    if (line.model)
        job.model = QString::fromStdString(*line.model);
    if (line.prompt)
        job.prompt = QString::fromStdString(*line.prompt);
    if (line.negative)
        job.negativePrompt = QString::fromStdString(*line.negative);
    if (line.steps)
        job.steps = line.steps;
    if (line.guidance)
        job.guidanceScale = line.guidance;
    if (line.seed)
        job.seed = line.seed;
    if (line.sampler) {
        const auto scheduler = schedulerForSamplerName(QString::fromStdString(*line.sampler));
        if (!scheduler)
            throw HeadlessError("No sampler is named \"" + *line.sampler
                                + "\"; Kavro has DPM++ 2M, Euler, Euler a, PLMS and LCM");
        job.scheduler = scheduler;
        // "DPM++ 2M Karras" names a schedule too.
        if (const auto spacing = spacingInSamplerName(QString::fromStdString(*line.sampler)); spacing && !line.schedule)
            job.spacing = spacing;
    }
    if (line.schedule) {
        const auto spacing = spacingForScheduleType(QString::fromStdString(*line.schedule));
        if (!spacing)
            throw HeadlessError("No schedule is named \"" + *line.schedule + "\"; Kavro has Uniform, DDIM, Karras, Normal, Simple, SGM Uniform, Exponential, DDIM Uniform and Beta");
        job.spacing = spacing;
    }
    if (line.size)
        job.size = line.size;
    for (const LoRAUse& lora : line.loras)
        job.loras.push_back(lora);
    if (line.init)
        job.startingImage = readImage(*line.init, "starting image");
    if (line.strength)
        job.strength = line.strength;
    if (line.mask)
        job.maskImage = readImage(*line.mask, "mask");
    for (const auto& controlNet : line.controlNets) {
        ControlNetUse use;
        use.name = QString::fromStdString(controlNet.name);
        use.image = readImage(controlNet.image, "control image");
        use.weight = controlNet.weight;
        job.controlNets.push_back(std::move(use));
    }
    if (line.hires) {
        // The hires pass's other settings stay the recipe's where it had one.
        HiresSettings hires = job.hires.value_or(HiresSettings{});
        hires.resize = line.hires->resize;
        hires.upscale = line.hires->resize ? hires.upscale : line.hires->upscale;
        job.hires = hires;
    }
    if (line.batch)
        job.imageCount = *line.batch;
    if (job.model.isEmpty())
        throw HeadlessError("The recipe names no installed model: give one with --model");
    return job;
}

int run(const CommandLine& line, std::FILE* out, std::FILE* err, const StableDiffusion::CancellationToken& interruption)
{
    const fs::path output = *line.output;
    if (output.extension() != ".png")
        throw HeadlessError("The output " + output.string() + " must be a .png file");
    std::error_code error;
    const fs::path outputFolder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    if (!fs::is_directory(outputFolder, error))
        throw HeadlessError("The output's folder " + outputFolder.string() + " does not exist");
    if (line.appSupport && !fs::is_directory(*line.appSupport, error))
        throw HeadlessError("The application-support folder " + *line.appSupport + " does not exist");

    const HeadlessCatalogue catalogue(HeadlessCatalogue::appPaths(
        line.appSupport ? std::optional<fs::path>(*line.appSupport) : std::nullopt));
    QStringList notices;
    const HeadlessJob job = jobOf(line, catalogue, notices);
    const PreparedJob prepared = prepareJob(job, catalogue);
    for (const QString& notice : notices + prepared.notices)
        note(err, notice);

    HeadlessEngine engine(catalogue);
    JobResult result;
    {
        ProgressReport progress(err);
        result = engine.generate(prepared, std::ref(progress), interruption);
    }
    for (const QString& notice : result.notices)
        note(err, notice);
    for (std::size_t i = 0; i < result.images.size(); ++i) {
        const fs::path file = outputPath(output, int(i));
        writeResultPng(file, result.images[i].image);
        std::fprintf(out, "%s\n", file.string().c_str());
    }
    std::fflush(out);
    if (result.cancelled) {
        std::fprintf(err, "kavro-generate: interrupted\n");
        return stoppedByInterrupt;
    }
    if (result.withheld > 0) {
        std::fprintf(err, "kavro-generate: the safe-content filter withheld %d of %d pictures\n", result.withheld,
                     job.imageCount);
        return failed;
    }
    return done;
}

}  // namespace

namespace Kavro {

int runGenerateCommand(const QStringList& arguments, std::FILE* out, std::FILE* err,
                       const StableDiffusion::CancellationToken& interruption)
{
    CommandLine line;
    try {
        line = parse(arguments);
    } catch (const UsageError& error) {
        std::fprintf(err, "kavro-generate: %s\n%s", error.text.c_str(), usageLine);
        return misused;
    }
    if (line.help)
        return help(out);
    try {
        return run(line, out, err, interruption);
    } catch (const std::exception& error) {
        std::fprintf(err, "kavro-generate: %s\n", error.what());
        return interruption.isCancelled() ? stoppedByInterrupt : failed;
    }
}

}  // namespace Kavro
