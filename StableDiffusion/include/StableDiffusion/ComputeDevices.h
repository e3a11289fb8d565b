#pragma once

// The processors a model can compute on: the CPU, and each GPU that Vulkan finds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

enum class ComputeDeviceKind {
    cpu,            // Kavro's own CPU path
    discreteGPU,
    integratedGPU,
    virtualGPU,
    softwareGPU,    // a Vulkan driver that runs on the CPU (Mesa's lavapipe): named only, never chosen
    other,
};

struct ComputeDevice {
    // What a person reads in Processing Units and what `MLModelConfiguration::device` names.
    std::string name;
    ComputeDeviceKind kind = ComputeDeviceKind::cpu;
    // The largest device-local heap (0 for the CPU).
    std::uint64_t memoryBytes = 0;
    // Whether the device keeps 16-bit values in its buffers (else its 32-bit kernels run).
    bool sixteenBitStorage = false;
};

// What a configuration may name besides a device's name (or a part of it, ignoring case).
// Automatic: the first discrete, else integrated, GPU whose first call agrees with the CPU's
// float32 result, else the CPU.
inline constexpr std::string_view automaticDevice = "auto";
inline constexpr std::string_view cpuDevice = "cpu";

// The CPU first, then every Vulkan device in the driver's order; the CPU alone where Kavro was
// built without Vulkan or no Vulkan driver is installed.
std::vector<ComputeDevice> computeDevices();

}  // namespace StableDiffusion
