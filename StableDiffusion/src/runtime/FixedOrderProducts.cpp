#include "FixedOrderProducts.h"

#include "GraphRewrites.h"
#include "PackedProducts.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/autocast_mode.h>
#include <c10/core/InferenceMode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/library.h>

#include <omp.h>

#include <algorithm>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }
std::int64_t roundUp(std::int64_t a, std::int64_t to) { return ceilDiv(a, to) * to; }

// Enough tiles to keep a pool of up to 16 threads evenly busy; none so thin that the BLAS spends
// more on packing its operands than on the products.
constexpr std::int64_t wantedTiles = 48, fewestRows = 32, fewestColumns = 64;
// Below this many multiply-adds (a few tens of microseconds on one core) a product is one tile
// per batch entry: sharing it out would cost about as much as it saves.
constexpr std::int64_t smallProduct = std::int64_t(1) << 20;

// Runs `work(begin, end)` over `count` tasks on the pool, each task on one thread: the BLAS and
// the convolution kernels take work inside the pool's region for one thread's. A single task the
// pool would run on the caller outside any region, where they would share it out; it runs with the
// caller's team set to one thread for its time (a setting of this thread alone).
template <typename Work>
void forTasksInRegion(std::int64_t count, const Work& work) {
    if (count > 1) {
        at::parallel_for(0, count, 1, work);
        return;
    }
    if (count < 1) return;
    // (Asking the pool's size first sets this thread's team as the pool does on its first use,
    // so that the first operation inside cannot set it back.)
    (void)at::get_num_threads();
    struct OneThread {
        int previous = omp_get_max_threads();
        OneThread() { omp_set_num_threads(1); }
        ~OneThread() { omp_set_num_threads(previous); }
    } oneThread;
    work(0, 1);
}

// out[i] = beta x addend[i] + alpha x a[i or 0] x b[i or 0] (3-axis operands; one of a, b may have
// a single batch entry; `addend` of out's sizes, broadcast by expanding it, or undefined for none),
// each tile as the BLAS makes it on one thread, as the library's products do at one thread.
void tiledProduct(const at::Tensor& a, const at::Tensor& b, at::Tensor& out, const at::Scalar& alpha,
                  const at::Tensor& addend = {}, const at::Scalar& beta = 1) {
    const std::int64_t batches = out.size(0), rows = out.size(1), columns = out.size(2), depth = a.size(2);
    if (out.numel() == 0) return;
    if (depth == 0) {
        out.zero_();
        if (addend.defined()) out.add_(addend, beta);
        return;
    }
    const bool unscaled = alpha.isIntegral(false) ? alpha.toLong() == 1 : alpha.toDouble() == 1.0;
    const ProductTiles tiles = productTilesFor(batches, rows, columns, depth);
    const std::int64_t rowTiles = ceilDiv(rows, tiles.rowStep), columnTiles = ceilDiv(columns, tiles.columnStep);
    const bool inference = c10::InferenceMode::is_enabled();
    forTasksInRegion(batches * rowTiles * columnTiles, [&](std::int64_t begin, std::int64_t end) {
        // The pool's threads have none of the caller's inference state; the operands are float32
        // already.
        c10::InferenceMode inferenceMode(inference);
        c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t batch = task / (rowTiles * columnTiles), tile = task % (rowTiles * columnTiles);
            const std::int64_t r0 = (tile / columnTiles) * tiles.rowStep, c0 = (tile % columnTiles) * tiles.columnStep;
            const std::int64_t rn = std::min(tiles.rowStep, rows - r0), cn = std::min(tiles.columnStep, columns - c0);
            at::Tensor o = out[batch].narrow(0, r0, rn).narrow(1, c0, cn);
            // Inside the pool's region the BLAS runs on this thread alone.
            const at::Tensor x = a[a.size(0) == 1 ? 0 : batch].narrow(0, r0, rn), y = b[b.size(0) == 1 ? 0 : batch].narrow(1, c0, cn);
            if (addend.defined()) {
                o.copy_(addend[batch].narrow(0, r0, rn).narrow(1, c0, cn));
                at::addmm_out(o, o, x, y, beta, alpha);
            } else if (unscaled) {
                at::mm_out(o, x, y);
            } else {
                at::addmm_out(o, o, x, y, 0, alpha);
            }
        }
    });
}

bool isFloat32(const at::Tensor& t) { return t.defined() && t.scalar_type() == at::kFloat && t.device().is_cpu() && !t.is_mkldnn(); }

}  // namespace

