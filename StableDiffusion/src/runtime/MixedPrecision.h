#pragma once

// Mixed bfloat16 execution inside the runtime layer: CPU autocast with normalisations and
// softmax kept in 32-bit floats.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/ir/ir.h>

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
// bfloat16 first: matrix products and (not transposed) convolutions, the held ones included.
const std::unordered_set<c10::Symbol>& autocastProducts();

// ||candidate - reference|| / ||reference|| over all elements, in double; 0 when both are zero
// and infinity when only the reference is.
double relativeL2Error(const at::Tensor& candidate, const at::Tensor& reference);

}  // namespace StableDiffusion::runtime
