// The model runtime at real size, on a slice of the SD 1.5 UNet built in code: its first down
// block at 64 x 64 latents (a ResNet block, then a transformer block with 8-head self-attention
// over 4,096 tokens, cross-attention to 77 tokens and a GEGLU feed-forward), batch 2. One run
// reports, each against the other side measured alternately in the same run:
//   - the runtime layer against a direct TorchScript forward of the same module (target <= 1.05);
//   - time and minor page faults per call against the plain allocator, float32 both
//     (target <= 0.3x the time and at least 20x fewer faults);
//   - float32 with its 8-bit layers against float32, where the CPU has byte products (time and
//     relative L2 error);
//   - mixed bfloat16 against float32, where the CPU has native bfloat16 (target <= 0.5x the time,
//     relative L2 error <= 2%).
// Float32 is the 8-bit switch off throughout; with it on is the 8-bit precision.
// `AttentionSlices` runs the same module with its attention in slices of query rows against the
// whole score matrix at once, in each precision (target: peak resident growth of a call <= 0.3x
// at <= 1.1x the time). `AttentionSliceTime` times attention alone, sliced against whole, at one
// thread and at the full pool (target <= 1.05), in float32 and mixed precision.
// The `small` sizes are miniatures for CI's smoke run; the `full` ones run only outside it.

#include <StableDiffusion/MLModel.h>

#include <runtime/AttentionSlicing.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/MixedPrecision.h>
#include <testsupport/ModelFolder.h>

#include "PipelineOverhead.h"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RuntimeAtSizeBench {

using namespace StableDiffusion;
using testsupport::Parameter;
using testsupport::TinyModel;
using pipelinebench::median;
using pipelinebench::now;
using pipelinebench::statusField;