ProductTiles productTilesFor(std::int64_t batches, std::int64_t rows, std::int64_t columns, std::int64_t depth) {
    batches = std::max<std::int64_t>(batches, 1);
    rows = std::max<std::int64_t>(rows, 1);
    columns = std::max<std::int64_t>(columns, 1);
    if (rows * columns * std::max<std::int64_t>(depth, 1) < smallProduct) return {rows, columns};
    const std::int64_t perBatch = ceilDiv(wantedTiles, batches);
    const std::int64_t rowParts = std::clamp<std::int64_t>(rows / fewestRows, 1, perBatch);
    const std::int64_t rowStep = std::min(rows, roundUp(ceilDiv(rows, rowParts), 8));
    const std::int64_t columnParts = std::clamp<std::int64_t>(columns / fewestColumns, 1, ceilDiv(perBatch, ceilDiv(rows, rowStep)));
    const std::int64_t columnStep = std::min(columns, roundUp(ceilDiv(columns, columnParts), 16));
    return {rowStep, columnStep};
}

bool runsInFloat32(const at::Tensor& a, const at::Tensor& b) {
    return isFloat32(a) && isFloat32(b) && !at::autocast::is_cpu_enabled();
}

at::Tensor fixedOrderMatmul(const at::Tensor& a, const at::Tensor& b, double scale) {
    auto library = [&] { return scale == 1.0 ? at::matmul(a, b) : at::mul(at::matmul(a, b), scale); };
    if (!runsInFloat32(a, b) || a.dim() < 2 || b.dim() < 2 || a.size(-1) != b.size(-2)) return library();
    const std::int64_t depth = a.size(-1), columns = b.size(-1);
    std::vector<std::int64_t> shape;
    at::Tensor a3, b3;
    if (b.dim() == 2) {
        // Every row of every batch entry against one matrix: one product of all the rows.
        shape.assign(a.sizes().begin(), a.sizes().end());
        a3 = a.reshape({1, -1, depth});
        b3 = b.unsqueeze(0);
    } else if (a.dim() == 2) {
        shape.assign(b.sizes().begin(), b.sizes().end());
        shape[shape.size() - 2] = a.size(0);
        a3 = a.unsqueeze(0);
        b3 = b.reshape({-1, depth, columns});
    } else if (a.dim() == b.dim() && a.sizes().slice(0, a.dim() - 2) == b.sizes().slice(0, b.dim() - 2)) {
        shape.assign(a.sizes().begin(), a.sizes().end());
        a3 = a.reshape({-1, a.size(-2), depth});
        b3 = b.reshape({-1, depth, columns});
    } else {
        return library();
    }
    shape.back() = columns;
    at::Tensor out = at::empty({std::max(a3.size(0), b3.size(0)), a3.size(1), columns}, a.options());
    tiledProduct(a3, b3, out, scale);
    return out.view(shape);
}

at::Tensor fixedOrderAddedProduct(const at::Tensor& added, const at::Tensor& a, const at::Tensor& b, const at::Scalar& beta,
                                  const at::Scalar& alpha) {
    const bool shaped = runsInFloat32(a, b) && isFloat32(added) && a.dim() == 3 && b.dim() == 3 && a.size(0) == b.size(0) &&
                        a.size(2) == b.size(1);
    std::vector<std::int64_t> sizes;
    if (shaped) sizes = {a.size(0), a.size(1), b.size(2)};
    if (!shaped || !at::is_expandable_to(added.sizes(), sizes)) return at::baddbmm(added, a, b, beta, alpha);
    at::Tensor out = at::empty(sizes, a.options());
    tiledProduct(a, b, out, alpha, added.expand(sizes), beta);
    return out;
}

at::Tensor fixedOrderLinear(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
    if (const auto* packed = packed::packedWeightOf(weight)) {
        bool added = false;
        return packed::multiply(*packed, input, bias, {}, added);
    }
    const bool withBias = bias.has_value() && bias->defined();
    if (!runsInFloat32(input, weight) || weight.dim() != 2 || input.dim() < 1 || input.size(-1) != weight.size(1) ||
        (withBias && (!isFloat32(*bias) || bias->dim() != 1 || bias->size(0) != weight.size(0)))) {
        return at::linear(input, weight, bias);
    }
    const std::int64_t inputs = weight.size(1), outputs = weight.size(0);
    std::vector<std::int64_t> shape(input.sizes().begin(), input.sizes().end());
    shape.back() = outputs;
    const at::Tensor rows = input.reshape({1, -1, inputs});
    at::Tensor out = at::empty({1, rows.size(1), outputs}, input.options());
    tiledProduct(rows, weight.t().unsqueeze(0), out, 1, withBias ? bias->expand(out.sizes()) : at::Tensor());
    return out.view(shape);
}

