#include "NormalisedActivation.h"

#include "BFloat16Kernels.h"
#include "FixedOrderProducts.h"
#include "Float32NormKernels.h"
#include "GraphRewrites.h"
#include "MixedPrecision.h"
#include "PackedProducts.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/autocast_mode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/csrc/jit/ir/constants.h>
#include <torch/library.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

std::atomic<std::size_t> groupsFrom{std::size_t(64) << 20};

}  // namespace

std::size_t groupNormSiLUGroupsFrom() { return groupsFrom.load(); }
void setGroupNormSiLUGroupsFrom(std::size_t bytes) { groupsFrom.store(bytes); }

namespace {

// The runtime's kernel over each group where mixed precision computes in bfloat16 on a CPU that
// runs it: the normalisation (and SiLU) in 32-bit floats, rounded to bfloat16 when only products
// read the result. Two passes for the statistics and one for the result over each group: the
// library's operations would convert the input to 32 bits, normalise, apply SiLU and round, each
// a pass over the whole tensor. In 32-bit floats, where the packed kernels run, a group norm
// followed by SiLU takes the same three passes on AVX2 (Float32NormKernels.h; a group norm alone
// stays the library's there). Each group is one task, so the result is the same bits at any
// thread count. An undefined tensor where neither kernel applies.
at::Tensor groupNormOnOwnKernel(const at::Tensor& input, int64_t groups, const c10::optional<at::Tensor>& weight,
                                const c10::optional<at::Tensor>& bias, double eps, bool productsOnly, bool silu) {
    const bool shapeFits = input.dim() >= 2 && groups > 0 && input.size(1) % groups == 0 && input.numel() > 0;
    const bool bfloat16Kernel = at::autocast::is_cpu_enabled() && at::autocast::get_autocast_cpu_dtype() == at::kBFloat16 &&
                                hasBFloat16Kernels() && shapeFits &&
                                (input.scalar_type() == at::kBFloat16 || input.scalar_type() == at::kFloat);
    const bool float32Kernel = silu && !at::autocast::is_cpu_enabled() && input.scalar_type() == at::kFloat && shapeFits &&
                               packedProductKernelsRun();
    if (!bfloat16Kernel && !float32Kernel) return {};
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    const at::Tensor x = input.contiguous();
    auto parameter = [&](const c10::optional<at::Tensor>& t) {
        return t.has_value() && t->defined() ? t->to(at::kFloat).contiguous() : at::Tensor();
    };
    const at::Tensor w = parameter(weight), b = parameter(bias);
    const std::int64_t channels = x.size(1), perGroup = channels / groups;
    TORCH_CHECK(!w.defined() || w.numel() == channels, "group_norm: a weight of ", w.numel(), " for ", channels, " channels");
    TORCH_CHECK(!b.defined() || b.numel() == channels, "group_norm: a bias of ", b.numel(), " for ", channels, " channels");
    const std::int64_t positions = x.numel() / (x.size(0) * channels);
    const bool lowOut = bfloat16Kernel && productsOnly, lowIn = x.scalar_type() == at::kBFloat16;
    at::Tensor result = at::empty(x.sizes(), x.options().dtype(lowOut ? at::kBFloat16 : at::kFloat));
    const char* source = static_cast<const char*>(x.data_ptr());
    char* target = static_cast<char*>(result.data_ptr());
    const std::int64_t groupValues = perGroup * positions;
    at::parallel_for(0, x.size(0) * groups, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t first = (task % groups) * perGroup;
            const void* in = source + task * groupValues * x.element_size();
            void* out = target + task * groupValues * result.element_size();
            const float* groupWeight = w.defined() ? w.data_ptr<float>() + first : nullptr;
            const float* groupBias = b.defined() ? b.data_ptr<float>() + first : nullptr;
            if (float32Kernel) {
                avx2::groupNormSiLUGroup(static_cast<const float*>(in), static_cast<float*>(out), perGroup, positions, groupWeight,
                                         groupBias, static_cast<float>(eps), silu);
            } else {
                groupNormSiLUGroup(in, lowIn, out, lowOut, perGroup, positions, groupWeight, groupBias, static_cast<float>(eps), silu);
            }
        }
    });
    return result;
}

// Groups normalised at once off the runtime's kernel: enough to keep a pool of 8 threads busy, a
// number from the sizes alone so that the SiLU's chunks fall alike at any thread count.
constexpr std::int64_t groupsTogether = 8;

