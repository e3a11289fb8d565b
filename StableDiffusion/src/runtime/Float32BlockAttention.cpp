#include "Float32BlockAttention.h"

#include "CpuClass.h"
#include "Float32AttentionKernels.h"
#include "PackedProducts.h"

#include <StableDiffusion/CancellationToken.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace StableDiffusion::runtime {

namespace {

std::int64_t divideRoundingUp(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

bool cpuHasAVX2AndFMA() { return cpuFeatures().avx2; }

Float32AttentionBlocks float32AttentionBlocksFor(std::int64_t heads, std::int64_t rows, std::int64_t keys, std::int64_t d,
                                                 std::int64_t dv) {
    constexpr std::int64_t panel = attentionkernels::keyPanel, pass = attentionkernels::passRows;
    // Keys: as many as keep a step's packed keys and values within about 96 KB, read by every
    // pass of rows from the second-level cache (measured faster than 48 KB, and as fast as
    // 192 KB), but at least 8 panels, so that the sums' scaling at each step stays a small part
    // of the work. Equal steps rather than full ones and a short last one.
    constexpr std::int64_t stepBytes = 96 << 10, fewestKeys = 8 * panel;
    const std::int64_t bytesPerKey = (d + dv) * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t mostKeys =
        std::max<std::int64_t>(fewestKeys, stepBytes / std::max<std::int64_t>(bytesPerKey, 1) / panel * panel);
    const std::int64_t steps = divideRoundingUp(std::max<std::int64_t>(keys, 1), mostKeys);
    const std::int64_t keyStep = divideRoundingUp(divideRoundingUp(std::max<std::int64_t>(keys, 1), steps), panel) * panel;
    // Rows: up to 64 a task (passes of up to 32 rows sharing each step of keys), in equal blocks
    // of 32, fewer where that leaves under 64 tasks in all, so that small attentions still share
    // out.
    constexpr std::int64_t mostRows = 2 * pass, fewestTasks = 64;
    rows = std::max<std::int64_t>(rows, 1);
    std::int64_t blocks = divideRoundingUp(rows, mostRows);
    while (heads * blocks < fewestTasks && divideRoundingUp(rows, blocks + 1) >= pass) ++blocks;
    const std::int64_t queryRows = std::min(rows, divideRoundingUp(divideRoundingUp(rows, blocks), pass) * pass);
    return {queryRows, keyStep};
}

at::Tensor blockAttentionFloat32(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                                 const CancellationToken* token, bool mergeHeads) {
    TORCH_CHECK(cpuHasAVX2AndFMA(), "float32 block attention needs AVX2 and FMA");
    TORCH_CHECK(q.dim() == 4 && k.dim() == 4 && v.dim() == 4 && q.scalar_type() == at::kFloat &&
                    k.scalar_type() == at::kFloat && v.scalar_type() == at::kFloat,
                "float32 block attention takes float32 queries, keys and values of four axes");
    const std::int64_t batch = q.size(0), perBatch = q.size(1), heads = batch * perBatch;
    const std::int64_t rows = q.size(2), d = q.size(3), keyCount = k.size(3), dv = v.size(3);
    TORCH_CHECK(k.size(0) == batch && v.size(0) == batch && k.size(1) == perBatch && v.size(1) == perBatch &&
                    k.size(2) == d && v.size(2) == keyCount,
                "float32 block attention's operands disagree in their shapes");
    at::Tensor out = mergeHeads ? at::empty({batch, rows, perBatch * dv}, q.options())
                                : at::empty({batch, perBatch, rows, dv}, q.options());
    if (heads == 0 || rows == 0 || dv == 0) return out;
    if (keyCount == 0) return out.fill_(std::numeric_limits<float>::quiet_NaN());  // as a softmax of no scores

    const auto blocks = float32AttentionBlocksFor(heads, rows, keyCount, d, dv);
    constexpr std::int64_t panel = attentionkernels::keyPanel, valuePanel = attentionkernels::valuePanel;
    const attentionkernels::AttentionBlockShape shape{d, keyCount, dv, blocks.keys, blocks.queryRows};
    const std::int64_t keyPanels = (keyCount + panel - 1) / panel, valuePanels = (dv + valuePanel - 1) / valuePanel;
    // Values are read where they lie when each key's channels are adjacent; otherwise packed in
    // panels of channels first. (Packing the heads split from a projection as well measured no
    // faster at 64 x 64 and slower at smaller shapes and against 77 keys.)
    const bool valuesInPlace = v.stride(3) == 1;
    const std::int64_t keyFloats = keyCount * d;
    const std::int64_t headFloats = keyFloats + (valuesInPlace ? 0 : keyCount * valuePanels * valuePanel);
    const bool wide = wideProductKernelsRun();
    const at::Tensor packed = at::empty({heads * headFloats}, q.options());
    float* packedData = packed.data_ptr<float>();
    // Head t is head t % perBatch of batch entry t / perBatch.
    auto headAt = [perBatch](const at::Tensor& t, std::int64_t head) {
        return (head / perBatch) * t.stride(0) + (head % perBatch) * t.stride(1);
    };
    const float* keys = k.data_ptr<float>();
    const float* values = v.data_ptr<float>();
    const std::int64_t keyStride = k.stride(3), keyChannelStride = k.stride(2);
    const std::int64_t valueStride = v.stride(2), valueChannelStride = v.stride(3);
    const std::int64_t valueTasks = valuesInPlace ? 0 : valuePanels;
    at::parallel_for(0, heads * (keyPanels + valueTasks), 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t head = task / (keyPanels + valueTasks), part = task % (keyPanels + valueTasks);
            float* packedHead = packedData + head * headFloats;
            if (part < keyPanels) {
                // Key n, channel c at k[head][c][n]; the last panel as wide as the keys left.
                const float* from = keys + headAt(k, head);
                float* to = packedHead + part * panel * d;
                const std::int64_t first = part * panel;
                const std::int64_t count = std::min<std::int64_t>(panel, keyCount - first);
                for (std::int64_t j = 0; j < count; ++j) {
                    const float* key = from + (first + j) * keyStride;
                    for (std::int64_t c = 0; c < d; ++c) to[c * count + j] = key[c * keyChannelStride];
                }
            } else {
                // Key n, channel c at v[head][n][c]; each key's channels of the panel valuePanel
                // floats apart, the last panel's fewer too.
                const std::int64_t first = (part - keyPanels) * valuePanel;
                const std::int64_t count = std::min<std::int64_t>(valuePanel, dv - first);
                const float* from = values + headAt(v, head) + first * valueChannelStride;
                float* to = packedHead + keyFloats + first * keyCount;
                for (std::int64_t n = 0; n < keyCount; ++n) {
                    for (std::int64_t c = 0; c < count; ++c)
                        to[n * valuePanel + c] = from[n * valueStride + c * valueChannelStride];
                }
            }
        }
    });

