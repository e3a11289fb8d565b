#include "MixedPrecision.h"

#include "BFloat16Kernels.h"
#include "CpuClass.h"

#include <StableDiffusion/MLModel.h>

#include <ATen/autocast_mode.h>
#include <ATen/ops/group_norm.h>
#include <ATen/ops/layer_norm.h>
#include <ATen/ops/softmax.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/library.h>


#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace StableDiffusion {

// ---------------------------------------------------------------------------------------------
// The precision rule

std::string_view nameOf(MLModelPrecision precision) {
    return precision == MLModelPrecision::float32 ? "float32" : "bfloat16 (mixed)";
}

MLModelPrecision precisionFor(MLComputeUnits units, bool nativeBFloat16) {
    if (units == MLComputeUnits::cpuOnly || !nativeBFloat16) return MLModelPrecision::float32;
    return MLModelPrecision::bfloat16Mixed;
}

namespace {

std::mutex checkMutex;
std::function<bool()> injectedCheck;

}  // namespace

bool cpuHasNativeBFloat16() {
    {
        std::lock_guard lock(checkMutex);
        if (injectedCheck) return injectedCheck();
    }
    return runtime::cpuFeatures().nativeBFloat16();
}

void setBFloat16CapabilityCheck(std::function<bool()> check) {
    std::lock_guard lock(checkMutex);
    injectedCheck = std::move(check);
}

namespace runtime {

// ---------------------------------------------------------------------------------------------
// Autocast kernels that run normalisations and softmax in 32-bit floats. Stock CPU autocast hands
// them bfloat16 activations, which group and layer normalisation then refuse against their
// 32-bit weights.

namespace {

struct NoAutocast {
    c10::impl::ExcludeDispatchKeyGuard guard{c10::DispatchKey::AutocastCPU};
};

at::Tensor asFloat(const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat); }
c10::optional<at::Tensor> asFloat(const c10::optional<at::Tensor>& t) {
    if (!t.has_value() || !t->defined()) return t;
    return asFloat(*t);
}

at::Tensor groupNormFloat(const at::Tensor& input, int64_t groups, const c10::optional<at::Tensor>& weight,
                          const c10::optional<at::Tensor>& bias, double eps, bool cudnn) {
    NoAutocast off;
    return at::group_norm(asFloat(input), groups, asFloat(weight), asFloat(bias), eps, cudnn);
}

at::Tensor layerNormFloat(const at::Tensor& input, at::IntArrayRef shape, const c10::optional<at::Tensor>& weight,
                          const c10::optional<at::Tensor>& bias, double eps, bool cudnn) {
    NoAutocast off;
    return at::layer_norm(asFloat(input), shape, asFloat(weight), asFloat(bias), eps, cudnn);
}

at::Tensor softmaxFloat(const at::Tensor& input, int64_t dim, c10::optional<at::ScalarType> type) {
    NoAutocast off;
    // The CPU kernel computes a bfloat16 softmax in 32-bit floats and rounds only the result: the
    // probabilities a float32 softmax would give, rounded as the next product would round them,
    // at a third of the memory traffic of converting the scores (a gigabyte at 64 x 64 latents).
    // An explicit result type is the caller's. Over the last axis, the runtime's own kernel
    // computes the same at about three times the speed.
    const bool lastAxis = input.dim() >= 1 && (dim == -1 || dim == input.dim() - 1);
    if (!type.has_value() && input.scalar_type() == at::kBFloat16 && lastAxis && hasBFloat16Kernels()) {
        return softmaxBFloat16(input);
    }
    if (type.has_value() || input.scalar_type() == at::kBFloat16) return at::softmax(input, dim, type);
    return at::softmax(asFloat(input), dim);
}

}  // namespace

TORCH_LIBRARY_IMPL(aten, AutocastCPU, m) {
    m.impl("group_norm", TORCH_FN(groupNormFloat));
    m.impl("layer_norm", TORCH_FN(layerNormFloat));
    m.impl("softmax.int", TORCH_FN(softmaxFloat));
}

// ---------------------------------------------------------------------------------------------
// Scope

MixedPrecisionScope::MixedPrecisionScope()
    : wasEnabled_(at::autocast::is_cpu_enabled()),
      previousType_(at::autocast::get_autocast_cpu_dtype()),
      cacheWasEnabled_(at::autocast::is_autocast_cache_enabled()) {
    // Weights a model does not hold in bfloat16 itself are cast afresh on each call rather than
    // kept twice across calls.
    at::autocast::set_autocast_cache_enabled(false);
    at::autocast::set_autocast_cpu_dtype(at::kBFloat16);
    at::autocast::set_cpu_enabled(true);
}

MixedPrecisionScope::~MixedPrecisionScope() {
    at::autocast::set_cpu_enabled(wasEnabled_);
    at::autocast::set_autocast_cpu_dtype(previousType_);
    at::autocast::set_autocast_cache_enabled(cacheWasEnabled_);
}

// ---------------------------------------------------------------------------------------------
// Checks

double relativeL2Error(const at::Tensor& candidate, const at::Tensor& reference) {
    const auto c = candidate.to(at::kDouble);
    const auto r = reference.to(at::kDouble);
    const double difference = (c - r).norm().item<double>();
    const double magnitude = r.norm().item<double>();
    if (magnitude == 0) return difference == 0 ? 0 : std::numeric_limits<double>::infinity();
    return difference / magnitude;
}

// ---------------------------------------------------------------------------------------------
// What autocast computes in bfloat16

const std::unordered_set<c10::Symbol>& autocastProducts() {
    // What this libtorch's CPU autocast runs in bfloat16. Not the transposed convolutions, which
    // it runs in 32-bit floats (casting a bfloat16 weight back up), nor aten::_convolution, which
    // autocast leaves alone (traced plain convolutions are rewritten into conv1d, conv2d or
    // conv3d at load; transposed ones stay): their weights must keep their type.
    // (A change here changes what recorded decisions were checked with: raise
    // precisionRulesVersion.)
    static const std::unordered_set<c10::Symbol> products = {
        c10::Symbol::aten("conv1d"), c10::Symbol::aten("conv2d"),  c10::Symbol::aten("conv3d"),
        c10::Symbol::aten("linear"), c10::Symbol::aten("matmul"),  c10::Symbol::aten("mm"),
        c10::Symbol::aten("bmm"),    c10::Symbol::aten("addmm"),   c10::Symbol::aten("baddbmm"),
        c10::Symbol::aten("addbmm"), c10::Symbol::fromQualString("sdruntime::convolution_held"),
        c10::Symbol::fromQualString("sdruntime::linear_held"),
        c10::Symbol::fromQualString("sdruntime::convolution_held_channels_last"),
        c10::Symbol::fromQualString("sdruntime::linear_held_gated_gelu"),
        // aten::matmul, bmm, mm, linear and conv2d where their sums keep one order in float32;
        // the same operations under autocast.
        c10::Symbol::fromQualString("sdruntime::matmul_fixed_order"),
        c10::Symbol::fromQualString("sdruntime::linear_fixed_order"),
        c10::Symbol::fromQualString("sdruntime::conv2d_fixed_order"),
    };
    return products;
}

}  // namespace runtime
}  // namespace StableDiffusion
