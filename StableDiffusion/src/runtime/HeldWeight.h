#pragma once

// A held weight: the one copy of a convolution's or linear layer's weight, in the layout the
// kernels compute with, which the module keeps through a handle in the weight's place.

#include "HeldKernelCache.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace StableDiffusion::runtime::held {

// The one copy of a held weight, in the layout the kernels chose for a likely shape at the load,
// or for the shape it last ran at since. The module keeps it through a handle (see handleFor).
struct HeldWeight {
    std::vector<std::int64_t> sizes;  // as the module had it
    memory::dims dims;  // as the kernels see it: a convolution's (outputs, inputs, height, width), a product's (inputs, outputs)
    std::shared_mutex lock;
    memory::desc layout;
    at::Tensor data;  // layout.get_size() bytes at least
    // A gated product's weight is held as two: this one makes the first half of the outputs (its
    // dims are the half's), `gate` the second.
    std::unique_ptr<HeldWeight> gate;
};

// A tensor of no elements whose storage owns the held weight: what the module keeps in the
// weight's place. Nothing reads values from it, and it goes with the module.
at::Tensor handleFor(std::unique_ptr<HeldWeight> held);

// The held weight a handle owns; none for any other tensor.
HeldWeight* heldWeightOf(const at::Tensor& tensor);

// Brings a held weight into `wanted` (under its exclusive lock): the new copy is made before the
// old one goes, one weight at a time.
void reformat(HeldWeight& held, const memory::desc& wanted);

// A held weight kept in one layout while a call computes with it: shared with other calls where
// it already was in that layout, alone where the call had to move it. (Taking the shared lock
// again after a move would let a call wanting another layout move it in between.)
struct LayoutHold {
    std::shared_lock<std::shared_mutex> shared;
    std::unique_lock<std::shared_mutex> exclusive;
};

// The weight in `wanted`, brought into it first where it is in another layout; it stays so while
// the hold returned lives.
LayoutHold heldIn(HeldWeight& held, const memory::desc& wanted);

// The held weight in 32-bit floats and the module's plain layout (a linear layer's (outputs,
// inputs), a convolution's (outputs, inputs, height, width)), both halves of a gated one.
at::Tensor widenedWeight(HeldWeight& held);

// Whether a WidenedHeldWeights lives on this thread.
bool widensHeldWeights();

}  // namespace StableDiffusion::runtime::held
