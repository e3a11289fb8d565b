#pragma once

// The change a LoRA module makes to the weight it targets, from its factors in whichever form the
// file keeps them (low rank, LoHa, LoKr, each with or without a Tucker core).

#include "adapters/LoRAFile.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace StableDiffusion::adapters {

// The change a module makes to a weight of `shape` (the module's rows of it), in 32-bit floats,
// scaled by alpha / rank and `weight`. Shapes are checked first: a module that does not make a
// change of that shape throws LoRAError (shapeMismatch) before anything is allocated; a factor or
// a change that is not all finite numbers throws LoRAError (damaged) naming the module.
at::Tensor moduleDelta(const AdapterModule& module, const std::vector<std::int64_t>& shape, double weight);

// Checks only: what moduleDelta would refuse.
void checkDeltaShape(const AdapterModule& module, const std::vector<std::int64_t>& shape);

}  // namespace StableDiffusion::adapters
