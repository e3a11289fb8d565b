#include "AttentionSlicing.h"

#include "CancelPoints.h"
#include "FixedOrderProducts.h"
#include "GraphRewrites.h"

#include "BFloat16Kernels.h"
#include "BlockAttention.h"
#include "Float32BlockAttention.h"

#include <ATen/ATen.h>
#include <ATen/InferSize.h>
#include <ATen/Parallel.h>
#include <ATen/autocast_mode.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/jit/ir/irparser.h>
#include <torch/csrc/jit/ir/subgraph_matcher.h>
#include <torch/csrc/jit/passes/subgraph_rewrite.h>
#include <torch/library.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace StableDiffusion::runtime {

// ---------------------------------------------------------------------------------------------
// Slice sizes

namespace {

std::atomic<std::size_t> sliceBudget{std::size_t(64) << 20};
std::atomic<bool> blockAttention{true};
std::atomic<bool> float32BlockAttention{true};

}  // namespace

bool usesBlockAttention() { return blockAttention.load(); }
void setUsesBlockAttention(bool enabled) { blockAttention.store(enabled); }

bool usesFloat32BlockAttention() { return float32BlockAttention.load() && cpuHasAVX2AndFMA(); }
void setUsesFloat32BlockAttention(bool enabled) { float32BlockAttention.store(enabled); }

std::size_t attentionSliceBudget() { return sliceBudget.load(); }
void setAttentionSliceBudget(std::size_t bytes) { sliceBudget.store(std::max<std::size_t>(bytes, 1)); }

RowSlices rowSlicesFor(std::int64_t rows, std::int64_t scoreBytesPerRow, std::size_t budgetBytes) {
    if (rows <= 1 || scoreBytesPerRow <= 0) return {rows, std::max<std::int64_t>(rows, 1), 1};
    const auto budget = static_cast<std::int64_t>(std::min<std::size_t>(budgetBytes, INT64_MAX / 2));
    const std::int64_t fitting = std::max<std::int64_t>(1, budget / scoreBytesPerRow);
    if (fitting >= rows) return {rows, rows, 1};
    // Equal slices rather than full ones and a remainder: the last would otherwise run a product
    // of a few rows at a fraction of the speed of the others.
    const std::int64_t wanted = (rows + fitting - 1) / fitting;
    const std::int64_t step = (rows + wanted - 1) / wanted;
    return {rows, step, (rows + step - 1) / step};
}

// ---------------------------------------------------------------------------------------------
// Operators the rewritten graphs call

