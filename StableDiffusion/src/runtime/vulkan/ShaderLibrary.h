#pragma once

// The kernels' SPIR-V, embedded in the binary at build time.

#include <cstdint>
#include <span>
#include <string_view>

namespace StableDiffusion::runtime::vulkan {

// The words of the named kernel, or an empty span when no kernel has that name.
std::span<const std::uint32_t> shaderWords(std::string_view name);

}  // namespace StableDiffusion::runtime::vulkan
