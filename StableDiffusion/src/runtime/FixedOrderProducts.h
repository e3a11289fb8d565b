#pragma once

// Matrix products and 1 x 1 convolutions in 32-bit floats whose every result is summed in one
// order whatever the size of the thread pool. The BLAS the library calls changes how it blocks a
// product's depth with its thread count, and the library runs a 1 x 1 convolution on other
// kernels at one thread than at several, so a picture came out a level apart in a few pixels
// from one machine to the next. Here the outputs are cut into tiles by the shapes alone and each
// tile is one single-threaded product; how many threads share the tiles changes nothing in them.
// Other types, and shapes these do not cover, run as the library runs them.

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>
#include <torch/csrc/jit/ir/ir.h>

#include <cstdint>

namespace StableDiffusion::runtime {

// How the outputs of `batches` products of `rows` x `columns` (each summed over `depth`) are
// cut: tiles of `rowStep` rows by `columnStep` columns, the last of each axis shorter.
struct ProductTiles {
    std::int64_t rowStep;
    std::int64_t columnStep;
};
ProductTiles productTilesFor(std::int64_t batches, std::int64_t rows, std::int64_t columns, std::int64_t depth);

// at::matmul(a, b), times `scale` (applied to each sum once, as a multiplication after it
// would; as the product's alpha), for float32 operands of at least two axes whose leading axes match or one of which has
// two axes; other operands go to at::matmul (then at::mul).
at::Tensor fixedOrderMatmul(const at::Tensor& a, const at::Tensor& b, double scale = 1.0);

// at::baddbmm(added, a, b, beta, alpha) for float32.
at::Tensor fixedOrderAddedProduct(const at::Tensor& added, const at::Tensor& a, const at::Tensor& b, const at::Scalar& beta,
                                  const at::Scalar& alpha);

// at::linear(input, weight, bias) for float32.
at::Tensor fixedOrderLinear(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias);

// at::conv2d(...) for float32; the 1 x 1 convolutions without padding as products, the others as
// the library runs them (its direct kernels sum each output in one order at any thread count).
at::Tensor fixedOrderConv2d(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                            at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups);

// Whether a call runs in 32-bit floats: float32 operands with autocast off.
bool runsInFloat32(const at::Tensor& a, const at::Tensor& b);

// Element-wise functions whose vector and scalar forms round differently (SiLU, GELU, the
// sigmoid): the library computes the last few values of each thread's share with the scalar form,
// and the shares change with the thread count. Here float32 tensors are computed in chunks cut by
// their sizes alone. `op(out, in)` computes one chunk; in place where `out` is `in`.
at::Tensor siluInFixedChunks(const at::Tensor& x);
void siluInFixedChunks_(at::Tensor& x);  // x contiguous
// a * gelu(gate) for float32 operands of one size whose last axis is contiguous.
at::Tensor gatedGeluInFixedChunks(const at::Tensor& a, const at::Tensor& gate);

// Rewrites, in place, the graph's remaining matrix products (aten::matmul, bmm, mm), linear
// layers, 2-D convolutions, SiLUs, GELUs and sigmoids into the operations above (which run as
// before under mixed precision). Run last. Returns the number of nodes rewritten.
int runInFixedOrder(torch::jit::Graph& graph);

}  // namespace StableDiffusion::runtime
