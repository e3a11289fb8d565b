// kavro-import CHECKPOINT_OR_FOLDER OUTPUT_FOLDER [--name NAME] [--size N] [--prediction epsilon|v]
//              [--kind turbo|lcm] [--float32]
//
// Converts a community checkpoint into a model folder Kavro loads (an SDXL refiner into the folder
// of its base). One line per model written; on
// failure one line saying why and a non-zero exit; Ctrl+C stops it with nothing left behind.

#include <StableDiffusion/CheckpointImporter.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted = true; }

constexpr int failed = 1;
constexpr int misused = 2;
constexpr int stoppedByInterrupt = 130;

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "kavro-import: %s\nusage: kavro-import CHECKPOINT_OR_FOLDER OUTPUT_FOLDER [--name NAME] [--size N] "
                 "[--prediction epsilon|v] [--kind turbo|lcm] [--float32]\n",
                 why.c_str());
    return misused;
}

// The tokenizer files ship beside the program.
fs::path shippedTokenizer(const char* argv0) {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) program = fs::absolute(argv0, error);
    return program.parent_path() / "clip-tokenizer";
}

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace StableDiffusion;
    std::vector<std::string> positional;
    CheckpointImportOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (argument == "--name") {
            const auto name = value();
            if (!name || name->empty()) return usage("--name needs a name");
            options.name = *name;
        } else if (argument == "--size") {
            const auto size = value();
            try {
                std::size_t used = 0;
                options.imageSize = size ? std::stoi(*size, &used) : 0;
                if (!size || used != size->size()) throw std::invalid_argument("size");
            } catch (const std::exception&) {
                return usage("--size needs a number of pixels, such as 512");
            }
        } else if (argument == "--prediction") {
            const auto prediction = value();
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
        } else if (argument == "--float32") {
            options.keepFloat32 = true;
        } else if (argument.starts_with("--")) {
            return usage("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) return usage("a checkpoint and an output folder are needed");
    options.tokenizerFolder = shippedTokenizer(argv[0]);

    struct sigaction action{};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        // A job started with the signal ignored keeps ignoring it.
        struct sigaction previous{};
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
    }

    std::string current;
    try {
        const CheckpointSummary summary =
            importCheckpoint(positional[0], positional[1], options, [&](const CheckpointImportProgress& progress) {
                if (progress.model != current) {
                    current = progress.model;
                    std::printf("Writing %s\n", current.c_str());
                    std::fflush(stdout);
                }
                return !interrupted.load();
            });
        std::printf("Imported %s, %d x %d, weights in %s (%s) into %s\n", std::string(displayName(summary.architecture)).c_str(),
                    summary.imageSize, summary.imageSize, summary.storedPrecision.c_str(),
                    gigabytes(summary.bytesToWrite).c_str(), positional[1].c_str());
        if (!summary.predictionReason.empty()) std::printf("%s\n", summary.predictionReason.c_str());
        if (!summary.note.empty()) std::printf("%s\n", summary.note.c_str());
        return 0;
    } catch (const CheckpointImportError& e) {
        std::fprintf(stderr, "kavro-import: %s\n", e.what());
        return e.kind() == CheckpointImportError::Kind::cancelled ? stoppedByInterrupt : failed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavro-import: %s\n", e.what());
        return failed;
    }
}
