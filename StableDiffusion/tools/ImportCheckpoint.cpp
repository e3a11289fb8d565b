// kavro-import CHECKPOINT_OR_FOLDER OUTPUT_FOLDER [--name NAME] [--size N] [--prediction epsilon|v]
//              [--kind turbo|lcm] [--float32] [--no-check] [--lora FILE[:WEIGHT]]...
//
// Converts a community checkpoint into a model folder Kavro loads (an SDXL refiner into the folder
// of its base), then runs each model once to decide its precision on this computer (unless
// --no-check), so the first generation does not. One line per model written; on
// failure one line saying why and a non-zero exit; Ctrl+C stops it with nothing left behind.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ImportPrecisionCheck.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Polled by the progress callback in main, which ends the import by returning false; the token
// below covers the time spent inside a model call.
std::atomic<bool> interrupted{false};
// Stops the check's model calls midway; a lock-free flag, so the handler may set it.
StableDiffusion::CancellationToken interruption;

extern "C" void onInterrupt(int) {
    interrupted = true;
    interruption.cancel();
}

// Exit statuses that scripts can rely on, as the help text states them. 130 is the shell's 128
// plus SIGINT's 2, and an import cancelled by SIGTERM returns it as well.
constexpr int failed = 1;
constexpr int misused = 2;
constexpr int stoppedByInterrupt = 130;

constexpr const char* usageLine =
    "usage: kavro-import CHECKPOINT_OR_FOLDER OUTPUT_FOLDER [--name NAME] [--size N] [--prediction epsilon|v] "
    "[--kind turbo|lcm] [--float32] [--no-check] [--lora FILE[:WEIGHT]]...\n";

// Returns the status instead of exiting, so that main can end with a single return statement. The
// text goes to stderr, which keeps stdout for results; help() writes there because its text was
// asked for.
int usage(const std::string& why) {
    std::fprintf(stderr, "kavro-import: %s\n%s", why.c_str(), usageLine);
    return misused;
}

int help() {
    std::fputs(usageLine, stdout);
    std::fputs("\nConverts a Stable Diffusion checkpoint (1.x, 2.x, SDXL or SD3) into a model folder Kavro loads.\n"
               "\n"
               "  CHECKPOINT_OR_FOLDER  a .safetensors or pickled (.ckpt, .pt, .pth, .bin) file, or a\n"
               "                        folder in the multi-folder layout\n"
               "                        (model_index.json, unet/, vae/, text_encoder/ ...)\n"
               "  OUTPUT_FOLDER         the model folder to write; it must not exist\n"
               "  --name NAME           the name Kavro shows for the model\n"
               "  --size N              the image size, a multiple of 64 from 256 to 1024\n"
               "                        (512; 1024 for SDXL and SD3, unless given)\n"
               "  --prediction epsilon|v  what a single file's model predicts (epsilon unless given)\n"
               "  --kind turbo|lcm      a few-step distillation, which its weights cannot tell\n"
               "  --float32             keep 32-bit weights at 32 bits\n"
               "  --help                this text\n"
               "\n"
               "An SD 1.x, 2.x or XL ControlNet (a .safetensors or .pth file, or a folder with config.json and\n"
               "diffusion_pytorch_model.safetensors or .bin) becomes one compiled model: give its OUTPUT as\n"
               "NAME.mlmodelc in Kavro's controlnet folder. An SDXL control LoRA is kept there as its changes;\n"
               "each SDXL model makes its ControlNet from them and its own UNet the first time they run\n"
               "together. SD3 ControlNets and T2I adapters are refused.\n"
               "\n"
               "Pickled files (.ckpt, .pt, .pth, .bin) are read without running anything in them; one\n"
               "that asks to run code is refused. Exit status: 0 done, 1 failed, 2 wrong command line,\n"
               "130 interrupted.\n",
               stdout);
    return 0;
}

