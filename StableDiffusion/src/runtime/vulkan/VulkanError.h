#pragma once

// What goes wrong on a GPU, as errors a caller can act on: the job ends with the message, the
// next one runs (on the device after it is made again, or on the CPU). Nothing here ends the
// process.

#include <vulkan/vulkan.h>

#include <stdexcept>
#include <string>

namespace StableDiffusion::runtime::vulkan {

enum class VulkanFault {
    unavailable,     // no loader, no device, or not the device asked for
    deviceLost,      // the driver reset the device: everything on it is gone
    outOfMemory,     // device or host memory exhausted
    tooLarge,        // a buffer beyond what the device can allocate or bind at once
    missingFeature,  // the device lacks what a kernel needs (16-bit storage, shared memory)
    driver,          // any other failure the driver reports
};

class VulkanError : public std::runtime_error {
public:
    VulkanError(VulkanFault fault, const std::string& message) : std::runtime_error(message), fault_(fault) {}
    VulkanFault fault() const { return fault_; }

private:
    VulkanFault fault_;
};

// The fault a failed call reports.
VulkanFault faultOf(VkResult result);

// Throws a VulkanError naming the call when `result` is a failure.
void check(VkResult result, const char* call);

}  // namespace StableDiffusion::runtime::vulkan
