/*
 * Multiplies one tensor by the exact GELU of another as a single operator, and rewrites a graph's
 * separate GELU and product into it. The direct call and the registered operator share one
 * implementation: matching bfloat16 inputs laid out in rows go to the kernel block by block, and
 * everything else goes to gatedGeluInFixedChunks. The graph rewrite reaches the operator by name
 * alone, so the registered name and argument order must stay in step with the node it creates.
 */
#include "GatedActivation.h"

#include "FixedOrderProducts.h"

#include "BFloat16Kernels.h"
#include "GraphRewrites.h"

#include <ATen/ATen.h>
#include <torch/csrc/jit/ir/constants.h>
#include <torch/library.h>

#include <algorithm>
#include <optional>

namespace StableDiffusion::runtime {

namespace {

// A tensor as rows of its last axis, when that axis is contiguous and the rows lie a fixed
// distance apart (a contiguous tensor, or one half of a chunk along the last axis).
struct Rows {
    // Counted in elements, not bytes; `stride` runs from one row's start to the next.
    std::int64_t count, length, stride;
};

// Half of a (2, 3, 8) tensor chunked along its last axis has sizes (2, 3, 4) and strides (24, 8,
// 1): 24 = 8 x 3, so it is 6 rows of 4, 8 apart.
std::optional<Rows> rowsOf(const at::Tensor& t) {
    if (t.dim() < 1 || t.stride(-1) != 1) return std::nullopt;
    const std::int64_t length = t.size(-1);
    if (t.dim() == 1) return Rows{1, length, length};
    for (std::int64_t d = 0; d + 2 < t.dim(); ++d) {
        if (t.size(d) != 1 && t.stride(d) != t.stride(d + 1) * t.size(d + 1)) return std::nullopt;
    }
    return Rows{t.numel() / std::max<std::int64_t>(length, 1), length, t.stride(-2)};
}

at::Tensor gatedGeluOperator(const at::Tensor& a, const at::Tensor& gate) {
    // The kernel walks both inputs by one row index, so shapes that would broadcast take the other
    // path.
    const bool own = a.scalar_type() == at::kBFloat16 && gate.scalar_type() == at::kBFloat16 && a.sizes() == gate.sizes() &&
                     hasBFloat16Kernels();
    const auto aRows = own ? rowsOf(a) : std::nullopt;
    const auto gateRows = aRows ? rowsOf(gate) : std::nullopt;
    if (!gateRows) return gatedGeluInFixedChunks(a, gate);
    at::Tensor out = at::empty(a.sizes(), a.options().memory_format(at::MemoryFormat::Contiguous));
    if (out.numel() == 0) return out;
    const auto* x = a.data_ptr<c10::BFloat16>();
    const auto* g = gate.data_ptr<c10::BFloat16>();
    auto* y = out.data_ptr<c10::BFloat16>();
    const std::int64_t length = aRows->length;
    forRowBlocks(aRows->count, length, [&](std::int64_t begin, std::int64_t end) {
        gatedGeluBFloat16Rows(x + begin * aRows->stride, aRows->stride, g + begin * gateRows->stride, gateRows->stride,
                              y + begin * length, length, end - begin, length);
    });
    return out;
}

}  // namespace

at::Tensor gatedGelu(const at::Tensor& a, const at::Tensor& gate) { return gatedGeluOperator(a, gate); }

// The schema marks no argument as written, so mayWriteBetween sees no write in a fused node.
TORCH_LIBRARY_FRAGMENT(sdruntime, m) { m.def("gated_gelu(Tensor a, Tensor gate) -> Tensor", &gatedGeluOperator); }

int fuseGatedGelu(torch::jit::Graph& graph) {
    static const c10::Symbol fused = c10::Symbol::fromQualString("sdruntime::gated_gelu");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* mul) {
        if (mul->kind() != c10::aten::mul || mul->inputs().size() != 2) return;
        for (std::size_t side = 0; side < 2; ++side) {
            torch::jit::Node* gelu = mul->input(side)->node();
            // A GELU squared by this product counts two uses, so it is left alone too.
            torch::jit::Value* other = mul->input(1 - side);
            // gelu(self, approximate="none"), read by this product alone, times a tensor.
            if (gelu->kind() != c10::aten::gelu || gelu->inputs().size() != 2 || gelu->output()->uses().size() != 1) continue;
            const auto approximate = torch::jit::toIValue(gelu->input(1));
            if (!approximate || !approximate->isString() || approximate->toStringRef() != "none") continue;
            if (!other->type()->isSubtypeOf(*c10::TensorType::get())) continue;
            // The fused operation reads the gate where the product was: nothing may write in between.
            if (mayWriteBetween(gelu, mul)) continue;
            // `other` goes first because the operator applies the GELU to its second argument. The
            // product must go before the GELU, which can be destroyed only once nothing reads it.
            replaceNode(graph, mul, fused, {other, gelu->input(0)});
            gelu->destroy();
            ++rewritten;
            return;
        }
    });
    return rewritten;
}

}  // namespace StableDiffusion::runtime
