#pragma once

// The gated feed-forward of the UNets' transformer blocks, a * gelu(gate) with both halves of one
// product's result, computed as one operation: in mixed precision by the runtime's own bfloat16
// kernel, in one pass and one rounding, where the library runs the GELU and the product apart,
// each slowly in bfloat16.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/ir/ir.h>

namespace StableDiffusion::runtime {

// Rewrites, in place, every aten::mul of a tensor and an exact aten::gelu's result that nothing
// else reads into one sdruntime::gated_gelu. In 32-bit floats it runs the same two operations;
// in bfloat16 it computes in 32-bit floats and rounds once. The graph should be inlined first.
// Returns the number of nodes rewritten.
// (A change to what is rewritten, or how, changes what recorded precision decisions were checked
// with: raise precisionRulesVersion.)
int fuseGatedGelu(torch::jit::Graph& graph);

// What sdruntime::gated_gelu computes: a * gelu(gate).
at::Tensor gatedGelu(const at::Tensor& a, const at::Tensor& gate);

}  // namespace StableDiffusion::runtime