namespace {

// Rows, step and count for one attention, decided when it runs, from its shapes. Queries, keys
// and values must each have a row axis; otherwise the attention runs whole.
std::tuple<std::int64_t, std::int64_t, std::int64_t> attentionRowSlices(const at::Tensor& q, const at::Tensor& k,
                                                                        const at::Tensor& v) {
    if (q.dim() < 2 || k.dim() < 2 || v.dim() < 2) return {1, 1, 1};
    const std::int64_t rows = q.size(-2), keys = k.size(-1);
    const std::int64_t qBatch = rows == 0 || q.size(-1) == 0 ? 1 : q.numel() / (rows * q.size(-1));
    const std::int64_t kBatch = keys == 0 || k.size(-2) == 0 ? 1 : k.numel() / (keys * k.size(-2));
    // Scores take the size of the type the product gives: bfloat16 under mixed precision (the
    // softmax then keeps them so), so that a slice there takes twice the rows of a 32-bit one in
    // the same bytes.
    const bool lowered = at::autocast::is_cpu_enabled() && q.is_floating_point();
    const std::int64_t elementBytes =
        lowered ? static_cast<std::int64_t>(c10::elementSize(at::autocast::get_autocast_cpu_dtype())) : q.element_size();
    const std::int64_t bytesPerRow = std::max(qBatch, kBatch) * keys * elementBytes;
    const auto slices = rowSlicesFor(rows, bytesPerRow, attentionSliceBudget());
    return {slices.rows, slices.step, slices.count};
}

// Rows [start, start + step) of an operand whose row axis spans all `rows`; an operand that
// broadcasts along that axis (or has none) is the same for every slice.
at::Tensor queryRows(const at::Tensor& t, std::int64_t rows, std::int64_t start, std::int64_t step) {
    if (step >= rows || t.dim() < 2 || t.size(-2) != rows) return t;
    return t.narrow(-2, start, std::min(step, rows - start));
}

// baddbmm of a slice. libtorch computes a small product (under 400 multiply-adds per batch entry)
// with a kernel of its own that reads its uninitialised result even when beta is 0, and traced
// attention passes beta 0 with an uninitialised `added`: a slice of a few rows could come out as
// NaN where the whole product, computed by the BLAS path, does not. Small products with beta 0
// therefore start from zeros, their operands cast as autocast would cast them; a fill at that
// size costs nothing, and large products (the common path) run as before.
at::Tensor addedScores(const at::Tensor& added, const at::Tensor& q, const at::Tensor& k, const at::Scalar& beta,
                       const at::Scalar& alpha) {
    const bool betaIsZero = beta.isIntegral(false) ? beta.toLong() == 0 : beta.toDouble() == 0.0;
    if (runsInFloat32(q, k) && !betaIsZero) return fixedOrderAddedProduct(added, q, k, beta, alpha);
    if (runsInFloat32(q, k) && q.dim() == 3 && k.dim() == 3) return fixedOrderMatmul(q, k, alpha.toDouble());
    const bool small = q.dim() == 3 && k.dim() == 3 && q.size(1) * q.size(2) * k.size(2) < 4096;
    if (!betaIsZero || !small) return at::baddbmm(added, q, k, beta, alpha);
    const bool lower = at::autocast::is_cpu_enabled();
    auto cast = [&](const at::Tensor& t) {
        return lower && t.scalar_type() == at::kFloat ? t.to(at::autocast::get_autocast_cpu_dtype()) : t;
    };
    const at::Tensor queries = cast(q), keys = cast(k);
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    auto scores = at::zeros({queries.size(0), queries.size(1), keys.size(2)}, queries.options());
    return at::baddbmm_out(scores, scores, queries, keys, 0, alpha);
}

// Queries against keys times a number, the number applied by the product itself (its alpha)
// rather than by a pass of its own over the scores, the largest tensor of an attention: they are
// written once instead of written, read and written again. The product's accumulator is scaled
// and rounded once, as the separate multiplication rounds it. Operands whose leading axes differ
// (broadcasting) take the two operations as before.
at::Tensor scaledScores(const at::Tensor& q, const at::Tensor& k, const at::Scalar& scale) {
    const std::int64_t dims = q.dim();
    const bool batched = dims >= 3 && k.dim() == dims && q.sizes().slice(0, dims - 2) == k.sizes().slice(0, dims - 2) &&
                         q.size(-1) == k.size(-2);
    const bool lower = at::autocast::is_cpu_enabled();
    auto cast = [&](const at::Tensor& t) {
        return lower && t.scalar_type() == at::kFloat ? t.to(at::autocast::get_autocast_cpu_dtype()) : t;
    };
    if (runsInFloat32(q, k)) return fixedOrderMatmul(q, k, scale.toDouble());
    if (!batched || cast(q).scalar_type() != cast(k).scalar_type() || !q.is_floating_point()) {
        return at::mul(at::matmul(q, k), scale);
    }
    const at::Tensor queries = cast(q).reshape({-1, q.size(-2), q.size(-1)});
    const at::Tensor keys = cast(k).reshape({-1, k.size(-2), k.size(-1)});
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    // The small-product kernel reads its result even with beta 0 (see addedScores).
    const bool small = queries.size(1) * queries.size(2) * keys.size(2) < 4096;
    const auto options = queries.options();
    const std::vector<std::int64_t> size{queries.size(0), queries.size(1), keys.size(2)};
    at::Tensor scores = small ? at::zeros(size, options) : at::empty(size, options);
    at::baddbmm_out(scores, scores, queries, keys, 0, scale);
    std::vector<std::int64_t> shape(q.sizes().begin(), q.sizes().end());
    shape.back() = k.size(-1);
    return scores.view(shape);
}

at::Tensor joinRows(const std::vector<at::Tensor>& parts) {
    return parts.size() == 1 ? parts.front() : at::cat(parts, -2);
}

// Attention whose queries, keys and values share their leading axes (one per head and batch
// entry), computed by blocks of query rows of one head, in parallel over the blocks: each block's
// scores live in a buffer of its thread, small enough to stay in the core's caches while the
// softmax and the product with the values read them, and the whole attention is one parallel
// region, where a loop of batched products over slices starts two regions per head and slice and
// streams every slice's scores through memory. The same operations as the whole attention,
// products by head instead of batched: in 32-bit floats exact up to summation order. In bfloat16
// the softmax is the runtime's own (computed in 32-bit floats, the scale applied to the scores in
// 32-bit floats there rather than rounded into them first), in place on the scores. Other shapes
// run in slices of rows.

// Scores of one block take about this much, so that they stay in cache.
constexpr std::int64_t blockBytes = std::int64_t(2) << 20;

at::Tensor attentionInSlices(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                             const c10::optional<at::Scalar>& scale, c10::optional<at::ScalarType> type) {
    const auto [rows, step, count] = attentionRowSlices(q, k, v);
    std::vector<at::Tensor> parts;
    for (std::int64_t i = 0; i < count; ++i) {
        if (threadCancelled()) stopAtCancellation();
        const at::Tensor queries = queryRows(q, rows, i * step, step);
        const at::Tensor s = scale ? scaledScores(queries, k, *scale) : fixedOrderMatmul(queries, k);
        parts.push_back(fixedOrderMatmul(at::softmax(s, -1, type), v));
    }
    return joinRows(parts);
}

// Whether a scale changes the scores (a missing one, or 1, does not).
bool isScaled(const c10::optional<at::Scalar>& scale) {
    return scale.has_value() && !(scale->isFloatingPoint() ? scale->toDouble() == 1.0
                                                           : scale->isIntegral(false) && scale->toLong() == 1);
}

// With `mergedHeads` > 0: the heads merged as blockAttentionBFloat16 merges them, or an undefined
// tensor where the attention does not run on its blocks.
at::Tensor attentionByRows(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                           const c10::optional<at::Scalar>& scale, c10::optional<at::ScalarType> type,
                           std::int64_t mergedHeads = 0) {
    const std::int64_t dims = q.dim();
    const bool lower = at::autocast::is_cpu_enabled();
    const auto lowType = at::autocast::get_autocast_cpu_dtype();
    auto cast = [&](const at::Tensor& t) { return lower && t.scalar_type() == at::kFloat ? t.to(lowType) : t; };
    const bool shaped = dims >= 3 && k.dim() == dims && v.dim() == dims &&
                        q.sizes().slice(0, dims - 2) == k.sizes().slice(0, dims - 2) &&
                        q.sizes().slice(0, dims - 2) == v.sizes().slice(0, dims - 2) && q.size(-1) == k.size(-2) &&
                        k.size(-1) == v.size(-2) && q.size(-2) > 0 && k.size(-1) > 0;
    if (!shaped || type.has_value() || !q.is_floating_point() ||
        cast(q).scalar_type() != cast(k).scalar_type() ||
        cast(q).scalar_type() != cast(v).scalar_type()) {
        return mergedHeads > 0 ? at::Tensor() : attentionInSlices(q, k, v, scale, type);
    }
    const at::Tensor queries = cast(q).reshape({-1, q.size(-2), q.size(-1)}).contiguous();
    const at::Tensor keys = cast(k).reshape({-1, k.size(-2), k.size(-1)});
    const at::Tensor values = cast(v).reshape({-1, v.size(-2), v.size(-1)});
    const bool scaled = isScaled(scale);
    const float scaleBy = scaled ? static_cast<float>(scale->toDouble()) : 1.0f;
    // The pool's threads see the caller's token through this pointer; a cancel stops every block
    // not yet started (one large attention can take seconds).
    const CancellationToken* token = threadCancellation();
    const bool ownSoftmax = queries.scalar_type() == at::kBFloat16 && hasBFloat16Kernels();
    const bool float32Blocks = queries.scalar_type() == at::kFloat && usesFloat32BlockAttention();
    if ((ownSoftmax && blockAttention.load()) || float32Blocks) {
        // Heads as (batch, heads of a batch entry): all in one entry unless they are merged.
        auto byBatch = [&](const at::Tensor& t) {
            return mergedHeads > 0 ? t.unflatten(0, {t.size(0) / mergedHeads, mergedHeads}) : t.unsqueeze(0);
        };
        at::Tensor out = float32Blocks ? blockAttentionFloat32(byBatch(queries), byBatch(keys), byBatch(values), scaleBy,
                                                               token, mergedHeads > 0)
                                       : blockAttentionBFloat16(byBatch(queries), byBatch(keys), byBatch(values), scaleBy,
                                                                token, mergedHeads > 0);
        if (!out.defined()) stopAtCancellation();
        if (mergedHeads > 0) return out;
        std::vector<std::int64_t> shape(q.sizes().begin(), q.sizes().end());
        shape.back() = values.size(2);
        return out.view(shape);
    }
    if (mergedHeads > 0) return {};
    const std::int64_t heads = queries.size(0), rows = queries.size(1), keyCount = keys.size(2);
    const auto options = queries.options();
    // Rows of a block: what fits the cache, within the slice budget with as many blocks at once
    // as a large pool holds, and few enough for 48 blocks in all, so that blocks of uneven count
    // (20 heads on 8 threads) still share out evenly; at least one. From the shapes alone: the
    // blocks' products then sum every score and output in one order at any thread count.
    const std::int64_t rowBytes = keyCount * static_cast<std::int64_t>(queries.element_size());
    constexpr std::int64_t poolBlocks = 16, fewestBlocks = 48;
    const auto budget = static_cast<std::int64_t>(std::min<std::size_t>(attentionSliceBudget(), INT64_MAX / 2));
    std::int64_t blockRows = std::min({blockBytes / rowBytes, budget / (poolBlocks * rowBytes), heads * rows / fewestBlocks});
    blockRows = std::clamp<std::int64_t>(blockRows, 1, rows);
    const std::int64_t blocksPerHead = (rows + blockRows - 1) / blockRows;
    at::Tensor out = at::empty({heads, rows, values.size(2)}, options);
    const bool inference = c10::InferenceMode::is_enabled();
    std::atomic<bool> stopped{false};
    at::parallel_for(0, heads * blocksPerHead, 1, [&](std::int64_t begin, std::int64_t end) {
        // The pool's threads have none of the caller's autocast or inference state; the operands
        // are already in the type the products take.
        c10::InferenceMode inferenceMode(inference);
        c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
        at::Tensor scores = at::empty({blockRows, keyCount}, options);
        at::Tensor probabilities = ownSoftmax ? scores : at::empty({blockRows, keyCount}, options);
        std::unique_ptr<float[]> scratch(ownSoftmax ? new float[keyCount] : nullptr);
        for (std::int64_t task = begin; task < end; ++task) {
            if (stopped.load(std::memory_order_relaxed) || (token && token->isCancelled())) {
                stopped = true;
                return;
            }
            const std::int64_t head = task / blocksPerHead, start = (task % blocksPerHead) * blockRows;
            const std::int64_t n = std::min(blockRows, rows - start);
            at::Tensor s = scores.narrow(0, 0, n), p = probabilities.narrow(0, 0, n);
            if (ownSoftmax || !scaled) {
                at::mm_out(s, queries[head].narrow(0, start, n), keys[head]);
            } else {
                // Scaled by the product as it writes them (the same rounding as a pass after it).
                at::addmm_out(s, s, queries[head].narrow(0, start, n), keys[head], 0, *scale);
            }
            if (ownSoftmax) {
                auto* data = s.data_ptr<c10::BFloat16>();
                softmaxBFloat16Rows(data, keyCount, data, keyCount, n, keyCount, scaleBy, scratch.get());
            } else {
                at::_softmax_out(p, s, -1, false);
            }
            at::Tensor o = out[head].narrow(0, start, n);
            at::mm_out(o, p, values[head]);
        }
    });
    if (stopped) stopAtCancellation();
    std::vector<std::int64_t> shape(q.sizes().begin(), q.sizes().end());
    shape.back() = values.size(2);
    return out.view(shape);
}


at::Tensor attentionByRowsOperator(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                   const c10::optional<at::Scalar>& scale, c10::optional<at::ScalarType> type) {
    return attentionByRows(q, k, v, scale, type);
}

// attention_by_rows, then its heads merged as the graph merged them: viewed as `headsShape`
// (batch, heads, rows, dv), rows and heads swapped, reshaped to `mergedShape` (batch, rows,
// heads x dv). On blocks of the runtime's own products the attention writes each head straight
// into its place in the merged result; otherwise the operations as the graph had them.
at::Tensor attentionHeadsMerged(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                const c10::optional<at::Scalar>& scale, c10::optional<at::ScalarType> type,
                                at::IntArrayRef headsShape, at::IntArrayRef mergedShape) {
    const std::int64_t heads = [&]() -> std::int64_t {
        if (q.dim() != 3 || v.dim() != 3 || headsShape.size() != 4 || mergedShape.size() != 3) return 0;
        const std::int64_t batch = headsShape[0], perBatch = headsShape[1];
        if (batch <= 0 || perBatch <= 0 || batch * perBatch != q.size(0) || headsShape[2] != q.size(1) ||
            headsShape[3] != v.size(2)) {
            return 0;
        }
        const std::int64_t expected[] = {batch, q.size(1), perBatch * v.size(2)};
        int inferred = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            if (mergedShape[i] == -1) ++inferred;
            else if (mergedShape[i] != expected[i]) return 0;
        }
        return inferred <= 1 ? perBatch : 0;
    }();
    if (heads > 0) {
        if (at::Tensor merged = attentionByRows(q, k, v, scale, type, heads); merged.defined()) return merged;
    }
    return at::reshape(at::transpose(attentionByRows(q, k, v, scale, type).view(headsShape), 1, 2), mergedShape);
}