// What aten::silu(aten::group_norm(...)) gives: in mixed precision the normalisation runs in
// 32-bit floats (as its autocast kernel runs it) and, when only products read the result, the
// result is rounded to bfloat16 as they would round it. Off the runtime's kernel, the groups are
// normalised a few at a time (groupsTogether) into the result, so the whole-size temporaries are one result and a slice.
at::Tensor groupNormSiLU(const at::Tensor& input, int64_t groups, const c10::optional<at::Tensor>& weight,
                         const c10::optional<at::Tensor>& bias, double eps, bool productsOnly) {
    if (at::Tensor own = groupNormOnOwnKernel(input, groups, weight, bias, eps, productsOnly, true); own.defined()) return own;
    const bool mixed = at::autocast::is_cpu_enabled();
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    const at::ScalarType computed = mixed ? at::kFloat : input.scalar_type();
    auto as = [computed](const c10::optional<at::Tensor>& t) -> c10::optional<at::Tensor> {
        if (!t.has_value() || !t->defined()) return t;
        return t->to(computed);
    };
    const std::size_t bytes = static_cast<std::size_t>(input.numel()) * c10::elementSize(computed);
    if (input.dim() < 2 || groups <= 0 || input.size(1) % groups != 0 || input.numel() == 0 || bytes < groupsFrom.load()) {
        // Small inputs run whole, as fast as before; and whatever group_norm says of an input it
        // cannot normalise, it says as it would.
        auto result = siluInFixedChunks(at::group_norm(input.to(computed), groups, as(weight), as(bias), eps));
        return mixed && productsOnly ? result.to(at::autocast::get_autocast_cpu_dtype()) : result;
    }
    const at::ScalarType resultType = mixed && productsOnly ? at::autocast::get_autocast_cpu_dtype() : computed;
    at::Tensor result = at::empty(input.sizes(), input.options().dtype(resultType).memory_format(at::MemoryFormat::Contiguous));
    const std::int64_t perGroup = input.size(1) / groups;
    const std::int64_t together = std::min<std::int64_t>(groups, groupsTogether);
    for (std::int64_t n = 0; n < input.size(0); ++n) {
        for (std::int64_t first = 0; first < groups; first += together) {
            const std::int64_t count = std::min(together, groups - first);
            const std::int64_t start = first * perGroup, channels = count * perGroup;
            auto part = [&](const c10::optional<at::Tensor>& t) -> c10::optional<at::Tensor> {
                if (!t.has_value() || !t->defined()) return t;
                return t->narrow(0, start, channels).to(computed);
            };
            at::Tensor normalised =
                at::group_norm(input.narrow(0, n, 1).narrow(1, start, channels).to(computed), count, part(weight), part(bias), eps);
            siluInFixedChunks_(normalised);
            result.narrow(0, n, 1).narrow(1, start, channels).copy_(normalised);
        }
    }
    return result;
}

// aten::group_norm whose result only products read (a transformer's input before its first
// product): in mixed precision, on the runtime's kernel, written in bfloat16 as the products
// would round it; otherwise aten::group_norm as it was.
at::Tensor groupNormForProducts(const at::Tensor& input, int64_t groups, const c10::optional<at::Tensor>& weight,
                                const c10::optional<at::Tensor>& bias, double eps) {
    if (at::Tensor own = groupNormOnOwnKernel(input, groups, weight, bias, eps, true, false); own.defined()) return own;
    return at::group_norm(input, groups, weight, bias, eps);
}

// aten::layer_norm whose result only products read. In mixed precision, over the last axis, the
// runtime's kernel normalises in 32-bit floats and writes bfloat16, as each product would round
// the 32-bit result again on every call; otherwise it is aten::layer_norm as it was.
at::Tensor layerNormForProducts(const at::Tensor& input, at::IntArrayRef shape, const c10::optional<at::Tensor>& weight,
                                const c10::optional<at::Tensor>& bias, double eps) {
    auto parameter = [&](const c10::optional<at::Tensor>& t) {
        return !t.has_value() || !t->defined() ||
               (t->scalar_type() == at::kFloat && t->dim() == 1 && t->numel() == shape[0] && t->is_contiguous());
    };
    const bool own = at::autocast::is_cpu_enabled() && at::autocast::get_autocast_cpu_dtype() == at::kBFloat16 &&
                     hasBFloat16Kernels() && shape.size() == 1 && input.dim() >= 1 && input.size(-1) == shape[0] &&
                     shape[0] > 0 && (input.scalar_type() == at::kFloat || input.scalar_type() == at::kBFloat16) &&
                     parameter(weight) && parameter(bias);
    if (!own) return at::layer_norm(input, shape, weight, bias, eps);
    const at::Tensor x = input.contiguous();
    at::Tensor out = at::empty(x.sizes(), x.options().dtype(at::kBFloat16));
    if (x.numel() == 0) return out;
    const std::int64_t count = shape[0], rows = x.numel() / count;
    const bool low = x.scalar_type() == at::kBFloat16;
    const char* source = static_cast<const char*>(x.data_ptr());
    auto* target = out.data_ptr<c10::BFloat16>();
    const float* w = weight.has_value() && weight->defined() ? weight->data_ptr<float>() : nullptr;
    const float* b = bias.has_value() && bias->defined() ? bias->data_ptr<float>() : nullptr;
    const std::size_t elementBytes = low ? 2 : 4;
    forRowBlocks(rows, count, [&](std::int64_t begin, std::int64_t end) {
        layerNormRows(source + begin * count * elementBytes, low, count, target + begin * count, count, end - begin, count,
                      w, b, static_cast<float>(eps));
    });
    return out;
}

}  // namespace

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    m.def("group_norm_silu(Tensor input, int groups, Tensor? weight, Tensor? bias, float eps, bool products_only) -> Tensor",
          &groupNormSiLU);
    m.def("layer_norm_for_products(Tensor input, int[] normalized_shape, Tensor? weight, Tensor? bias, float eps) -> Tensor",
          &layerNormForProducts);
    m.def("group_norm_for_products(Tensor input, int num_groups, Tensor? weight, Tensor? bias, float eps) -> Tensor",
          &groupNormForProducts);
}