    const std::int64_t blocksPerHead = (rows + blocks.queryRows - 1) / blocks.queryRows;
    const std::int64_t mergedUnit = mergeHeads ? perBatch : 1;
    const std::int64_t outRowStride = mergedUnit * dv;
    auto headOutput = [&](std::int64_t head, std::int64_t row0) {
        return ((head / mergedUnit) * rows + row0) * outRowStride + (head % mergedUnit) * dv;
    };
    const float* queries = q.data_ptr<float>();
    float* output = out.data_ptr<float>();
    const std::int64_t scratchFloats = attentionkernels::attentionScratchFloats(shape);
    // The 16-lane kernels where the CPU has them: the same bits as the 8-lane ones.
    const auto attend = wide ? avx512::attendRows : avx2::attendRows;
    const bool inference = c10::InferenceMode::is_enabled();
    std::atomic<bool> stopped{false};
    // Blocks are handed out one at a time, in order, as threads finish their last: a thread the
    // machine slows does not hold up the rest, and the threads work on the same head at once,
    // whose keys and values they then find in the shared cache. Which thread takes a block
    // changes nothing in its sums.
    const std::int64_t tasks = heads * blocksPerHead;
    std::atomic<std::int64_t> next{0};
    at::parallel_for(0, std::min<std::int64_t>(tasks, at::get_num_threads()), 1, [&](std::int64_t, std::int64_t) {
        c10::InferenceMode inferenceMode(inference);
        // The runtime's allocator aligns it to 64 bytes.
        const at::Tensor scratch = at::empty({scratchFloats}, at::kFloat);
        for (std::int64_t task = next++; task < tasks; task = next++) {
            if (stopped.load(std::memory_order_relaxed) || (token && token->isCancelled())) {
                stopped = true;
                return;
            }
            const std::int64_t head = task / blocksPerHead, row0 = (task % blocksPerHead) * blocks.queryRows;
            const float* packedHead = packedData + head * headFloats;
            attentionkernels::AttentionRows block{queries + headAt(q, head) + row0 * q.stride(2),
                                                  q.stride(2),
                                                  q.stride(3),
                                                  std::min(blocks.queryRows, rows - row0),
                                                  packedHead,
                                                  valuesInPlace ? values + headAt(v, head) : packedHead + keyFloats,
                                                  valuesInPlace ? valueStride : valuePanel,
                                                  valuesInPlace ? valuePanel : valuePanel * keyCount,
                                                  scale,
                                                  output + headOutput(head, row0),
                                                  outRowStride};
            attend(shape, block, scratch.data_ptr<float>());
        }
    });
    if (stopped) return {};
    return out;
}

}  // namespace StableDiffusion::runtime
