// The SD 1.5 guided step at 512² (the UNet on a batch of two: the prompt's and the empty prompt's
// latents) as the GPU path's kernels run it, reckoned from the UNet's shape with the executor's
// own kernels, fusions and tiles (UnetStepCosts.h; the tests hold that reckoning to what the
// executor dispatches): per kernel and for the whole step its dispatches, FLOPs and bytes moved,
// then on named GPUs the roofline's bound (each dispatch as long as its FLOPs at the published
// rate or its bytes at the published bandwidth need) beside a prediction that charges each
// kernel what its tiles and inner loops reach and each dispatch its launch. No GPU runs here:
// the figures come from shapes and published rates, and `make bench` on a machine with a GPU
// gives the real time. Where RADV's null device is available (RADV_FORCE_FAMILY) each kernel is
// compiled for it and its registers, spills and shared memory printed.

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#if KAVRO_HAS_VULKAN
#include "runtime/vulkan/ComputeKernels.h"
#include "runtime/vulkan/KernelCosts.h"
#include "runtime/vulkan/UnetStepCosts.h"
#include "runtime/vulkan/VulkanDevice.h"
#include "runtime/vulkan/VulkanError.h"
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace GpuStepRooflineBench {

#if KAVRO_HAS_VULKAN

using namespace StableDiffusion::runtime::vulkan;

namespace {

// Each GPU's peak rates and memory bandwidth as its vendor publishes them.
struct Gpu {
    const char* name;
    double fp32Tflops;  // the published FP32 rate
    double fp16Tflops;  // packed FP16 on the shader cores (no matrix units)
    double bandwidthGBs;
    // Whether the published FP32 rate counts a second FP32 issue per clock (RDNA3's dual issue)
    // that ordinary compiled shaders rarely reach; NVIDIA's second FP32 path is counted as reached.
    bool dualIssueCounted;
    std::uint32_t computeUnits;  // compute units, streaming multiprocessors or Xe cores
    bool integrated;
    std::uint32_t sharedMemoryBytes;  // a workgroup's, as the Vulkan driver reports it
};

const Gpu gpus[] = {
    {"AMD Radeon RX 7800 XT", 37.3, 74.6, 624, true, 60, false, 65536},
    {"NVIDIA GeForce RTX 4060", 15.1, 15.1, 272, false, 24, false, 49152},
    {"Intel Arc A770", 19.7, 39.3, 560, false, 32, false, 65536},
    {"AMD Radeon 780M (DDR5-5600)", 8.3, 16.6, 89.6, true, 12, true, 65536},
    {"NVIDIA GeForce RTX 3090", 35.6, 35.6, 936, false, 82, false, 49152},
};

// The product tiles the GPU's class takes, as the kernels choose them.
ProductTiles tilesOf(const Gpu& gpu) {
    DeviceInfo info;
    info.name = gpu.name;
    info.kind = gpu.integrated ? DeviceKind::integratedGPU : DeviceKind::discreteGPU;
    info.sharedMemoryBytes = gpu.sharedMemoryBytes;
    info.maxWorkgroupInvocations = 1024;
    return productTilesFor(info);
}

std::vector<KernelCost> stepOn(const Gpu& gpu) {
    UnetStepShape shape = sd15GuidedStep();
    shape.tiles = tilesOf(gpu);
    return unetStepDispatches(shape);
}

// What share of the single-issue FP32 rate each kind of kernel reaches, from its inner loop: a
// tiled product's thread does TM x TN fused multiply-adds for the TM + TN values it reads from
// shared memory at each step of the sum (8 x 8: 0.8 of its issue slots, 4 x 4: 0.67); the fused
// attention's threads do four for the five values they read (a key or value and four rows' queries
// or weights: 0.44); of that, staging the tiles, barriers, the online softmax and
// the epilogue leave three quarters. A product's workgroups run in waves, two of 8 x 8 or four of
// 4 x 4 a compute unit (their registers: 88-96 against 32-36 a thread on RADV), so a last partial
// wave idles the rest, and its tiles compute their padding too. Kernels bound by memory stream at
// 70 % of the bandwidth. Each dispatch waits for the one before (a barrier drains the GPU): 5 µs.
constexpr double loopShare = 0.75, bandwidthShare = 0.7, dispatchSeconds = 5e-6;

double workgroupsPerUnit(const ProductTiles& tiles) { return tiles.rowsPerThread >= 8 ? 2 : 4; }

double issueShare(const KernelCost& cost) {
    if (cost.kernel.starts_with("attention"))
        return 4.0 / 9.0;
    const double sums = double(cost.tiles.rowsPerThread) * cost.tiles.columnsPerThread;
    return sums / (sums + cost.tiles.rowsPerThread + cost.tiles.columnsPerThread);
}

// The predicted time of one dispatch.
double predictedSeconds(const KernelCost& cost, const Gpu& gpu) {
    const double singleIssue = gpu.fp32Tflops * 1e12 / (gpu.dualIssueCounted ? 2.0 : 1.0);
    {
        const bool product = cost.workgroups > 0;
        const bool attention = cost.kernel.starts_with("attention");
        double compute = 0;
        if (product) {
            const double slots = gpu.computeUnits * workgroupsPerUnit(cost.tiles);
            const double waves = std::ceil(double(cost.workgroups) / slots);
            compute = waves * slots / double(cost.workgroups) * double(cost.tiledFlops) / (singleIssue * issueShare(cost) * loopShare);
        } else if (attention) {
            compute = double(cost.flops) / (singleIssue * issueShare(cost) * loopShare);
        }
        const double memory = double(cost.bytes) / (gpu.bandwidthGBs * 1e9 * bandwidthShare);
        return std::max(compute, memory) + dispatchSeconds;
    }
}

double predictedSeconds(const std::vector<KernelCost>& dispatches, const Gpu& gpu) {
    double seconds = 0;
    for (const KernelCost& cost : dispatches)
        seconds += predictedSeconds(cost, gpu);
    return seconds;
}

void printStep() {
    KernelCounts counts;
    for (const KernelCost& cost : stepOn(gpus[0]))
        addCost(counts, cost);
    const ProductTiles large = tilesOf(gpus[0]), small = tilesOf(gpus[3]);
    std::printf("SD 1.5 guided step at 512x512 (UNet, batch 2, 16-bit weights, 32-bit activations and sums): per kernel and per step\n%s\n",
                countsReport(counts).c_str());
    std::printf("%-28s %6s %10s %10s %11s %11s %7s  %s\n", "GPU", "tiles", "bound ms", "fp16 ms", "predicted", "pred/bound", "<2x",
                "<0.25 s");
    for (const Gpu& gpu : gpus) {
        const std::vector<KernelCost> step = stepOn(gpu);
        const double bound = rooflineSeconds(step, gpu.fp32Tflops * 1e12, gpu.bandwidthGBs * 1e9);
        const double packed = rooflineSeconds(step, gpu.fp16Tflops * 1e12, gpu.bandwidthGBs * 1e9);
        const double predicted = predictedSeconds(step, gpu);
        std::printf("%-28s %6u %10.1f %10.1f %11.1f %11.2f %7s  %s\n", gpu.name, tilesOf(gpu).rows, 1e3 * bound, 1e3 * packed,
                    1e3 * predicted, predicted / bound, predicted <= 2 * bound ? "yes" : "no", predicted < 0.25 ? "yes" : "no");
    }
    // Where the predicted time goes: per kernel and GPU, and its share of the roofline's bound.
    std::printf("\npredicted ms per kernel (predicted / bound)\n%-22s", "kernel");
    for (const Gpu& gpu : gpus)
        std::printf(" %16.16s", gpu.name);
    std::printf("\n");
    for (const auto& [kernel, count] : counts) {
        std::printf("%-22s", kernel.c_str());
        for (const Gpu& gpu : gpus) {
            double predicted = 0, bound = 0;
            for (const KernelCost& cost : stepOn(gpu))
                if (cost.kernel == kernel) {
                    predicted += predictedSeconds(cost, gpu);
                    bound += rooflineSeconds(std::span(&cost, 1), gpu.fp32Tflops * 1e12, gpu.bandwidthGBs * 1e9);
                }
            std::printf(" %8.1f (%5.2f)", 1e3 * predicted, bound > 0 ? predicted / bound : 0.0);
        }
        std::printf("\n");
    }
    std::printf("bound: the published FP32 rate (the kernels' sums are 32-bit); fp16: the packed FP16 rate a 16-bit kernel could "
                "reach; predicted: products in %ux%u tiles (%ux%u a thread) on discrete GPUs, %ux%u (%ux%u) elsewhere, "
                "the large ones only where their grid has 256 workgroups or more, %.0f %% of the issue share their inner "
                "loops leave, in waves of %.0f (8x8) or %.0f (4x4) workgroups a compute unit; attention the same of 4/9; "
                "memory-bound kernels %.0f %% of the bandwidth; %.0f us a dispatch\n\n",
                large.rows, large.columns, large.rowsPerThread, large.columnsPerThread, small.rows, small.columns,
                small.rowsPerThread, small.columnsPerThread, 100 * loopShare, workgroupsPerUnit(large), workgroupsPerUnit(small),
                100 * bandwidthShare, 1e6 * dispatchSeconds);
}

// The kernels as the step builds them, for the compiler's statistics: each tiled kernel in the
// three storages, attention at the step's three head widths, the reductions and element-wise ones.
std::vector<KernelLayout> stepKernels(const DeviceInfo& info) {
    // The tiles of a discrete GPU of this family (the null device reports itself as one): its
    // large ones and the usual ones small grids take.
    DeviceInfo discrete = info;
    discrete.kind = DeviceKind::discreteGPU;
    const ProductTiles large = productTilesFor(discrete);
    // Push constants are declared at the 128 bytes every device takes, more than any kernel reads.
    constexpr std::uint32_t push = 128;
    std::vector<KernelLayout> kernels;
    for (const ProductTiles& tiles : {large, tilesForWork(large, 1, 1, 1)}) {
        const std::vector<std::uint32_t> tiled = {tiles.rows, tiles.columns, tiles.depth, tiles.rowsPerThread,
                                                  tiles.columnsPerThread, tiles.threads()};
        for (const char* name : {"matmul", "conv2d"})
            for (const Storage s : {Storage::float32, Storage::float16, Storage::float16Weights})
                if (s == Storage::float32 || info.storage16Bit)
                    kernels.push_back({name + std::string(storageSuffix(s)), tiled, 5, push, s != Storage::float32});
    }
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
    // The element-wise kernel as the step uses it: copies, SiLU, and a gated GELU's product.
    for (const std::uint32_t operation : {0u, 6u, 29u})
        kernels.push_back({"strided_f32", {operation, operation == 29 ? 0u : 1u, 256}, 3, push, false});
    kernels.push_back({"upsample_nearest2_f32", {256}, 2, push, false});
    return kernels;
}

std::string kernelLabel(const KernelLayout& layout) {
    std::string label = layout.shader;
    if (layout.shader == "attention_f32")
        label += " d<=" + std::to_string(layout.specialisation[2]);
    if (layout.shader.starts_with("matmul") || layout.shader.starts_with("conv2d"))
        label += " " + std::to_string(layout.specialisation[0]);
    if (layout.shader == "strided_f32")
        label += layout.specialisation[0] == 0 ? " copy" : layout.specialisation[0] == 6 ? " silu" : " a*gelu(b)";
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
        const std::vector<KernelCost> step = stepOn(gpu);
        bound = rooflineSeconds(step, gpu.fp32Tflops * 1e12, gpu.bandwidthGBs * 1e9);
        predicted = predictedSeconds(step, gpu);
        benchmark::DoNotOptimize(predicted);
    }
    state.counters["bound_ms"] = 1e3 * bound;
    state.counters["predicted_ms"] = 1e3 * predicted;
    state.counters["ratio"] = predicted / bound;
}

}  // namespace

int main(int argc, char** argv) {
    printStep();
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