at::Tensor fixedOrderConv2d(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                            at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups) {
    if (const auto* packed = packed::packedWeightOf(weight)) {
        bool added = false;
        return packed::convolve(*packed, input, bias, stride, padding, dilation, groups, {}, added);
    }
    const bool withBias = bias.has_value() && bias->defined();
    auto all = [](at::IntArrayRef values, std::int64_t expected) {
        return !values.empty() && values.size() <= 2 &&
               std::all_of(values.begin(), values.end(), [&](std::int64_t v) { return v == expected; });
    };
    const bool pointwise = runsInFloat32(input, weight) && weight.dim() == 4 && weight.size(2) == 1 && weight.size(3) == 1 &&
                           groups == 1 && (input.dim() == 4 || input.dim() == 3) && input.size(-3) == weight.size(1) &&
                           all(stride, 1) && all(padding, 0) && !dilation.empty() && dilation.size() <= 2 &&
                           (!withBias || (isFloat32(*bias) && bias->dim() == 1 && bias->size(0) == weight.size(0)));
    if (!pointwise) {
        // The library runs a small convolution of one image (by its own rule, from the shapes) as
        // a BLAS product over unfolded pixels, which blocks its depth by the thread count; inside
        // the pool's region it runs on one thread, as the convolution kernels then do too.
        const bool small = runsInFloat32(input, weight) && weight.dim() == 4 && input.dim() == 4 && input.size(0) == 1 &&
                           groups == 1 && !(weight.size(2) > 3 && weight.size(3) > 3) && input.numel() <= 20480;
        if (!small) return at::conv2d(input, weight, bias, stride, padding, dilation, groups);
        at::Tensor out;
        const bool inference = c10::InferenceMode::is_enabled();
        forTasksInRegion(1, [&](std::int64_t, std::int64_t) {
            c10::InferenceMode inferenceMode(inference);
            out = at::conv2d(input, weight, bias, stride, padding, dilation, groups);
        });
        return out;
    }
    const bool unbatched = input.dim() == 3;
    const at::Tensor x = (unbatched ? input.unsqueeze(0) : input).contiguous();
    const std::int64_t images = x.size(0), channels = x.size(1), height = x.size(2), width = x.size(3);
    const std::int64_t outputs = weight.size(0);
    at::Tensor out = at::empty({images, outputs, height, width}, x.options());
    at::Tensor out3 = out.view({images, outputs, height * width});
    tiledProduct(weight.reshape({1, outputs, channels}), x.view({images, channels, height * width}), out3, 1,
                 withBias ? bias->view({1, outputs, 1}).expand(out3.sizes()) : at::Tensor());
    return unbatched ? out.squeeze(0) : out;
}

namespace {

// Chunks of elements: a multiple of every vector width, so that each chunk but the last runs on
// the vector form alone.
constexpr std::int64_t chunkElements = 16384;

bool chunked(const at::Tensor& x) { return isFloat32(x) && x.numel() > chunkElements; }

// `op` over `count` chunks of `elements` (the last shorter), in parallel on the pool.
template <typename Op>
void forFixedChunks(std::int64_t elements, std::int64_t units, const Op& op) {
    const std::int64_t count = ceilDiv(units, elements);
    const bool inference = c10::InferenceMode::is_enabled();
    at::parallel_for(0, count, 1, [&](std::int64_t begin, std::int64_t end) {
        c10::InferenceMode inferenceMode(inference);
        c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
        for (std::int64_t c = begin; c < end; ++c) op(c * elements, std::min(elements, units - c * elements));
    });
}

template <typename Op>
at::Tensor unaryInFixedChunks(const at::Tensor& x, const Op& op) {
    const at::Tensor in = x.contiguous();
    at::Tensor out = at::empty(in.sizes(), in.options());
    const at::Tensor from = in.view(-1), to = out.view(-1);
    forFixedChunks(chunkElements, in.numel(), [&](std::int64_t first, std::int64_t n) {
        at::Tensor part = to.narrow(0, first, n);
        op(part, from.narrow(0, first, n));
    });
    return out;
}

at::Tensor matmulFixedOrder(const at::Tensor& a, const at::Tensor& b) { return fixedOrderMatmul(a, b); }

at::Tensor siluFixedOrder(const at::Tensor& x) { return siluInFixedChunks(x); }

at::Tensor geluFixedOrder(const at::Tensor& x, c10::string_view approximate) {
    if (!chunked(x)) return at::gelu(x, approximate);
    return unaryInFixedChunks(x, [&](at::Tensor& out, const at::Tensor& in) { at::gelu_out(out, in, approximate); });
}

at::Tensor sigmoidFixedOrder(const at::Tensor& x) {
    if (!chunked(x)) return at::sigmoid(x);
    return unaryInFixedChunks(x, [](at::Tensor& out, const at::Tensor& in) { at::sigmoid_out(out, in); });
}

}  // namespace

