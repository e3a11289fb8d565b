#pragma once

// Mixed bfloat16 execution inside the runtime layer: CPU autocast with normalisations and
// softmax kept in 32-bit floats.

#include <ATen/core/Tensor.h>

namespace StableDiffusion::runtime {

// While alive, runtime operations on this thread run under CPU autocast to bfloat16: matrix
// products and convolutions in bfloat16, group and layer normalisation and softmax in 32-bit
// floats. Restores the thread's previous autocast state when it ends.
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

// ||candidate - reference|| / ||reference|| over all elements, in double; 0 when both are zero
// and infinity when only the reference is.
double relativeL2Error(const at::Tensor& candidate, const at::Tensor& reference);

}  // namespace StableDiffusion::runtime
