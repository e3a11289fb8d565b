#pragma once

// Mixed bfloat16 execution inside the runtime layer: CPU autocast with normalisations and
// softmax kept in 32-bit floats.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>
#include <unordered_set>

namespace StableDiffusion::runtime {

// While alive, runtime operations on this thread run under CPU autocast to bfloat16: matrix
// products and convolutions in bfloat16 (transposed convolutions, which this libtorch's autocast
// keeps in 32-bit floats, excepted), group and layer normalisation and softmax in 32-bit floats.
// Restores the thread's previous autocast state when it ends.
class MixedPrecisionScope {
public:
    MixedPrecisionScope();
    ~MixedPrecisionScope();
    MixedPrecisionScope(const MixedPrecisionScope&) = delete;
    MixedPrecisionScope& operator=(const MixedPrecisionScope&) = delete;

private:
    bool wasEnabled_;
    at::ScalarType previousType_;
    bool cacheWasEnabled_;
};

// The operations CPU autocast runs in bfloat16, rounding every floating-point operand to
// bfloat16 first: matrix products and (not transposed) convolutions.
const std::unordered_set<c10::Symbol>& autocastProducts();

// Holds in bfloat16 every 32-bit float tensor of the module that its (inlined) forward graph
// passes only to the operations of autocastProducts(), replacing the 32-bit copy. Mixed precision
// rounds those operands to bfloat16 on every call anyway, so results are unchanged; the weights
// take half the memory and are no longer converted per call. Tensors with any other use
// (normalisation parameters, anything indexed or added) stay as they are, and so does the whole
// module when the graph hands a submodule or attribute to anything the analysis cannot follow.
// Returns how many tensors were converted.
std::size_t holdProductWeightsInBFloat16(const torch::jit::Module& module, const torch::jit::Graph& forward);

// Brings every 16-bit floating-point tensor of the module (weights kept at 16 bits on disk) to
// 32-bit floats, one tensor at a time, so loading never holds two copies of the model. Returns
// how many tensors were widened.
std::size_t widenSixteenBitWeights(const torch::jit::Module& module);

// ||candidate - reference|| / ||reference|| over all elements, in double; 0 when both are zero
// and infinity when only the reference is.
double relativeL2Error(const at::Tensor& candidate, const at::Tensor& reference);

}  // namespace StableDiffusion::runtime