// attention_heads_merged of heads split from the projections by views: q, k and v are (batch,
// heads, rows, channels) as viewed and transposed from (batch, rows, heads x channels), and the
// graph copied each to (batch x heads, rows, channels) by reshaping it to `qShape`, `kShape` and
// `vShape`, the keys then transposed. On blocks of the runtime's own products the attention reads
// the heads where the projections wrote them, with none of those copies; otherwise the
// operations as the graph had them.
at::Tensor attentionSplitHeads(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                               const c10::optional<at::Scalar>& scale, c10::optional<at::ScalarType> type,
                               at::IntArrayRef qShape, at::IntArrayRef kShape, at::IntArrayRef vShape,
                               at::IntArrayRef headsShape, at::IntArrayRef mergedShape) {
    const bool lower = at::autocast::is_cpu_enabled();
    const auto lowType = at::autocast::get_autocast_cpu_dtype();
    auto typeOf = [&](const at::Tensor& t) { return lower && t.scalar_type() == at::kFloat ? lowType : t.scalar_type(); };
    // Each reshape only merges the batch and head axes, as the blocks read them.
    auto mergesHeads = [](const at::Tensor& t, at::IntArrayRef shape) {
        if (t.dim() != 4 || shape.size() != 3) return false;
        const std::vector<std::int64_t> expected{t.size(0) * t.size(1), t.size(2), t.size(3)};
        return at::infer_size(shape, t.numel()) == expected;
    };
    auto allOf = [&](at::ScalarType wanted) {
        return typeOf(q) == wanted && typeOf(k) == wanted && typeOf(v) == wanted;
    };
    const bool float32Blocks = usesFloat32BlockAttention() && allOf(at::kFloat);
    const bool blocks = ((blockAttention.load() && hasBFloat16Kernels() && allOf(at::kBFloat16)) || float32Blocks) &&
                        !type.has_value() && mergesHeads(q, qShape) && mergesHeads(k, kShape) && mergesHeads(v, vShape);
    if (blocks) {
        const std::int64_t batch = q.size(0), heads = q.size(1), rows = q.size(2), keys = k.size(2);
        const bool shaped = k.size(0) == batch && v.size(0) == batch && k.size(1) == heads && v.size(1) == heads &&
                            k.size(3) == q.size(3) && v.size(2) == keys && rows > 0 && keys > 0 &&
                            headsShape.size() == 4 && mergedShape.size() == 3;
        const std::int64_t dv = v.size(3);
        if (shaped && at::infer_size(headsShape, batch * heads * rows * dv) ==
                          std::vector<std::int64_t>{batch, heads, rows, dv} &&
            at::infer_size(mergedShape, batch * heads * rows * dv) == std::vector<std::int64_t>{batch, rows, heads * dv}) {
            const float scaleBy = isScaled(scale) ? static_cast<float>(scale->toDouble()) : 1.0f;
            at::Tensor out;
            if (float32Blocks) {
                out = blockAttentionFloat32(q, k.transpose(2, 3), v, scaleBy, threadCancellation(), true);
            } else {
                auto cast = [&](const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t.to(lowType) : t; };
                at::Tensor queries = cast(q);
                if (queries.stride(3) != 1) queries = queries.contiguous();
                out = blockAttentionBFloat16(queries, cast(k).transpose(2, 3), cast(v), scaleBy, threadCancellation(), true);
            }
            if (!out.defined()) stopAtCancellation();
            return out;
        }
    }
    return attentionHeadsMerged(at::reshape(q, qShape), at::reshape(k, kShape).transpose(1, 2), at::reshape(v, vShape),
                                scale, type, headsShape, mergedShape);
}

}  // namespace

