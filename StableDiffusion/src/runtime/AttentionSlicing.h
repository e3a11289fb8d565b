#pragma once

// Attention over many query rows, run a slice of rows at a time so that the whole score matrix
// (queries x keys per head: a gigabyte for 4,096 rows and 8 heads in a batch of 2) never exists
// at once.

#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace StableDiffusion::runtime {

// Rewrites, in place, every attention of the graph (a product of queries and keys, optionally
// scaled, a softmax over the keys, a product with the values) into a loop over slices of query
// rows that runs the same operations on each slice. Graphs without that pattern, and patterns
// whose intermediate results are used elsewhere, stay as they are. Returns the number of
// attentions rewritten. The graph should be inlined first, so that attentions inside called
// methods are seen.
int sliceAttention(std::shared_ptr<torch::jit::Graph>& graph);

// Rewrites, in place, every sdruntime::attention_by_rows whose result is only viewed as (batch,
// heads, rows, channels), its heads and rows swapped and reshaped to (batch, rows, heads x
// channels), into one sdruntime::attention_heads_merged: on the runtime's own blocks the heads are
// written where the merged result keeps them, with no copy after. Where its queries, keys and
// values were each copied from a view that split a projection's output into heads, and nothing
// else reads the copies, it becomes sdruntime::attention_split_heads of the views instead: the
// blocks then read the heads where the projections wrote them, with no copy before either. Run
// after sliceAttention. Returns the number of attentions whose heads are merged.
int mergeAttentionHeads(torch::jit::Graph& graph);

// How many query rows one slice takes: all of them when their scores fit in `budgetBytes`,
// otherwise the smallest even split of the rows whose slices do.
struct RowSlices {
    std::int64_t rows;
    std::int64_t step;
    std::int64_t count;
};
RowSlices rowSlicesFor(std::int64_t rows, std::int64_t scoreBytesPerRow, std::size_t budgetBytes);

// The score bytes one slice may take; tests and benchmarks change it to force several slices.
std::size_t attentionSliceBudget();
void setAttentionSliceBudget(std::size_t bytes);

// Whether bfloat16 attention runs as blocks of our own (see BlockAttention.h; by default, where
// the CPU has the kernels) or as the library's products around our softmax. Benchmarks switch it
// to compare the two in one run.
bool usesBlockAttention();
void setUsesBlockAttention(bool enabled);

// Whether float32 attention runs as blocks of our own (see Float32BlockAttention.h; by default,
// where the CPU has AVX2 and FMA) or as the library's products around its softmax, as on a CPU
// without them. Benchmarks switch it to compare the two in one run, tests to run the other path.
bool usesFloat32BlockAttention();
void setUsesFloat32BlockAttention(bool enabled);

}  // namespace StableDiffusion::runtime
