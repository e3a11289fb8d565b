#pragma once

// The 3 x 3 convolutions of an autoencoder at image resolution, computed in bands of output rows
// together with what feeds them, so that the tensors between are never whole: at 1024 x 1024 a
// normalised block input or an upsampled tensor is half a gigabyte in bfloat16 (a gigabyte in
// float32), and the decoder's peak is made of them.
//
// - sdruntime::norm_silu_conv2d: a group normalisation with its SiLU, then the convolution, then
//   optionally a residual added (as is, or through a 1 x 1 shortcut convolution). The
//   normalisation's statistics are taken over the whole input first; each band then normalises
//   only the input rows its convolution reads.
// - sdruntime::upsample_nearest_conv2d: a nearest doubling, then the convolution; each band
//   doubles only the source rows it reads.
//
// Results are what the operations give apart, to summation order, in float32 and in mixed
// precision (products in bfloat16 as autocast runs them).

#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>

namespace StableDiffusion::runtime {

// Rewrites, in place, the patterns above where the intermediate results have no other reader:
// sdruntime::group_norm_silu (whose result only products read) into aten::conv2d of stride 1,
// padding 1, dilation 1, one group, and the aten::add of its result with a residual (or the 1 x 1
// convolution of one) when that is the convolution's only reader; aten::upsample_nearest2d into
// such a convolution. Run after fuseGroupNormSiLU. Returns the number of convolutions rewritten.
// (A change here changes what recorded precision decisions were checked with: raise
// precisionRulesVersion.)
int bandImageConvolutions(torch::jit::Graph& graph);

// Whether input `index` of a node of `kind` is a product's operand: a weight that mixed precision
// rounds to bfloat16 as it does a convolution's (the rewritten operations' convolution weights
// and biases).
bool isBandedProductOperand(c10::Symbol kind, std::size_t index);

// Convolutions whose input (as normalised: 32-bit floats) is at least this many bytes run in
// bands; smaller ones whole, as the operations apart. Each band normalises or doubles about
// `convolutionBandBytes()` of input (in 32-bit floats). Tests and benchmarks change both.
std::size_t bandedConvolutionsFrom();
void setBandedConvolutionsFrom(std::size_t bytes);
std::size_t convolutionBandBytes();
void setConvolutionBandBytes(std::size_t bytes);

}  // namespace StableDiffusion::runtime