TORCH_LIBRARY(sdruntime, m) {
    m.def("attention_row_slices(Tensor q, Tensor k, Tensor v) -> (int, int, int)", &attentionRowSlices);
    m.def("query_rows(Tensor(a) t, int rows, int start, int step) -> Tensor(a)", &queryRows);
    m.def("added_scores(Tensor added, Tensor q, Tensor k, Scalar beta, Scalar alpha) -> Tensor", &addedScores);
    m.def("scaled_scores(Tensor q, Tensor k, Scalar scale) -> Tensor", &scaledScores);
    m.def("join_rows(Tensor[] parts) -> Tensor", &joinRows);
    m.def("attention_by_rows(Tensor q, Tensor k, Tensor v, Scalar? scale, ScalarType? dtype) -> Tensor", &attentionByRowsOperator);
    m.def("attention_heads_merged(Tensor q, Tensor k, Tensor v, Scalar? scale, ScalarType? dtype, int[] heads_shape, "
          "int[] merged_shape) -> Tensor",
          &attentionHeadsMerged);
    m.def("attention_split_heads(Tensor q, Tensor k, Tensor v, Scalar? scale, ScalarType? dtype, int[] q_shape, "
          "int[] k_shape, int[] v_shape, int[] heads_shape, int[] merged_shape) -> Tensor",
          &attentionSplitHeads);
}

