// kavro-generate --model NAME --prompt TEXT [options] -o OUT.png
//
// One picture (or a batch) from the command line, by the app's own engine and rules, from the
// models, LoRAs and ControlNets of the app's application-support folder. Progress goes to standard
// error (a bar on a terminal, one line per step otherwise), the paths written to standard output.

#include "GenerateCommand.h"

#include "core/request/GenerationSettings.h"
#include "core/request/ModelDefaults.h"
#include "core/request/RangePolicy.h"
#include "core/request/SamplingRanges.h"
#include "core/preparation/DeviceChoice.h"
#include "core/recipes/RunRecipe.h"
#include "headless/HeadlessEngine.h"
#include "headless/HeadlessJob.h"
#include "headless/ResultPng.h"

#include <QFile>
#include <QTemporaryFile>
#include <QImageReader>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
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
    "                      [--sampler NAME] [--schedule NAME] [--clip-skip N] [--vae NAME] [--size WxH]\n"
    "                      [--lora NAME[:W]]... [--init IMAGE --strength S] [--mask IMAGE]\n"
    "                      [--controlnet NAME:IMAGE[:W]]...\n"
    "                      [--hires WxH|SCALE] [--recipe PNG] [--batch N] [--device NAME] [--app-support DIR]\n"
    "                      -o OUT.png\n";

// "A, B or C" (or "and C").
std::string listed(const std::vector<std::string>& names, const char* last = " or ")
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    return text;
}

// The samplers the window or ComfyUI name, and the schedule types, by the names recipes write.
std::string samplerChoices(const char* last = " or ")
{
    std::vector<std::string> names;
    for (const auto& row : samplerTable)
        if (row.inWindow || !row.comfy.empty())
            names.emplace_back(row.recipe);
    return listed(names, last);
}

// The samplers that call the model twice a step.
std::string twoCallSamplers()
{
    std::vector<std::string> names;
    for (const auto& row : samplerTable)
        if (row.callsPerStep > 1)
            names.emplace_back(row.recipe);
    return listed(names, " and ");
}

std::string scheduleChoices(const char* last = " or ")
{
    std::vector<std::string> names;
    for (const auto& row : scheduleTable)
        names.emplace_back(row.recipe);
    return listed(names, last);
}

// ComfyUI's names of a table's rows, and the app's own schedule names where the web UI's differ.
std::string comfySpellings(const auto& table)
{
    std::string text;
    for (const auto& row : table)
        if (!row.comfy.empty())
            text += (text.empty() ? "" : ", ") + std::string(row.comfy);
    return text;
}

std::string storedSpellings()
{
    std::string text;
    for (const auto& row : scheduleTable)
        if (row.stored != row.recipe)
            text += (text.empty() ? "" : ", ") + std::string(row.stored);
    return text;
}

