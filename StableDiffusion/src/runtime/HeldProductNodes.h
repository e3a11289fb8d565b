#pragma once

// The graph nodes of the held convolutions and linear layers, as the rewrites make them and the
// weight holding and kernel shapes read them.

#include <torch/csrc/jit/ir/ir.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace StableDiffusion::runtime::held {

inline const c10::Symbol heldConvolution = c10::Symbol::fromQualString("sdruntime::convolution_held");
inline const c10::Symbol heldLinear = c10::Symbol::fromQualString("sdruntime::linear_held");
inline const c10::Symbol heldConvolutionAdding = c10::Symbol::fromQualString("sdruntime::convolution_held_add");
inline const c10::Symbol heldLinearAdding = c10::Symbol::fromQualString("sdruntime::linear_held_add");
inline const c10::Symbol heldConvolutionChannelsLast =
    c10::Symbol::fromQualString("sdruntime::convolution_held_channels_last");
inline const c10::Symbol heldLinearGatedGelu = c10::Symbol::fromQualString("sdruntime::linear_held_gated_gelu");

inline bool isHeldConvolution(c10::Symbol kind) {
    return kind == heldConvolution || kind == heldConvolutionAdding || kind == heldConvolutionChannelsLast;
}
inline bool isHeldLinear(c10::Symbol kind) { return kind == heldLinear || kind == heldLinearAdding; }
inline bool readsProductInput(c10::Symbol kind) {
    return isHeldConvolution(kind) || isHeldLinear(kind) || kind == heldLinearGatedGelu;
}

// The constant arguments of a convolution after its input, weight and bias.
struct Arguments {
    std::vector<std::int64_t> stride, padding, dilation;
    std::int64_t groups = 1;
    bool operator==(const Arguments&) const = default;
};

// A convolution node's stride, padding, dilation (each for both axes) and groups, where all are
// constants.
std::optional<Arguments> constantArguments(const torch::jit::Node* node);

}  // namespace StableDiffusion::runtime::held