namespace {

struct SliceSize {
    const char* name;
    int channels;
    int side;        // latent height and width
    int heads;
    int contextChannels;
    int tokens;
    int timeChannels;
};

const SliceSize full{"full", 320, 64, 8, 768, 77, 1280};
const SliceSize small{"small", 32, 16, 8, 64, 8, 128};

std::string str(long v) { return std::to_string(v); }

Parameter uniform(const std::string& name, std::vector<std::int64_t> shape, std::int64_t fanIn, std::uint64_t seed) {
    return {name, std::move(shape), 0, 1.0 / std::sqrt(static_cast<double>(fanIn)), seed};
}

TinyModel unetSlice(const SliceSize& s) {
    const long c = s.channels, d = s.channels / s.heads, inner = 4 * s.channels;
    const std::string C = str(c), H = str(s.heads), D = str(d), S = str(s.side);
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.9g", 1.0 / std::sqrt(static_cast<double>(d)));
    const std::string source =
        "def attend(self, x, context, wq, wk, wv, wo, bo):\n"
        "    b = x.size(0)\n"
        "    q = (torch.linear(x, wq) * " + std::string(scale) + ").view(b, -1, " + H + ", " + D +
        ").transpose(1, 2).reshape(b * " + H + ", -1, " + D + ")\n"
        "    k = torch.linear(context, wk).view(b, -1, " + H + ", " + D + ").transpose(1, 2).reshape(b * " + H + ", -1, " + D + ")\n"
        "    v = torch.linear(context, wv).view(b, -1, " + H + ", " + D + ").transpose(1, 2).reshape(b * " + H + ", -1, " + D + ")\n"
        "    p = torch.softmax(torch.bmm(q, k.transpose(1, 2)), -1)\n"
        "    o = torch.bmm(p, v).view(b, " + H + ", -1, " + D + ").transpose(1, 2).reshape(b, -1, " + C + ")\n"
        "    return torch.linear(o, wo, bo)\n"
        "def forward(self, sample, temb, context):\n"
        "    h = torch.silu(torch.group_norm(sample, 32, self.n1_w, self.n1_b, 1e-5))\n"
        "    h = torch.conv2d(h, self.c1_w, self.c1_b, [1, 1], [1, 1])\n"
        "    h = h + torch.linear(torch.silu(temb), self.t_w, self.t_b).unsqueeze(2).unsqueeze(3)\n"
        "    h = torch.silu(torch.group_norm(h, 32, self.n2_w, self.n2_b, 1e-5))\n"
        "    x = sample + torch.conv2d(h, self.c2_w, self.c2_b, [1, 1], [1, 1])\n"
        "    h = torch.conv2d(torch.group_norm(x, 32, self.gn_w, self.gn_b, 1e-6), self.pi_w, self.pi_b)\n"
        "    t = h.flatten(2).transpose(1, 2)\n"
        "    n = torch.layer_norm(t, [" + C + "], self.l1_w, self.l1_b, 1e-5)\n"
        "    t = t + self.attend(n, n, self.q1, self.k1, self.v1, self.o1_w, self.o1_b)\n"
        "    n = torch.layer_norm(t, [" + C + "], self.l2_w, self.l2_b, 1e-5)\n"
        "    t = t + self.attend(n, context, self.q2, self.k2, self.v2, self.o2_w, self.o2_b)\n"
        "    f = torch.linear(torch.layer_norm(t, [" + C + "], self.l3_w, self.l3_b, 1e-5), self.f1_w, self.f1_b)\n"
        "    a, gate = f.chunk(2, -1)\n"
        "    t = t + torch.linear(a * torch.gelu(gate), self.f2_w, self.f2_b)\n"
        "    h = t.transpose(1, 2).reshape(x.size(0), " + C + ", " + S + ", " + S + ")\n"
        "    return x + torch.conv2d(h, self.po_w, self.po_b)\n";

    std::vector<Parameter> p;
    std::uint64_t seed = 1;
    auto norm = [&](const std::string& name) {
        p.push_back({name + "_w", {c}, 1.0});
        p.push_back({name + "_b", {c}, 0.0});
    };
    auto dense = [&](const std::string& w, const std::string& b, std::vector<std::int64_t> shape) {
        std::int64_t fanIn = 1;
        for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
        const std::int64_t out = shape[0];
        p.push_back(uniform(w, std::move(shape), fanIn, seed++));
        if (!b.empty()) p.push_back(uniform(b, {out}, fanIn, seed++));
    };
    norm("n1");
    dense("c1_w", "c1_b", {c, c, 3, 3});
    dense("t_w", "t_b", {c, s.timeChannels});
    norm("n2");
    dense("c2_w", "c2_b", {c, c, 3, 3});
    norm("gn");
    dense("pi_w", "pi_b", {c, c, 1, 1});
    norm("l1");
    dense("q1", "", {c, c});
    dense("k1", "", {c, c});
    dense("v1", "", {c, c});
    dense("o1_w", "o1_b", {c, c});
    norm("l2");
    dense("q2", "", {c, c});
    dense("k2", "", {c, s.contextChannels});
    dense("v2", "", {c, s.contextChannels});
    dense("o2_w", "o2_b", {c, c});
    norm("l3");
    dense("f1_w", "f1_b", {2 * inner, c});
    dense("f2_w", "f2_b", {c, inner});
    dense("po_w", "po_b", {c, c, 1, 1});

    return TinyModel{source,
                     {{"sample", {2, s.channels, s.side, s.side}},
                      {"temb", {2, s.timeChannels}},
                      {"encoder_hidden_states", {2, s.tokens, s.contextChannels}}},
                     {{"out", {2, s.channels, s.side, s.side}}},
                     std::move(p)};
}

// Uniform values in -1...1 from a fixed linear congruential sequence.
MLShapedArray<float> noise(Shape shape, std::uint32_t seed) {
    return MLShapedArray<float>::filled(std::move(shape), [&](std::span<float> b) {
        std::uint32_t x = seed;
        for (auto& v : b) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<float>(x >> 8) / static_cast<float>(1u << 23) - 1.0f;
        }
    });
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Path {
    const char* name;
    std::function<void()> call;
    bool largeBuffers;
    std::vector<double> seconds;
    std::vector<double> faults;
    std::vector<double> mapped;  // large buffers mapped afresh

    // One unmeasured call first: the runtime's buffer cache holds no more than the largest live
    // total so far, so the paths' different buffer sizes (float32 against bfloat16) displace each
    // other's, which a generation, calling one model step after step, does not do.
    void measure() {
        runtime::useLargeBufferAllocator(largeBuffers);
        call();
        const auto missesBefore = runtime::largeBufferStatistics().misses;
        const long faultsBefore = minorFaults();
        const double start = now();
        call();
        seconds.push_back(now() - start);
        faults.push_back(static_cast<double>(minorFaults() - faultsBefore));
        mapped.push_back(static_cast<double>(runtime::largeBufferStatistics().misses - missesBefore));
        runtime::useLargeBufferAllocator(true);
    }
};

double relativeL2(const MLMultiArray& a, const MLMultiArray& b) {
    double difference = 0, magnitude = 0;
    for (std::size_t i = 0; i < b.count(); ++i) {
        const double x = a.scalarAsDouble(i), y = b.scalarAsDouble(i);
        difference += (x - y) * (x - y);
        magnitude += y * y;
    }
    return std::sqrt(difference / magnitude);
}

void BM_UnetSlice(benchmark::State& state, const SliceSize* size) {
    const SliceSize& s = *size;
    testsupport::TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "UnetSlice.mlmodelc", unetSlice(s));

