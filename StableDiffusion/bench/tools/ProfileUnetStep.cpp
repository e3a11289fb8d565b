// Where the time of one denoising step goes: one UNet call of a model folder, as a generation
// makes it (mixed precision where the CPU has native bfloat16, the decision recorded by a first
// call), timed per operation of its graph and summed by kind, with the arithmetic of the products,
// convolutions and attention and the rate each kind achieved. The whole call's rate is set beside
// rates measured in the same run, so that a loaded host shows in them too: in mixed precision the
// library's product of two large bfloat16 matrices and the cores' bfloat16 dot-product peak; in
// float32 the cores' fused multiply-add peak, of which each kind's rate is given as a share too.
//
//   ProfileUnetStep <folder> [cpuOnly] [--float32] [--model NAME.mlmodelc] [--rows N]
//   ProfileUnetStep <folder> [cpuOnly] [--float32] --few-step
//   ProfileUnetStep <folder> cpuOnly --eight-bit [--rows N] [--by-shape] [--avx2 | --avx-vnni]
//
// --float32 keeps every product of a float32 model in 32 bits, whatever its 8-bit decision says.
// --model profiles another model of the folder (VAEDecoder.mlmodelc); --rows calls a UNet with
// fewer rows than declared (1: a call at guidance 1). --few-step sets a one-row UNet call against
// a two-row one and the decoder against the one-row call, alternating, then times each by kind.
// --eight-bit sets a float32 call with every layer the 8-bit products take in 8 bits against the
// call in float32, alternating, and lists each layer's departure from float32 (--by-shape: all).
// --avx2 and --avx-vnni run it as a CPU of that class runs it (as KAVRO_CPU=avx2 or avx-vnni does):
// all of that class's kernels, its byte products and the float32 kernels in 8-lane vectors.
//
// With --miniature it profiles the miniature of the real-size folder (with --eight-bit, sets its
// 8-bit call against float32), so CI sees the tool run.

#include <StableDiffusion/MLModel.h>

#include <runtime/AVX512Math.h>
#include <runtime/AttentionSlicing.h>
#include <runtime/BFloat16Kernels.h>
#include <runtime/BlockAttention.h>
#include <runtime/CpuClass.h>
#include <runtime/EightBitProducts.h>
#include <runtime/Float32BlockAttention.h>
#include <runtime/HeldProducts.h>
#include <runtime/PackedProducts.h>

#include "../FusedMultiplyAddRate.h"

#include <testsupport/BenchPrograms.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SD15SizeFolder.h>

#include <ATen/ATen.h>
#include <ATen/core/function_schema.h>
#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace ProfileUnetStep {