// ---------------------------------------------------------------------------------------------
// Patterns

namespace {

// One traced form of attention: the product of queries and keys, how it is scaled, whether the
// probabilities are converted before the product with the values, and that product.
struct AttentionForm {
    enum class Scores { product, scaledProduct, dividedProduct, addedProduct };
    const char* scoresOp;  // aten::bmm or aten::matmul; unused for addedProduct (aten::baddbmm)
    Scores scores;
    bool tensorScale;  // the scale is a tensor (sliced with the rows when it has them), not a number
    bool converted;    // aten::to between the softmax and the second product
    const char* valuesOp;
};

std::string inputsOf(const AttentionForm& f) {
    std::string inputs = "%q, %k, %v, %dim, %dtype";
    if (f.scores == AttentionForm::Scores::scaledProduct || f.scores == AttentionForm::Scores::dividedProduct) {
        inputs += ", %scale";
    }
    if (f.scores == AttentionForm::Scores::addedProduct) inputs += ", %added, %beta, %alpha";
    if (f.converted) inputs += ", %to_type, %to_non_blocking, %to_copy, %to_format";
    return inputs;
}

// The operations of one attention on queries `q`, with its extra operands `added` and `scale`,
// ending in `%o`. Indented for the loop body when `indent` is set; scores with an added term are
// computed by `addedScoresOp`, scores times a number by `scaledScoresOp` when given.
std::string attentionBody(const AttentionForm& f, const std::string& q, const std::string& added,
                          const std::string& scale, const std::string& indent, const char* addedScoresOp,
                          const char* scaledScoresOp = nullptr) {
    std::string body;
    auto line = [&](const std::string& text) { body += indent + "  " + text + "\n"; };
    switch (f.scores) {
        case AttentionForm::Scores::product:
            line("%s = " + std::string(f.scoresOp) + "(" + q + ", %k)");
            break;
        case AttentionForm::Scores::scaledProduct:
            if (scaledScoresOp && !f.tensorScale) {
                line("%s = " + std::string(scaledScoresOp) + "(" + q + ", %k, " + scale + ")");
                break;
            }
            line("%s0 = " + std::string(f.scoresOp) + "(" + q + ", %k)");
            line("%s = aten::mul(%s0, " + scale + ")");
            break;
        case AttentionForm::Scores::dividedProduct:
            line("%s0 = " + std::string(f.scoresOp) + "(" + q + ", %k)");
            line("%s = aten::div(%s0, " + scale + ")");
            break;
        case AttentionForm::Scores::addedProduct:
            line("%s = " + std::string(addedScoresOp) + "(" + added + ", " + q + ", %k, %beta, %alpha)");
            break;
    }
    line("%p0 = aten::softmax(%s, %dim, %dtype)");
    if (f.converted) line("%p = aten::to(%p0, %to_type, %to_non_blocking, %to_copy, %to_format)");
    line("%o = " + std::string(f.valuesOp) + "(" + std::string(f.converted ? "%p" : "%p0") + ", %v)");
    return body;
}

std::string patternOf(const AttentionForm& f) {
    return "graph(" + inputsOf(f) + "):\n" + attentionBody(f, "%q", "%added", "%scale", "", "aten::baddbmm") + "  return (%o)\n";
}

// The same operations in a loop over row slices; the products of each slice are joined along
// the row axis.
std::string replacementOf(const AttentionForm& f) {
    const bool byRows = !f.converted && (f.scores == AttentionForm::Scores::product ||
                                         (f.scores == AttentionForm::Scores::scaledProduct && !f.tensorScale));
    if (byRows) {
        std::string r = "graph(" + inputsOf(f) + "):\n";
        if (f.scores == AttentionForm::Scores::product) r += "  %scale : NoneType = prim::Constant()\n";
        r += "  %out : Tensor = sdruntime::attention_by_rows(%q, %k, %v, %scale, %dtype)\n";
        r += "  return (%out)\n";
        return r;
    }
    const bool slicedScale = f.tensorScale && (f.scores == AttentionForm::Scores::scaledProduct ||
                                               f.scores == AttentionForm::Scores::dividedProduct);
    std::string r = "graph(" + inputsOf(f) + "):\n";
    r += "  %rows : int, %step : int, %count : int = sdruntime::attention_row_slices(%q, %k, %v)\n";
    r += "  %parts : Tensor[] = prim::ListConstruct()\n";
    r += "  %go : bool = prim::Constant[value=1]()\n";
    r += "  prim::Loop(%count, %go)\n";
    r += "    block0(%i : int):\n";
    r += "      %start : int = aten::mul(%i, %step)\n";
    r += "      %q_rows : Tensor = sdruntime::query_rows(%q, %rows, %start, %step)\n";
    if (f.scores == AttentionForm::Scores::addedProduct) {
        r += "      %added_rows : Tensor = sdruntime::query_rows(%added, %rows, %start, %step)\n";
    }
    if (slicedScale) r += "      %scale_rows : Tensor = sdruntime::query_rows(%scale, %rows, %start, %step)\n";
    r += attentionBody(f, "%q_rows", "%added_rows", slicedScale ? "%scale_rows" : "%scale", "    ",
                       "sdruntime::added_scores", "sdruntime::scaled_scores");
    r += "      %appended : Tensor[] = aten::append(%parts, %o)\n";
    r += "      -> (%go)\n";
    r += "  %out : Tensor = sdruntime::join_rows(%parts)\n";
    r += "  return (%out)\n";
    return r;
}

std::vector<AttentionForm> attentionForms() {
    std::vector<AttentionForm> forms;
    for (const char* valuesOp : {"aten::bmm", "aten::matmul"}) {
        for (bool converted : {false, true}) {
            forms.push_back({"", AttentionForm::Scores::addedProduct, false, converted, valuesOp});
            for (const char* scoresOp : {"aten::bmm", "aten::matmul"}) {
                forms.push_back({scoresOp, AttentionForm::Scores::product, false, converted, valuesOp});
                for (auto scores : {AttentionForm::Scores::scaledProduct, AttentionForm::Scores::dividedProduct}) {
                    for (bool tensorScale : {false, true}) forms.push_back({scoresOp, scores, tensorScale, converted, valuesOp});
                }
            }
        }
    }
    // Longer forms first, so that a scaled or converted attention is not taken for a plain one
    // missing its last steps.
    std::stable_sort(forms.begin(), forms.end(), [](const AttentionForm& a, const AttentionForm& b) {
        auto length = [](const AttentionForm& f) {
            return (f.scores == AttentionForm::Scores::scaledProduct || f.scores == AttentionForm::Scores::dividedProduct) +
                   int(f.converted);
        };
        return length(a) > length(b);
    });
    return forms;
}

torch::jit::Value* matched(const torch::jit::Match& match, const std::unordered_map<std::string, torch::jit::Value*>& names,
                           const std::string& name) {
    auto pattern = names.find(name);
    if (pattern == names.end()) return nullptr;
    auto value = match.values_map.find(pattern->second);
    return value == match.values_map.end() ? nullptr : value->second;
}

// Only a softmax over the last axis (the keys) may be split by query rows, and a scale must be of
// the kind the form was written for.
bool sliceable(const AttentionForm& form, const torch::jit::Match& match,
               const std::unordered_map<std::string, torch::jit::Value*>& names) {
    auto* dim = matched(match, names, "dim");
    if (!dim) return false;
    if (!isIntConstant(dim, -1)) return false;
    if (form.scores == AttentionForm::Scores::scaledProduct || form.scores == AttentionForm::Scores::dividedProduct) {
        auto* scale = matched(match, names, "scale");
        if (!scale) return false;
        const bool isTensor = scale->type()->isSubtypeOf(*c10::TensorType::get());
        const bool isNumber = scale->type()->isSubtypeOf(*c10::NumberType::get());
        if (form.tensorScale ? !isTensor : !isNumber) return false;
    }
    // The rows are computed where the last product was: nothing between the matched nodes may
    // write to what they read.
    const torch::jit::Node* first = nullptr;
    const torch::jit::Node* last = nullptr;
    for (const auto& [pattern, node] : match.nodes_map) {
        if (node->kind() == c10::prim::Constant) continue;
        if (!first || node->isBefore(first)) first = node;
        if (!last || last->isBefore(node)) last = node;
    }
    return first && last && !mayWriteBetween(first, last);
}

int countNodes(const torch::jit::Block* block, c10::Symbol kind) {
    int n = 0;
    for (const auto* node : block->nodes()) {
        if (node->kind() == kind) ++n;
        for (const auto* inner : node->blocks()) n += countNodes(inner, kind);
    }
    return n;
}

}  // namespace

