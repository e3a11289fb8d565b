/*
 * Turns Vulkan result codes into exceptions: a failed call's code is sorted into a coarse fault
 * that callers can branch on, and into words for the message. The check at the end joins the two
 * and throws, so code that wraps its calls in it carries on only after a non-error result.
 */
#include "VulkanError.h"

namespace StableDiffusion::runtime::vulkan {

// Expects a failure code: VK_SUCCESS would also land in the default and come back as a driver
// fault.
VulkanFault faultOf(VkResult result) {
    switch (result) {
    case VK_ERROR_DEVICE_LOST:
        return VulkanFault::deviceLost;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
    // Exhausted or fragmented descriptor pools count as memory shortage too, so callers handle one
    // fault for all five codes.
    case VK_ERROR_OUT_OF_POOL_MEMORY:
    case VK_ERROR_FRAGMENTED_POOL:
    case VK_ERROR_FRAGMENTATION:
        return VulkanFault::outOfMemory;
    case VK_ERROR_INITIALIZATION_FAILED:
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return VulkanFault::unavailable;
    case VK_ERROR_LAYER_NOT_PRESENT:
    case VK_ERROR_EXTENSION_NOT_PRESENT:
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return VulkanFault::missingFeature;
    default:
        return VulkanFault::driver;
    }
}

namespace {
const char* describe(VkResult result) {
    switch (result) {
    case VK_ERROR_DEVICE_LOST:
        return "the device was lost";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "out of host memory";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "out of device memory";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
    case VK_ERROR_FRAGMENTED_POOL:
    case VK_ERROR_FRAGMENTATION:
        return "out of pool memory";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "initialisation failed";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "no compatible Vulkan driver";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "a layer is not present";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "an extension is not present";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "a feature is not present";
    // The text is generic here, so the number that check appends is what identifies the code.
    default:
        return "the driver reported an error";
    }
}
}  // namespace

void check(VkResult result, const char* call) {
    // Vulkan's error codes are negative; zero and positive ones such as VK_NOT_READY (1) or
    // VK_TIMEOUT (2) pass silently, so a caller that cares about those must test the result
    // itself.
    if (result >= 0)
        return;
    throw VulkanError(faultOf(result), std::string(call) + ": " + describe(result) + " (VkResult " +
                                           std::to_string(static_cast<int>(result)) + ")");
}

}  // namespace StableDiffusion::runtime::vulkan
