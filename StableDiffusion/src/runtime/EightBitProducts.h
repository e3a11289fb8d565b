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

#include <cstddef>
#include <map>
#include <memory>

namespace StableDiffusion::runtime {

namespace packed {
struct PackedWeight;
}

namespace eightbit {

// The byte-product kernels a CPU runs: AVX2's vpmaddubsw (7-bit activations) or AVX512-VNNI's
// vpdpbusd (8-bit activations).
enum class ByteProducts { none, avx2, avx512Vnni };

// The kernels this CPU runs, within the limit tests and benchmarks may set.
ByteProducts byteProducts();
// Tests and benchmarks: run as if the CPU had at most `limit` (none withholds the 8-bit products).
void setByteProductsLimit(ByteProducts limit);

// A weight in 8 bits per output channel, laid out for this CPU's kernels.
struct EightBitWeight;

// The packed weight in 8 bits; null where the 8-bit products do not take it (shapes or kinds they
// leave to the float32 kernels, or a CPU without byte products).
std::shared_ptr<const EightBitWeight> quantized(const packed::PackedWeight& weight);

// Bytes the 8-bit form holds.
std::size_t byteSize(const EightBitWeight& weight);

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

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace eightbit

}  // namespace StableDiffusion::runtime
