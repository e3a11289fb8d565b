#pragma once

// A group normalisation followed by SiLU, the opening of every residual block of the UNet and the
// autoencoder, computed one group of channels at a time into its result, so that neither the
// normalised tensor nor, in mixed precision, a 32-bit copy of the input exists beside it. At the
// decoder's full-resolution blocks each of those is as large as the block's input (a gigabyte at
// 1024 x 1024).

#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>

namespace StableDiffusion::runtime {

// Rewrites, in place, every aten::silu of an aten::group_norm's result that nothing else reads
// into one sdruntime::group_norm_silu. Its result is what the two give, to summation order; in
// mixed precision it is already rounded to bfloat16 when only products read it (they would round
// it so themselves). The graph should be inlined first. Returns the number of nodes rewritten.
// (A change to what is rewritten, or how, changes what recorded precision decisions were checked
// with: raise precisionRulesVersion.)
int fuseGroupNormSiLU(torch::jit::Graph& graph);

// Rewrites, in place, every aten::layer_norm whose result only products read (the attention's and
// feed-forward's inputs in transformer blocks) into one sdruntime::layer_norm_for_products. In
// mixed precision, normalising over the last axis, it writes bfloat16 (computed in 32-bit floats,
// rounded as the products would round it), so the products do not each convert a 32-bit result;
// otherwise it runs aten::layer_norm. The graph should be inlined first. Returns the number of
// nodes rewritten. (A change here changes what recorded decisions were checked with: raise
// precisionRulesVersion.)
int lowerLayerNormsForProducts(torch::jit::Graph& graph);

// Rewrites, in place, every aten::group_norm whose result only products read, each as its first
// operand (a transformer's normalised input before its projection), directly or through
// permutations, reshapes and contiguous copies (SDXL's pixels made tokens), into one
// sdruntime::group_norm_for_products: in mixed precision, on CPUs that run the runtime's kernels,
// computed in 32-bit floats and written in bfloat16 as the products would round it; otherwise
// aten::group_norm. Run after fuseGroupNormSiLU. The graph should be inlined first. Returns the
// number of nodes rewritten.
int lowerGroupNormsForProducts(torch::jit::Graph& graph);

// Inputs of at least this many bytes (as normalised: 32-bit floats in mixed precision) are
// normalised a few groups at a time; smaller ones whole, as fast as the two operations run apart.
// Tests and benchmarks change it to force either way.
std::size_t groupNormSiLUGroupsFrom();
void setGroupNormSiLUGroupsFrom(std::size_t bytes);

}  // namespace StableDiffusion::runtime
