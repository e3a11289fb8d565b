// The resident memory of the VAE decoder the importer writes, at its real size (the autoencoder of
// SD 1.5 and SDXL, about 50M weights, random and stored at 16 bits) for 512 x 512 and 1024 x 1024
// images, in each precision (float32 with the 8-bit switch off, float32 with its 8-bit layers
// where the CPU has byte products, mixed precision where it has native bfloat16): the
// graph as written ("whole") against the runtime's rewrites at load ("sliced": its single-head
// attention over every latent pixel in slices of query rows, the group normalisations with their
// SiLU a few groups at a time, and at image resolution the convolutions with the normalisation or
// the doubling before them in bands of rows), each decode in a process of its own, all in one
// run. Reports the peak the decode adds to the loaded model, the ratio sliced / whole, the
// seconds of each, and how far the sliced image is from the whole one (relative L2); in mixed
// precision and with the 8-bit layers also how far each is from the float32 whole image, the
// error their arithmetic makes anyway.
// The rewrites without the bands ("unbanded") are measured beside them, for the bands' own cost
// in time and gain in memory.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/MLModel.h>

#include <runtime/AttentionSlicing.h>
#include <runtime/BandedConvolution.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/NormalisedActivation.h>
#include <testsupport/Checkpoints.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SDBenchFolder.h>

