// Whole generations through StableDiffusionPipeline, each pair in a process of its own as the
// application starts one: the first generation of a process against its second, per-step time and
// resident memory, in each precision: float32 with the 8-bit switch off, float32 with its 8-bit
// layers (`cpuOnly` as the app runs it, where the CPU has byte products) and mixed precision
// (where the CPU has native bfloat16), the latter also with `reduceMemory` (each stage's models
// unloaded when it ends), all in one run. KAVRO_CPU runs them as a lower class of CPU does. KAVRO_BENCH_SD_PAIRS processes of each mode (3 by default) run in rounds, the order
// of the modes turning by one each round; each mode's first / second is the median over its
// processes, and the first generation's extra time is split into the part until its first step
// ends, the other steps and decoding. The processes do what the app does and nothing more: no
// subnormals flushed, no recorded decision removed.
//
// The model folder is a fresh import, as a user's first generation meets it: a checkpoint of
// Stable Diffusion's layout (KAVRO_BENCH_CHECKPOINT names one, written there first when it does
// not exist; else one at about a quarter of SD 1.5's width, or a miniature in a smoke run) is
// imported with the import's last stage, the mixed-precision check, as the app and kavro-import
// run it. KAVRO_BENCH_SD_FOLDER names an imported folder to use as it is instead.
// KAVRO_BENCH_SD_STEPS sets the step count (8 by default).
//
// KAVRO_BENCH_BASELINE names the same benchmark built from other code (the code before a change):
// its mixed-precision generation processes then alternate with this build's, on
// KAVRO_BENCH_BASELINE_FOLDER when given (a folder of its own keeps each build's recorded
// decisions apart) or on the same folder, and the per-step times are compared.
//
// Targets: first / second generation <= 1.05 in each form; mixed per-step time <= 0.55x
// float32's; weights resident in mixed <= 0.6x float32's.
//
// SDXL at real size: KAVRO_BENCH_XL_FOLDER names an imported SDXL folder (kavro-import of a
// real-size checkpoint, such as the one the import benchmark writes and keeps with
// KAVRO_BENCH_KEEP_XL_IMPORT); without it that benchmark is not registered and says so. One
// 1024 x 1024 generation per process (KAVRO_BENCH_XL_STEPS steps, 20 by default) in mixed
// precision, with and without `reduceMemory`, in KAVRO_BENCH_XL_PAIRS pairs (3 by default) whose
// first process alternates. Each process reports its per-step time, its peak resident memory and
// the largest resident size sampled in each stage: loading, the text conditioning, denoising and
// decoding; the run reports medians, each pair's resident / reduceMemory per-step ratio and the
// highest peaks. Targets: peak < 6 GB with `reduceMemory`, < 8 GB without; per step the same
// either way. Float32 is not run: its weights alone take over 10 GB.
//
// Sizes: the peak and the resident size after generating at three sizes (the model's own, portrait
// and landscape) in one process, against one size in another, and a new size's first run against
// its second, with its precision decision kept by an earlier process (target <= 1.1) and where it
// is checked.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <runtime/LargeBufferAllocator.h>
#include <testsupport/Checkpoints.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace GenerationPerProcessBench {

using namespace StableDiffusion;
using pipelinebench::median;
using pipelinebench::now;
using pipelinebench::statusField;