namespace {

using Clock = std::chrono::steady_clock;

// Operations the graph calls directly; what they call in turn is part of their time.
struct OperationTimes {
    struct Entry {
        double seconds = 0;
        int calls = 0;
        double flops = 0;  // of the products it makes (multiply and add counted apart)
    };
    std::map<std::string, Entry> byName;
};

thread_local int depth = 0;
OperationTimes* recording = nullptr;

struct Started : at::ObserverContext {
    Clock::time_point at;
    std::vector<c10::IValue> inputs;  // the call's own arguments, as it started
};

std::unique_ptr<at::ObserverContext> onStart(const at::RecordFunction& fn) {
    if (depth++ != 0) return nullptr;
    auto started = std::make_unique<Started>();
    // The interpreter may hand over more of its stack than the call's own arguments, which are last.
    c10::ArrayRef<const c10::IValue> inputs = fn.inputs();
    if (const auto schema = fn.operator_schema(); schema && schema->arguments().size() <= inputs.size()) {
        inputs = inputs.slice(inputs.size() - schema->arguments().size());
    }
    started->inputs.assign(inputs.begin(), inputs.end());
    started->at = Clock::now();
    return started;
}

const at::Tensor* tensorAt(c10::ArrayRef<const c10::IValue> values, std::size_t index) {
    return index < values.size() && values[index].isTensor() ? &values[index].toTensor() : nullptr;
}

// The arithmetic of a product, convolution or attention call, from its operands' and result's
// shapes: 2 × (result elements) × (the length each is summed over). Zero for other operations.
double productFlops(const std::string& name, c10::ArrayRef<const c10::IValue> inputs, c10::ArrayRef<const c10::IValue> outputs) {
    const at::Tensor* out = tensorAt(outputs, 0);
    if (!out) return 0;
    const auto resultTimes = [&](const at::Tensor* operand, std::int64_t dimension) {
        return operand && operand->dim() > 0 ? 2.0 * static_cast<double>(out->numel()) * static_cast<double>(operand->size(dimension)) : 0.0;
    };
    if (name == "aten::linear" || name == "sdruntime::linear_held" || name == "sdruntime::linear_held_add" || name == "aten::matmul" || name == "aten::mm" || name == "aten::bmm" || name == "sdruntime::matmul_fixed_order" || name == "sdruntime::linear_fixed_order") return resultTimes(tensorAt(inputs, 0), -1);
    // Both halves of the product make the one result.
    if (name == "sdruntime::linear_held_gated_gelu") return 2 * resultTimes(tensorAt(inputs, 0), -1);
    if (name == "aten::addmm" || name == "aten::baddbmm" || name == "sdruntime::added_scores") return resultTimes(tensorAt(inputs, 1), -1);
    if (name == "sdruntime::scaled_scores") return resultTimes(tensorAt(inputs, 0), -1);
    if (name == "aten::conv1d" || name == "aten::conv2d" || name == "aten::conv3d" || name == "aten::_convolution" ||
        name == "sdruntime::convolution_held" || name == "sdruntime::convolution_held_add" ||
        name == "sdruntime::convolution_held_channels_last" || name == "sdruntime::conv2d_fixed_order") {
        const at::Tensor* weight = tensorAt(inputs, 1);
        if (!weight) return 0.0;
        auto sizes = StableDiffusion::runtime::heldWeightSizes(*weight);
        if (sizes.empty()) sizes = weight->sizes().vec();
        if (sizes.empty() || sizes[0] == 0) return 0.0;
        std::int64_t perOutput = 1;
        for (std::size_t i = 1; i < sizes.size(); ++i) perOutput *= sizes[i];
        return 2.0 * static_cast<double>(out->numel()) * static_cast<double>(perOutput);
    }
    // The autoencoder's convolutions at image resolution, with the normalisation or doubling
    // before them: the 3 x 3 weight, and a 1 x 1 shortcut's when there is one.
    if (name == "sdruntime::norm_silu_conv2d" || name == "sdruntime::upsample_nearest_conv2d") {
        double flops = 0;
        for (const std::size_t index : name == "sdruntime::norm_silu_conv2d" ? std::vector<std::size_t>{5, 8} : std::vector<std::size_t>{2}) {
            const at::Tensor* weight = tensorAt(inputs, index);
            if (weight && weight->dim() == 4) flops += 2.0 * static_cast<double>(out->numel()) * static_cast<double>(weight->numel() / weight->size(0));
        }
        return flops;
    }
    if (name == "aten::conv_transpose2d") {
        const at::Tensor *input = tensorAt(inputs, 0), *weight = tensorAt(inputs, 1);
        return input && weight && weight->dim() > 0
                   ? 2.0 * static_cast<double>(input->numel()) * static_cast<double>(weight->numel() / weight->size(0))
                   : 0.0;
    }
    const bool splitHeads = name == "sdruntime::attention_split_heads";
    if (name == "sdruntime::attention_by_rows" || name == "sdruntime::attention_heads_merged" || splitHeads) {
        // q [.., n, d] by k [.., d, m] (split heads: [.., m, d]) for the scores, then by v [.., m, e]
        // for the weighted sum.
        const at::Tensor *q = tensorAt(inputs, 0), *k = tensorAt(inputs, 1), *v = tensorAt(inputs, 2);
        if (!q || !k || !v || q->dim() < 2 || k->dim() < 2 || q->size(-1) == 0) return 0;
        const double rows = static_cast<double>(q->numel() / q->size(-1));
        const double keys = static_cast<double>(splitHeads ? k->size(-2) : k->size(-1));
        return 2.0 * rows * keys * static_cast<double>(q->size(-1) + v->size(-1));
    }
    return 0;
}

// Operations are told apart by their first two operands' shapes too (--by-shape).
bool byShape = false;

// " [2,4096,320] bf16 strided, [320,320] bf16": the shapes and types of the first two operands that
// are tensors, and whether the first is laid out other than row after row.
std::string operandsOf(const std::vector<c10::IValue>& inputs) {
    std::string text;
    for (std::size_t i = 0; i < 2 && i < inputs.size() && inputs[i].isTensor(); ++i) {
        const at::Tensor& t = inputs[i].toTensor();
        text += i == 0 ? " [" : ", [";
        for (std::int64_t d = 0; d < t.dim(); ++d) text += (d ? "," : "") + std::to_string(t.size(d));
        text += std::string("] ") + (t.scalar_type() == at::kBFloat16 ? "bf16" : t.scalar_type() == at::kFloat ? "f32" : "other");
        if (i == 0 && !t.is_contiguous()) text += " strided";
    }
    return text;
}

void onEnd(const at::RecordFunction& fn, at::ObserverContext* context) {
    --depth;
    if (!context || !recording) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - static_cast<Started*>(context)->at).count();
    auto& entry = recording->byName[byShape ? fn.name() + operandsOf(static_cast<Started*>(context)->inputs) : fn.name()];
    entry.seconds += seconds;
    ++entry.calls;
    const auto& inputs = static_cast<Started*>(context)->inputs;
    const auto& outputs = fn.outputs();
    entry.flops += productFlops(fn.name(), c10::ArrayRef<const c10::IValue>(inputs.data(), inputs.size()),
                                c10::ArrayRef<const c10::IValue>(outputs.data(), outputs.size()));
}

const char* kindOf(const std::string& name) {
    static const std::vector<std::pair<const char*, std::vector<const char*>>> kinds = {
        {"matrix products", {"aten::linear", "sdruntime::linear_held", "sdruntime::linear_held_add", "sdruntime::linear_held_gated_gelu", "aten::matmul", "aten::mm", "aten::bmm", "aten::addmm", "aten::baddbmm",
                             "sdruntime::added_scores", "sdruntime::scaled_scores", "sdruntime::matmul_fixed_order",
                             "sdruntime::linear_fixed_order"}},
        {"convolutions", {"aten::conv1d", "aten::conv2d", "aten::conv3d", "aten::_convolution", "aten::conv_transpose2d",
                          "sdruntime::convolution_held", "sdruntime::convolution_held_add",
                          "sdruntime::convolution_held_channels_last", "sdruntime::conv2d_fixed_order",
                          "sdruntime::norm_silu_conv2d", "sdruntime::upsample_nearest_conv2d"}},
        {"normalisations", {"aten::group_norm", "aten::layer_norm", "sdruntime::group_norm_silu", "sdruntime::group_norm_for_products",
                            "sdruntime::layer_norm_for_products"}},
        {"attention softmax", {"aten::softmax"}},
        {"attention by rows", {"sdruntime::attention_by_rows", "sdruntime::attention_heads_merged",
                                "sdruntime::attention_split_heads"}},
        {"copies and joins", {"aten::to", "aten::contiguous", "aten::cat", "sdruntime::join_rows", "aten::clone",
                              "aten::copy_", "aten::reshape", "aten::flatten", "aten::chunk"}},
    };
    for (const auto& [kind, names] : kinds) {
        if (std::find(names.begin(), names.end(), name.substr(0, name.find(' '))) != names.end()) return kind;
    }
    return "element-wise and other";
}