    const auto sample = noise({2, s.channels, s.side, s.side}, 1);
    const auto temb = noise({2, s.timeChannels}, 2);
    const auto context = noise({2, s.tokens, s.contextChannels}, 3);
    const MLFeatureProvider features({{"sample", MLMultiArray(sample)},
                                      {"temb", MLMultiArray(temb)},
                                      {"encoder_hidden_states", MLMultiArray(context)}});

    const auto precisions = pipelinebench::precisions();
    auto fp32 = MLModel::load(folder, precisions.front().configuration);
    auto module = torch::jit::load((folder / "model.pt").string());
    module.eval();
    auto tensor = [](const MLShapedArray<float>& a) {
        std::vector<std::int64_t> sizes(a.shape().begin(), a.shape().end());
        return torch::from_blob(const_cast<float*>(a.scalars().data()), sizes);
    };
    const std::vector<c10::IValue> directInputs{tensor(sample), tensor(temb), tensor(context)};

    MLFeatureProvider fp32Result;
    std::vector<Path> paths{
        {"plain allocator, layer", [&] { benchmark::DoNotOptimize(fp32->prediction(features)); }, false},
        {"large buffers, layer", [&] { fp32Result = fp32->prediction(features); }, true},
        {"large buffers, direct forward",
         [&] {
             c10::InferenceMode guard;
             benchmark::DoNotOptimize(module.forward(directInputs));
         },
         true},
    };
    // The other precisions against float32, each with a path of its own.
    struct Other {
        const pipelinebench::Precision& precision;
        std::unique_ptr<MLModel> model;
        std::string label;
        MLFeatureProvider result;
        std::size_t path;
    };
    std::vector<Other> others;
    others.reserve(precisions.size());  // the paths hold references to them
    for (std::size_t p = 1; p < precisions.size(); ++p) {
        auto& other = others.emplace_back(Other{precisions[p], MLModel::load(folder, precisions[p].configuration),
                                                std::string("large buffers, layer, ") + precisions[p].name, {},
                                                paths.size()});
        // The first call of mixed precision or 8-bit layers also runs float32 once, to check its error.
        other.result = other.model->prediction(features);
        paths.push_back({other.label.c_str(), [&] { other.result = other.model->prediction(features); }, true});
    }

