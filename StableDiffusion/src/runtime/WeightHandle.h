#pragma once

// A weight the runtime keeps in its own form (held for oneDNN, packed for our kernels) sits in the
// module's slot as a tensor of no elements whose storage owns it: it goes with the module, and
// nothing reads values from the tensor. The storage's deleter tells which kind of weight it owns.

#include <ATen/ATen.h>

#include <memory>

namespace StableDiffusion::runtime {

template <typename Weight>
void releaseHandledWeight(void* weight) {
    delete static_cast<Weight*>(weight);
}

// A handle owning `weight`.
template <typename Weight>
at::Tensor weightHandleFor(std::unique_ptr<Weight> weight) {
    Weight* raw = weight.release();
    c10::Storage storage(c10::Storage::use_byte_size_t(), 0,
                         c10::DataPtr(raw, raw, &releaseHandledWeight<Weight>, c10::Device(c10::kCPU)), nullptr, false);
    return at::empty({0}, at::kByte).set_(storage, 0, {0}, {1});
}

// The weight of that kind a handle owns; none for any other tensor.
template <typename Weight>
Weight* handledWeightOf(const at::Tensor& tensor) {
    if (!tensor.defined() || tensor.is_mkldnn() || !tensor.has_storage()) return nullptr;
    const c10::DataPtr& data = tensor.storage().data_ptr();
    if (data.get_deleter() != &releaseHandledWeight<Weight>) return nullptr;
    return static_cast<Weight*>(data.get_context());
}

}  // namespace StableDiffusion::runtime
