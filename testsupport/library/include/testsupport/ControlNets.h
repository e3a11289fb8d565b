#pragma once

// ControlNet files made in code: the ControlNet of an SD 1.x/2.x or SDXL checkpoint's size (its
// UNet's down path and middle, an SDXL one's size conditioning, a hint encoder of eight 3x3
// convolutions, a 1x1 convolution per skip and one for the middle) with seeded random weights, in
// the original single-file layout ("control_model.…") and in the multi-folder one (config.json
// and diffusion_pytorch_model[.fp16].safetensors).

#include "testsupport/Checkpoints.h"

#include <filesystem>
#include <vector>

namespace testsupport {

// Every weight, named as the original layout names it, in `dtype`.
std::vector<NamedTensor> controlNetTensors(const SDCheckpointSize& size, at::ScalarType dtype, std::uint64_t seed);

// The same weights under the multi-folder names, with a config.json, in `folder`; the weights
// file is "diffusion_pytorch_model.fp16.safetensors" when `fp16Name`.
void writeControlNetFolder(const std::vector<NamedTensor>& original, const std::filesystem::path& folder, bool fp16Name = false);

// A control LoRA of `size` as Stability's tool writes them: every weight the ControlNet shares with
// the UNet that has two or more dimensions as a pair of rank-`rank` factors ("x.up" [out, rank(, 1,
// 1)], "x.down" [rank, in(, kh, kw)]) changing the UNet's "x.weight" by up·down, every other one
// (norms, biases, the hint encoder, the zero convolutions) whole, and the "lora_controlnet" marker.
std::vector<NamedTensor> controlLoRATensors(const SDCheckpointSize& size, at::ScalarType dtype, std::uint64_t seed, int rank);

}  // namespace testsupport
