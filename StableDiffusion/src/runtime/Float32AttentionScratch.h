#pragma once

// Where one call of the float32 attention kernels keeps what it works on: one layout for the AVX2
// and the AVX-512 kernels, included by their sources alone. Everything here has internal linkage,
// so each source keeps its own copy, compiled for its own instructions.
//
// The block's rows are held in vectors of `lanes` rows (8 or 16), each vector's rows side by
// side: a vector's channel c (of queries or of weighted values) at its start + c lanes. Every part
// has room for the rows rounded up to rowLanes, so that either kernels' vectors fit.

#include "Float32AttentionKernels.h"

namespace StableDiffusion::runtime::attentionkernels {

namespace {

struct Scratch {
    float* queries;  // the rows' queries, d vectors a row vector
    float* scores;   // a pass's scores, then its weights: key by key, each key's row vectors adjacent
    float* output;   // the rows' weighted sums so far, dv vectors a row vector
    float* largest;  // per row: the largest scaled score so far
    float* sums;     // per row: the sum of its weights so far
    std::int64_t floats;

    // Laid out from `at`, each part starting on a whole 64 bytes; with `at` null, only counted.
    Scratch(const AttentionBlockShape& s, float* at) {
        std::int64_t next = 0;
        auto take = [&](std::int64_t count) {
            float* taken = at ? at + next : nullptr;
            next += (count + 15) / 16 * 16;
            return taken;
        };
        const std::int64_t rows = (s.queryBlock + rowLanes - 1) / rowLanes * rowLanes;
        queries = take(rows * s.d);
        scores = take(s.keyBlock * passRows);
        output = take(rows * s.dv);
        largest = take(rows);
        sums = take(rows);
        floats = next;
    }
};

}  // namespace

}  // namespace StableDiffusion::runtime::attentionkernels