// (A change to what is rewritten, or how, changes what recorded precision decisions were checked
// with: raise precisionRulesVersion.)
int sliceAttention(std::shared_ptr<torch::jit::Graph>& graph) {
    static const c10::Symbol joinRowsSymbol = c10::Symbol::fromQualString("sdruntime::join_rows");
    static const c10::Symbol byRowsSymbol = c10::Symbol::fromQualString("sdruntime::attention_by_rows");
    auto count = [&] { return countNodes(graph->block(), joinRowsSymbol) + countNodes(graph->block(), byRowsSymbol); };
    const int before = count();
    for (const auto& form : attentionForms()) {
        torch::jit::SubgraphRewriter rewriter;
        rewriter.RegisterRewritePattern(patternOf(form), replacementOf(form));
        rewriter.runOnGraph(graph, [&form](const torch::jit::Match& match,
                                          const std::unordered_map<std::string, torch::jit::Value*>& names) {
            return sliceable(form, match, names);
        });
    }
    return count() - before;
}

namespace {

// The heads' split of one operand of `attention` when `operand` is reshape(transpose(x, 1, 2),
// shape) (keys: that, transposed again) read by the attention alone, with nothing between the
// reshape and the attention that may write to x: {the reshape, x transposed, the shape}.
struct SplitHeads {
    torch::jit::Node* reshape = nullptr;
    torch::jit::Value* heads = nullptr;
    torch::jit::Value* shape = nullptr;
};

// `node` is a transpose of axes 1 and 2.
bool swapsOneAndTwo(const torch::jit::Node* node) {
    return node->kind() == c10::aten::transpose && node->inputs().size() == 3 && isIntConstant(node->input(1), 1) &&
           isIntConstant(node->input(2), 2);
}

SplitHeads splitHeadsOf(torch::jit::Value* operand, const torch::jit::Node* attention, bool transposed) {
    if (operand->uses().size() != 1) return {};
    torch::jit::Node* node = operand->node();
    if (transposed) {
        if (!swapsOneAndTwo(node) || node->output()->uses().size() != 1) return {};
        operand = node->input(0);
        if (operand->uses().size() != 1) return {};
        node = operand->node();
    }
    if (node->kind() != c10::aten::reshape || node->inputs().size() != 2) return {};
    torch::jit::Node* swap = node->input(0)->node();
    if (!swapsOneAndTwo(swap) || mayWriteBetween(node, attention)) return {};
    return {node, swap->output(), node->input(1)};
}

// Rewrites `attention` (an sdruntime::attention_heads_merged) whose queries, keys and values were
// each copied from a view of its projection's output, into sdruntime::attention_split_heads of the
// views, the copies left out where nothing else reads them.
void readSplitHeads(torch::jit::Graph& graph, torch::jit::Node* attention) {
    static const c10::Symbol split = c10::Symbol::fromQualString("sdruntime::attention_split_heads");
    const SplitHeads q = splitHeadsOf(attention->input(0), attention, false);
    const SplitHeads k = splitHeadsOf(attention->input(1), attention, true);
    const SplitHeads v = splitHeadsOf(attention->input(2), attention, false);
    if (!q.reshape || !k.reshape || !v.reshape || q.reshape == k.reshape || k.reshape == v.reshape ||
        q.reshape == v.reshape) {
        return;
    }
    torch::jit::Node* keysTransposed = attention->input(1)->node();
    const std::vector<torch::jit::Value*> inputs{q.heads,          k.heads,          v.heads,          attention->input(3),
                                                 attention->input(4), q.shape,       k.shape,          v.shape,
                                                 attention->input(5), attention->input(6)};
    replaceNode(graph, attention, split, inputs);
    keysTransposed->destroy();
    for (torch::jit::Node* copy : {q.reshape, k.reshape, v.reshape}) copy->destroy();
}

}  // namespace

