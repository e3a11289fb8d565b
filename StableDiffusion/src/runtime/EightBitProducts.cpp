#include "EightBitProducts.h"

#include "PackedProducts.h"

#include <StableDiffusion/MLModel.h>

namespace StableDiffusion {

namespace runtime::eightbit {

struct EightBitWeight {
    std::size_t bytes = 0;
};

struct FloatProductsScope::State {
    std::map<const packed::PackedWeight*, double> departures;
};

// No byte-product kernels yet: every product stays in 32-bit floats.
ByteProducts byteProducts() { return ByteProducts::none; }
void setByteProductsLimit(ByteProducts) {}

std::shared_ptr<const EightBitWeight> quantized(const packed::PackedWeight&) { return nullptr; }

std::size_t byteSize(const EightBitWeight& weight) { return weight.bytes; }

FloatProductsScope::FloatProductsScope(bool) : state_(std::make_unique<State>()) {}
FloatProductsScope::~FloatProductsScope() = default;
std::map<const packed::PackedWeight*, double> FloatProductsScope::departures() const { return state_->departures; }

}  // namespace runtime::eightbit

bool cpuRunsEightBitProducts() { return runtime::eightbit::byteProducts() != runtime::eightbit::ByteProducts::none; }

}  // namespace StableDiffusion