// The tokenizer files ship beside the program.
fs::path shippedTokenizer(const char* argv0) {
    std::error_code error;
    // The link names the real executable, so the folder is found even when the tool is started
    // through PATH or a symbolic link. Only if it cannot be read does argv[0] serve, made absolute
    // from the working directory. The error code argument keeps file system failures from throwing
    // here, outside main's try block.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) program = fs::absolute(argv0, error);
    return program.parent_path() / "clip-tokenizer";
}

// "FILE" or "FILE:WEIGHT"; a colon not followed by a number belongs to the file's name.
std::optional<StableDiffusion::LoRA> loraArgument(const std::string& text) {
    StableDiffusion::LoRA lora{text, 1.0};
    // The last colon counts, so "a:1:2" is the file "a:1" at weight 2. A colon in first place is
    // not a separator: ":0.8" is a file name at weight 1.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && colon > 0) {
        const std::string weight = text.substr(colon + 1);
        char* end = nullptr;
        const double value = std::strtod(weight.c_str(), &end);
        // The number must fill everything after the colon. "style.safetensors:0.8" splits into
        // file and weight, while "style:v2" and "style:" stay whole at weight 1.
        if (!weight.empty() && end == weight.c_str() + weight.size()) {
            // strtod also accepts "nan" and "inf", and turns 1e999 into infinity. These are
            // refused rather than taken as part of the file name.
            if (!std::isfinite(value)) return std::nullopt;
            lora = {text.substr(0, colon), value};
        }
    }
    if (lora.file.empty()) return std::nullopt;
    return lora;
}

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    // Decimal gigabytes: 2,130,000,000 bytes give "2.13 GB". Even the largest 64-bit count needs
    // fewer than 20 characters, so the buffer is not outgrown.
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