int mergeAttentionHeads(torch::jit::Graph& graph) {
    static const c10::Symbol byRows = c10::Symbol::fromQualString("sdruntime::attention_by_rows");
    static const c10::Symbol merged = c10::Symbol::fromQualString("sdruntime::attention_heads_merged");
    auto onlyUser = [](const torch::jit::Node* node, const char* kind) -> torch::jit::Node* {
        if (node->outputs().size() != 1 || node->output()->uses().size() != 1) return nullptr;
        torch::jit::Node* user = node->output()->uses()[0].user;
        return user->kind() == c10::Symbol::fromQualString(kind) && user->input(0) == node->output() ? user : nullptr;
    };
    int rewritten = 0;
    std::vector<torch::jit::Node*> attentions;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (node->kind() == byRows) attentions.push_back(node);
    });
    for (torch::jit::Node* attention : attentions) {
        // view(heads shape) -> transpose(1, 2) -> reshape(merged shape), each read by the next alone
        torch::jit::Node* view = onlyUser(attention, "aten::view");
        torch::jit::Node* swap = view && view->inputs().size() == 2 ? onlyUser(view, "aten::transpose") : nullptr;
        if (!swap || !swapsOneAndTwo(swap)) continue;
        torch::jit::Node* reshape = onlyUser(swap, "aten::reshape");
        if (!reshape || reshape->inputs().size() != 2) continue;
        std::vector<torch::jit::Value*> inputs(attention->inputs().begin(), attention->inputs().end());
        inputs.push_back(view->input(1));
        inputs.push_back(reshape->input(1));
        // The attention's operands are read where the reshape was.
        if (mayWriteBetween(attention, reshape)) continue;
        torch::jit::Node* heads = replaceNode(graph, reshape, merged, inputs);
        swap->destroy();
        view->destroy();
        attention->destroy();
        ++rewritten;
        readSplitHeads(graph, heads);
    }
    return rewritten;
}

}  // namespace StableDiffusion::runtime