std::string optionNumber(double value)
{
    if (value == std::floor(value) && std::abs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return QString::number(value, 'g', 6).toStdString();
}

std::string rangeText(SamplingRanges::Range range) { return optionNumber(range.minimum) + " to " + optionNumber(range.maximum); }

// An option's line of the help: its name, then the text wrapped at 100 columns under its column.
std::string optionHelp(const std::string& option, const std::string& text)
{
    constexpr std::size_t column = 24;
    constexpr std::size_t width = 100;
    std::string help = "  " + option;
    help.resize(column, ' ');
    std::size_t lineStart = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(at, end - at);
        const std::size_t lineLength = help.size() - lineStart;
        if (lineLength > column && lineLength + 1 + word.size() > width) {
            help += "\n";
            lineStart = help.size();
            help += std::string(column, ' ');
        } else if (lineLength > column) {
            help += ' ';
        }
        help += word;
        at = end + 1;
    }
    return help + "\n";
}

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
        ,
        out);
    // The ranges and defaults as the table has them.
    constexpr ModelDefaults plain = plainModelDefaults;
    constexpr ModelDefaults lcm = defaultsForModel(true, false);
    std::fputs(optionHelp("--steps N", "denoising steps, " + rangeText(SamplingRanges::steps(false)) + " (" + optionNumber(plain.steps) +
                                           "; " + optionNumber(lcm.steps) + " for an LCM model; at most " +
                                           optionNumber(SamplingRanges::stepsMaximum(true)) + " with LCM)")
                   .c_str(),
               out);
    std::fputs(optionHelp("--guidance G", "how closely to follow the prompt, " + rangeText(SamplingRanges::guidance(false)) + " (" +
                                              optionNumber(plain.guidance) + "; " + optionNumber(lcm.guidance) +
                                              " for an LCM model; at most " + optionNumber(SamplingRanges::guidanceMaximum(true)) +
                                              " with LCM)")
                   .c_str(),
               out);
    std::fputs(optionHelp("--seed S", "0 to " + std::to_string(SamplingRanges::seedMaximum) + "; a random one unless given").c_str(), out);
    std::fputs(optionHelp("--sampler NAME", samplerChoices() + " (also the app's, the web UI's and ComfyUI's names: " +
                                                 comfySpellings(samplerTable) +
                                                 " ...). \"DPM++ 2M\" is the app's own solver; the web UI's and "
                                                 "ComfyUI's is \"DPM++ 2M (k-diffusion)\" (dpmpp_2m). " +
                                                 twoCallSamplers() +
                                                 " call the model twice a step; --steps counts steps, as the web UI "
                                                 "does. DPM++ SDE, DPM++ 2M SDE, DPM++ 2M SDE Heun and DPM++ 3M SDE draw their noise from "
                                                 "torchsde's Brownian tree seeded with --seed, as the web UI (random "
                                                 "number source CPU) and ComfyUI do; the web UI's GPU source, "
                                                 "ComfyUI's _gpu samplers and ComfyUI's image to image span or draw "
                                                 "it otherwise, and ComfyUI's dpmpp_sde differs by about a "
                                                 "thousandth on some steps. TCD draws from the run's seeded stream, "
                                                 "not ComfyUI's unseeded generator. \"UniPC\" is the web UI's, on its "
                                                 "own time grid; ComfyUI's are \"UniPC (ComfyUI)\" (uni_pc) and "
                                                 "\"UniPC BH2\" (uni_pc_bh2). The CFG++ samplers take small guidance (about 0.5 to 2); DDIM CFG++ reads "
                                                 "--guidance divided by 12.5, as the web UI does. DPM fast runs from the "
                                                 "model's highest noise level to its lowest whatever --schedule says, one "
                                                 "model call a step; DPM adaptive runs the same range taking as many "
                                                 "calls as its error control decides, and --steps only sets how finely "
                                                 "its progress is counted; Restart walks part of its schedule twice from 20 "
                                                 "steps on, within the steps asked for")
                   .c_str(),
               out);
    std::fputs(optionHelp("--schedule NAME", scheduleChoices() + " (also " + storedSpellings() + ", " +
                                                  comfySpellings(scheduleTable) + " ...)")
                   .c_str(),
               out);
    std::fputs(
        "  --clip-skip N         condition on the text encoder's layer N - 1 before its last, 1 to 12 (1:\n"
        "                        the last; SD 1.x and 2.x models, as the web UI's \"Clip skip\")\n"
        "  --vae NAME            decode with this VAE the app has (\"none\": the model's own; unless given,\n"
        "                        the one the app runs the model with)\n"
        "  --size WxH            the picture's size (the model's own unless given)\n"
        "  --lora NAME[:W]       a LoRA the app has, at weight W from -2 to 2 (1)\n"
        "  --init IMAGE          start from this picture, at its size fitted to the model ...\n"
        "  --strength S          ... repainting this much of it, 0 to 1 (0.5)\n"
        "  --mask IMAGE          repaint only where this is white (with --init)\n"
        "  --controlnet NAME:IMAGE[:W]  a ControlNet the app has, steered by IMAGE at weight W, 0 to 2\n"
        "                        (the app's weight and preprocessor for it unless given)\n"
        "  --hires WxH|SCALE     a second pass at this size, or the first pass's size times SCALE (1 to 4)\n"
        "  --recipe PNG          the settings of a saved picture's recipe; options given beside it win\n"
        "  --batch N             N pictures: OUT.png, then OUT-2.png, OUT-3.png ..., each written as it is\n"
        "                        finished (the seeds after the first are random, as in the app)\n"
        "  --device NAME         where the models compute: auto (the first GPU whose first result agrees\n"
        "                        with the CPU's, else the CPU), cpu, or a Vulkan device by its name or a\n"
        "                        part of it (the app's Processing Units choice unless given)\n"
        "  --app-support DIR     the app's folder (KAVRO_APP_SUPPORT, else the app's own, unless given)\n"
        "  -o, --output OUT.png  where to write the picture\n"
        "  --help                this text\n"
        "\n"
        "The safe-content filter, the processing units, their 8-bit products switch and the device (unless\n"
        "--device) follow the app's settings. Exit status: 0 done, 1 failed (an unknown name, an unreadable file, a setting the model\n"
        "cannot run ...), 2 a wrong command line or a value outside what Kavro takes, 130 interrupted (the\n"
        "pictures finished by then are written).\n",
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
    const auto side = [](std::optional<long long> value) {
        return value && *value >= 1 && *value <= SamplingRanges::imageSide.maximum;
    };
    if (!side(width) || !side(height))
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

// What the command line says besides the settings: the files it names, read once the whole line
// is checked.
struct CommandLine {
    std::optional<std::string> init, mask, recipe, appSupport, output;
    // What the configuration is given ("auto", "cpu" or a device's whole name).
    std::optional<std::string> device;
    // The images of the settings' ControlNets, in the same order.
    std::vector<std::string> controlNetImages;
    bool help = false;
};

// A value beyond its range, in the words of the option that gave it.
UsageError optionRefusal(const OutOfRange& refusal)
{
    const std::string given = ", not \"" + optionNumber(refusal.given) + "\"";
    const auto atLeast = [&](const char* option) {
        if (refusal.given < refusal.range.minimum && refusal.range.maximum > SamplingRanges::imageCount.maximum)
            return UsageError{std::string(option) + " takes a whole number of at least " + optionNumber(refusal.range.minimum) + given};
        return UsageError{std::string(option) + " takes a whole number of at least " + optionNumber(refusal.range.minimum)
                          + " and at most " + optionNumber(refusal.range.maximum) + given};
    };
    switch (refusal.value) {
    case RangedValue::steps: return atLeast("--steps");
    case RangedValue::imageCount: return atLeast("--batch");
    case RangedValue::guidance: return {"--guidance takes a number from " + rangeText(refusal.range) + given};
    case RangedValue::strength: return {"--strength takes a number from " + rangeText(refusal.range) + given};
    case RangedValue::clipSkip: return {"--clip-skip takes a whole number from " + rangeText(refusal.range) + given};
    case RangedValue::loraWeight: return {"--lora takes a weight from " + rangeText(refusal.range) + given};
    case RangedValue::controlNetWeight: return {"--controlnet takes a weight from " + rangeText(refusal.range) + given};
    case RangedValue::hiresScale: return {"--hires takes WIDTHxHEIGHT or a scale from " + rangeText(refusal.range) + " such as 2" + given};
    default: return {refusal.what()};
    }
}

// The command line's values against their ranges for the model that runs them: an option beyond
// its range is refused (a recipe's values were brought into theirs as it was read).
void judgeOptions(GenerationSettings& settings, const HeadlessCatalogue& catalogue)
{
    const std::optional<InstalledModel> model = catalogue.model(settings.model);
    try {
        judgeSettings(settings, model ? defaultsForModel(model->model) : plainModelDefaults, RangePolicy::refuse);
    } catch (const OutOfRange& refusal) {
        throw optionRefusal(refusal);
    }
}

// Reads the command line onto `settings`: each option given replaces what `settings` held (a
// recipe's values, when it is read onto those), so options beside a recipe win. Throws UsageError
// for a wrong command line or a value outside what Kavro takes, HeadlessError for a sampler or
// schedule Kavro does not have.
CommandLine parse(const QStringList& arguments, GenerationSettings& settings)
{
    CommandLine line;
    std::set<std::string> given;
    const bool scheduleGiven = std::any_of(arguments.begin(), arguments.end(), [](const QString& argument) {
        return argument == QLatin1String("--schedule") || argument.startsWith(QLatin1String("--schedule="));
    });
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
        // Options that may be given once, under either of their names.
        const auto once = [&](const std::string& name) {
            if (!given.insert(name).second)
                throw UsageError{option + " is given twice"};
        };
        // Only the shape of each value is read here; its range is judged once the model is known.
        const auto aNumber = [&](const std::string& given) {
            const auto number = decimal(given);
            if (!number)
                throw UsageError{option + " takes a number, not \"" + given + "\""};
            return *number;
        };
        const auto aWholeNumber = [&](const std::string& given) {
            const auto number = wholeNumber(given);
            if (!number)
                throw UsageError{option + " takes a whole number, not \"" + given + "\""};
            return int(std::clamp<long long>(*number, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        };
        if (option == "--help" || option == "-h") {
            line.help = true;
        } else if (option == "--model") {
            once(option);
            settings.model = QString::fromStdString(value());
        } else if (option == "--prompt") {
            once(option);
            settings.prompt = QString::fromStdString(value());
        } else if (option == "-n" || option == "--negative") {
            once("--negative");
            settings.negativePrompt = QString::fromStdString(value());
        } else if (option == "--steps") {
            once(option);
            settings.steps = aWholeNumber(value());
        } else if (option == "--guidance") {
            once(option);
            settings.guidanceScale = float(aNumber(value()));
        } else if (option == "--seed") {
            once(option);
            const std::string given = value();
            const auto seed = wholeNumber(given);
            if (!seed || *seed < 0 || *seed > SamplingRanges::seedMaximum)
                throw UsageError{"--seed takes a whole number from 0 to " + std::to_string(SamplingRanges::seedMaximum)
                                 + ", not \"" + given + "\""};
            settings.seed = std::uint32_t(*seed);
        } else if (option == "--sampler") {
            once(option);
            const std::string name = value();
            const auto scheduler = schedulerForSamplerName(QString::fromStdString(name));
            if (!scheduler)
                throw HeadlessError("No sampler is named \"" + name + "\"; Kavro has " + samplerChoices(" and "));
            settings.scheduler = scheduler;
            // "DPM++ 2M Karras" names a schedule too.
            if (const auto spacing = spacingInSamplerName(QString::fromStdString(name)); spacing && !scheduleGiven)
                settings.spacing = spacing;
        } else if (option == "--schedule") {
            once(option);
            const std::string name = value();
            const auto spacing = spacingForScheduleType(QString::fromStdString(name));
            if (!spacing)
                throw HeadlessError("No schedule is named \"" + name + "\"; Kavro has " + scheduleChoices(" and "));
            settings.spacing = spacing;
        } else if (option == "--clip-skip") {
            once(option);
            settings.clipSkip = aWholeNumber(value());
        } else if (option == "--vae") {
            once(option);
            const std::string name = value();
            if (name.empty())
                throw UsageError{"--vae needs the name of a VAE the app has, or \"none\""};
            // The web UI's word for a model's own VAE.
            settings.vae = QString::fromStdString(name).compare(QLatin1String("none"), Qt::CaseInsensitive) == 0
                               ? QString()
                               : QString::fromStdString(name);
        } else if (option == "--size") {
            once(option);
            const std::string given = value();
            const auto size = sizeText(given);
            if (!size)
                throw UsageError{"--size takes WIDTHxHEIGHT in pixels, each side at most "
                                 + std::to_string(int(SamplingRanges::imageSide.maximum)) + ", such as 512x768, not \""
                                 + given + "\""};
            settings.size = *size;
        } else if (option == "--lora") {
            const std::string given = value();
            const auto [name, weight] = nameAndWeight(given);
            if (name.empty())
                throw UsageError{"--lora needs a name"};
            settings.loras.push_back({QString::fromStdString(name), weight.value_or(1.0)});
        } else if (option == "--init") {
            once(option);
            line.init = value();
        } else if (option == "--strength") {
            once(option);
            settings.strength = aNumber(value());
        } else if (option == "--mask") {
            once(option);
            line.mask = value();
        } else if (option == "--controlnet") {
            const std::string given = value();
            const auto colon = given.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == given.size())
                throw UsageError{"--controlnet takes NAME:IMAGE[:WEIGHT], not \"" + given + "\""};
            const auto [image, weight] = nameAndWeight(given.substr(colon + 1));
            ControlNetUse use;
            use.name = QString::fromStdString(given.substr(0, colon));
            use.weight = weight;
            settings.controlNets.push_back(std::move(use));
            line.controlNetImages.push_back(image);
        } else if (option == "--hires") {
            once(option);
            const std::string given = value();
            // The hires pass's other settings stay the recipe's where it had one.
            HiresSettings hires = settings.hires.value_or(HiresSettings{});
            if (const auto size = sizeText(given)) {
                hires.resize = *size;
            } else if (const auto scale = decimal(given)) {
                hires.resize.reset();
                hires.upscale = *scale;
            } else {
                throw UsageError{"--hires takes WIDTHxHEIGHT or a scale from " + rangeText(SamplingRanges::hiresScale)
                                 + " such as 2, not \"" + given + "\""};
            }
            settings.hires = hires;
        } else if (option == "--recipe") {
            once(option);
            line.recipe = value();
        } else if (option == "--batch") {
            once(option);
            settings.imageCount = aWholeNumber(value());
        } else if (option == "--device") {
            once(option);
            const DeviceLookup device = lookUpDevice(value(), StableDiffusion::computeDevices());
            if (!device.found())
                throw UsageError{"--device: " + device.error};
            line.device = device.device;
        } else if (option == "--app-support") {
            once(option);
            line.appSupport = value();
        } else if (option == "-o" || option == "--output") {
            once("--output");
            line.output = value();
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
    if (!line.recipe && !given.count("--model"))
        throw UsageError{"--model is needed (or --recipe with a model installed)"};
    if (!line.recipe && !given.count("--prompt"))
        throw UsageError{"--prompt is needed (or --recipe)"};
    if (given.count("--strength") && !line.init)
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

// The settings of the whole command: the recipe's, when one is named, with the options read onto
// them, and the images the options name.
GenerationSettings settingsOf(const QStringList& arguments, const CommandLine& line, const HeadlessCatalogue& catalogue,
                              QStringList& notices)
{
    GenerationSettings settings;
    if (line.recipe) {
        QFile file(QString::fromStdString(*line.recipe));
        if (!file.open(QIODevice::ReadOnly))
            throw HeadlessError("The recipe " + *line.recipe + " cannot be read: " + file.errorString().toStdString());
        const QByteArray png = file.read(64 << 20);
        if (!png.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n")))
            throw HeadlessError("The recipe " + *line.recipe + " is not a PNG image");
        RecipeJob read = jobFromRecipePng(png, catalogue);
        settings = std::move(read.job);
        notices << read.notices;
        parse(arguments, settings);
    } else {
        parse(arguments, settings);
    }
    if (line.init)
        settings.startingImage = readImage(*line.init, "starting image");
    else if (settings.strength)
        notices << QStringLiteral("The recipe's picture was made from a starting image (Denoising strength %1): without "
                                  "--init it runs from noise")
                       .arg(*settings.strength);
    if (line.mask)
        settings.maskImage = readImage(*line.mask, "mask");
    for (std::size_t i = 0; i < line.controlNetImages.size(); ++i)
        settings.controlNets.at(i + settings.controlNets.size() - line.controlNetImages.size()).image =
            readImage(line.controlNetImages[i], "control image");
    if (settings.model.isEmpty())
        throw HeadlessError("The recipe names no installed model: give one with --model");
    return settings;
}

// Refuses an output no picture could be written to, before any work.
void checkOutput(const fs::path& output)
{
    if (output.extension() != ".png")
        throw HeadlessError("The output " + output.string() + " must be a .png file");
    std::error_code error;
    const fs::path outputFolder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    if (!fs::is_directory(outputFolder, error))
        throw HeadlessError("The output's folder " + outputFolder.string() + " does not exist");
    if (fs::is_directory(output, error))
        throw HeadlessError("The output " + output.string() + " is a folder");
    QTemporaryFile probe(QString::fromStdString((outputFolder / ".kavro-generate-XXXXXX").string()));
    if (!probe.open())
        throw HeadlessError("The output's folder " + outputFolder.string() + " cannot be written: "
                            + probe.errorString().toStdString());
}

int run(const QStringList& arguments, const CommandLine& line, std::FILE* out, std::FILE* err,
        const StableDiffusion::CancellationToken& interruption)
{
    const fs::path output = *line.output;
    checkOutput(output);
    std::error_code error;
    if (line.appSupport && !fs::is_directory(*line.appSupport, error))
        throw HeadlessError("The application-support folder " + *line.appSupport + " does not exist");

    HeadlessCatalogue catalogue(HeadlessCatalogue::appPaths(
        line.appSupport ? std::optional<fs::path>(*line.appSupport) : std::nullopt));
    if (line.device)
        catalogue.setDevice(*line.device);
    QStringList notices;
    GenerationSettings settings = settingsOf(arguments, line, catalogue, notices);
    judgeOptions(settings, catalogue);
    const PreparedJob prepared = prepareJob(settings, catalogue, RangePolicy::refuse);
    for (const QString& notice : notices + prepared.notices)
        note(err, notice);

    HeadlessEngine engine(catalogue);
    JobResult result;
    {
        ProgressReport progress(err);
        // Each picture is kept as soon as it is made: a failure or an interrupt later loses none.
        const auto write = [&](int index, const GeneratedImage& image) {
            const fs::path file = outputPath(output, index);
            writeResultPng(file, image.image);
            std::fprintf(out, "%s\n", file.string().c_str());
            std::fflush(out);
        };
        result = engine.generate(prepared, std::ref(progress), interruption, write);
    }
    // Those the preparation said are already out.
    for (const QString& notice : result.notices.mid(int(prepared.notices.size())))
        note(err, notice);
    if (result.cancelled) {
        std::fprintf(err, "kavro-generate: interrupted\n");
        return stoppedByInterrupt;
    }
    if (result.withheld > 0) {
        std::fprintf(err, "kavro-generate: the safe-content filter withheld %d of %d pictures\n", result.withheld,
                     prepared.request.imageCount);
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
        GenerationSettings checked;
        line = parse(arguments, checked);
    } catch (const UsageError& error) {
        std::fprintf(err, "kavro-generate: %s\n%s", error.text.c_str(), usageLine);
        return misused;
    } catch (const std::exception& error) {
        std::fprintf(err, "kavro-generate: %s\n", error.what());
        return failed;
    }
    if (line.help)
        return help(out);
    try {
        return run(arguments, line, out, err, interruption);
    } catch (const UsageError& error) {
        std::fprintf(err, "kavro-generate: %s\n%s", error.text.c_str(), usageLine);
        return misused;
    } catch (const std::exception& error) {
        std::fprintf(err, "kavro-generate: %s\n", error.what());
        return interruption.isCancelled() ? stoppedByInterrupt : failed;
    }
}

}  // namespace Kavro