// Reads the options, installs the signal handlers, then runs the import and reports its summary.
// Mistakes in the command line return before the import is called, and exceptions from the import
// become an exit status here.
int main(int argc, char** argv) {
    using namespace StableDiffusion;
    std::vector<std::string> positional;
    CheckpointImportOptions options;
    // The check is on by default; --no-check empties this again, so the default has to be set
    // before the arguments are read.
    options.check = importPrecisionCheck();
    options.cancellation = interruption;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop does not read it
        // again as an option or a path. Call it once per option. It returns nothing at the end of
        // the command line, which each caller turns into a usage error.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (argument == "--help" || argument == "-h") {
            return help();
        } else if (argument == "--name") {
            const auto name = value();
            if (!name || name->empty()) return usage("--name needs a name");
            options.name = *name;
        } else if (argument == "--size") {
            const auto size = value();
            try {
                std::size_t used = 0;
                // stoi stops at the first character that is not a digit: for "512px" it returns
                // 512 with used at 3, and the comparison with the length 5 then refuses it. Text
                // without a number and numbers too large for int throw by themselves and reach the
                // same message. Only the form is checked here, not the range or the multiple of
                // 64.
                options.imageSize = size ? std::stoi(*size, &used) : 0;
                if (!size || used != size->size()) throw std::invalid_argument("size");
            } catch (const std::exception&) {
                return usage("--size needs a number of pixels, such as 512");
            }
        } else if (argument == "--prediction") {
            const auto prediction = value();
            // An optional without a value equals no string, so a missing value falls through to
            // the usage error with no test of its own. --kind below works the same way.
            if (prediction == "epsilon") {
                options.prediction = PredictionType::epsilon;
            } else if (prediction == "v") {
                options.prediction = PredictionType::v;
            } else {
                return usage("--prediction is epsilon or v");
            }
        } else if (argument == "--kind") {
            const auto kind = value();
            if (kind == "turbo") {
                options.kind = CheckpointKind::turbo;
            } else if (kind == "lcm") {
                options.kind = CheckpointKind::lcm;
            } else if (kind == "standard") {
                options.kind = CheckpointKind::standard;
            } else {
                return usage("--kind is standard, turbo or lcm");
            }
        } else if (argument == "--lora") {
            const auto text = value();
            const auto lora = text ? loraArgument(*text) : std::nullopt;
            if (!lora) return usage("--lora needs a LoRA file, optionally with a weight: FILE or FILE:0.8");
            // Repeated --lora options add up, in the order given, whereas a repeated --name or
            // --size replaces the earlier one.
            options.loras.push_back(*lora);
        } else if (argument == "--float32") {
            options.keepFloat32 = true;
        } else if (argument == "--no-check") {
            options.check = {};
        } else if (argument.starts_with("--")) {
            // Comes after the known options, so what is left with two dashes is a mistake. A
            // single dash, other than -h, counts as a path.
            return usage("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) return usage("a checkpoint and an output folder are needed");
    options.tokenizerFolder = shippedTokenizer(argv[0]);

    struct sigaction action{};
    // The flags stay zero, so SA_RESTART is off and a blocking system call that the signal
    // interrupts can return early with EINTR.
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        // A job started with the signal ignored keeps ignoring it.
        struct sigaction previous{};
        // With a null new action this call only reads the present one.
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
    }

    // Tests of what a killed import leaves name a stage line here: the tool kills itself as it
    // reaches that stage, as a crash or the OOM killer would.
    const char* const killAt = std::getenv("KAVRO_IMPORT_KILL_AT");
    // The last stage line printed. The callback may report one model many times, and comparing
    // with this prints its line once.
    std::string current;
    try {
        const CheckpointSummary summary =
            importCheckpoint(positional[0], positional[1], options, [&](const CheckpointImportProgress& progress) {
                // Checking is tested first, so it wins whatever the model name holds; an empty
                // name otherwise stands for a ControlNet.
                const std::string stage = progress.checking ? std::string("Checking the model on this computer…")
                                          : progress.model.empty() ? std::string("Writing the ControlNet")
                                                                   : "Writing " + progress.model;
                if (stage != current) {
                    current = stage;
                    std::printf("%s\n", current.c_str());
                    // Output to a pipe is held in a buffer, and SIGKILL would discard it. Flushing
                    // first lets a reader see the stage before the process dies.
                    std::fflush(stdout);
                    if (killAt && current == killAt) std::raise(SIGKILL);
                }
                // False asks the importer to stop, so an interrupt takes effect at the next
                // report.
                return !interrupted.load();
            });
        // A ControlNet returns early, without the lines on baked-in LoRAs and the prediction that
        // follow for a full model.
        if (summary.controlNet) {
            std::printf("Imported a ControlNet for %s, %d x %d, weights in %s (%s) into %s\n",
                        std::string(displayName(summary.architecture)).c_str(), summary.imageSize, summary.imageSize,
                        summary.storedPrecision.c_str(), gigabytes(summary.bytesToWrite).c_str(), positional[1].c_str());
            if (!summary.note.empty()) std::printf("%s\n", summary.note.c_str());
            return 0;
        }
        std::printf("Imported %s, %d x %d, weights in %s (%s) into %s\n", std::string(displayName(summary.architecture)).c_str(),
                    summary.imageSize, summary.imageSize, summary.storedPrecision.c_str(),
                    gigabytes(summary.bytesToWrite).c_str(), positional[1].c_str());
        for (const auto& lora : options.loras) {
            std::printf("Baked in %s at weight %g\n", lora.file.filename().string().c_str(), lora.weight);
        }
        if (!summary.predictionReason.empty()) std::printf("%s\n", summary.predictionReason.c_str());
        if (!summary.note.empty()) std::printf("%s\n", summary.note.c_str());
        return 0;
    } catch (const CheckpointImportError& e) {
        std::fprintf(stderr, "kavro-import: %s\n", e.what());
        // Cancelling arrives as an exception like other import errors, and only its kind separates
        // status 130 from status 1.
        return e.kind() == CheckpointImportError::Kind::cancelled ? stoppedByInterrupt : failed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavro-import: %s\n", e.what());
        return failed;
    }
}