    for (auto& path : paths) {
        path.measure();  // warm: first-use allocations, the executor's profiling run
        path.seconds.clear();
        path.faults.clear();
        path.mapped.clear();
    }
    // Each round starts at another path, so that what one path leaves behind (a heap trimmed by
    // the plain allocator, caches filled by another) falls on each in turn.
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < paths.size(); ++i) paths[(round + i) % paths.size()].measure();
        ++round;
    }

    for (const auto& path : paths) {
        std::printf("  %-32s %8.3f s  %10.0f minor faults  %4.0f buffers mapped per call\n", path.name,
                    median(path.seconds), median(path.faults), median(path.mapped));
    }
    const auto buffers = runtime::largeBufferStatistics();
    std::printf("  large buffers between calls: %.0f MB live, %.0f MB kept for reuse; largest live total %.0f MB\n",
                buffers.liveBytes / 1048576.0, buffers.cachedBytes / 1048576.0, buffers.peakLiveBytes / 1048576.0);
    const double plain = median(paths[0].seconds), layer = median(paths[1].seconds), direct = median(paths[2].seconds);
    const double plainFaults = median(paths[0].faults), layerFaults = std::max(1.0, median(paths[1].faults));
    state.counters["layer_over_direct"] = layer / direct;
    state.counters["time_over_plain"] = layer / plain;
    state.counters["plain_faults_over_faults"] = plainFaults / layerFaults;
    std::printf("UnetSlice/%s: layer / direct forward = %.3f (target <= 1.05); time / plain allocator = %.3f "
                "(target <= 0.3); minor faults %.0f -> %.0f per call, %.0fx fewer (target >= 20x)\n",
                s.name, layer / direct, layer / plain, plainFaults, median(paths[1].faults), plainFaults / layerFaults);
    bool bf16 = false;
    for (const auto& other : others) {
        const double time = median(paths[other.path].seconds);
        const double error = relativeL2(*other.result.featureValue("out"), *fp32Result.featureValue("out"));
        if (other.model->precision() == MLModelPrecision::bfloat16Mixed) {
            bf16 = true;
            state.counters["bf16_over_fp32"] = time / layer;
            state.counters["bf16_rel_l2"] = error;
            std::printf("UnetSlice/%s: bfloat16 / float32 = %.3f (target <= 0.5); relative L2 error %.3f%% (target <= 2%%)\n",
                        s.name, time / layer, 100 * error);
        } else if (std::string_view(other.precision.name) == "8-bit") {
            state.counters["eight_bit_over_fp32"] = time / layer;
            state.counters["eight_bit_rel_l2"] = error;
            std::printf("UnetSlice/%s: float32 with its 8-bit layers / float32 = %.3f; relative L2 error %.3f%%\n", s.name,
                        time / layer, 100 * error);
        }
    }
    if (!bf16) std::printf("UnetSlice/%s: this CPU has no native bfloat16 here; float32 runs in its stead\n", s.name);
    std::fflush(stdout);
}

void BM_AttentionSlices(benchmark::State& state, const SliceSize* size) {
    const SliceSize& s = *size;
    testsupport::TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "UnetSlice.mlmodelc", unetSlice(s));
    const auto sample = noise({2, s.channels, s.side, s.side}, 1);
    const auto temb = noise({2, s.timeChannels}, 2);
    const auto context = noise({2, s.tokens, s.contextChannels}, 3);
    const MLFeatureProvider features({{"sample", MLMultiArray(sample)},
                                      {"temb", MLMultiArray(temb)},
                                      {"encoder_hidden_states", MLMultiArray(context)}});
    const std::size_t slicedBudget = runtime::attentionSliceBudget();
    const bool resetPeak = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");

    struct Side {
        const char* name;
        std::size_t budget;
        std::vector<double> seconds, peaks;
    };
    const auto precisions = pipelinebench::precisions();
    std::vector<std::vector<Side>> results;
    std::vector<std::unique_ptr<MLModel>> models;
    for (const auto& precision : precisions) {
        models.push_back(MLModel::load(folder, precision.configuration));
        models.back()->prediction(features);  // the precision check, the executor's profiling
        results.push_back({{"whole", SIZE_MAX, {}, {}}, {"sliced", slicedBudget, {}, {}}});
    }
    // One call to fill the buffer cache, then the measured one; the growth is over the process
    // with no cached buffers, so each side's own buffers count.
    auto measure = [&](const MLModel& model, Side& side) {
        runtime::setAttentionSliceBudget(side.budget);
        releaseUnusedRuntimeMemory();
        const std::size_t baseline = statusField("VmRSS:").value_or(0);
        if (resetPeak) std::ofstream("/proc/self/clear_refs") << "5";
        benchmark::DoNotOptimize(model.prediction(features));
        const double start = now();
        benchmark::DoNotOptimize(model.prediction(features));
        side.seconds.push_back(now() - start);
        side.peaks.push_back(static_cast<double>(statusField("VmHWM:").value_or(0)) - static_cast<double>(baseline));
    };
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t m = 0; m < models.size(); ++m) {
            for (std::size_t i = 0; i < 2; ++i) measure(*models[m], results[m][(round + i) % 2]);
        }
        ++round;
    }
    runtime::setAttentionSliceBudget(slicedBudget);
    for (std::size_t m = 0; m < models.size(); ++m) {
        const std::string precision = pipelinebench::ranAs(precisions[m], *models[m]);
        const auto& whole = results[m][0];
        const auto& sliced = results[m][1];
        const double peakRatio = median(sliced.peaks) / median(whole.peaks);
        const double timeRatio = median(sliced.seconds) / median(whole.seconds);
        std::printf("AttentionSlices/%s, %s: whole %.3f s, peak growth %.0f MB; sliced %.3f s, peak growth %.0f MB; "
                    "peak ratio %.3f (target <= 0.3)%s, time ratio %.3f (target <= 1.1)\n",
                    s.name, precision.c_str(), median(whole.seconds), median(whole.peaks) / 1048576.0, median(sliced.seconds),
                    median(sliced.peaks) / 1048576.0, peakRatio, resetPeak ? "" : " (peak not resettable here)",
                    timeRatio);
        const std::string key = precisions[m].key;
        state.counters[key + "_peak_ratio"] = peakRatio;
        state.counters[key + "_time_ratio"] = timeRatio;
    }
    std::fflush(stdout);
}