// Inputs as declared, or at `rows` rows where the declared batch is longer (a UNet's call at
// guidance 1 takes the prompt's row alone).
StableDiffusion::MLFeatureProvider randomInputs(const StableDiffusion::MLModelDescription& description, int rows = 0) {
    using namespace StableDiffusion;
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    MLFeatureProvider features;
    for (const auto& input : description.inputs) {
        Shape shape = input.shape;
        if (rows > 0 && !shape.empty() && shape.front() > rows) shape.front() = rows;
        auto values = MLShapedArray<float>::filled(shape, [&](std::span<float> buffer) {
            for (auto& v : buffer) v = normal(random);
        });
        features.set(input.name, MLMultiArray(values));
    }
    return features;
}

// What a call's rate is measured against, in the same run: the library's own product of two
// `side` x `side` bfloat16 matrices (median of three), and the most the cores' bfloat16 dot
// products can do.
double largeProductRate(std::int64_t side) {
    c10::InferenceMode inference;
    const at::Tensor a = at::randn({side, side}).to(at::kBFloat16), b = at::randn({side, side}).to(at::kBFloat16);
    at::matmul(a, b);
    std::vector<double> seconds;
    for (int round = 0; round < 3; ++round) {
        const auto began = Clock::now();
        at::matmul(a, b);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return 2.0 * double(side) * double(side) * double(side) / seconds[1];
}

#if defined(__x86_64__)
// GCC 12's vector set-ups start from a deliberately undefined vector, which its flow analysis reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// `rounds` of twelve independent dot-product instructions, each 16 lanes of two multiplies and
// two additions: nothing but the arithmetic units' throughput limits it.
SD_AVX512_BF16 float dotProductRounds(std::int64_t rounds) {
    __m512 sums[12];
    for (auto& sum : sums) sum = _mm512_setzero_ps();
    auto ones = reinterpret_cast<__m512bh>(_mm512_set1_epi32(0x3F803F80));
    for (std::int64_t round = 0; round < rounds; ++round) {
#pragma GCC unroll 12
        for (auto& sum : sums) sum = _mm512_dpbf16_ps(sum, ones, ones);
        asm volatile("" : "+v"(ones));
    }
    float total = 0;
    for (const auto& sum : sums) total += _mm512_reduce_add_ps(sum);
    return total;
}
#pragma GCC diagnostic pop
#endif

// The most the cores' 32-bit fused multiply-adds can do, on as many threads as the runtime uses.
// Its vector width in `lanes`.
double fusedMultiplyAddPeak(int& lanes) { return benchrates::fusedMultiplyAddPeak(at::get_num_threads(), 100'000'000, lanes); }

// Requires hasBFloat16Kernels().
double dotProductPeak() {
#if defined(__x86_64__)
    const std::int64_t threads = at::get_num_threads(), rounds = 200'000'000;
    std::atomic<float> sink{0};
    std::vector<std::thread> cores;
    const auto began = Clock::now();
    for (std::int64_t t = 0; t < threads; ++t) cores.emplace_back([&] { sink = sink + dotProductRounds(rounds); });
    for (auto& core : cores) core.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return double(threads) * double(rounds) * 12 * 64 / seconds;
#else
    return 0;
#endif
}

// The model of the folder profiled (--model), and the rows of its calls (--rows; 0: as declared).
std::string profiledModel = "Unet.mlmodelc";
int callRows = 0;
// --float32: every product in 32-bit floats, the model's 8-bit decision left aside.
bool withoutEightBit = false;

StableDiffusion::MLModelConfiguration configurationFor(StableDiffusion::MLComputeUnits units) {
    StableDiffusion::MLModelConfiguration configuration{units};
    if (withoutEightBit) configuration.eightBitProducts = false;
    return configuration;
}

// One call timed by operation: the seconds of each kind, and the call's whole time.
struct KindTimes {
    std::map<std::string, OperationTimes::Entry> byKind;
    std::vector<std::pair<std::string, OperationTimes::Entry>> longest;
    double total = 0;
};

KindTimes timedByKind(const StableDiffusion::MLModel& model, const StableDiffusion::MLFeatureProvider& inputs,
                      const StableDiffusion::MLPredictionOptions& options) {
    OperationTimes times;
    recording = &times;
    auto handle = at::addThreadLocalCallback(at::RecordFunctionCallback(onStart, onEnd)
                                                 .needsInputs(true)
                                                 .needsOutputs(true)
                                                 .scopes({at::RecordScope::FUNCTION, at::RecordScope::USER_SCOPE}));
    const auto start = Clock::now();
    model.prediction(inputs, options);
    KindTimes kinds;
    kinds.total = std::chrono::duration<double>(Clock::now() - start).count();
    at::removeCallback(handle);
    recording = nullptr;
    kinds.longest.assign(times.byName.begin(), times.byName.end());
    std::sort(kinds.longest.begin(), kinds.longest.end(), [](auto& a, auto& b) { return a.second.seconds > b.second.seconds; });
    for (const auto& [name, entry] : kinds.longest) {
        auto& kind = kinds.byKind[kindOf(name)];
        kind.seconds += entry.seconds;
        kind.flops += entry.flops;
        kind.calls += entry.calls;
    }
    return kinds;
}

// What a few-step picture waits for, apart from the pipeline: a UNet call of one row (guidance 1)
// against one of two (a guided step), and the decoder's call against the one-row UNet call, as
// medians of five alternating rounds; then each of the three timed by kind of operation, side by
// side, and the decoder's longest operations.
int fewStep(const std::filesystem::path& folder, StableDiffusion::MLComputeUnits units) {
    using namespace StableDiffusion;
    auto unet = MLModel::load(folder / "Unet.mlmodelc", configurationFor(units));
    auto decoder = MLModel::load(folder / "VAEDecoder.mlmodelc", configurationFor(units));
    const auto guided = randomInputs(unet->modelDescription());
    const auto oneRow = randomInputs(unet->modelDescription(), 1);
    const auto latents = randomInputs(decoder->modelDescription());
    const MLPredictionOptions asDeclared, prompt{1};
    for (int warm = 0; warm < 2; ++warm) {
        unet->prediction(guided);
        unet->prediction(oneRow, prompt);
        decoder->prediction(latents);
    }
    std::vector<double> seconds[3];
    auto timed = [](auto&& call) {
        const auto began = Clock::now();
        call();
        return std::chrono::duration<double>(Clock::now() - began).count();
    };
    std::vector<double> oneOverTwo, decodeOverOne;
    for (int round = 0; round < 5; ++round) {
        const double two = timed([&] { unet->prediction(guided); });
        const double one = timed([&] { unet->prediction(oneRow, prompt); });
        const double decode = timed([&] { decoder->prediction(latents); });
        seconds[0].push_back(two);
        seconds[1].push_back(one);
        seconds[2].push_back(decode);
        oneOverTwo.push_back(one / two);
        decodeOverOne.push_back(decode / one);
    }
    for (auto* list : {&seconds[0], &seconds[1], &seconds[2], &oneOverTwo, &decodeOverOne}) std::sort(list->begin(), list->end());
    std::printf("Medians of five alternating rounds (%d threads): UNet call of two rows %.3f s, of one row %.3f s, decoder %.3f s\n",
                at::get_num_threads(), seconds[0][2], seconds[1][2], seconds[2][2]);
    std::printf("One row / two rows: %.3f (each round's ratio %.3f to %.3f; target <= 0.55)\n", oneOverTwo[2], oneOverTwo[0],
                oneOverTwo[4]);
    std::printf("Decoder / one-row UNet call: %.3f (each round's ratio %.3f to %.3f; target <= 1.5)\n", decodeOverOne[2],
                decodeOverOne[0], decodeOverOne[4]);

    const KindTimes two = timedByKind(*unet, guided, asDeclared), one = timedByKind(*unet, oneRow, prompt),
                    decode = timedByKind(*decoder, latents, asDeclared);
    std::map<std::string, bool> kinds;
    for (const auto* k : {&two, &one, &decode}) for (const auto& [kind, entry] : k->byKind) kinds[kind] = true;
    std::printf("By kind, one call each timed by operation (seconds, TFLOP/s):\n  %-24s %16s %16s %7s %16s\n", "",
                "UNet two rows", "UNet one row", "1 / 2", "decoder");
    auto cell = [](const KindTimes& k, const std::string& kind) {
        const auto found = k.byKind.find(kind);
        char text[64];
        if (found == k.byKind.end()) return std::string(16, ' ');
        if (found->second.flops > 0)
            std::snprintf(text, sizeof text, "%7.3f (%6.3f)", found->second.seconds, found->second.flops / 1e12 / found->second.seconds);
        else
            std::snprintf(text, sizeof text, "%7.3f         ", found->second.seconds);
        return std::string(text);
    };
    for (const auto& [kind, present] : kinds) {
        const auto a = two.byKind.find(kind), b = one.byKind.find(kind);
        const double ratio = a != two.byKind.end() && b != one.byKind.end() && a->second.seconds > 0 ? b->second.seconds / a->second.seconds : 0;
        std::printf("  %-24s %16s %16s %7.3f %16s\n", kind.c_str(), cell(two, kind).c_str(), cell(one, kind).c_str(), ratio,
                    cell(decode, kind).c_str());
    }
    auto counted = [](const KindTimes& k) {
        double sum = 0;
        for (const auto& [kind, entry] : k.byKind) sum += entry.seconds;
        return k.total - sum;
    };
    std::printf("  %-24s %7.3f          %7.3f                  %7.3f\n", "between operations", counted(two), counted(one),
                counted(decode));
    std::printf("  %-24s %7.3f          %7.3f          %7.3f %7.3f\n", "whole call", two.total, one.total, one.total / two.total,
                decode.total);
    const std::vector<std::pair<const char*, const KindTimes*>> listed{{"UNet one row", &one}, {"decoder", &decode}};
    for (const auto& [title, k] : listed) {
        std::printf("%s, its longest operations:\n", title);
        for (std::size_t i = 0; i < k->longest.size() && i < (byShape ? 40u : 15u); ++i) {
            const auto& [name, entry] = k->longest[i];
            std::printf("  %-60s %8.3f s  %5d calls", name.c_str(), entry.seconds, entry.calls);
            if (entry.flops > 0) std::printf("  %6.3g TFLOP/s", entry.flops / 1e12 / entry.seconds);
            std::printf("\n");
        }
    }
    return 0;
}

// The pages this process has faulted in without reading a file (the kernel zeroing fresh ones).
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Medians of five whole calls each way, alternating, so that both ways see the same machine:
// `call(true)` makes one call the first way, `call(false)` the second.
std::pair<double, double> alternating(const std::function<void(bool)>& call) {
    std::vector<double> times[2];
    for (int round = 0; round < 5; ++round) {
        for (const bool first : {true, false}) {
            const auto began = Clock::now();
            call(first);
            times[first ? 0 : 1].push_back(std::chrono::duration<double>(Clock::now() - began).count());
        }
    }
    for (auto& t : times) std::sort(t.begin(), t.end());
    return std::pair{times[0][2], times[1][2]};
}

// One call with every product weight the 8-bit products take in its 8-bit form against the call in
// float32, as medians of five alternating rounds; the convolutions' and matrix products' time in
// each, one call timed by operation; and how far each layer's 8-bit product lies from its float32
// one on the call's own inputs (relative L2), the largest first, with the whole output's.
int eightBitCall(const std::filesystem::path& folder, StableDiffusion::MLComputeUnits units) {
    using namespace StableDiffusion;
    namespace bytes = runtime::eightbit;
    if (bytes::byteProducts() == bytes::ByteProducts::none) {
        std::printf("This CPU has no byte products: every product runs in float32.\n");
        return 0;
    }
    // Loaded with the model's own 8-bit decision off: the forms are given as the weights are packed.
    MLModelConfiguration configuration{units};
    configuration.eightBitProducts = false;
    auto float32 = MLModel::load(folder / profiledModel, configuration);
    bytes::setQuantizesAtPacking(true);
    auto eightBit = MLModel::load(folder / profiledModel, configuration);
    bytes::setQuantizesAtPacking(false);
    if (eightBit->precision() != MLModelPrecision::float32) {
        std::printf("The model runs in mixed precision here, where no product runs in 8 bits: profile it cpuOnly.\n");
        return 0;
    }
    const auto inputs = randomInputs(eightBit->modelDescription(), callRows);
    const MLPredictionOptions rows{callRows};
    for (int warm = 0; warm < 2; ++warm) {
        float32->prediction(inputs, rows);
        eightBit->prediction(inputs, rows);
    }
    // With the pages each call faults in afresh: a buffer mapped anew on every call pays the
    // kernel's zeroing of each page, which on some hosts costs more than the products.
    long faults[2] = {0, 0};
    const auto [eightBitSeconds, float32Seconds] = alternating([&](bool first) {
        const long before = minorFaults();
        (first ? *eightBit : *float32).prediction(inputs, rows);
        faults[first ? 0 : 1] += minorFaults() - before;
    });
    std::printf("Whole calls, median of five alternating (%d threads, %s kernels): 8-bit products %.3f s, float32 %.3f s "
                "(ratio %.3f, %.2fx as fast); page faults a call %ld and %ld\n",
                at::get_num_threads(), bytes::instructionsOf(bytes::byteProducts()), eightBitSeconds, float32Seconds,
                eightBitSeconds / float32Seconds, float32Seconds / eightBitSeconds, faults[0] / 5, faults[1] / 5);
    const KindTimes inBytes = timedByKind(*eightBit, inputs, rows), inFloats = timedByKind(*float32, inputs, rows);
    std::printf("One call each timed by operation:        8-bit            float32\n");
    for (const char* kind : {"convolutions", "matrix products"}) {
        auto cell = [&](const KindTimes& k) {
            const auto found = k.byKind.find(kind);
            const double seconds = found == k.byKind.end() ? 0.0 : found->second.seconds;
            char text[48];
            std::snprintf(text, sizeof text, "%7.3f s %5.1f%%", seconds, 100 * seconds / k.total);
            return std::string(text);
        };
        std::printf("  %-24s %18s %18s\n", kind, cell(inBytes).c_str(), cell(inFloats).c_str());
    }
    std::printf("  %-24s %9.3f s        %9.3f s\n", "whole call", inBytes.total, inFloats.total);
    std::printf("The 8-bit call's longest operations, beside the float32 call's time in the same ones:\n");
    for (std::size_t i = 0; i < inBytes.longest.size() && i < (byShape ? 40u : 15u); ++i) {
        const auto& [name, entry] = inBytes.longest[i];
        double inFloat32 = 0;
        for (const auto& [other, otherEntry] : inFloats.longest) {
            if (other == name) inFloat32 = otherEntry.seconds;
        }
        std::printf("  %-70s %5d calls %8.3f s %8.3f s\n", name.c_str(), entry.calls, entry.seconds, inFloat32);
    }

    // Each layer in 8 bits and in float32 on the inputs the float32 call gives it.
    std::map<const runtime::packed::PackedWeight*, double> departures;
    MLFeatureProvider measured;
    {
        bytes::FloatProductsScope measuring(true);
        measured = eightBit->prediction(inputs, rows);
        departures = measuring.departures();
    }
    const MLFeatureProvider fromBytes = eightBit->prediction(inputs, rows);
    for (const auto& name : measured.featureNames()) {
        const auto a = fromBytes.featureValue(name)->shapedArray<float>(), b = measured.featureValue(name)->shapedArray<float>();
        double difference = 0, size = 0;
        for (std::size_t i = 0; i < b.scalars().size(); ++i) {
            difference += std::pow(double(a.scalars()[i]) - double(b.scalars()[i]), 2);
            size += std::pow(double(b.scalars()[i]), 2);
        }
        std::printf("Output %s of the 8-bit call against float32: relative L2 %.4g\n", name.c_str(), std::sqrt(difference / size));
    }
    std::vector<std::pair<double, const runtime::packed::PackedWeight*>> byDeparture;
    for (const auto& [weight, departure] : departures) byDeparture.emplace_back(departure, weight);
    std::sort(byDeparture.rbegin(), byDeparture.rend());
    std::printf("%zu layers in 8 bits; each one's product against float32 on the call's inputs (relative L2), the largest first:\n",
                byDeparture.size());
    for (std::size_t i = 0; i < byDeparture.size() && i < (byShape ? byDeparture.size() : 20u); ++i) {
        const auto* weight = byDeparture[i].second;
        std::string sizes;
        for (const auto size : weight->sizes) sizes += (sizes.empty() ? "" : "x") + std::to_string(size);
        std::printf("  %.4f  %-12s %s\n", byDeparture[i].first, sizes.c_str(), weight->name.c_str());
    }
    if (!byDeparture.empty()) std::printf("  median %.4f\n", byDeparture[byDeparture.size() / 2].first);
    return 0;
}

int profile(const std::filesystem::path& folder, StableDiffusion::MLComputeUnits units, bool miniature) {
    using namespace StableDiffusion;
    const auto loadStarted = Clock::now();
    auto model = MLModel::load(folder / profiledModel, configurationFor(units));
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStarted).count();
    const auto inputs = randomInputs(model->modelDescription(), callRows);
    const MLPredictionOptions rows{callRows};
    model->prediction(inputs, rows);  // the precision check, when it has to run, and the first call's set-up
    model->prediction(inputs, rows);
    double wholeCall = 0;
    {
        // Whole calls untimed by operation, and the pages each touches afresh: a call that faults
        // pages in pays the kernel's zeroing of each one.
        std::vector<double> seconds;
        long faults = 0;
        for (int round = 0; round < 6; ++round) {
            const long before = minorFaults();
            const auto began = Clock::now();
            model->prediction(inputs, rows);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
            faults += minorFaults() - before;
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("Six whole calls: median %.3f s, fastest %.3f s, %ld page faults a call\n", seconds[3], seconds[0],
                    faults / 6);
        wholeCall = seconds[3];
    }
    // The reference rates are of bfloat16 arithmetic: where the CPU has none of its own, they
    // would measure an emulation.
    const bool nativeBFloat16 = runtime::hasBFloat16Kernels();
    const std::int64_t productSide = miniature ? 512 : 8192;
    const double peak = nativeBFloat16 ? dotProductPeak() : 0, productRate = nativeBFloat16 ? largeProductRate(productSide) : 0;
    // A float32 call is measured against the cores' 32-bit rate instead.
    int fmaLanes = 0;
    const bool float32Call = model->precision() == MLModelPrecision::float32;
    const double fmaPeak = float32Call ? fusedMultiplyAddPeak(fmaLanes) : 0;

    OperationTimes times;
    recording = &times;
    auto handle = at::addThreadLocalCallback(
        at::RecordFunctionCallback(onStart, onEnd)
            .needsInputs(true)
            .needsOutputs(true)
            .scopes({at::RecordScope::FUNCTION, at::RecordScope::USER_SCOPE}));
    const auto start = Clock::now();
    model->prediction(inputs, rows);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    at::removeCallback(handle);
    recording = nullptr;

    std::map<std::string, OperationTimes::Entry> byKind;
    std::vector<std::pair<std::string, OperationTimes::Entry>> entries(times.byName.begin(), times.byName.end());
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.second.seconds > b.second.seconds; });
    double counted = 0, flops = 0;
    for (const auto& [name, entry] : entries) {
        auto& kind = byKind[kindOf(name)];
        kind.seconds += entry.seconds;
        kind.flops += entry.flops;
        counted += entry.seconds;
        flops += entry.flops;
    }
    std::printf("One UNet call of %s in %s: %.3f s, %.4g TFLOP in products (%.3g TFLOP/s over the call)\n", folder.string().c_str(),
                model->precision() == MLModelPrecision::bfloat16Mixed ? "mixed precision" : "float32", total, flops / 1e12,
                flops / 1e12 / total);
    if (flops > 0 && nativeBFloat16) {
        // How close the whole call comes to what this machine's products reach.
        const double callRate = flops / wholeCall;
        std::printf("The six calls' median ran at %.3g TFLOP/s: %.3f of the library's %lld\u00b2 bfloat16 product in this run "
                    "(%.3g TFLOP/s), %.3f of the cores' bfloat16 dot-product peak (%.3g TFLOP/s)\n",
                    callRate / 1e12, callRate / productRate, static_cast<long long>(productSide), productRate / 1e12,
                    callRate / peak, peak / 1e12);
    }
    if (flops > 0 && fmaPeak > 0) {
        const double callRate = flops / wholeCall;
        std::printf("The six calls' median ran at %.3g TFLOP/s: %.3f of the cores' float32 fused multiply-add rate measured in "
                    "this run (%.3g TFLOP/s, %d-lane vectors, %d threads)\n",
                    callRate / 1e12, callRate / fmaPeak, fmaPeak / 1e12, fmaLanes, at::get_num_threads());
    }
    std::printf("By kind (share of the call; the products' arithmetic, the rate it ran at%s):\n",
                fmaPeak > 0 ? " and its share of the float32 rate" : "");
    for (const auto& [kind, entry] : byKind) {
        std::printf("  %-24s %8.3f s  %5.1f%%", kind.c_str(), entry.seconds, 100 * entry.seconds / total);
        if (entry.flops > 0) std::printf("  %9.4g TFLOP  %6.3g TFLOP/s", entry.flops / 1e12, entry.flops / 1e12 / entry.seconds);
        if (entry.flops > 0 && fmaPeak > 0) std::printf("  %5.3f", entry.flops / entry.seconds / fmaPeak);
        std::printf("\n");
    }
    std::printf("  %-24s %8.3f s  %5.1f%%\n", "between operations", total - counted, 100 * (total - counted) / total);
    double products = 0;
    for (const char* kind : {"matrix products", "convolutions", "attention by rows"}) {
        if (const auto found = byKind.find(kind); found != byKind.end()) products += found->second.seconds;
    }
    std::printf("Outside the products, convolutions and attention: %.1f%% of the call\n", 100 * (total - products) / total);
    std::printf("Operations (the %d longest):\n", byShape ? 60 : 15);
    for (std::size_t i = 0; i < entries.size() && i < (byShape ? 60u : 15u); ++i) {
        std::printf("  %-28s %8.3f s  %5d calls", entries[i].first.c_str(), entries[i].second.seconds,
                    entries[i].second.calls);
        if (entries[i].second.flops > 0)
            std::printf("  %6.3g TFLOP/s", entries[i].second.flops / 1e12 / entries[i].second.seconds);
        std::printf("\n");
    }

    // A model loaded with a rewrite off (`set(false)` around its load) against this one.
    auto loadedWithout = [&](void (*set)(bool)) {
        set(false);
        auto other = MLModel::load(folder / "Unet.mlmodelc", configurationFor(units));
        set(true);
        other->prediction(inputs, rows);
        return other;
    };
    auto callOf = [&](const MLModel& other) {
        return [&](bool first) { (first ? *model : other).prediction(inputs, rows); };
    };
    if (model->precision() == MLModelPrecision::bfloat16Mixed) {
        // The convolution and linear weights held for the kernels against a model loaded with
        // them plain.
        const auto plainStarted = Clock::now();
        auto plain = loadedWithout(&runtime::setReordersProductWeights);
        const double plainLoadSeconds = std::chrono::duration<double>(Clock::now() - plainStarted).count();
        const auto [held, plainTime] = alternating(callOf(*plain));
        std::printf("Whole calls, median of five alternating: convolution and linear weights held for the kernels %.3f s, plain "
                    "%.3f s (ratio %.3f); loads %.2f s and %.2f s (the first also decides the precision when no\n"
                    "record does)\n",
                    held, plainTime, held / plainTime, loadSeconds, plainLoadSeconds);
        plain.reset();
        // Attention by blocks of our own against the library's products around our softmax.
        const auto [blocks, library] = alternating([&](bool own) {
            runtime::setUsesBlockAttention(own);
            model->prediction(inputs, rows);
        });
        runtime::setUsesBlockAttention(true);
        std::printf("Whole calls, median of five alternating: attention by blocks of our own %.3f s, the library's "
                    "products around our softmax %.3f s (ratio %.3f)\n",
                    blocks, library, blocks / library);
        // Blocks taking their keys a span at a time against all at once.
        const auto [spans, allKeys] = alternating([&](bool spanned) {
            runtime::setSpansBlockAttentionKeys(spanned);
            model->prediction(inputs, rows);
        });
        runtime::setSpansBlockAttentionKeys(true);
        std::printf("Whole calls, median of five alternating: blocks taking keys a span at a time %.3f s, all at once "
                    "%.3f s (ratio %.3f)\n",
                    spans, allKeys, spans / allKeys);
        // Sums after held products made as their results are written, against a model loaded
        // with them apart.
        auto apart = loadedWithout(&runtime::setFusesResidualSums);
        const auto [fused, apartTime] = alternating(callOf(*apart));
        std::printf("Whole calls, median of five alternating: sums after held products fused %.3f s, apart %.3f s "
                    "(ratio %.3f)\n",
                    fused, apartTime, fused / apartTime);
    }
    // One call with its operations timed into `into`, as above.
    auto recordedCall = [&](OperationTimes& into) {
        recording = &into;
        auto timed = at::addThreadLocalCallback(at::RecordFunctionCallback(onStart, onEnd)
                                                    .needsInputs(true)
                                                    .needsOutputs(true)
                                                    .scopes({at::RecordScope::FUNCTION, at::RecordScope::USER_SCOPE}));
        model->prediction(inputs, rows);
        at::removeCallback(timed);
        recording = nullptr;
    };
    // A kind's time and arithmetic in one call of five recorded.
    auto kindPerCall = [](const OperationTimes& t, const std::string& kind) {
        OperationTimes::Entry sum;
        for (const auto& [name, entry] : t.byName) {
            if (kindOf(name) != kind) continue;
            sum.seconds += entry.seconds / 5;
            sum.flops += entry.flops / 5;
        }
        return sum;
    };
    if (float32Call && runtime::wideProductKernelsRun()) {
        // The packed products two panels at a time in 16-lane vectors against the 8-lane kernels
        // alone (the path of a CPU with AVX2 but not AVX-512), each call's products timed as above.
        OperationTimes onWide, onNarrow;
        const auto [wide, narrow] = alternating([&](bool withWide) {
            const runtime::CpuClassScope cpu(withWide ? runtime::CpuClass::native : runtime::CpuClass::avx2);
            recordedCall(withWide ? onWide : onNarrow);
        });
        std::printf("Whole calls, median of five alternating: packed products in 16-lane vectors %.3f s, in 8-lane ones %.3f s "
                    "(ratio %.3f); per call, share of the float32 rate (16 lanes / 8 lanes):",
                    wide, narrow, wide / narrow);
        for (const char* kind : {"convolutions", "matrix products"}) {
            const auto w = kindPerCall(onWide, kind), n = kindPerCall(onNarrow, kind);
            std::printf(" %s %.3f s / %.3f s, %.3f / %.3f;", kind, w.seconds, n.seconds, w.flops / w.seconds / fmaPeak,
                        n.flops / n.seconds / fmaPeak);
        }
        std::printf("\n");
    }
    if (float32Call && runtime::cpuHasAVX2AndFMA()) {
        // Float32 attention on blocks of our own against the library's products around its
        // softmax (the path of a CPU without AVX2), each call's attention timed as above.
        OperationTimes onBlocks, onLibrary;
        const auto [blocks, library] = alternating([&](bool own) {
            runtime::setUsesFloat32BlockAttention(own);
            recordedCall(own ? onBlocks : onLibrary);
        });
        runtime::setUsesFloat32BlockAttention(true);
        const auto own = kindPerCall(onBlocks, "attention by rows"), theirs = kindPerCall(onLibrary, "attention by rows");
        std::printf("Whole calls, median of five alternating: float32 attention by blocks of our own %.3f s, the library's "
                    "products %.3f s (ratio %.3f); attention per call %.3f s against %.3f s, %.3f and %.3f of the "
                    "float32 rate\n",
                    blocks, library, blocks / library, own.seconds, theirs.seconds,
                    fmaPeak > 0 ? own.flops / own.seconds / fmaPeak : 0.0,
                    fmaPeak > 0 ? theirs.flops / theirs.seconds / fmaPeak : 0.0);
    }
    // The products of one input (an attention's queries, keys and values) made as one, against a
    // model loaded with them apart: in either precision.
    {
        auto apart = loadedWithout(&runtime::setJoinsProductsOfOneInput);
        const auto [joined, apartTime] = alternating(callOf(*apart));
        std::printf("Whole calls, median of five alternating: products of one input joined %.3f s, apart %.3f s (ratio %.3f)\n",
                    joined, apartTime, joined / apartTime);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace StableDiffusion;
    try {
        std::vector<std::string> arguments(argv + 1, argv + argc);
        if (const auto flag = std::find(arguments.begin(), arguments.end(), "--by-shape"); flag != arguments.end()) {
            byShape = true;
            arguments.erase(flag);
        }
        // A CPU of that class's kernels, all of them, for the whole run (as KAVRO_CPU gives).
        std::optional<runtime::CpuClassScope> narrowerCpu;
        for (const char* narrower : {"--avx2", "--avx-vnni"}) {
            if (const auto flag = std::find(arguments.begin(), arguments.end(), narrower); flag != arguments.end()) {
                narrowerCpu.emplace(std::strcmp(narrower, "--avx2") == 0 ? runtime::CpuClass::avx2 : runtime::CpuClass::avxVnni);
                arguments.erase(flag);
            }
        }
        if (const auto flag = std::find(arguments.begin(), arguments.end(), "--float32"); flag != arguments.end()) {
            withoutEightBit = true;
            arguments.erase(flag);
        }
        bool fewSteps = false, eightBit = false;
        if (const auto flag = std::find(arguments.begin(), arguments.end(), "--few-step"); flag != arguments.end()) {
            fewSteps = true;
            arguments.erase(flag);
        }
        if (const auto flag = std::find(arguments.begin(), arguments.end(), "--eight-bit"); flag != arguments.end()) {
            eightBit = true;
            arguments.erase(flag);
        }
        // Options with a value: --model NAME.mlmodelc, --rows N.
        for (const char* option : {"--model", "--rows"}) {
            const auto flag = std::find(arguments.begin(), arguments.end(), option);
            if (flag == arguments.end()) continue;
            if (flag + 1 == arguments.end()) {
                std::fprintf(stderr, "%s needs a value\n", option);
                return 2;
            }
            if (std::strcmp(option, "--model") == 0) {
                profiledModel = *(flag + 1);
            } else {
                callRows = std::atoi((flag + 1)->c_str());
                if (callRows < 1) {
                    std::fprintf(stderr, "--rows needs a count of one or more, not %s\n", (flag + 1)->c_str());
                    return 2;
                }
            }
            arguments.erase(flag, flag + 2);
        }
        if (arguments.size() == 1 && arguments[0] == "--miniature") {
            testsupport::TemporaryDirectory folder;
            testsupport::writeSD15SizeFolder(folder.path(), testsupport::sd15Miniature);
            if (eightBit) return eightBitCall(folder.path(), MLComputeUnits::cpuOnly);
            return profile(folder.path(), MLComputeUnits::all, true);
        }
        if (arguments.empty() || arguments.size() > 2 || (arguments.size() == 2 && arguments[1] != "cpuOnly")) {
            std::fprintf(stderr,
                         "usage: %s <folder> [cpuOnly] [--by-shape] [--float32] [--model NAME.mlmodelc] [--rows N] [--few-step | --eight-bit [--avx2 | --avx-vnni]] | "
                         "--miniature [--by-shape] [--eight-bit]\n",
                         argv[0]);
            return 2;
        }
        const MLComputeUnits units = arguments.size() == 2 ? MLComputeUnits::cpuOnly : MLComputeUnits::all;
        if (eightBit) return eightBitCall(arguments[0], units);
        if (fewSteps) return fewStep(arguments[0], arguments.size() == 2 ? MLComputeUnits::cpuOnly : MLComputeUnits::all);
        return profile(arguments[0], arguments.size() == 2 ? MLComputeUnits::cpuOnly : MLComputeUnits::all, false);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

}  // namespace ProfileUnetStep

KAVRO_BENCH_PROGRAM(ProfileUnetStep);