at::Tensor siluInFixedChunks(const at::Tensor& x) {
    if (!chunked(x)) return at::silu(x);
    return unaryInFixedChunks(x, [](at::Tensor& out, const at::Tensor& in) { at::silu_out(out, in); });
}

void siluInFixedChunks_(at::Tensor& x) {
    if (!chunked(x) || !x.is_contiguous()) {
        at::silu_(x);
        return;
    }
    const at::Tensor flat = x.view(-1);
    forFixedChunks(chunkElements, x.numel(), [&](std::int64_t first, std::int64_t n) {
        at::Tensor part = flat.narrow(0, first, n);
        at::silu_(part);
    });
}

at::Tensor gatedGeluInFixedChunks(const at::Tensor& a, const at::Tensor& gate) {
    if (!chunked(a) || !isFloat32(gate) || a.sizes() != gate.sizes() || a.dim() < 1) return at::mul(a, at::gelu(gate));
    const std::int64_t length = a.size(-1);
    if (length == 0) return at::mul(a, at::gelu(gate));
    const at::Tensor x = a.reshape({-1, length}), g = gate.reshape({-1, length});
    at::Tensor out = at::empty(a.sizes(), a.options().memory_format(at::MemoryFormat::Contiguous));
    const at::Tensor rows = out.view({-1, length});
    forFixedChunks(std::max<std::int64_t>(1, chunkElements / length), x.size(0), [&](std::int64_t first, std::int64_t n) {
        at::Tensor part = rows.narrow(0, first, n);
        at::mul_out(part, x.narrow(0, first, n), at::gelu(g.narrow(0, first, n)));
    });
    return out;
}

int runInFixedOrder(torch::jit::Graph& graph) {
    struct Rewrite {
        const char* schema;
        const char* replacement;
        std::size_t inputs;
    };
    static const Rewrite rewrites[] = {
        {"aten::matmul(Tensor self, Tensor other) -> Tensor", "sdruntime::matmul_fixed_order", 2},
        {"aten::bmm(Tensor self, Tensor mat2) -> Tensor", "sdruntime::matmul_fixed_order", 2},
        {"aten::mm(Tensor self, Tensor mat2) -> Tensor", "sdruntime::matmul_fixed_order", 2},
        {"aten::linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", "sdruntime::linear_fixed_order", 3},
        {"aten::conv2d(Tensor input, Tensor weight, Tensor? bias=None, int[2] stride=1, int[2] padding=0, "
         "int[2] dilation=1, int groups=1) -> Tensor",
         "sdruntime::conv2d_fixed_order", 7},
        {"aten::silu(Tensor self) -> Tensor", "sdruntime::silu_fixed_order", 1},
        {"aten::gelu(Tensor self, *, str approximate='none') -> Tensor", "sdruntime::gelu_fixed_order", 2},
        {"aten::sigmoid(Tensor self) -> Tensor", "sdruntime::sigmoid_fixed_order", 1},
    };
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        for (const auto& r : rewrites) {
            if (!node->matches(r.schema) || node->inputs().size() != r.inputs) continue;
            const std::vector<torch::jit::Value*> inputs(node->inputs().begin(), node->inputs().end());
            replaceNode(graph, node, c10::Symbol::fromQualString(r.replacement), inputs);
            ++rewritten;
            return;
        }
    });
    return rewritten;
}

}  // namespace StableDiffusion::runtime

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    using namespace StableDiffusion::runtime;
    m.def("matmul_fixed_order(Tensor a, Tensor b) -> Tensor", &matmulFixedOrder);
    m.def("linear_fixed_order(Tensor input, Tensor weight, Tensor? bias) -> Tensor", &fixedOrderLinear);
    m.def("conv2d_fixed_order(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, int[] dilation, "
          "int groups) -> Tensor",
          &fixedOrderConv2d);
    m.def("silu_fixed_order(Tensor x) -> Tensor", &siluFixedOrder);
    m.def("gelu_fixed_order(Tensor x, str approximate) -> Tensor", &geluFixedOrder);
    m.def("sigmoid_fixed_order(Tensor x) -> Tensor", &sigmoidFixedOrder);
}