namespace {

bool smokeRun = false;
const char* childFlag = "--generation-process";
const char* xlChildFlag = "--xl-generation-process";
const char* sizesChildFlag = "--sizes-process";

int stepCount() {
    if (smokeRun) return 2;
    const char* steps = std::getenv("KAVRO_BENCH_SD_STEPS");
    return steps && std::atoi(steps) > 0 ? std::atoi(steps) : 8;
}

// Processes of each mode in a run: KAVRO_BENCH_SD_PAIRS (3 by default, 1 in a smoke run). Each
// makes one pair of generations, its first and its second.
int pairCount() {
    if (smokeRun) return 1;
    const char* pairs = std::getenv("KAVRO_BENCH_SD_PAIRS");
    return pairs && std::atoi(pairs) > 0 ? std::atoi(pairs) : 3;
}

PipelineConfiguration request(int steps) {
    PipelineConfiguration c("a photo of a cat sitting on a red sofa");
    c.negativePrompt = "blurry";
    c.stepCount = steps;
    c.seed = 7;
    c.guidanceScale = 7.5f;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Where the memory goes: the resident peak of each stage of a generation (the process's
// high-water mark is started afresh at each stage), with the large-buffer cache and the C heap
// as they stand at its end.

nlohmann::json stageFigures(const char* stage) {
    const auto buffers = runtime::largeBufferStatistics();
    const struct mallinfo2 heap = mallinfo2();
    return {{"stage", stage},
            {"peak_bytes", statusField("VmHWM:").value_or(0)},
            {"resident_bytes", statusField("VmRSS:").value_or(0)},
            {"buffers_live_bytes", buffers.liveBytes},
            {"buffers_cached_bytes", buffers.cachedBytes},
            {"buffers_peak_live_bytes", buffers.peakLiveBytesSinceMark},
            {"buffers_peak_held_bytes", buffers.peakHeldBytesSinceMark},
            {"heap_in_use_bytes", heap.uordblks + heap.hblkhd},
            {"heap_free_bytes", heap.fordblks}};
}

// Starts a stage: the process's high-water mark and the large buffers' peaks afresh.
void startStage() {
    pipelinebench::resetPeakResident();
    runtime::markLargeBufferPeak();
}

// ---------------------------------------------------------------------------------------------
// One process: load, two generations, figures written to a file as JSON.

int runGenerationProcess(const std::string& folder, const std::string& units, bool reduceMemory, int steps,
                         const std::string& out) {
    const std::size_t baseline = statusField("VmRSS:").value_or(0);
    // "float32": cpuOnly with the 8-bit switch off; "cpuOnly": with it on, as the app runs it.
    MLModelConfiguration configuration{units == "all" ? MLComputeUnits::all : MLComputeUnits::cpuOnly, nullptr,
                                       /*eightBitProducts=*/units != "float32"};
    const double loadStart = now();
    nlohmann::json stages = nlohmann::json::array();
    StableDiffusionPipeline pipeline(folder, {}, configuration, false, reduceMemory);
    pipeline.loadResources();
    const double loaded = now() - loadStart;
    const std::size_t afterLoad = statusField("VmRSS:").value_or(0);
    stages.push_back(stageFigures("load"));
    // Stages of a generation: the prompts encoded and the first step, the other steps, decoding.
    auto generation = [&](std::vector<double>& stepTimes, bool recordStages) {
        double last = now();
        const double start = last;
        if (recordStages) startStage();
        benchmark::DoNotOptimize(pipeline.generateImages(request(steps), [&](const PipelineProgress& progress) {
            const double t = now();
            stepTimes.push_back(t - last);
            last = t;
            if (recordStages && (progress.step == 0 || progress.step + 1 == progress.stepCount)) {
                stages.push_back(stageFigures(progress.step == 0 ? "encoding and first step" : "other steps"));
                startStage();
            }
            return true;
        }));
        if (recordStages) stages.push_back(stageFigures("decoding"));
        return now() - start;
    };
    std::vector<double> firstSteps, secondSteps;
    const double first = generation(firstSteps, false);
    const std::size_t between = statusField("VmRSS:").value_or(0);
    const std::size_t peakBeforeSecond = statusField("VmHWM:").value_or(0);
    const double second = generation(secondSteps, true);
    // Where a generation's time went: until its first step ended (the prompts encoded too), the
    // other steps, and after the last (decoding).
    auto parts = [](const std::vector<double>& stepTimes, double total) {
        const double firstStep = stepTimes.empty() ? 0.0 : stepTimes.front();
        double steps = 0;
        for (double t : stepTimes) steps += t;
        return nlohmann::json::array({firstStep, steps - firstStep, total - steps});
    };
    const nlohmann::json result{
        {"load_s", loaded},
        {"first_parts", parts(firstSteps, first)},
        {"second_parts", parts(secondSteps, second)},
        {"first_s", first},
        {"second_s", second},
        {"first_step_s", firstSteps.empty() ? 0.0 : firstSteps.front()},
        {"second_first_step_s", secondSteps.empty() ? 0.0 : secondSteps.front()},
        {"step_s", median(secondSteps)},
        {"baseline_bytes", baseline},
        {"after_load_bytes", afterLoad},
        {"between_bytes", between},
        {"first_peak_bytes", peakBeforeSecond},
        {"peak_bytes", std::max<std::size_t>(peakBeforeSecond, [&] {
             std::size_t peak = 0;
             for (const auto& stage : stages) peak = std::max<std::size_t>(peak, stage["peak_bytes"].get<std::size_t>());
             return peak;
         }())},
        {"stages", stages},
        {"mixed", pipeline.unet().models().front()->perform([](const MLModel& m) {
             return m.precision() == MLModelPrecision::bfloat16Mixed;
         })},
    };
    std::ofstream(out) << result.dump() << "\n";
    return 0;
}

const std::string thisExecutable = "/proc/self/exe";

// Runs `program` (this program unless another build's is named) as a child process with
// `arguments` and the name of the file it writes its figures to, and returns those figures.
std::optional<nlohmann::json> childProcess(std::vector<std::string> arguments,
                                           const std::string& program = thisExecutable) {
    testsupport::TemporaryDirectory dir;
    const std::string out = (dir / "result.json").string();
    // An executable of many programs runs the one its first argument names: this one, or the other
    // build's program by the name of its path.
    arguments.insert(arguments.begin(), program == thisExecutable ? "GenerationPerProcessBench" : program);
    arguments.push_back(out);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::ifstream in(out);
    auto result = nlohmann::json::parse(in, nullptr, false);
    if (result.is_discarded()) return std::nullopt;
    return result;
}

// Runs one generation process and returns its figures.
std::optional<nlohmann::json> generationProcess(const std::string& folder, const char* units, bool reduceMemory = false,
                                                const std::string& program = thisExecutable) {
    return childProcess({childFlag, folder, units, reduceMemory ? "reduce" : "keep", std::to_string(stepCount())},
                        program);
}

// ---------------------------------------------------------------------------------------------
// SDXL at real size: one generation per process, with the peak resident memory of each stage.

int xlStepCount() {
    const char* steps = std::getenv("KAVRO_BENCH_XL_STEPS");
    return steps && std::atoi(steps) > 0 ? std::atoi(steps) : 20;
}

// The largest resident size sampled in each stage: a thread reads it every few milliseconds and
// files it under the stage the process is in. A stage's largest size includes what the stage
// before it left resident until it is released (the UNet at the start of decoding), so each stage
// also keeps the largest size after its lowest point: what it used once that was released.
class StagePeaks {
public:
    StagePeaks() : sampler_([this] { sample(); }) {}
    ~StagePeaks() {
        stop_ = true;
        sampler_.join();
    }
    void enter(const char* stage) {
        std::lock_guard lock(mutex_);
        stage_ = stage;
        record();
    }
    nlohmann::json figures() {
        std::lock_guard lock(mutex_);
        record();
        nlohmann::json result;
        for (const auto& [stage, sizes] : sizes_) result[stage] = {{"largest", sizes.largest}, {"after_lowest", sizes.afterLowest}};
        return result;
    }

private:
    struct Sizes {
        std::size_t largest = 0;
        std::size_t lowest = SIZE_MAX;
        std::size_t afterLowest = 0;
    };
    void record() {
        std::size_t pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        resident *= static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        Sizes& sizes = sizes_[stage_];
        sizes.largest = std::max(sizes.largest, resident);
        if (resident < sizes.lowest) sizes.lowest = sizes.afterLowest = resident;
        sizes.afterLowest = std::max(sizes.afterLowest, resident);
    }
    void sample() {
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                record();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::mutex mutex_;
    std::string stage_ = "load";
    std::map<std::string, Sizes> sizes_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

// Passes everything to the encoder it wraps; the end of the last encoding of a run (each encoder
// encodes the prompt and the negative prompt, the second encoder both again for a refiner) ends
// the conditioning.
struct Conditioning {
    StagePeaks& peaks;
    int encodings = 0;
    int expected = 0;
    double ended = 0;
};

class MeasuredEncoder final : public TextEncoderXLModel {
public:
    MeasuredEncoder(std::shared_ptr<TextEncoderXLModel> inner, Conditioning& conditioning)
        : inner_(std::move(inner)), conditioning_(conditioning) {}
    void loadResources() override { inner_->loadResources(); }
    void unloadResources() noexcept override { inner_->unloadResources(); }
    void prewarmResources() override { inner_->prewarmResources(); }
    TextEncoderXLOutput encode(const std::string& text) override {
        auto result = inner_->encode(text);
        conditioning_.ended = now();
        if (++conditioning_.encodings == conditioning_.expected) conditioning_.peaks.enter("denoising");
        return result;
    }

private:
    std::shared_ptr<TextEncoderXLModel> inner_;
    Conditioning& conditioning_;
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
    return text;
}

int runXLGenerationProcess(const std::string& folder, bool reduceMemory, int steps, const std::string& out) {
    const std::string loadBefore = loadAverage();
    StagePeaks peaks;
    MLModelConfiguration configuration{MLComputeUnits::all};
    Conditioning conditioning{peaks};
    double& conditioned = conditioning.ended;
    const StableDiffusionXLPipeline parts(folder, configuration, reduceMemory);
    conditioning.expected = 2 * ((parts.textEncoder() ? 1 : 0) + 1) + (parts.unetRefiner() ? 2 : 0);
    auto measured = [&](const std::shared_ptr<TextEncoderXLModel>& encoder) -> std::shared_ptr<TextEncoderXLModel> {
        if (!encoder) return nullptr;
        return std::make_shared<MeasuredEncoder>(encoder, conditioning);
    };
    StableDiffusionXLPipeline pipeline(measured(parts.textEncoder()), measured(parts.textEncoder2()), parts.unet(),
                                       parts.unetRefiner(), parts.decoder(), parts.encoder(), reduceMemory);
    const double loadStart = now();
    pipeline.loadResources();
    const double loaded = now() - loadStart;

    std::vector<double> stepTimes;
    double last = 0;
    bool mixed = false;
    peaks.enter("conditioning");
    const double start = now();
    PipelineConfiguration request = GenerationPerProcessBench::request(steps);
    request.encoderScaleFactor = 0.13025f;
    request.decoderScaleFactor = 0.13025f;
    request.useDenoisedIntermediates = true;
    const auto images = pipeline.generateImages(request, [&](const PipelineProgress&) {
        const double t = now();
        stepTimes.push_back(t - (stepTimes.empty() ? conditioned : last));
        last = t;
        peaks.enter(static_cast<int>(stepTimes.size()) == steps ? "decoding" : "denoising");
        // Asked while the UNet is resident: afterwards the question would load it again.
        if (stepTimes.size() == 1) {
            mixed = pipeline.unet().models().front()->perform(
                [](const MLModel& m) { return m.precision() == MLModelPrecision::bfloat16Mixed; });
        }
        return true;
    });
    const double end = now();
    if (images.size() != 1 || !images.front()) return 1;
    const std::vector<double> laterSteps(stepTimes.size() > 1 ? stepTimes.begin() + 1 : stepTimes.end(), stepTimes.end());
    const nlohmann::json result{
        {"load_s", loaded},
        {"generation_s", end - start},
        {"conditioning_s", conditioned - start},
        {"first_step_s", stepTimes.empty() ? 0.0 : stepTimes.front()},
        {"step_s", laterSteps.empty() ? (stepTimes.empty() ? 0.0 : stepTimes.front()) : median(laterSteps)},
        {"decoding_s", end - (stepTimes.empty() ? conditioned : last)},
        {"peaks", peaks.figures()},
        {"peak_bytes", statusField("VmHWM:").value_or(0)},
        {"load_average_before", loadBefore},
        {"load_average_after", loadAverage()},
        {"mixed", mixed},
    };
    std::ofstream(out) << result.dump() << "\n";
    return 0;
}

// Stable Diffusion's layout at about a quarter of SD 1.5's arithmetic, and a miniature of it (attention on its
// quarter-size level only: a smoke run shows that each kind of process runs, cheaply).
const testsupport::SDCheckpointSize benchCheckpointSize{{160, 320, 640, 640}, {true, true, true, false}, 768, 12, 1000,
                                                        {64, 128, 256, 256}, false};
const testsupport::SDCheckpointSize miniatureCheckpointSize{{32, 64}, {false, true}, 64, 2, 1000, {32, 32, 32, 32}, false};

struct Folder {
    testsupport::TemporaryDirectory dir;
    std::string path;
    double importSeconds = 0, checkSeconds = 0;
    Folder() {
        if (const char* given = std::getenv("KAVRO_BENCH_SD_FOLDER")) {
            path = given;
            return;
        }
        const char* named = std::getenv("KAVRO_BENCH_CHECKPOINT");
        const std::filesystem::path checkpoint = named && !smokeRun ? std::filesystem::path(named) : dir / "model.safetensors";
        if (!std::filesystem::exists(checkpoint)) {
            const auto& size = smokeRun ? miniatureCheckpointSize : named ? testsupport::sd15CheckpointSize : benchCheckpointSize;
            testsupport::writeSDCheckpoint(checkpoint, size, at::kHalf, 11);
        }
        testsupport::writeSDBenchTokenizer(dir / "tokenizer");
        CheckpointImportOptions options;
        options.tokenizerFolder = dir / "tokenizer";
        options.imageSize = smokeRun ? 256 : 512;
        options.check = checkImportedPrecision;
        path = (dir / "Imported").string();
        const double start = now();
        double checkStart = 0;
        importCheckpoint(checkpoint, path, options, [&](const CheckpointImportProgress& progress) {
            if (progress.checking && checkStart == 0) checkStart = now();
            return true;
        });
        importSeconds = now() - start;
        checkSeconds = checkStart > 0 ? now() - checkStart : 0;
    }
};

// One import for the run's benchmarks.
Folder& benchFolder() {
    static Folder folder;
    return folder;
}

void BM_GenerationPerProcess(benchmark::State& state) {
    Folder& folder = benchFolder();
    const bool native = cpuHasNativeBFloat16();

    const char* baselineProgram = std::getenv("KAVRO_BENCH_BASELINE");
    const char* baselineFolder = std::getenv("KAVRO_BENCH_BASELINE_FOLDER");
    const std::string baselinePath = baselineFolder ? baselineFolder : folder.path;
    const bool eightBit = cpuRunsEightBitProducts();
    std::vector<nlohmann::json> fp32, eightBitRuns, mixed, reduced, baseline;
    // One process of each mode per round; the order of the modes turns by one every round, so
    // each mode goes first, second and last alike and a drift of the shared host's speed weighs
    // on all of them.
    std::vector<std::function<void()>> modes{
        [&] { if (auto r = generationProcess(folder.path, "float32")) fp32.push_back(*r); }};
    if (eightBit) modes.push_back([&] { if (auto r = generationProcess(folder.path, "cpuOnly")) eightBitRuns.push_back(*r); });
    if (native) {
        modes.push_back([&] { if (auto r = generationProcess(folder.path, "all")) mixed.push_back(*r); });
        if (baselineProgram) {
            modes.push_back([&] {
                if (auto r = generationProcess(baselinePath, "all", false, baselineProgram)) baseline.push_back(*r);
            });
        }
        modes.push_back([&] { if (auto r = generationProcess(folder.path, "all", true)) reduced.push_back(*r); });
    }
    for (auto _ : state) {
        for (int round = 0; round < pairCount(); ++round) {
            for (std::size_t i = 0; i < modes.size(); ++i) modes[(i + round) % modes.size()]();
        }
    }
    if (fp32.empty() || (eightBit && eightBitRuns.empty()) || (native && (mixed.empty() || reduced.empty()))) {
        state.SkipWithError("a generation process failed");
        return;
    }
    const double mb = 1024.0 * 1024.0;
    auto figure = [](const std::vector<nlohmann::json>& runs, const char* key) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r[key].get<double>());
        return median(v);
    };
    // Each process's first generation over its second, the median over the processes, and the
    // ratios themselves.
    auto firstOverSecond = [](const std::vector<nlohmann::json>& runs) {
        std::vector<double> ratios;
        for (const auto& r : runs) ratios.push_back(r["first_s"].get<double>() / r["second_s"].get<double>());
        return ratios;
    };
    auto listed = [](const std::vector<double>& values) {
        std::string text;
        for (double v : values) {
            char number[16];
            std::snprintf(number, sizeof number, "%s%.3f", text.empty() ? "" : ", ", v);
            text += number;
        }
        return text;
    };
    auto report = [&](const char* name, const std::vector<nlohmann::json>& runs) {
        const double first = figure(runs, "first_s"), second = figure(runs, "second_s");
        const auto ratios = firstOverSecond(runs);
        std::printf("  %-8s %zu processes; medians: load %.2f s; first generation %.2f s (its first step %.2f s), second %.2f s "
                    "(%.2f s); first / second %.3f (each process: %s); per step %.3f s; resident: %.0f MB after load, %.0f MB between generations (%.0f MB over "
                    "the process before loading), peak %.0f MB (%.0f MB until the second generation began)\n",
                    name, runs.size(), figure(runs, "load_s"), first, figure(runs, "first_step_s"), second,
                    figure(runs, "second_first_step_s"), median(ratios), listed(ratios).c_str(),
                    figure(runs, "step_s"), figure(runs, "after_load_bytes") / mb, figure(runs, "between_bytes") / mb,
                    (figure(runs, "between_bytes") - figure(runs, "baseline_bytes")) / mb, figure(runs, "peak_bytes") / mb,
                    figure(runs, "first_peak_bytes") / mb);
        // What the first generation pays that the second does not, part by part (medians).
        double extra[3];
        for (int part = 0; part < 3; ++part) {
            std::vector<double> differences;
            for (const auto& r : runs) {
                differences.push_back(r["first_parts"][part].get<double>() - r["second_parts"][part].get<double>());
            }
            extra[part] = median(differences);
        }
        std::printf("    the first generation over the second: %+.3f s until its first step ended, %+.3f s in the other "
                    "steps, %+.3f s after the last\n",
                    extra[0], extra[1], extra[2]);
        // The second generation's stages, from the first process of this kind.
        for (const auto& stage : runs.front().value("stages", nlohmann::json::array())) {
            std::printf("    %-24s peak %5.0f MB (large buffers at most %5.0f MB live, %5.0f MB live and cached); at its "
                        "end resident %5.0f MB, large buffers %5.0f MB live and %5.0f MB cached, C heap %5.0f MB in use and "
                        "%5.0f MB free\n",
                        stage["stage"].get<std::string>().c_str(), stage["peak_bytes"].get<double>() / mb,
                        stage.value("buffers_peak_live_bytes", 0.0) / mb, stage.value("buffers_peak_held_bytes", 0.0) / mb,
                        stage["resident_bytes"].get<double>() / mb, stage["buffers_live_bytes"].get<double>() / mb,
                        stage["buffers_cached_bytes"].get<double>() / mb, stage["heap_in_use_bytes"].get<double>() / mb,
                        stage["heap_free_bytes"].get<double>() / mb);
        }
        state.counters[std::string(name) + "_first_over_second"] = median(ratios);
        state.counters[std::string(name) + "_step_s"] = figure(runs, "step_s");
        state.counters[std::string(name) + "_peak_MB"] = figure(runs, "peak_bytes") / mb;
    };
    std::printf("Generation, %d steps, one process per pair of generations, on %s (load average %s):\n", stepCount(),
                folder.path.c_str(), loadAverage().c_str());
    if (folder.importSeconds > 0) {
        std::printf("  imported in %.1f s, of which the mixed-precision check took %.1f s\n", folder.importSeconds,
                    folder.checkSeconds);
    }
    report("float32", fp32);
    if (eightBit) {
        report("8-bit", eightBitRuns);
        state.counters["eight_bit_step_over_fp32"] = figure(eightBitRuns, "step_s") / figure(fp32, "step_s");
        std::printf("Generation: float32 with its 8-bit layers / float32 per step = %.3f\n",
                    figure(eightBitRuns, "step_s") / figure(fp32, "step_s"));
    }
    if (!native) {
        std::printf("  this CPU has no native bfloat16; every compute unit runs float32\n");
        return;
    }
    report("mixed", mixed);
    report("reduced", reduced);
    const double stepRatio = figure(mixed, "step_s") / figure(fp32, "step_s");
    const double residentRatio = (figure(mixed, "between_bytes") - figure(mixed, "baseline_bytes")) /
                                 (figure(fp32, "between_bytes") - figure(fp32, "baseline_bytes"));
    if (!baseline.empty()) {
        report("baseline", baseline);
        const double overBaseline = figure(mixed, "step_s") / figure(baseline, "step_s");
        state.counters["mixed_step_over_baseline"] = overBaseline;
        std::printf("Generation: mixed per step, this build / baseline = %.3f\n", overBaseline);
    }
    state.counters["mixed_step_over_fp32"] = stepRatio;
    state.counters["mixed_resident_over_fp32"] = residentRatio;
    std::printf("Generation: first / second, medians over the processes: mixed %.3f, reduced %.3f, float32 %.3f (target <= "
                "1.05 each); mixed / float32 per step = %.3f (target <= 0.55); resident between generations, mixed / "
                "float32 = %.3f (target <= 0.6)%s\n",
                median(firstOverSecond(mixed)), median(firstOverSecond(reduced)), median(firstOverSecond(fp32)), stepRatio,
                residentRatio,
                mixed.front().value("mixed", false) ? "" : "; the UNet fell back to float32");
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Sizes: one process generates at the model's own size only, another at it, in portrait and in
// landscape (half as tall or wide again), in mixed precision where the CPU has it; each size twice,
// its first run and its second. Each size pays its kernels and precision check once; the held
// weights are one copy whatever the sizes, so the resident size after the runs stays close and the
// peak grows only by the larger sizes' work. A second three-size process finds the new sizes'
// decisions kept by the first: its new sizes' first runs pay their kernels alone.

int runSizesProcess(const std::string& folder, int sizeCount, int steps, const std::string& out) {
    const std::size_t baseline = statusField("VmRSS:").value_or(0);
    StableDiffusionPipeline pipeline(folder, {}, MLModelConfiguration{MLComputeUnits::all});
    pipeline.loadResources();
    const Shape sample = pipeline.unet().latentSampleShape();
    const int side = sample.at(3) * latentScale, longer = (side * 3 / 2 + 63) / 64 * 64;
    // The fourth, one latent cell past the portrait each way, is halved unevenly down the UNet.
    const std::pair<int, int> sizes[] = {{0, 0}, {side, longer}, {longer, side}, {side + 8, longer + 8}};
    nlohmann::json seconds = nlohmann::json::array();
    for (int i = 0; i < sizeCount; ++i) {
        PipelineConfiguration c = request(steps);
        c.width = sizes[i].first;
        c.height = sizes[i].second;
        nlohmann::json pair = nlohmann::json::array();
        for (int run = 0; run < 2; ++run) {
            const double start = now();
            benchmark::DoNotOptimize(pipeline.generateImages(c, {}));
            pair.push_back(now() - start);
        }
        seconds.push_back(pair);
    }
    const nlohmann::json result{{"baseline_bytes", baseline},
                                {"resident_bytes", statusField("VmRSS:").value_or(0)},
                                {"peak_bytes", statusField("VmHWM:").value_or(0)},
                                {"seconds", seconds}};
    std::ofstream(out) << result.dump() << "\n";
    return 0;
}

void BM_PeakAtThreeSizes(benchmark::State& state) {
    Folder& folder = benchFolder();
    std::optional<nlohmann::json> one, three, threeAgain, withOdd;
    for (auto _ : state) {
        one = childProcess({sizesChildFlag, folder.path, "1", std::to_string(stepCount())});
        if (smokeRun) {
            // The smoke run only shows that each kind of process runs: the four sizes' process
            // stands in for the three sizes' two.
            withOdd = childProcess({sizesChildFlag, folder.path, "4", std::to_string(stepCount())});
            three = threeAgain = withOdd;
        } else {
            three = childProcess({sizesChildFlag, folder.path, "3", std::to_string(stepCount())});
            threeAgain = childProcess({sizesChildFlag, folder.path, "3", std::to_string(stepCount())});
            withOdd = childProcess({sizesChildFlag, folder.path, "4", std::to_string(stepCount())});
        }
    }
    if (!one || !three || !threeAgain || !withOdd) {
        state.SkipWithError("a sizes process failed");
        return;
    }
    const double mb = 1024.0 * 1024.0;
    const auto over = [](const nlohmann::json& r, const char* key) {
        return r[key].get<double>() - r["baseline_bytes"].get<double>();
    };
    // The new sizes' (portrait, landscape) first runs over their second, the larger of the two.
    const auto newSizeRatio = [](const nlohmann::json& r) {
        double ratio = 0;
        for (std::size_t i = 1; i < r["seconds"].size(); ++i) {
            ratio = std::max(ratio, r["seconds"][i][0].get<double>() / r["seconds"][i][1].get<double>());
        }
        return ratio;
    };
    const double peakRatio = over(*three, "peak_bytes") / over(*one, "peak_bytes");
    const double residentRatio = over(*three, "resident_bytes") / over(*one, "resident_bytes");
    state.counters["three_sizes_peak_over_one"] = peakRatio;
    state.counters["three_sizes_resident_over_one"] = residentRatio;
    state.counters["new_size_first_over_second"] = newSizeRatio(*threeAgain);
    state.counters["new_size_first_over_second_checking"] = newSizeRatio(*three);
    std::printf("Sizes, %d steps (load average %s): one size: peak %.0f MB, resident after %.0f MB over the process before "
                "loading; three sizes: peak %.0f MB, resident after %.0f MB; three / one: peak %.3f, resident %.3f\n",
                stepCount(), loadAverage().c_str(), over(*one, "peak_bytes") / mb, over(*one, "resident_bytes") / mb,
                over(*three, "peak_bytes") / mb, over(*three, "resident_bytes") / mb, peakRatio, residentRatio);
    std::printf("Sizes: a new size's first run / its second, the larger of portrait and landscape: %.3f with its "
                "decision kept by an earlier process (target <= 1.1), %.3f where its precision is checked\n",
                newSizeRatio(*threeAgain), newSizeRatio(*three));
    // An odd size's cost per pixel over the portrait's, second runs of the same process: what an
    // upsampling to its skip's size and the uneven sides cost beyond their area.
    const Shape sample = StableDiffusionPipeline(folder.path, {}, {}).unet().latentSampleShape();
    const double side = sample.at(3) * latentScale, longer = std::ceil(side * 1.5 / 64) * 64;
    const auto& runs = (*withOdd)["seconds"];
    const double oddPerPixel = runs[3][1].get<double>() / ((side + 8) * (longer + 8));
    const double portraitPerPixel = runs[1][1].get<double>() / (side * longer);
    state.counters["odd_size_per_pixel_over_portrait"] = oddPerPixel / portraitPerPixel;
    std::printf("Sizes: %.0f x %.0f (odd latent sides) per pixel / %.0f x %.0f per pixel, second runs: %.3f; its first run / "
                "its second: %.3f\n",
                side + 8, longer + 8, side, longer, oddPerPixel / portraitPerPixel,
                runs[3][0].get<double>() / runs[3][1].get<double>());
    std::fflush(stdout);
}

// SDXL: pairs of generations, one with and one without `reduceMemory`, each in a process of its
// own; which goes first alternates from pair to pair, so the shared host's drift weighs on both.
void BM_GenerationPerProcessXL(benchmark::State& state, std::string folder) {
    const int steps = xlStepCount();
    const char* pairsSet = std::getenv("KAVRO_BENCH_XL_PAIRS");
    const int pairs = pairsSet && std::atoi(pairsSet) > 0 ? std::atoi(pairsSet) : 3;
    auto process = [&](bool reduceMemory) {
        return childProcess({xlChildFlag, folder, reduceMemory ? "reduce" : "keep", std::to_string(steps)});
    };
    std::vector<nlohmann::json> mixed, reduced;
    std::vector<double> stepRatios;  // each pair's resident / reduceMemory per step
    bool failed = false;
    for (auto _ : state) {
        for (int pair = 0; pair < pairs; ++pair) {
            std::optional<nlohmann::json> r, m;
            if (pair % 2 == 0) {
                r = process(true);
                m = process(false);
            } else {
                m = process(false);
                r = process(true);
            }
            if (!r || !m) {
                failed = true;
                continue;
            }
            reduced.push_back(*r);
            mixed.push_back(*m);
            stepRatios.push_back((*m)["step_s"].get<double>() / (*r)["step_s"].get<double>());
        }
    }
    const double mb = 1024.0 * 1024.0;
    auto report = [&](const char* name, const std::vector<nlohmann::json>& runs) {
        if (runs.empty()) {
            std::printf("  %-9s every generation process failed\n", name);
            return;
        }
        auto figure = [&](const char* key) {
            std::vector<double> v;
            for (const auto& r : runs) v.push_back(r[key].get<double>());
            return median(v);
        };
        // The stages of the process that reached the highest peak.
        const auto& highest = *std::max_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
            return a["peak_bytes"].template get<double>() < b["peak_bytes"].template get<double>();
        });
        const auto& peaks = highest["peaks"];
        const double peak = highest["peak_bytes"].get<double>();
        std::size_t largest = 0;
        std::string stage;
        for (const auto& [key, value] : peaks.items()) {
            if (value["largest"].get<std::size_t>() > largest) largest = value["largest"].get<std::size_t>(), stage = key;
        }
        auto at = [&](const char* key) { return peaks.contains(key) ? peaks[key]["largest"].get<double>() / mb : 0.0; };
        auto own = [&](const char* key) { return peaks.contains(key) ? peaks[key]["after_lowest"].get<double>() / mb : 0.0; };
        std::printf("  %-9s %zu processes, medians: load %.1f s; generation %.1f s: conditioning %.1f s, first step %.1f s, "
                    "per step %.2f s, decoding %.1f s; highest peak resident %.0f MB (in %s); its largest sampled: load "
                    "%.0f, conditioning %.0f, denoising %.0f, decoding %.0f MB (%.0f MB after its lowest point)%s\n",
                    name, runs.size(), figure("load_s"), figure("generation_s"), figure("conditioning_s"),
                    figure("first_step_s"), figure("step_s"), figure("decoding_s"), peak / mb, stage.c_str(), at("load"),
                    at("conditioning"), at("denoising"), at("decoding"), own("decoding"),
                    highest.value("mixed", false) ? "" : "; the UNet runs in float32");
        state.counters[std::string(name) + "_step_s"] = figure("step_s");
        state.counters[std::string(name) + "_generation_s"] = figure("generation_s");
        state.counters[std::string(name) + "_peak_MB"] = peak / mb;
    };
    std::printf("SDXL generation at 1024 x 1024, mixed precision, one process per generation, %d steps, %d alternating "
                "pairs (%s; load average %s after):\n",
                steps, pairs, folder.c_str(), loadAverage().c_str());
    report("reduced", reduced);
    report("mixed", mixed);
    if (!stepRatios.empty()) {
        state.counters["resident_over_reduced_step"] = median(stepRatios);
        std::printf("SDXL: per step, resident / reduceMemory = %.3f (median over the pairs); peak resident with "
                    "reduceMemory %.0f MB (target < 6144 MB), without %.0f MB (target < 8192 MB)\n",
                    median(stepRatios), state.counters["reduced_peak_MB"].value, state.counters["mixed_peak_MB"].value);
    }
    if (failed || stepRatios.empty()) state.SkipWithError("an SDXL generation process failed");
    std::fflush(stdout);
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_GenerationPerProcess", BM_GenerationPerProcess)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PeakAtThreeSizes", BM_PeakAtThreeSizes)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    if (argc == 7 && std::strcmp(argv[1], childFlag) == 0) {
        return runGenerationProcess(argv[2], argv[3], std::strcmp(argv[4], "reduce") == 0, std::atoi(argv[5]), argv[6]);
    }
    if (argc == 6 && std::strcmp(argv[1], sizesChildFlag) == 0) {
        return runSizesProcess(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    if (argc == 6 && std::strcmp(argv[1], xlChildFlag) == 0) {
        return runXLGenerationProcess(argv[2], std::strcmp(argv[3], "reduce") == 0, std::atoi(argv[4]), argv[5]);
    }
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    if (const char* xlFolder = std::getenv("KAVRO_BENCH_XL_FOLDER")) {
        benchmark::RegisterBenchmark("BM_GenerationPerProcessXL", BM_GenerationPerProcessXL, std::string(xlFolder))
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    } else {
        std::printf("SDXL generation at 1024 x 1024: skipped; KAVRO_BENCH_XL_FOLDER does not name an imported "
                    "real-size SDXL folder\n");
    }
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace GenerationPerProcessBench

KAVRO_BENCH_PROGRAM(GenerationPerProcessBench);
