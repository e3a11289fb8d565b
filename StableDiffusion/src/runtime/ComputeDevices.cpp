#include <StableDiffusion/ComputeDevices.h>

#if KAVRO_HAS_VULKAN
#include "vulkan/VulkanDevice.h"
#include "vulkan/VulkanError.h"
#endif

namespace StableDiffusion {

#if KAVRO_HAS_VULKAN
namespace {

ComputeDeviceKind kindOf(runtime::vulkan::DeviceKind kind) {
    using runtime::vulkan::DeviceKind;
    switch (kind) {
    case DeviceKind::discreteGPU:
        return ComputeDeviceKind::discreteGPU;
    case DeviceKind::integratedGPU:
        return ComputeDeviceKind::integratedGPU;
    case DeviceKind::virtualGPU:
        return ComputeDeviceKind::virtualGPU;
    case DeviceKind::cpu:
        return ComputeDeviceKind::softwareGPU;
    case DeviceKind::other:
        break;
    }
    return ComputeDeviceKind::other;
}

}  // namespace
#endif

std::vector<ComputeDevice> computeDevices() {
    std::vector<ComputeDevice> devices{{"CPU", ComputeDeviceKind::cpu, 0, false}};
#if KAVRO_HAS_VULKAN
    try {
        const runtime::vulkan::Instance instance;
        for (const auto& info : instance.devices())
            devices.push_back({info.name, kindOf(info.kind), info.deviceLocalBytes, info.storage16Bit});
    } catch (const runtime::vulkan::VulkanError&) {
        // No loader, no driver or no usable device: the CPU alone.
    }
#endif
    return devices;
}

}  // namespace StableDiffusion
