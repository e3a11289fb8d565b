// Applying LoRAs as a model loads: Stable Diffusion 1.5 at its real size (an imported folder of
// random weights) with two LoRAs of rank 32 on every attention and feed-forward projection of the
// UNet and the text encoder, against the same folder loaded as stored, alternately in the same
// run, in each precision (float32 with the 8-bit switch off, float32 with its 8-bit layers where
// the CPU has byte products, mixed precision where it has native bfloat16). Reports, in each, the
// load time ratio (target <= 1.3), the UNet call's time ratio (target 1: the
// changes are merged into the weights) and the peak resident growth of each load, with the
// LoRA files' size beside it (target: the plain load's growth + the files).
//
// KAVRO_BENCH_LORA_FOLDER names an imported SD 1.5-size folder to use, imported there first when
// it does not exist (otherwise one is written in a temporary folder for the run).

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/MLModel.h>

#include <testsupport/Checkpoints.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace LoRABench {

using namespace StableDiffusion;
using pipelinebench::now;
using pipelinebench::statusField;
namespace fs = std::filesystem;

using pipelinebench::resetPeakResident;

namespace {

bool smokeRun = false;

const testsupport::SDCheckpointSize miniature{{32, 64}, {true, false}, 64, 2, 1000, {32, 32, 32, 32}, false};

// A LoRA of `rank` on every projection of the UNet's transformer blocks and the text encoder's
// layers, kohya's way, with alpha = rank / 2.
void writeLoRA(const fs::path& file, const testsupport::SDCheckpointSize& size, int rank, std::uint64_t seed) {
    at::manual_seed(seed);
    std::vector<testsupport::NamedTensor> tensors;
    const auto add = [&](const std::string& module, std::int64_t rows, std::int64_t columns) {
        tensors.push_back({module + ".lora_down.weight", (at::randn({rank, columns}) * 0.01).to(at::kHalf)});
        tensors.push_back({module + ".lora_up.weight", (at::randn({rows, rank}) * 0.01).to(at::kHalf)});
        tensors.push_back({module + ".alpha", at::full({}, rank / 2.0, at::kHalf)});
    };
    for (const auto& [name, shape] : testsupport::sdCheckpointLayout(size)) {
        const bool projection = name.find(".transformer_blocks.") != std::string::npos || name.find("_proj.weight") != std::string::npos ||
                                name.find(".mlp.fc") != std::string::npos;
        if (!name.ends_with(".weight") || !projection || shape.size() != 2) continue;
        std::string stem = name.substr(0, name.size() - 7);
        std::string prefix;
        if (stem.starts_with("model.diffusion_model.")) {
            prefix = "lora_unet_";
            stem = stem.substr(22);
        } else if (stem.starts_with("cond_stage_model.transformer.")) {
            prefix = "lora_te_";
            stem = stem.substr(29);
        } else {
            continue;
        }
        std::replace(stem.begin(), stem.end(), '.', '_');
        add(prefix + stem, shape[0], shape[1]);
    }
    // The original layout's names with `_` are SDXL's way; the metadata says which model it is for.
    testsupport::writeSafeTensors(file, tensors, {{"ss_base_model_version", "sd_v1"}});
}

MLFeatureProvider inputsFor(const MLModel& model) {
    std::map<std::string, MLMultiArray> features;
    for (const auto& input : model.modelDescription().inputs) {
        std::vector<std::int64_t> sizes(input.shape.begin(), input.shape.end());
        const at::Tensor value = (at::randn(sizes) * 0.5).contiguous();
        features.emplace(input.name, MLMultiArray(MLShapedArray<float>(
                                         std::vector<float>(value.data_ptr<float>(), value.data_ptr<float>() + value.numel()),
                                         input.shape)));
    }
    return MLFeatureProvider(std::move(features));
}

void LoadWithTwoLoRAs(benchmark::State& state) {
    testsupport::TemporaryDirectory dir;
    const char* given = std::getenv("KAVRO_BENCH_LORA_FOLDER");
    const fs::path folder = given && !smokeRun ? fs::path(given) : dir / "Imported";
    const auto& size = smokeRun ? miniature : testsupport::sd15CheckpointSize;
    if (!fs::exists(folder / checkpointWeightsFileName)) {
        const fs::path checkpoint = dir / "checkpoint.safetensors";
        testsupport::writeSDCheckpoint(checkpoint, size, at::kHalf, 11);
        testsupport::writeSDBenchTokenizer(dir / "tokenizer");
        CheckpointImportOptions options;
        options.tokenizerFolder = dir / "tokenizer";
        options.imageSize = smokeRun ? 256 : 512;
        importCheckpoint(checkpoint, folder, options);
        fs::remove(checkpoint);
    }
    const std::vector<LoRA> loras = {{dir / "a.safetensors", 0.8}, {dir / "b.safetensors", 0.5}};
    writeLoRA(loras[0].file, size, 32, 1);
    writeLoRA(loras[1].file, size, 32, 2);
    const double loraBytes = static_cast<double>(fs::file_size(loras[0].file) + fs::file_size(loras[1].file));

    struct Figures {
        double plainLoad = 0, loraLoad = 0, plainStep = 0, loraStep = 0;
        std::size_t plainPeak = 0, loraPeak = 0;
    };
    using pipelinebench::Precision;
    const auto precisions = pipelinebench::precisions();
    std::vector<Figures> figures(precisions.size());
    // One load and UNet call; its figures go to `f` where given.
    auto loadAndCall = [&](const Precision& precision, bool applied, Figures* f) {
        MLModelConfiguration configuration = precision.configuration;
        const std::size_t before = statusField("VmRSS:").value_or(0);
        resetPeakResident();
        double start = now();
        // Reading and checking the LoRAs is part of loading with them.
        if (applied) {
            configuration.weightChanges = std::make_shared<MLWeightChangesSlot>();
            configuration.weightChanges->set(loraWeightChanges(folder, loras));
        }
        auto text = MLModel::load(folder / "TextEncoder.mlmodelc", configuration);
        auto unet = MLModel::load(folder / "Unet.mlmodelc", configuration);
        const double loaded = now() - start;
        const std::size_t peak = statusField("VmHWM:").value_or(0) - before;
        const MLFeatureProvider inputs = inputsFor(*unet);
        start = now();
        benchmark::DoNotOptimize(unet->prediction(inputs));
        const double step = now() - start;
        if (!f) return;
        (applied ? f->loraLoad : f->plainLoad) += loaded;
        (applied ? f->loraStep : f->plainStep) += step;
        (applied ? f->loraPeak : f->plainPeak) = std::max(applied ? f->loraPeak : f->plainPeak, peak);
    };
    // Mixed precision and the 8-bit layers are checked on a model's first call, which then also
    // runs in float32; an unmeasured call records each decision, so that the measured ones load
    // straight into it.
    for (const auto& precision : precisions) {
        if (std::string_view(precision.name) == "float32") continue;
        for (const bool applied : {false, true}) loadAndCall(precision, applied, nullptr);
    }
    int rounds = 0;
    for (auto _ : state) {
        for (std::size_t p = 0; p < precisions.size(); ++p) {
            for (const bool applied : {false, true}) loadAndCall(precisions[p], applied, &figures[p]);
        }
        ++rounds;
    }
    state.counters["lora_files_MiB"] = loraBytes / (1 << 20);
    for (std::size_t p = 0; p < precisions.size(); ++p) {
        const Figures& f = figures[p];
        const std::string key = std::string(precisions[p].key) + "_";
        state.counters[key + "load_plain_s"] = f.plainLoad / rounds;
        state.counters[key + "load_two_loras_s"] = f.loraLoad / rounds;
        state.counters[key + "load_ratio"] = f.loraLoad / f.plainLoad;
        state.counters[key + "step_ratio"] = f.loraStep / f.plainStep;
        state.counters[key + "peak_plain_MiB"] = static_cast<double>(f.plainPeak) / (1 << 20);
        state.counters[key + "peak_two_loras_MiB"] = static_cast<double>(f.loraPeak) / (1 << 20);
        state.counters[key + "peak_over_plain_plus_files"] =
            static_cast<double>(f.loraPeak) / (static_cast<double>(f.plainPeak) + loraBytes);
        std::printf("LoadWithTwoLoRAs, %s: load with / without = %.3f (target <= 1.3); UNet call with / without = %.3f "
                    "(target 1)\n",
                    precisions[p].name, f.loraLoad / f.plainLoad, f.loraStep / f.plainStep);
    }
    std::fflush(stdout);
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("LoadWithTwoLoRAs", LoadWithTwoLoRAs)->Unit(benchmark::kSecond)->Iterations(2);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace LoRABench

KAVRO_BENCH_PROGRAM(LoRABench);