// Attention alone, as the importer writes the UNet's (projections, heads split, scaled scores,
// softmax, the product with the values, heads joined, the output projection), self-attention
// over the slice size's tokens: its time in slices of query rows against the whole score matrix,
// at one thread and at the process's full pool, in each precision (target: sliced / whole <= 1.05).
TinyModel attentionOnly(const SliceSize& s) {
    const long c = s.channels, d = s.channels / s.heads;
    const std::string C = str(c), H = str(s.heads), D = str(d);
    const std::string source =
        "def forward(self, x):\n"
        "    b = x.size(0)\n"
        "    n = x.size(1)\n"
        "    q = torch.linear(x, self.wq).view(b, n, " + H + ", " + D + ").transpose(1, 2).reshape(b * " + H + ", n, " + D + ")\n"
        "    k = torch.linear(x, self.wk).view(b, n, " + H + ", " + D + ").transpose(1, 2).reshape(b * " + H + ", n, " + D + ")\n"
        "    v = torch.linear(x, self.wv).view(b, n, " + H + ", " + D + ").transpose(1, 2).reshape(b * " + H + ", n, " + D + ")\n"
        "    s = torch.matmul(q, k.transpose(1, 2)) * (1.0 / float(" + D + ") ** 0.5)\n"
        "    o = torch.matmul(torch.softmax(s, -1), v)\n"
        "    o = o.view(b, " + H + ", n, " + D + ").transpose(1, 2).reshape(b, n, " + C + ")\n"
        "    return torch.linear(o, self.wo, self.bo)\n";
    std::vector<Parameter> p{uniform("wq", {c, c}, c, 1), uniform("wk", {c, c}, c, 2), uniform("wv", {c, c}, c, 3),
                             uniform("wo", {c, c}, c, 4), uniform("bo", {c}, c, 5)};
    const std::vector<int> shape{2, s.side * s.side, s.channels};
    return TinyModel{source, {{"x", shape}}, {{"out", shape}}, std::move(p)};
}

