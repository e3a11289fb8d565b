#pragma once

// Which of a model's convolutions and linear layers run in 8 bits. A model in 32-bit floats whose
// CPU has byte products decides at its first exercising call: every large packed weight the byte
// products take is given its 8-bit form, the call runs in 32-bit floats while each such layer
// also runs in 8 bits on its own input (its departure), the layers that depart little are kept,
// and the call with them in 8 bits must then stay as close to the 32-bit one as mixed precision
// must; where it does not, the worst of them go, half at a time.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/api/module.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace StableDiffusion::runtime {

namespace packed {
struct PackedWeight;
}
namespace eightbit {
enum class ByteProducts;
}

// Layers of fewer weights than this (outputs x depth: 256 x 256) stay in 32-bit floats: their
// work is a small part of a model's, so 8 bits would gain little and they would be checked for
// nothing (a model's time embeddings and its narrowest convolutions are of this size).
inline constexpr std::int64_t eightBitMinimumWeights = 256 * 256;

// A layer whose own result in 8 bits lies further than this (relative L2) from the one in 32-bit
// floats stays in 32-bit floats. On inputs spread like a normal distribution SD 1.5's layers depart
// by 1.5 to 2.2% with AVX2's 7-bit activations (less with VNNI's 8 bits); where one input feature
// in 64 is eight times the others (the outlier features of transformer activations, which a scale
// per row pays for), by 3.3 to 5%, and further where a weight row is ruled by one value. The bound
// lets the first kind through and stops the others before the call as a whole is measured: a few
// of them alone would take the call past the model's bound, and halving would then throw good
// layers out with them.
inline constexpr double eightBitLayerBound = 0.03;

// How many times the call runs with layers in 8 bits before the model gives them all up: each
// failure drops the worst half of those still kept.
inline constexpr int eightBitCallsAtMost = 4;

// The layers kept, as indices into the departures, and how far the accepted call lay from the
// one in 32-bit floats (0 when none is kept).
struct EightBitChoice {
    std::vector<std::size_t> kept;
    double error = 0;
};

// The choice among layers of these departures (NaN: not measured, never kept). `errorWith` runs
// the call with the given layers in 8 bits and the others in 32-bit floats, and returns how far
// its outputs lie from the 32-bit call's (the largest relative L2 of any output).
EightBitChoice chooseEightBitLayers(const std::vector<double>& departures,
                                    const std::function<double(const std::vector<std::size_t>& kept)>& errorWith);

// The name under which a precision record keeps the decision made for these byte products.
std::string byteProductsName(eightbit::ByteProducts products);

// The module's packed weights, each once, in the order of its attributes.
std::vector<const packed::PackedWeight*> packedWeightsOf(const torch::jit::Module& module);

// Gives the weight its 8-bit form and lets go of its 16-bit panels, which the products no longer
// read: the decision to run it in 8 bits is kept. False (and the weight left as it was) where the
// byte products do not take it.
bool holdInEightBits(const packed::PackedWeight& weight);

// Each of the weights held in 8 bits, one after the other; the panels let go of so far go back to
// the system before the next 8-bit form is made, so that the forms never stack on panels the
// large-buffer cache still keeps. `betweenWeights` runs before each. The count held.
std::size_t holdInEightBits(const std::vector<const packed::PackedWeight*>& weights,
                            const std::function<void()>& betweenWeights = {});

}  // namespace StableDiffusion::runtime