#include "PipelineOverhead.h"

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace DecoderMemoryBench {

using namespace StableDiffusion;
using pipelinebench::statusField;
namespace fs = std::filesystem;

using pipelinebench::resetPeakResident;

namespace {

bool smokeRun = false;
const char* childFlag = "--decoder-process";

// The real autoencoder beside a UNet and text encoder too small to matter: only the decoder runs.
testsupport::SDCheckpointSize checkpointSize() {
    return {{32, 64}, {true, false}, 64, 2, 1000, smokeRun ? std::vector<int>{32, 32, 32, 32} : std::vector<int>{128, 256, 512, 512}, false};
}

// One process: load the decoder, decode one latent, write the figures and the image.
// `form`: "whole", "unbanded" or "sliced".
int runDecoderProcess(const fs::path& model, const std::string& precisionName, const std::string& form, const fs::path& out) {
    const auto precision = pipelinebench::precisionNamed(precisionName);
    if (!precision) {
        std::fprintf(stderr, "no precision %s on this CPU\n", precisionName.c_str());
        return 2;
    }
    if (form == "unbanded") runtime::setBandedConvolutionsFrom(std::numeric_limits<std::size_t>::max());
    if (form == "whole") {
        runtime::setAttentionSliceBudget(std::numeric_limits<std::size_t>::max());
        runtime::setGroupNormSiLUGroupsFrom(std::numeric_limits<std::size_t>::max());
        runtime::setBandedConvolutionsFrom(std::numeric_limits<std::size_t>::max());
    }
    auto decoder = MLModel::load(model, precision->configuration);
    const Shape shape = decoder->modelDescription().inputs.front().shape;
    MLShapedArray<float> latent = MLShapedArray<float>::filled(shape, [](std::span<float> b) {
        at::Generator generator = at::detail::createCPUGenerator(5);
        auto noise = at::randn({static_cast<std::int64_t>(b.size())}, generator);
        std::memcpy(b.data(), noise.data_ptr<float>(), b.size() * sizeof(float));
    });
    MLFeatureProvider input({{decoder->modelDescription().inputs.front().name, MLMultiArray(latent)}});
    const std::size_t loaded = statusField("VmRSS:").value_or(0);
    resetPeakResident();
    runtime::markLargeBufferPeak();
    const double start = pipelinebench::now();
    const MLFeatureProvider result = decoder->prediction(input);
    const double seconds = pipelinebench::now() - start;
    const std::size_t peak = statusField("VmHWM:").value_or(0);
    const auto image = result.featureValue(decoder->modelDescription().outputs.front().name)->shapedArray<float>();
    std::ofstream(out.string() + ".image", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.scalars().data()), static_cast<std::streamsize>(image.scalars().size() * sizeof(float)));
    const auto buffers = runtime::largeBufferStatistics();
    std::ofstream(out) << nlohmann::json{{"loaded_bytes", loaded}, {"peak_bytes", peak}, {"seconds", seconds},
                                         {"buffers_live_bytes", buffers.liveBytes},
                                         {"buffers_peak_live_bytes", buffers.peakLiveBytesSinceMark},
                                         {"buffers_peak_held_bytes", buffers.peakHeldBytesSinceMark},
                                         {"mixed", decoder->precision() == MLModelPrecision::bfloat16Mixed}}
                              .dump()
                       << "\n";
    return 0;
}

struct Decode {
    nlohmann::json figures;
    std::vector<float> image;
};

std::optional<Decode> decoderProcess(const fs::path& model, const char* precision, const char* form) {
    testsupport::TemporaryDirectory dir;
    const std::string out = (dir / "result.json").string();
    // The executable runs the program its first argument names.
    std::vector<std::string> args{"DecoderMemoryBench", childFlag, model.string(), precision, form, out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    Decode decode;
    decode.figures = nlohmann::json::parse(std::ifstream(out), nullptr, false);
    if (decode.figures.is_discarded()) return std::nullopt;
    std::ifstream image(out + ".image", std::ios::binary | std::ios::ate);
    decode.image.resize(static_cast<std::size_t>(image.tellg()) / sizeof(float));
    image.seekg(0);
    image.read(reinterpret_cast<char*>(decode.image.data()), static_cast<std::streamsize>(decode.image.size() * sizeof(float)));
    return decode;
}

double relativeL2(const std::vector<float>& candidate, const std::vector<float>& reference) {
    if (candidate.size() != reference.size()) return std::numeric_limits<double>::infinity();
    double difference = 0, magnitude = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        difference += (double(candidate[i]) - reference[i]) * (double(candidate[i]) - reference[i]);
        magnitude += double(reference[i]) * reference[i];
    }
    return magnitude == 0 ? std::sqrt(difference) : std::sqrt(difference / magnitude);
}

void BM_DecoderMemory(benchmark::State& state) {
    testsupport::TemporaryDirectory dir;
    testsupport::writeSDCheckpoint(dir / "checkpoint.safetensors", checkpointSize(), at::kHalf, 13);
    testsupport::writeSDBenchTokenizer(dir / "tokenizer");
    const std::vector<int> sides = smokeRun ? std::vector<int>{256} : std::vector<int>{512, 1024};
    std::map<int, fs::path> decoders;
    for (int side : sides) {
        CheckpointImportOptions options;
        options.tokenizerFolder = dir / "tokenizer";
        options.imageSize = side;
        const fs::path folder = dir / ("Imported" + std::to_string(side));
        importCheckpoint(dir / "checkpoint.safetensors", folder, options);
        decoders[side] = folder / "VAEDecoder.mlmodelc";
    }
    const auto precisions = pipelinebench::precisions();

    const double mb = 1024.0 * 1024.0;
    for (auto _ : state) {
        for (int side : sides) {
            std::vector<float> float32Image;  // the float32 whole decode, which runs first
            for (const auto& precision : precisions) {
                const char* unit = precision.name;
                // Mixed precision and the 8-bit layers are checked on the first call, which then also
                // runs in float32; a first process records the decision, so that the measured ones
                // load straight into it.
                if (std::strcmp(unit, "float32") != 0 && !decoderProcess(decoders[side], unit, "sliced")) {
                    state.SkipWithError("the decoder's precision check failed");
                    return;
                }
                const auto whole = decoderProcess(decoders[side], unit, "whole");
                const auto unbanded = decoderProcess(decoders[side], unit, "unbanded");
                const auto sliced = decoderProcess(decoders[side], unit, "sliced");
                if (!whole || !unbanded || !sliced) {
                    state.SkipWithError("a decoder process failed");
                    return;
                }
                auto added = [](const Decode& d) {
                    return d.figures["peak_bytes"].get<double>() - d.figures["loaded_bytes"].get<double>();
                };
                const std::string name = std::to_string(side) + "_" + precision.key;
                const double ratio = added(*sliced) / added(*whole);
                const double error = relativeL2(sliced->image, whole->image);
                std::printf("Decoder %d x %d, %s: loaded %.0f MB; the decode adds %.0f MB whole, %.0f MB sliced (sliced / "
                            "whole = %.3f); peak %.0f MB whole, %.0f MB sliced; %.2f s whole, %.2f s sliced; sliced image "
                            "off the whole by %.2g (relative L2)\n",
                            side, side,
                            precision.configuration.computeUnits == MLComputeUnits::all && !sliced->figures["mixed"].get<bool>()
                                ? "mixed (its check kept float32)"
                                : unit,
                            sliced->figures["loaded_bytes"].get<double>() / mb, added(*whole) / mb, added(*sliced) / mb, ratio,
                            whole->figures["peak_bytes"].get<double>() / mb, sliced->figures["peak_bytes"].get<double>() / mb,
                            whole->figures["seconds"].get<double>(), sliced->figures["seconds"].get<double>(), error);
                std::printf("  unbanded: the decode adds %.0f MB (sliced / unbanded = %.3f); %.2f s (sliced / unbanded = %.3f)\n",
                            added(*unbanded) / mb, added(*sliced) / added(*unbanded), unbanded->figures["seconds"].get<double>(),
                            sliced->figures["seconds"].get<double>() / unbanded->figures["seconds"].get<double>());
                if (float32Image.empty()) {
                    float32Image = whole->image;
                } else {
                    std::printf("  %s off the float32 image by %.2g whole, %.2g sliced (relative L2)\n", unit,
                                relativeL2(whole->image, float32Image), relativeL2(sliced->image, float32Image));
                }
                std::fflush(stdout);
                state.counters[name + "_peak_MB"] = sliced->figures["peak_bytes"].get<double>() / mb;
                state.counters[name + "_sliced_over_whole"] = ratio;
            }
        }
    }
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_DecoderMemory", BM_DecoderMemory)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    if (argc == 6 && std::strcmp(argv[1], childFlag) == 0) {
        return runDecoderProcess(argv[2], argv[3], argv[4], argv[5]);
    }
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace DecoderMemoryBench

KAVRO_BENCH_PROGRAM(DecoderMemoryBench);
