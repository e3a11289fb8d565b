#pragma once

// Convolutions and linear layers as products of bytes: weights in 8 bits per output channel,
// activations in 8 bits (7 on AVX2 without VNNI) with their scales taken from each call's own
// values (per row of a linear layer's input, per image of a convolution's), summed exactly in
// 32-bit integers and scaled back to 32-bit floats as the tiles are written. Integer sums have no
// order, so results are the same bits at any number of threads.
//
// A packed weight (PackedProducts.h) runs in 8 bits once the model's precision decision has given
// it an 8-bit form (PackedWeight::eightBit): the packed products then take that form instead of
// its 16-bit panels.

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>

namespace StableDiffusion::runtime {

namespace packed {
struct PackedWeight;
}

namespace eightbit {

// The byte-product kernels a CPU runs: AVX2's vpmaddubsw (7-bit activations), AVX-VNNI's vpdpbusd
// on 256-bit vectors (the desktop and laptop CPUs that have it without AVX-512) or AVX512-VNNI's
// on 512-bit vectors (both 8-bit activations, and the same sums: their results are the same bits).
// In order of preference: a CPU runs the last it has.
enum class ByteProducts { none, avx2, avxVnni, avx512Vnni };

// The kernels the CPU class in force runs (CpuClass.h).
ByteProducts byteProducts();
// The instructions' own names, for people: "AVX2", "AVX-VNNI", "AVX512-VNNI" (or "none").
const char* instructionsOf(ByteProducts kernels);

// A weight in 8 bits per output channel, laid out for this CPU's kernels.
struct EightBitWeight;

// The packed weight in 8 bits: each output's values over max |w| / 127 rounded, from its 16-bit
// panels. Null where the 8-bit products do not take it: layers too small to gain (fewer than 16
// outputs, or a depth below 64: a UNet's first and last convolutions, which also see its input
// and make its output) and a CPU without byte products. A convolution taken here still runs in
// 32-bit floats when called with groups or dilations other than one.
std::shared_ptr<const EightBitWeight> quantized(const packed::PackedWeight& weight);
// Whether quantized() gives the weight an 8-bit form, without making it.
bool takes(const packed::PackedWeight& weight);

// Benchmarks: whether weights packed from now on get their 8-bit form as they are packed, wherever
// quantized() takes them (otherwise a model's precision decision gives it). Off by default.
bool quantizesAtPacking();
void setQuantizesAtPacking(bool quantize);

// Bytes the 8-bit form holds.
std::size_t byteSize(const EightBitWeight& weight);

// The 8-bit form in 32-bit floats and the module's layout: each value times its output's scale.
at::Tensor dequantized(const EightBitWeight& weight);

// Activations in bytes: x = scale * (q - zero), q in 0...most (127 on AVX2, 255 with VNNI).
// The range is widened to hold 0, which is then exact: a convolution's padding is the zero point.
struct ActivationScale {
    float scale = 1;
    std::int32_t zero = 0;
};
std::int32_t activationMost(ByteProducts kernels);
ActivationScale activationScale(float least, float greatest, std::int32_t most);

// What the packed products do with a weight on this thread: its 8-bit form (none, or withheld by a
// FloatProductsScope), or float32 while also measuring the 8-bit result against it.
// While alive on this thread, these weights (their 16-bit panels kept) run as if they had an 8-bit
// form, made afresh for each product and let go after it: a model's check tries its layers in 8
// bits without holding every layer's 8-bit form beside its panels at once.
class TriedInEightBits {
public:
    explicit TriedInEightBits(std::set<const packed::PackedWeight*> weights);
    ~TriedInEightBits();
    TriedInEightBits(const TriedInEightBits&) = delete;
    TriedInEightBits& operator=(const TriedInEightBits&) = delete;

private:
    std::set<const packed::PackedWeight*> weights_;
    const std::set<const packed::PackedWeight*>* previous_;
};

// The 8-bit form a product of the weight runs on: its own, or one made for this product where the
// weight is tried in 8 bits.
std::shared_ptr<const EightBitWeight> formOf(const packed::PackedWeight& weight);

enum class Route { float32, eightBit, float32Measuring };
Route routeOf(const packed::PackedWeight& weight);
// Records how far `eightBit` lies from `float32` for the weight in the scope measuring.
void recordDeparture(const packed::PackedWeight& weight, const at::Tensor& eightBit, const at::Tensor& float32);

// The products in 8 bits (the packed products' own checks on shapes made): into `out`, of
// 32-bit floats, contiguous.
// A convolution: `input` (images x channels x height x width, 32-bit floats, contiguous or with its
// channels last) into out (images x outputs x out height x out width); `addend` of out's sizes,
// or one value per image and output where `perChannel`.
void convolve(const EightBitWeight& weight, const at::Tensor& input, std::int64_t strideY, std::int64_t strideX,
              std::int64_t padY, std::int64_t padX, const float* bias, const float* addend, bool perChannel, at::Tensor& out);
// A linear layer: `rows` rows of the weight's depth (contiguous 32-bit floats) into rows x outputs,
// `addend` of those sizes.
void multiply(const EightBitWeight& weight, const float* input, std::int64_t rows, const float* bias, const float* addend,
              float* out);
// A gated one: a * gelu(gate) of its two halves, rows x half its outputs; `bias` of all its outputs.
void multiplyGated(const EightBitWeight& weight, const float* input, std::int64_t rows, const float* bias, float* out);

// While alive on this thread, products whose weight has an 8-bit form run in 32-bit floats as if it
// had none (where its 16-bit panels are still kept). Recording departures, each such product also
// runs in 8 bits on the same input, and how far that result lies from the float32 one (relative
// L2) is recorded: a model's precision check measures every layer on its own inputs this way.
class FloatProductsScope {
public:
    explicit FloatProductsScope(bool recordDepartures = false);
    ~FloatProductsScope();
    FloatProductsScope(const FloatProductsScope&) = delete;
    FloatProductsScope& operator=(const FloatProductsScope&) = delete;

    // The largest departure recorded for each weight while alive.
    std::map<const packed::PackedWeight*, double> departures() const;

    // What the products read of the innermost scope alive on their thread.
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace eightbit

}  // namespace StableDiffusion::runtime
