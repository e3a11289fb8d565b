#pragma once

// Where one call of the float32 attention kernels keeps what it works on: one layout for the AVX2
// and the AVX-512 kernels, included by their sources alone. Everything here has internal linkage,
// so each source keeps its own copy, compiled for its own instructions.

#include "Float32AttentionKernels.h"

namespace StableDiffusion::runtime::attentionkernels {

namespace {

struct Scratch {
    float* queries;  // queryBlock rows of d, adjacent
    float* scores;   // rows of keyBlock: a group's scores, then its weights (every row's, panel by panel)
    float* output;   // queryBlock rows of dvPadded: the weighted sums so far
    float* largest;  // per row: the largest scaled score so far
    float* sums;     // per row: the sum of its weights so far
    float* alpha;    // per row: what its sums so far are scaled by in this step
    std::int64_t floats;

    // Laid out from `at`, each part starting on a whole 64 bytes; with `at` null, only counted.
    Scratch(const AttentionBlockShape& s, float* at) {
        std::int64_t next = 0;
        auto take = [&](std::int64_t count) {
            float* taken = at ? at + next : nullptr;
            next += (count + 15) / 16 * 16;
            return taken;
        };
        queries = take(s.queryBlock * s.d);
        scores = take((panelByPanel(s) ? s.queryBlock : rowGroup) * s.keyBlock);
        output = take(s.queryBlock * s.dvPadded);
        largest = take(s.queryBlock);
        sums = take(s.queryBlock);
        alpha = take(s.queryBlock);
        floats = next;
    }
};

}  // namespace

}  // namespace StableDiffusion::runtime::attentionkernels
