// The SD 1.5 guided step at 512² (the UNet on a batch of two: the prompt's and the empty prompt's
// latents) as the GPU path's kernels would run it, reckoned from the UNet's published layers: per
// kernel and for the whole step its dispatches, FLOPs and bytes moved, then on named GPUs the
// roofline's bound (each dispatch as long as its FLOPs at the published rate or its bytes at the
// published bandwidth need) beside a prediction that charges each kind of kernel the share of
// the rate it can reach and each dispatch its launch. No GPU runs here: the figures come from
// shapes and published rates, and `make bench` on a machine with a GPU gives the real time.
// Where RADV's null device is available (RADV_FORCE_FAMILY) each kernel is compiled for it and
// its registers, spills and shared memory printed.

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#if KAVRO_HAS_VULKAN
#include "runtime/vulkan/ComputeKernels.h"
#include "runtime/vulkan/KernelCosts.h"
#include "runtime/vulkan/VulkanDevice.h"
#include "runtime/vulkan/VulkanError.h"
#endif

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace GpuStepRooflineBench {

#if KAVRO_HAS_VULKAN

using namespace StableDiffusion::runtime::vulkan;

namespace {

// The published UNet of SD 1.5: four levels of 320, 640, 1280 and 1280 channels, two ResNet
// blocks a level down and three up, a transformer after each ResNet of the first three levels,
// eight heads, a 768-wide text context of 77 tokens, a 1280-wide time embedding, 32 groups.
constexpr std::uint32_t batch = 2;  // the guided step: with and without the prompt
constexpr std::uint32_t contextLength = 77, contextWidth = 768, timeWidth = 1280, heads = 8;
constexpr Storage storage = Storage::float16;  // weights and activations in 16 bits, sums in 32

// The step's dispatches in order, each with its kernel's cost.
class Step {
public:
    const std::vector<KernelCost>& dispatches() const { return dispatches_; }

    void add(KernelCost cost) { dispatches_.push_back(std::move(cost)); }

    // Element-wise kernels: every input read once, the output written once.
    void elementwise(const char* kernel, std::uint64_t count, std::uint32_t inputs, std::uint64_t flopsEach = 1) {
        add({kernel, count * flopsEach, 4 * count * (inputs + 1)});
    }
    // A layout change between the convolutions' [C, H·W] and the transformer's [H·W, C]: a copy.
    void transpose(std::uint64_t count) { add({"transpose_f32", 0, 8 * count}); }

    void conv(std::uint32_t in, std::uint32_t out, std::uint32_t side, std::uint32_t kernelSide = 3, std::uint32_t stride = 1) {
        add(convolutionCost({.images = batch, .inChannels = in, .height = side, .width = side, .outChannels = out,
                             .kernelHeight = kernelSide, .kernelWidth = kernelSide, .stride = stride,
                             .padding = kernelSide / 2},
                            storage, true));
    }
    void linear(std::uint32_t rows, std::uint32_t in, std::uint32_t out, bool bias) {
        add(productCost({.batch = 1, .M = rows, .N = out, .K = in, .transposedB = true, .sharedB = true}, storage, bias));
    }
    void groupNorm(std::uint32_t channels, std::uint32_t side, bool silu) {
        add(groupNormCost({.images = batch, .channels = channels, .pixels = side * side, .groups = 32, .silu = silu}, true));
    }

    void resnet(std::uint32_t in, std::uint32_t out, std::uint32_t side) {
        const std::uint64_t values = std::uint64_t(batch) * out * side * side;
        groupNorm(in, side, true);
        conv(in, out, side);
        elementwise("activation_f32", std::uint64_t(batch) * timeWidth, 1, 4);  // SiLU of the time embedding
        linear(batch, timeWidth, out, true);
        elementwise("binary_f32", values, 2);  // the time embedding added, broadcast over the pixels
        groupNorm(out, side, true);
        conv(out, out, side);
        if (in != out)
            conv(in, out, side, 1);
        elementwise("binary_f32", values, 2);  // the residual
    }

    void transformer(std::uint32_t channels, std::uint32_t side) {
        const std::uint32_t tokens = side * side, rows = batch * tokens, dim = channels / heads;
        const std::uint64_t values = std::uint64_t(rows) * channels;
        groupNorm(channels, side, false);
        conv(channels, channels, side, 1);
        transpose(values);
        // Self-attention.
        add(layerNormCost(rows, channels, true));
        for (int projection = 0; projection < 3; ++projection)
            linear(rows, channels, channels, false);
        add(attentionCost({.batch = batch, .heads = heads, .queryLength = tokens, .keyLength = tokens, .dim = dim, .valueDim = dim}));
        linear(rows, channels, channels, true);
        elementwise("binary_f32", values, 2);
        // Attention to the text.
        add(layerNormCost(rows, channels, true));
        linear(rows, channels, channels, false);
        linear(batch * contextLength, contextWidth, channels, false);
        linear(batch * contextLength, contextWidth, channels, false);
        add(attentionCost({.batch = batch, .heads = heads, .queryLength = tokens, .keyLength = contextLength, .dim = dim, .valueDim = dim}));
        linear(rows, channels, channels, true);
        elementwise("binary_f32", values, 2);
        // GEGLU feed-forward.
        add(layerNormCost(rows, channels, true));
        linear(rows, channels, 8 * channels, true);
        elementwise("geglu_f32", values * 4, 2, 10);
        linear(rows, 4 * channels, channels, true);
        elementwise("binary_f32", values, 2);
        transpose(values);
        conv(channels, channels, side, 1);
        elementwise("binary_f32", values, 2);
    }

    void concat(std::uint32_t first, std::uint32_t second, std::uint32_t side) {
        const std::uint64_t values = std::uint64_t(batch) * (first + second) * side * side;
        add({"concat_f32", 0, 8 * values});
    }

private:
    std::vector<KernelCost> dispatches_;
};

struct Skip {
    std::uint32_t channels, side;
};

Step guidedStep() {
    Step step;
    // The timestep's embedding: sinusoids, two linear layers with SiLU between.
    step.elementwise("timestep_embedding_f32", std::uint64_t(batch) * 320, 0, 8);
    step.linear(batch, 320, timeWidth, true);
    step.elementwise("activation_f32", std::uint64_t(batch) * timeWidth, 1, 4);
    step.linear(batch, timeWidth, timeWidth, true);

    const std::uint32_t widths[] = {320, 640, 1280, 1280};
    std::uint32_t side = 64, channels = 320;
    std::vector<Skip> skips;
    step.conv(4, 320, side);
    skips.push_back({320, side});
    for (int level = 0; level < 4; ++level) {
        for (int block = 0; block < 2; ++block) {
            step.resnet(channels, widths[level], side);
            channels = widths[level];
            if (level < 3)
                step.transformer(channels, side);
            skips.push_back({channels, side});
        }
        if (level < 3) {
            step.conv(channels, channels, side, 3, 2);
            side /= 2;
            skips.push_back({channels, side});
        }
    }
    step.resnet(channels, channels, side);
    step.transformer(channels, side);
    step.resnet(channels, channels, side);
    for (int level = 3; level >= 0; --level) {
        for (int block = 0; block < 3; ++block) {
            const Skip skip = skips.back();
            skips.pop_back();
            step.concat(channels, skip.channels, side);
            step.resnet(channels + skip.channels, widths[level], side);
            channels = widths[level];
            if (level < 3)
                step.transformer(channels, side);
        }
        if (level > 0) {
            step.add({"upsample_nearest2_f32", 0, 4ull * batch * channels * side * side * 5});
            side *= 2;
            step.conv(channels, channels, side);
        }
    }
    step.groupNorm(channels, side, true);
    step.conv(channels, 4, side);
    // Guidance (the two halves mixed) and the scheduler's update of the latents.
    step.elementwise("binary_f32", 4 * 64 * 64, 2, 3);
    step.elementwise("binary_f32", 4 * 64 * 64, 2, 3);
    return step;
}

// Each GPU's peak rates and memory bandwidth as its vendor publishes them.
struct Gpu {
    const char* name;
    double fp32Tflops;  // the published FP32 rate
    double fp16Tflops;  // packed FP16 on the shader cores (no matrix units)
    double bandwidthGBs;
    // Whether the published FP32 rate counts a second FP32 issue per clock (RDNA3's dual issue)
    // that ordinary compiled shaders rarely reach; NVIDIA's second FP32 path is counted as reached.
    bool dualIssueCounted;
};

const Gpu gpus[] = {
    {"AMD Radeon RX 7800 XT", 37.3, 74.6, 624, true},
    {"NVIDIA GeForce RTX 4060", 15.1, 15.1, 272, false},
    {"Intel Arc A770", 19.7, 39.3, 560, false},
    {"AMD Radeon 780M (DDR5-5600)", 8.3, 16.6, 89.6, true},
    {"NVIDIA GeForce RTX 3090", 35.6, 35.6, 936, false},
};

// What share of the rate each kind of kernel reaches, from what it is: the tiled products and
// implicit-GEMM convolutions (64×64 tiles, 4×4 outputs a thread in registers, 32-bit sums, no
// matrix units, no packed 16-bit math) reach about half the single-issue FP32 rate, as such
// hand-written GLSL products do; fused attention walks the keys in small blocks with an online
// softmax, a third; kernels bound by memory (norms, element-wise work, copies) stream at 70 % of
// the bandwidth. Each dispatch also waits for the one before (a barrier drains the GPU): 5 µs.
constexpr double productShare = 0.5, attentionShare = 1.0 / 3.0, bandwidthShare = 0.7, dispatchSeconds = 5e-6;

double predictedSeconds(const std::vector<KernelCost>& dispatches, const Gpu& gpu) {
    const double singleIssue = gpu.fp32Tflops * 1e12 / (gpu.dualIssueCounted ? 2.0 : 1.0);
    double seconds = 0;
    for (const KernelCost& cost : dispatches) {
        const bool product = cost.kernel.starts_with("matmul") || cost.kernel.starts_with("conv2d");
        const bool attention = cost.kernel.starts_with("attention");
        const double share = product ? productShare : attention ? attentionShare : 1.0;
        const double compute = product || attention ? double(cost.flops) / (singleIssue * share) : 0.0;
        const double memory = double(cost.bytes) / (gpu.bandwidthGBs * 1e9 * bandwidthShare);
        seconds += std::max(compute, memory) + dispatchSeconds;
    }
    return seconds;
}

void printStep(const Step& step) {
    KernelCounts counts;
    for (const KernelCost& cost : step.dispatches())
        addCost(counts, cost);
    std::printf("SD 1.5 guided step at 512x512 (UNet, batch 2, 16-bit storage, 32-bit sums): per kernel and per step\n%s\n",
                countsReport(counts).c_str());
    std::printf("%-28s %10s %10s %11s %11s %7s  %s\n", "GPU", "bound ms", "fp16 ms", "predicted", "pred/bound", "<2x", "<0.25 s");
    for (const Gpu& gpu : gpus) {
        const double bound = rooflineSeconds(step.dispatches(), gpu.fp32Tflops * 1e12, gpu.bandwidthGBs * 1e9);
        const double packed = rooflineSeconds(step.dispatches(), gpu.fp16Tflops * 1e12, gpu.bandwidthGBs * 1e9);
        const double predicted = predictedSeconds(step.dispatches(), gpu);
        std::printf("%-28s %10.1f %10.1f %11.1f %11.2f %7s  %s\n", gpu.name, 1e3 * bound, 1e3 * packed, 1e3 * predicted,
                    predicted / bound, predicted <= 2 * bound ? "yes" : "no", predicted < 0.25 ? "yes" : "no");
    }
    std::printf("bound: the published FP32 rate (the kernels' sums are 32-bit); fp16: the packed FP16 rate a 16-bit "
                "kernel could reach; predicted: products %.0f %%, attention %.0f %% of the single-issue FP32 rate, "
                "memory-bound kernels %.0f %% of the bandwidth, %.0f us a dispatch\n\n",
                100 * productShare, 100 * attentionShare, 100 * bandwidthShare, 1e6 * dispatchSeconds);
}

// The kernels as the step builds them, for the compiler's statistics: each tiled kernel in the
// three storages, attention at the step's three head widths, the reductions and element-wise ones.
std::vector<KernelLayout> stepKernels(const DeviceInfo& info) {
    const ProductTiles tiles = productTilesFor(info);
    const std::vector<std::uint32_t> tiled = {tiles.rows, tiles.columns, tiles.depth, tiles.rowsPerThread,
                                              tiles.columnsPerThread, tiles.threads()};
    // Push constants are declared at the 128 bytes every device takes, more than any kernel reads.
    constexpr std::uint32_t push = 128;
    std::vector<KernelLayout> kernels;
    for (const char* name : {"matmul", "conv2d"})
        for (const Storage s : {Storage::float32, Storage::float16, Storage::float16Weights})
            if (s == Storage::float32 || info.storage16Bit)
                kernels.push_back({name + std::string(storageSuffix(s)), tiled, 4, push, s != Storage::float32});
    const std::uint32_t threads = std::min<std::uint32_t>(64, std::bit_floor(info.maxWorkgroupInvocations));
    for (const std::uint32_t dim : {40u, 80u, 160u}) {
        const std::uint32_t slots = (dim + 7) / 8 * 8;
        std::uint32_t rows = 16, keys = 16;
        while (4ull * ((2 * rows + keys) * (slots + 1) + rows * keys + 3 * rows) > info.sharedMemoryBytes && rows > 4) {
            rows /= 2;
            keys /= 2;
        }
        kernels.push_back({"attention_f32", {rows, keys, slots, threads}, 5, push, false});
    }
    const std::uint32_t reduction = std::min<std::uint32_t>(256, std::bit_floor(std::min<std::uint32_t>(info.maxWorkgroupInvocations, 1024)));
    kernels.push_back({"group_norm_f32", {reduction}, 4, push, false});
    kernels.push_back({"layer_norm_f32", {reduction}, 4, push, false});
    kernels.push_back({"softmax_f32", {reduction}, 2, push, false});
    kernels.push_back({"binary_f32", {0, 256}, 3, push, false});
    kernels.push_back({"activation_f32", {0, 256}, 2, push, false});
    kernels.push_back({"upsample_nearest2_f32", {256}, 2, push, false});
    kernels.push_back({"concat_f32", {256}, 3, push, false});
    return kernels;
}

std::string kernelLabel(const KernelLayout& layout) {
    std::string label = layout.shader;
    if (layout.shader == "attention_f32")
        label += " d<=" + std::to_string(layout.specialisation[2]);
    return label;
}

// Each kernel compiled for the AMD family RADV's null device stands for; false where there is none.
bool printShaderStatistics(const char* family) {
    ::setenv("RADV_FORCE_FAMILY", family, 1);
    try {
        auto instance = std::make_shared<Instance>(false);
        const auto& devices = instance->devices();
        const auto radv = std::find_if(devices.begin(), devices.end(),
                                       [](const DeviceInfo& d) { return d.name.find("RADV") != std::string::npos; });
        if (radv == devices.end())
            return false;
        Device device(instance, radv->index, DeviceOptions{.shaderStatistics = true});
        if (!device.keepsShaderStatistics())
            return false;
        std::printf("Shaders on %s (RADV_FORCE_FAMILY=%s), subgroup %u, %u bytes of shared memory a workgroup\n",
                    radv->name.c_str(), family, radv->subgroupSize, radv->sharedMemoryBytes);
        std::printf("%-22s %6s %6s %8s %8s %9s %7s\n", "kernel", "SGPRs", "VGPRs", "SGPR sp.", "VGPR sp.", "LDS bytes", "instr.");
        int spilling = 0;
        for (const KernelLayout& layout : stepKernels(*radv)) {
            const auto executables = device.shaderStatistics(device.kernel(layout));
            for (const auto& statistics : executables) {
                auto figure = [&](const char* name) {
                    for (const ShaderStatistic& s : statistics)
                        if (s.name == name)
                            return s.value;
                    return -1.0;
                };
                const double spills = figure("Spilled SGPRs") + figure("Spilled VGPRs");
                spilling += spills > 0;
                std::printf("%-22s %6.0f %6.0f %8.0f %8.0f %9.0f %7.0f\n", kernelLabel(layout).c_str(), figure("SGPRs"),
                            figure("VGPRs"), figure("Spilled SGPRs"), figure("Spilled VGPRs"), figure("LDS size"),
                            figure("Instructions"));
            }
        }
        std::printf("%s\n\n", spilling ? "SOME KERNELS SPILL" : "no kernel spills");
        return true;
    } catch (const VulkanError& error) {
        std::printf("RADV_FORCE_FAMILY=%s: %s\n", family, error.what());
        return false;
    }
}

void printNullDeviceStatistics() {
    const char* asked = std::getenv("RADV_FORCE_FAMILY");
    const std::string given = asked ? asked : "";
    bool any = false;
    if (!given.empty()) {
        any = printShaderStatistics(given.c_str());
    } else {
        for (const char* family : {"navi21", "gfx1100"})
            any = printShaderStatistics(family) || any;
        ::unsetenv("RADV_FORCE_FAMILY");
    }
    if (!any)
        std::printf("No RADV null device (Mesa's RADV with RADV_FORCE_FAMILY): no shader statistics\n\n");
}

// One benchmark a GPU: the counters are the figures of the table, for the benchmark's JSON.
void BM_SD15GuidedStepRoofline(benchmark::State& state, const Gpu& gpu) {
    double bound = 0, predicted = 0;
    for (auto _ : state) {
        const Step step = guidedStep();
        bound = rooflineSeconds(step.dispatches(), gpu.fp32Tflops * 1e12, gpu.bandwidthGBs * 1e9);
        predicted = predictedSeconds(step.dispatches(), gpu);
        benchmark::DoNotOptimize(predicted);
    }
    state.counters["bound_ms"] = 1e3 * bound;
    state.counters["predicted_ms"] = 1e3 * predicted;
    state.counters["ratio"] = predicted / bound;
}

}  // namespace

int main(int argc, char** argv) {
    printStep(guidedStep());
    printNullDeviceStatistics();
    for (const Gpu& gpu : gpus)
        benchmark::RegisterBenchmark(("BM_SD15GuidedStepRoofline/" + std::string(gpu.name)).c_str(),
                                     [&gpu](benchmark::State& state) { BM_SD15GuidedStepRoofline(state, gpu); })
            ->Unit(benchmark::kMicrosecond);
    return pipelinebench::runBenchmarks(argc, argv);
}

#else

int main(int, char**) {
    std::printf("Built without Vulkan: no GPU roofline\n");
    return 0;
}

#endif

}  // namespace GpuStepRooflineBench

KAVRO_BENCH_PROGRAM(GpuStepRooflineBench);