int fuseGroupNormSiLU(torch::jit::Graph& graph) {
    static const c10::Symbol fused = c10::Symbol::fromQualString("sdruntime::group_norm_silu");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* silu) {
        if (silu->kind() != c10::aten::silu || silu->inputs().size() != 1) return;
        torch::jit::Node* norm = silu->input(0)->node();
        // group_norm(input, num_groups, weight, bias, eps, cudnn_enabled)
        if (norm->kind() != c10::aten::group_norm || norm->inputs().size() != 6 || norm->output()->uses().size() != 1) return;
        // The fused operation reads the normalisation's input where the SiLU was.
        if (mayWriteBetween(norm, silu)) return;
        bool productsOnly = !silu->output()->uses().empty();
        for (const auto& use : silu->output()->uses()) {
            productsOnly = productsOnly && autocastProducts().count(use.user->kind()) != 0;
        }
        std::vector<torch::jit::Value*> inputs(norm->inputs().begin(), norm->inputs().begin() + 5);
        {
            torch::jit::WithInsertPoint here(silu);
            inputs.push_back(graph.insertConstant(productsOnly));
        }
        replaceNode(graph, silu, fused, inputs);
        norm->destroy();
        ++rewritten;
    });
    return rewritten;
}

namespace {

// Replaces every `kind` node of six inputs (a normalisation's five, then the cuDNN switch) whose
// every reader is accepted by `reads` with `lowered` of its first five inputs.
int lowerNormalisations(torch::jit::Graph& graph, c10::Symbol kind, const char* lowered,
                        bool (*reads)(const torch::jit::Use&)) {
    const c10::Symbol replacement = c10::Symbol::fromQualString(lowered);
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* norm) {
        if (norm->kind() != kind || norm->inputs().size() != 6 || norm->output()->uses().empty()) return;
        for (const auto& use : norm->output()->uses()) {
            if (!reads(use)) return;
        }
        replaceNode(graph, norm, replacement, norm->inputs().slice(0, 5));
        ++rewritten;
    });
    return rewritten;
}

}  // namespace

namespace {

// Whether `use` reads a value as a product's input, directly or through operations that only lay
// its values out anew (an SDXL transformer's pixels made rows of tokens before its projection).
bool readAsProductInput(const torch::jit::Use& use, int depth) {
    static const std::unordered_set<c10::Symbol> layouts = {
        c10::Symbol::aten("permute"), c10::Symbol::aten("transpose"), c10::Symbol::aten("reshape"),
        c10::Symbol::aten("view"),    c10::Symbol::aten("flatten"),   c10::Symbol::aten("contiguous")};
    if (use.offset != 0) return false;
    if (autocastProducts().count(use.user->kind()) != 0) return true;
    if (depth == 0 || !layouts.count(use.user->kind()) || use.user->outputs().size() != 1) return false;
    const auto& uses = use.user->output()->uses();
    return !uses.empty() && std::all_of(uses.begin(), uses.end(), [&](const torch::jit::Use& next) {
        return readAsProductInput(next, depth - 1);
    });
}

}  // namespace

int lowerGroupNormsForProducts(torch::jit::Graph& graph) {
    // group_norm(input, num_groups, weight, bias, eps, cudnn_enabled), read as products' inputs
    return lowerNormalisations(graph, c10::aten::group_norm, "sdruntime::group_norm_for_products",
                               [](const torch::jit::Use& use) { return readAsProductInput(use, 4); });
}

int lowerLayerNormsForProducts(torch::jit::Graph& graph) {
    // layer_norm(input, normalized_shape, weight, bias, eps, cudnn_enable), read by products (and
    // for its sizes, which reads no values)
    return lowerNormalisations(graph, c10::aten::layer_norm, "sdruntime::layer_norm_for_products", [](const torch::jit::Use& use) {
        return autocastProducts().count(use.user->kind()) != 0 || use.user->kind() == c10::aten::size;
    });
}

}  // namespace StableDiffusion::runtime