void BM_AttentionSliceTime(benchmark::State& state, const SliceSize* size) {
    const SliceSize& s = *size;
    testsupport::TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "Attention.mlmodelc", attentionOnly(s));
    const auto x = noise({2, s.side * s.side, s.channels}, 4);
    const MLFeatureProvider features({{"x", MLMultiArray(x)}});
    // Both sides run the program as stored, directly (in mixed precision under the same autocast
    // rules), so that the ratio is the slicing's alone: the whole product without the runtime's
    // rewrite, and the program with its attention rewritten as a load rewrites it. (What the
    // runtime layer adds around a call is UnetSlice's figure.)
    auto module = torch::jit::load((folder / "model.pt").string());
    module.eval();
    auto rewritten = torch::jit::load((folder / "model.pt").string());
    rewritten.eval();
    {
        auto graph = rewritten.get_method("forward").graph();
        torch::jit::Inline(*graph);
        if (runtime::sliceAttention(graph) != 1) {
            state.SkipWithError("the attention was not rewritten");
            return;
        }
    }
    const std::vector<c10::IValue> direct{
        torch::from_blob(const_cast<float*>(x.scalars().data()), {2, s.side * s.side, s.channels})};
    // The program runs directly here, never through the runtime's 8-bit layers: float32 and mixed.
    const auto precisions = pipelinebench::precisions(false);
    std::vector<std::unique_ptr<MLModel>> models;
    for (const auto& precision : precisions) {
        models.push_back(MLModel::load(folder, precision.configuration));
        models.back()->prediction(features);  // the precision check
    }
    auto forward = [&](torch::jit::Module& program, const MLModel& model) {
        c10::InferenceMode inference;
        torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
        std::optional<runtime::MixedPrecisionScope> mixed;
        if (model.precision() == MLModelPrecision::bfloat16Mixed) mixed.emplace();
        benchmark::DoNotOptimize(program.forward(direct));
    };
    const int full = runtimeThreadCount();
    std::vector<int> threadCounts{1};
    if (full > 1) threadCounts.push_back(full);
    // [model][threads][whole, sliced]
    std::vector<std::vector<std::array<std::vector<double>, 2>>> seconds(
        models.size(), std::vector<std::array<std::vector<double>, 2>>(threadCounts.size()));
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t m = 0; m < models.size(); ++m) {
            for (std::size_t t = 0; t < threadCounts.size(); ++t) {
                at::set_num_threads(threadCounts[t]);
                for (std::size_t i = 0; i < 2; ++i) {
                    const std::size_t side = (round + i) % 2;
                    auto call = [&] {
                        forward(side == 0 ? module : rewritten, *models[m]);
                    };
                    call();  // this side's buffers
                    const double start = now();
                    call();
                    seconds[m][t][side].push_back(now() - start);
                }
            }
        }
        ++round;
    }
    at::set_num_threads(full);
    for (std::size_t m = 0; m < models.size(); ++m) {
        for (std::size_t t = 0; t < threadCounts.size(); ++t) {
            const double whole = median(seconds[m][t][0]), sliced = median(seconds[m][t][1]);
            const std::string key = std::string(precisions[m].key) + "_" + std::to_string(threadCounts[t]) + "t";
            state.counters[key + "_sliced_over_whole"] = sliced / whole;
            std::printf("AttentionSliceTime/%s, %s, %d thread%s: whole %.3f s, sliced %.3f s, sliced / whole %.3f "
                        "(target <= 1.05)\n",
                        s.name, pipelinebench::ranAs(precisions[m], *models[m]).c_str(), threadCounts[t], threadCounts[t] == 1 ? "" : "s",
                        whole, sliced, sliced / whole);
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = pipelinebench::isSmokeRun(argc, argv);
    benchmark::RegisterBenchmark("UnetSlice/small", BM_UnetSlice, &small)
        ->Iterations(smoke ? 1 : 5)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("AttentionSlices/small", BM_AttentionSlices, &small)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("AttentionSliceTime/small", BM_AttentionSliceTime, &small)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (!smoke) {
        benchmark::RegisterBenchmark("AttentionSliceTime/full", BM_AttentionSliceTime, &full)
            ->Iterations(5)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("UnetSlice/full", BM_UnetSlice, &full)
            ->Iterations(3)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("AttentionSlices/full", BM_AttentionSlices, &full)
            ->Iterations(3)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace RuntimeAtSizeBench

KAVRO_BENCH_PROGRAM(RuntimeAtSizeBench);
