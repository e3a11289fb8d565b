/*
 * Finds Vulkan devices, opens one for compute, and moves data and kernels through it. An Instance
 * lists the devices and gathers validation messages; chooseDevice picks an index, from which a
 * Device makes its queue, its command pool and its choice of buffer memory. The Device hands out
 * Buffers, which give their memory back through it, and caches compiled Kernels by layout. A Batch
 * records dispatches of those kernels over those buffers, and run submits them once. Staged copies
 * and batches share one fence and wait on it before returning, so the GPU gets one submission at a
 * time.
 */
#include "VulkanDevice.h"

#include "ShaderLibrary.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace StableDiffusion::runtime::vulkan {

namespace {

constexpr const char* validationLayer = "VK_LAYER_KHRONOS_validation";

// Folds byte by byte, for chooseDevice's loose match. The lambda takes unsigned char because
// std::tolower is undefined for negative values, which a plain char holding a non-ASCII byte may
// be.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Vulkan's usual pair of calls: the first, given null, yields the count, the second fills that
// many entries. With no layers at all, any_of over the empty list is false.
bool hasLayer(const char* name) {
    std::uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    return std::any_of(layers.begin(), layers.end(), [&](const VkLayerProperties& l) { return std::strcmp(l.layerName, name) == 0; });
}

// The null layer name asks for what the driver itself offers (and implicit layers), not for the
// extensions of one named layer.
bool hasDeviceExtension(VkPhysicalDevice device, const char* name) {
    std::uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Vulkan may call this from whichever thread made the offending call, hence the lock inside
// addValidationMessage. userData is the pointer that messengerInfo stored.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void* userData) {
    // The text belongs to Vulkan and lasts only for the callback, so it is turned into a
    // std::string here.
    static_cast<Instance*>(userData)->addValidationMessage(data && data->pMessage ? data->pMessage : "(no text)");
    // VK_FALSE lets the call that raised the message go on; VK_TRUE would make it fail.
    return VK_FALSE;
}

// Used twice by the constructor: chained to the instance's creation and for the standing
// messenger. It holds the bare address of the Instance, which therefore must not move while its
// VkInstance exists.
VkDebugUtilsMessengerCreateInfoEXT messengerInfo(Instance* instance) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = onValidationMessage;
    info.pUserData = instance;
    return info;
}

// The default takes in VK_PHYSICAL_DEVICE_TYPE_OTHER and any type a later Vulkan adds, so a new
// driver cannot leave the kind unset.
DeviceKind kindOf(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return DeviceKind::discreteGPU;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return DeviceKind::integratedGPU;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return DeviceKind::virtualGPU;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return DeviceKind::cpu;
    default:
        return DeviceKind::other;
    }
}

// The structure that reports 16-bit float arithmetic entered the core in 1.2; an older device
// knows it only through the extension, and must not be handed it otherwise.
bool supportsFloat16Queries(VkPhysicalDevice device, std::uint32_t apiVersion) {
    return apiVersion >= VK_API_VERSION_1_2 || hasDeviceExtension(device, VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
}

// `index` is the device's place in the instance's list, kept in the result so that a description
// can lead back to its handle.
DeviceInfo describeDevice(VkPhysicalDevice device, std::uint32_t index) {
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceMaintenance3Properties maintenance3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    // One query fills all three structures: the driver follows pNext from properties to subgroup
    // to maintenance3. Each link has to be set before the call.
    properties.pNext = &subgroup;
    subgroup.pNext = &maintenance3;
    vkGetPhysicalDeviceProperties2(device, &properties);
    const VkPhysicalDeviceLimits& limits = properties.properties.limits;

    DeviceInfo info;
    info.index = index;
    info.name = properties.properties.deviceName;
    info.kind = kindOf(properties.properties.deviceType);
    info.vendorID = properties.properties.vendorID;
    info.deviceID = properties.properties.deviceID;
    info.apiVersion = properties.properties.apiVersion;
    info.subgroupSize = subgroup.subgroupSize;
    info.sharedMemoryBytes = limits.maxComputeSharedMemorySize;
    // Every kernel's workgroup is one-dimensional.
    info.maxWorkgroupInvocations = std::min(limits.maxComputeWorkGroupInvocations, limits.maxComputeWorkGroupSize[0]);
    std::copy(std::begin(limits.maxComputeWorkGroupCount), std::end(limits.maxComputeWorkGroupCount), info.maxWorkgroupCount.begin());
    info.maxStorageBufferRange = limits.maxStorageBufferRange;
    info.maxMemoryAllocationSize = maintenance3.maxMemoryAllocationSize;

    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    // The largest device-local heap, not their sum: heaps of 8 GiB and 256 MiB give 8 GiB. With no
    // such heap the figure keeps its starting value. It becomes the Device's memory budget.
    for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h)
        if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            info.deviceLocalBytes = std::max<std::uint64_t>(info.deviceLocalBytes, memory.memoryHeaps[h].size);

    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDevice16BitStorageFeatures storage{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES};
    VkPhysicalDeviceShaderFloat16Int8Features float16{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES};
    features.pNext = &storage;
    // Joined to the chain only where the device knows the structure; left out, it stays zeroed and
    // shaderFloat16 below reads as false.
    if (supportsFloat16Queries(device, info.apiVersion))
        storage.pNext = &float16;
    vkGetPhysicalDeviceFeatures2(device, &features);
    // What the device can do, not what is turned on: the Device constructor decides whether to
    // enable 16-bit storage.
    info.storage16Bit = storage.storageBuffer16BitAccess == VK_TRUE;
    info.shaderFloat16 = float16.shaderFloat16 == VK_TRUE;
    return info;
}

}  // namespace

// Unset, empty and exactly "0" mean no; anything else means yes, so "false" or "00" still asks for
// validation.
bool validationRequestedByEnvironment() {
    const char* value = std::getenv(validationVariable);
    return value && *value && std::string_view(value) != "0";
}

std::string_view kindName(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::discreteGPU:
        return "discrete GPU";
    case DeviceKind::integratedGPU:
        return "integrated GPU";
    case DeviceKind::virtualGPU:
        return "virtual GPU";
    case DeviceKind::cpu:
        return "CPU";
    default:
        return "other";
    }
}

// Returns the chosen description's own index, not its place in `devices`, so a filtered or
// reordered list still works. A name that fits nothing throws, whereas an empty name with no GPU
// to offer gives nullopt.
std::optional<std::uint32_t> chooseDevice(const std::vector<DeviceInfo>& devices, std::string_view name) {
    if (!name.empty()) {
        // A whole, case-exact name wins before any loose match. With "Card 10" and "Card 10 Ti"
        // present, "Card 10" picks the first, while "card 10" fits both loosely and throws.
        for (const DeviceInfo& d : devices)
            if (d.name == name)
                return d.index;
        // Otherwise any part of a name will do, whatever its case, provided just one device has
        // it.
        const std::string wanted = lowered(name);
        std::optional<std::uint32_t> found;
        for (const DeviceInfo& d : devices) {
            if (lowered(d.name).find(wanted) == std::string::npos)
                continue;
            // Refused rather than settled by list order, which would quietly pick one of several
            // cards. Two identical cards do not reach this point when named in full: the exact
            // pass takes the first.
            if (found)
                throw VulkanError(VulkanFault::unavailable, "More than one Vulkan device is named like \"" + std::string(name) + "\"");
            found = d.index;
        }
        if (!found)
            throw VulkanError(VulkanFault::unavailable, "No Vulkan device is named \"" + std::string(name) + "\"");
        return found;
    }
    // The kinds are the outer loop, so a discrete GPU listed last still comes before an integrated
    // one listed first.
    for (DeviceKind kind : {DeviceKind::discreteGPU, DeviceKind::integratedGPU})
        for (const DeviceInfo& d : devices)
            if (d.kind == kind)
                return d.index;
    // Virtual, CPU and other devices are not picked unasked; they have to be named.
    return std::nullopt;
}

// Makes the VkInstance, the messenger when validation is wanted, and then the device list, in that
// order, since each needs the one before. Validation that was asked for but cannot be had is an
// error, not a quiet fallback.
Instance::Instance(bool validation) {
    // Asked first because vkCreateInstance fails on a layer that is not installed, with a much
    // less telling error.
    if (validation && !hasLayer(validationLayer))
        throw VulkanError(VulkanFault::missingFeature,
                          std::string("Vulkan's validation layer (") + validationLayer + ") is not installed");
    // Starts at 1.0 so that a version call that fails without writing to it ends in the refusal
    // below.
    std::uint32_t loaderVersion = VK_API_VERSION_1_0;
    vkEnumerateInstanceVersion(&loaderVersion);
    // 1.1 is needed for the "2" queries that describeDevice makes, such as
    // vkGetPhysicalDeviceProperties2, which are called directly as core functions.
    if (loaderVersion < VK_API_VERSION_1_1)
        throw VulkanError(VulkanFault::unavailable, "The Vulkan loader is older than Vulkan 1.1");

    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    application.pApplicationName = "Kavro";
    application.pEngineName = "Kavro";
    // The lower of the loader's version and 1.2: a 1.3 loader is asked for 1.2, a 1.1 loader for
    // 1.1.
    application.apiVersion = std::min<std::uint32_t>(loaderVersion, VK_API_VERSION_1_2);

    VkInstanceCreateInfo create{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    create.pApplicationInfo = &application;
    const char* layers[] = {validationLayer};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
    // Messages sent while the instance itself is made or destroyed reach the same list.
    VkDebugUtilsMessengerCreateInfoEXT messenger = messengerInfo(this);
    // Beyond the API's rules, the layer checks that every dispatch waits for the writes it reads
    // (a missing barrier passes unseen on a device that happens to run in order).
    const VkValidationFeatureEnableEXT checks[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = checks;
    // The chain runs from create to features to messenger. It is hooked on below only with
    // validation, since both structures belong to extensions that are enabled only then.
    features.pNext = &messenger;
    if (validation) {
        create.enabledLayerCount = 1;
        create.ppEnabledLayerNames = layers;
        create.enabledExtensionCount = 2;
        create.ppEnabledExtensionNames = extensions;
        create.pNext = &features;
    }
    check(vkCreateInstance(&create, nullptr, &instance_), "vkCreateInstance");

    // From here on the VkInstance exists, so whatever throws has to pass through the cleanup
    // below.
    try {
        if (validation) {
            // An extension's function, so its address is asked of the instance instead of being
            // linked to.
            auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
            if (!createMessenger)
                throw VulkanError(VulkanFault::missingFeature, "Vulkan's debug messenger is missing");
            check(createMessenger(instance_, &messenger, nullptr, &messenger_), "vkCreateDebugUtilsMessengerEXT");
        }
        std::uint32_t count = 0;
        check(vkEnumeratePhysicalDevices(instance_, &count, nullptr), "vkEnumeratePhysicalDevices");
        physicalDevices_.resize(count);
        check(vkEnumeratePhysicalDevices(instance_, &count, physicalDevices_.data()), "vkEnumeratePhysicalDevices");
        // The second call may return fewer devices than the first counted; this drops the slots it
        // left empty.
        physicalDevices_.resize(count);
        // Both vectors are filled in the same order, so one index serves for the description and
        // the handle alike. The Device constructor relies on this.
        for (std::uint32_t i = 0; i < count; ++i)
            devices_.push_back(describeDevice(physicalDevices_[i], i));
    } catch (...) {
        // A constructor that throws gets no destructor call, so what was made so far is torn down
        // by hand.
        destroy();
        throw;
    }
}

Instance::~Instance() { destroy(); }

// The messenger goes first because it is a child of the instance. Messages raised by
// vkDestroyInstance still arrive, through the create info chained at creation, and the list that
// takes them is still alive because this runs before the members are destroyed.
void Instance::destroy() {
    if (messenger_) {
        auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroyMessenger)
            destroyMessenger(instance_, messenger_, nullptr);
        // Cleared handles make a second call do nothing.
        messenger_ = VK_NULL_HANDLE;
    }
    if (instance_) {
        vkDestroyInstance(instance_, nullptr);
        instance_ = VK_NULL_HANDLE;
    }
}

// Returns a copy made under the lock, so the caller can read it while further messages come in.
std::vector<std::string> Instance::validationMessages() const {
    std::lock_guard lock(messagesMutex_);
    return messages_;
}

void Instance::clearValidationMessages() {
    std::lock_guard lock(messagesMutex_);
    messages_.clear();
}

void Instance::addValidationMessage(std::string message) {
    std::lock_guard lock(messagesMutex_);
    messages_.push_back(std::move(message));
}

// --- Device ---

Device::Device(std::shared_ptr<Instance> instance, std::uint32_t index, DeviceOptions options)
    : instance_(std::move(instance)), options_(options) {
    // Checked before the index is used on the two lists that follow.
    if (index >= instance_->devices().size())
        throw VulkanError(VulkanFault::unavailable, "No Vulkan device number " + std::to_string(index));
    info_ = instance_->devices()[index];
    // The whole of the largest device-local heap until capLimits lowers it; zero means that
    // allocate checks no budget.
    budget_ = info_.deviceLocalBytes;
    physical_ = instance_->physicalDevice(index);
    // Older devices are still listed by the Instance; they are refused only when someone tries to
    // open them.
    if (info_.apiVersion < VK_API_VERSION_1_1)
        throw VulkanError(VulkanFault::missingFeature, info_.name + " supports only Vulkan 1.0; the GPU path needs 1.1");

    std::uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &familyCount, families.data());
    // The first family that can compute, even if it also does graphics. Its position in the list
    // is the family number that Vulkan expects.
    auto compute = std::find_if(families.begin(), families.end(), [](const VkQueueFamilyProperties& f) {
        return (f.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
    });
    if (compute == families.end())
        throw VulkanError(VulkanFault::missingFeature, info_.name + " has no compute queue");
    queueFamily_ = static_cast<std::uint32_t>(compute - families.begin());

    // Both must hold: asking for a feature the device lacks makes vkCreateDevice fail. kernel()
    // checks this member, not info_, so that an option can turn the feature off on a device that
    // has it.
    storage16Bit_ = options_.allow16BitStorage && info_.storage16Bit;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDevice16BitStorageFeatures storage{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES};
    storage.storageBuffer16BitAccess = storage16Bit_ ? VK_TRUE : VK_FALSE;
    features.pNext = &storage;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = queueFamily_;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR statistics{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR};
    const char* statisticsExtension = VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME;
    // Without the extension the option is quietly dropped: the device still opens, and
    // shaderStatistics returns an empty list.
    keepsStatistics_ = options_.shaderStatistics && hasDeviceExtension(physical_, statisticsExtension);
    if (keepsStatistics_) {
        statistics.pipelineExecutableInfo = VK_TRUE;
        // Extends the chain to features, storage, statistics. Enabling the extension below is not
        // enough; its feature has to be turned on as well.
        storage.pNext = &statistics;
    }

    VkDeviceCreateInfo create{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    create.pNext = &features;
    if (keepsStatistics_) {
        create.enabledExtensionCount = 1;
        create.ppEnabledExtensionNames = &statisticsExtension;
    }
    create.queueCreateInfoCount = 1;
    create.pQueueCreateInfos = &queue;
    check(vkCreateDevice(physical_, &create, nullptr, &device_), "vkCreateDevice");

    try {
        vkGetDeviceQueue(device_, queueFamily_, 0, &queue_);
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Command buffers here live for one submission, which is what the transient flag tells the
        // driver.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT | VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pool.queueFamilyIndex = queueFamily_;
        check(vkCreateCommandPool(device_, &pool, nullptr, &commandPool_), "vkCreateCommandPool");

        // Buffers live in the largest device-local heap; where that memory is also host-visible
        // (unified memory, lavapipe, resizable BAR) it is mapped and no staging copy is needed.
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(physical_, &memory);
        std::uint64_t bestHeap = 0;
        bool found = false;
        for (std::uint32_t t = 0; t < memory.memoryTypeCount; ++t) {
            const VkMemoryType& type = memory.memoryTypes[t];
            if (!(type.propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
                continue;
            const std::uint64_t heap = memory.memoryHeaps[type.heapIndex].size;
            // Coherent as well as visible, because transfer copies to and from the mapping with a
            // plain memcpy and makes no flush or invalidate calls.
            const bool mappable = (type.propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
                                  (type.propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
            // A larger heap wins outright; within the same size, a mappable type replaces one that
            // is not. Given a plain type in an 8 GiB heap and a mappable one in a 256 MiB heap,
            // the plain one is kept and transfers are staged. If the 8 GiB heap also has a
            // mappable type, that one is taken.
            if (!found || heap > bestHeap || (heap == bestHeap && mappable && !bufferMemoryMapped_)) {
                bufferMemoryType_ = t;
                bufferMemoryMapped_ = mappable;
                bestHeap = heap;
                found = true;
            }
        }
        // A device without any (RADV's null device) still compiles kernels; allocating fails.
        hasBufferMemory_ = found;
        // The memory type stays as chosen; buffers are just not mapped, which sends each transfer
        // through the staging copy even on unified memory.
        if (options_.stagedTransfers)
            bufferMemoryMapped_ = false;
    } catch (...) {
        destroy();
        throw;
    }
}

Device::~Device() { destroy(); }

// Children go before the device that made them. Buffers are not tracked here: each holds a bare
// pointer to its Device and frees itself through it, so they must be gone before the Device is.
void Device::destroy() {
    if (!device_)
        return;
    // No wait for the device to go idle: every submission is waited for before its call returns,
    // so nothing is in flight here (and a device that cannot run work, such as RADV's null
    // device, fails in that wait).
    for (auto& [layout, kernel] : kernels_) {
        vkDestroyPipeline(device_, kernel->pipeline, nullptr);
        vkDestroyPipelineLayout(device_, kernel->pipelineLayout, nullptr);
        vkDestroyDescriptorSetLayout(device_, kernel->setLayout, nullptr);
        vkDestroyShaderModule(device_, kernel->module, nullptr);
    }
    kernels_.clear();
    // Null if nothing was ever submitted, as submitAndWait makes the fence on first use.
    if (fence_)
        vkDestroyFence(device_, fence_, nullptr);
    if (commandPool_)
        vkDestroyCommandPool(device_, commandPool_, nullptr);
    vkDestroyDevice(device_, nullptr);
    // The guard at the top tests this handle, so a second call returns at once and the other
    // handles need no clearing.
    device_ = VK_NULL_HANDLE;
}

// Called at the start of the work that needs a living device: allocating, transferring, fetching a
// kernel, starting a batch and recording into one.
void Device::ensureUsable() const {
    if (lost_)
        throw VulkanError(VulkanFault::deviceLost, info_.name + " was lost; it must be made again before it runs anything");
}

// Vulkan results on an open device go through here rather than straight to check, so that a loss
// is remembered.
void Device::checkResult(VkResult result, const char* call) {
    // Noted before check sees the result, so the mark is set however the failure is then reported.
    if (result == VK_ERROR_DEVICE_LOST)
        lost_ = true;
    check(result, call);
}

// Tests the size against the limits first, then creates, allocates, binds and maps. Only a buffer
// that got through all of it counts towards held_. The two size limits are separate: one is what
// the driver allocates at once, the other what a kernel can bind at once.
Buffer Device::allocate(std::uint64_t bytes) {
    ensureUsable();
    if (bytes > info_.maxMemoryAllocationSize)
        throw VulkanError(VulkanFault::tooLarge, "A buffer of " + std::to_string(bytes) + " bytes is larger than " + info_.name +
                                                     " allocates at once (" + std::to_string(info_.maxMemoryAllocationSize) + ")");
    if (bytes > info_.maxStorageBufferRange)
        throw VulkanError(VulkanFault::tooLarge, "A buffer of " + std::to_string(bytes) + " bytes is larger than " + info_.name +
                                                     " binds at once (" + std::to_string(info_.maxStorageBufferRange) + ")");
    if (!hasBufferMemory_)
        throw VulkanError(VulkanFault::missingFeature, info_.name + " has no device-local memory");
    // The second test catches a sum that wraps past 64 bits and so looks small. With a budget of
    // 1000 and 900 held, 200 more makes 1100 and is refused here, before the driver is asked; 100
    // more just fits.
    if (budget_ > 0 && (held_ + bytes > budget_ || held_ + bytes < held_))
        throw VulkanError(VulkanFault::outOfMemory, "A buffer of " + std::to_string(bytes) + " bytes does not fit in " + info_.name +
                                                        "'s memory beside the " + std::to_string(held_) + " held (" +
                                                        std::to_string(budget_) + " in all)");
    Buffer buffer;
    // Set before anything is created: if a later step throws, the buffer's destructor finds its
    // device and frees whatever handles exist by then.
    buffer.device_ = this;
    // An empty tensor still binds a buffer: Vulkan has no buffers of no bytes.
    buffer.bytes_ = std::max<std::uint64_t>(bytes, 4);
    VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    create.size = buffer.bytes_;
    create.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    create.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    checkResult(vkCreateBuffer(device_, &create, nullptr, &buffer.buffer_), "vkCreateBuffer");

    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device_, buffer.buffer_, &needs);
    // memoryTypeBits has one bit per memory type, so type 2 is tested with the mask 4. The type
    // was picked in the constructor without knowing what buffers would allow.
    if (!(needs.memoryTypeBits & (1u << bufferMemoryType_)))
        throw VulkanError(VulkanFault::missingFeature, info_.name + " cannot hold storage buffers in its device memory");
    VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocation.allocationSize = needs.size;
    allocation.memoryTypeIndex = bufferMemoryType_;
    checkResult(vkAllocateMemory(device_, &allocation, nullptr, &buffer.memory_), "vkAllocateMemory");
    checkResult(vkBindBufferMemory(device_, buffer.buffer_, buffer.memory_, 0), "vkBindBufferMemory");
    // Mapped once for the buffer's whole life; freeBuffer unmaps it.
    if (bufferMemoryMapped_)
        checkResult(vkMapMemory(device_, buffer.memory_, 0, VK_WHOLE_SIZE, 0, &buffer.mapped_), "vkMapMemory");
    // Counts bytes_, at least 4 even for an empty request, and not needs.size, which the driver
    // may round up. counted_ tells freeBuffer to subtract the same figure later.
    held_ += buffer.bytes_;
    peak_ = std::max(peak_, held_);
    buffer.counted_ = true;
    return buffer;
}

// Works from the driver's own figures, not from info_ as it stands, so caps do not pile up: a
// later call can raise a limit again, and zero restores the driver's value. Buffers already held
// stay; only later allocations feel the new limits.
void Device::capLimits(const DeviceLimits& limits) {
    const DeviceInfo& driver = instance_->devices().at(info_.index);
    // Caps can only lower a figure. For a driver limit of 4 GiB, a cap of 1 GiB gives 1, a cap of
    // 8 GiB leaves 4, and zero leaves 4.
    auto cap = [](std::uint64_t figure, std::uint64_t limit) { return limit > 0 ? std::min(figure, limit) : figure; };
    info_.maxStorageBufferRange = cap(driver.maxStorageBufferRange, limits.storageBufferRange);
    info_.maxMemoryAllocationSize = cap(driver.maxMemoryAllocationSize, limits.memoryAllocationSize);
    budget_ = cap(driver.deviceLocalBytes, limits.memoryBudget);
}

// Frees whichever parts exist, so it also serves buffers that were only half made. It leaves the
// handles set; Buffer::release clears them straight after.
void Device::freeBuffer(Buffer& buffer) {
    // Staging buffers and unfinished allocations were not added to held_, so they must not be
    // taken off it.
    if (buffer.counted_)
        held_ -= buffer.bytes_;
    buffer.counted_ = false;
    if (buffer.mapped_)
        vkUnmapMemory(device_, buffer.memory_);
    // The buffer goes before the memory it is bound to.
    if (buffer.buffer_)
        vkDestroyBuffer(device_, buffer.buffer_, nullptr);
    if (buffer.memory_)
        vkFreeMemory(device_, buffer.memory_, nullptr);
}

void Device::upload(Buffer& buffer, std::span<const std::byte> data, std::uint64_t offset) {
    // The cast only fits the shared signature: with toDevice set, transfer just reads from
    // hostData.
    transfer(buffer, offset, data.size(), const_cast<std::byte*>(data.data()), true);
}

void Device::download(const Buffer& buffer, std::span<std::byte> data, std::uint64_t offset) {
    transfer(buffer, offset, data.size(), data.data(), false);
}

// Both directions in one place: a memcpy where the buffer is mapped, otherwise a copy on the queue
// through a temporary buffer. Either way the data has arrived when it returns.
void Device::transfer(const Buffer& buffer, std::uint64_t offset, std::uint64_t bytes, void* hostData, bool toDevice) {
    ensureUsable();
    // Also catches an empty, released or moved-from buffer, whose device_ is null.
    if (buffer.device_ != this)
        throw VulkanError(VulkanFault::driver, "A buffer was used on a device it does not belong to");
    // Written as a subtraction because offset + bytes could wrap. In a 16-byte buffer at offset
    // 12, 4 bytes remain, so 8 are refused. The first test keeps the subtraction from going below
    // zero.
    if (offset > buffer.bytes_ || bytes > buffer.bytes_ - offset)
        throw VulkanError(VulkanFault::tooLarge, "A transfer of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
                                                     " runs past a buffer of " + std::to_string(buffer.bytes_));
    // Comes after the checks, so an empty transfer with a bad offset still throws. Past this point
    // a staging buffer is made, and Vulkan allows none of zero bytes.
    if (bytes == 0)
        return;
    // Needs no barrier or wait: submissions are waited for before they return, and run ends with a
    // barrier that makes shader writes visible to the host.
    if (buffer.mapped_) {
        auto* device = static_cast<std::byte*>(buffer.mapped_) + offset;
        if (toDevice)
            std::memcpy(device, hostData, bytes);
        else
            std::memcpy(hostData, device, bytes);
        return;
    }

    // Through a host-visible staging buffer, copied on the queue.
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory);
    // Filled by hand rather than by allocate, so it is neither held to the budget nor counted. As
    // a Buffer with its device set, it still frees itself on each way out, exceptions included.
    Buffer staging;
    staging.device_ = this;
    staging.bytes_ = bytes;
    VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    create.size = bytes;
    create.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    checkResult(vkCreateBuffer(device_, &create, nullptr, &staging.buffer_), "vkCreateBuffer");
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device_, staging.buffer_, &needs);
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::optional<std::uint32_t> type;
    // Takes the first type that the buffer allows and that has both properties; comparing with
    // `wanted` keeps out a type that has just one of them.
    for (std::uint32_t t = 0; t < memory.memoryTypeCount && !type; ++t)
        if ((needs.memoryTypeBits & (1u << t)) && (memory.memoryTypes[t].propertyFlags & wanted) == wanted)
            type = t;
    if (!type)
        throw VulkanError(VulkanFault::missingFeature, info_.name + " has no host-visible memory to stage transfers in");
    VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocation.allocationSize = needs.size;
    allocation.memoryTypeIndex = *type;
    checkResult(vkAllocateMemory(device_, &allocation, nullptr, &staging.memory_), "vkAllocateMemory");
    checkResult(vkBindBufferMemory(device_, staging.buffer_, staging.memory_, 0), "vkBindBufferMemory");
    checkResult(vkMapMemory(device_, staging.memory_, 0, VK_WHOLE_SIZE, 0, &staging.mapped_), "vkMapMemory");
    // Written before the submission, and submitting makes earlier host writes to coherent memory
    // visible to the device.
    if (toDevice)
        std::memcpy(staging.mapped_, hostData, bytes);

    VkCommandBuffer commands = beginCommands();
    // Earlier dispatches' writes before the copy; the copy before later dispatches and the host.
    VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    before.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0,
                         nullptr, 0, nullptr);
    VkBufferCopy region{};
    region.size = bytes;
    if (toDevice) {
        region.dstOffset = offset;
        vkCmdCopyBuffer(commands, staging.buffer_, buffer.buffer_, 1, &region);
    } else {
        region.srcOffset = offset;
        vkCmdCopyBuffer(commands, buffer.buffer_, staging.buffer_, 1, &region);
    }
    VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    after.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &after, 0, nullptr, 0,
                         nullptr);
    // Must finish before the lines below: until then a download's bytes are not in the staging
    // memory, and that memory cannot be freed.
    submitAndWait(commands);
    if (!toDevice)
        std::memcpy(hostData, staging.mapped_, bytes);
}

// Returns a command buffer that is already recording. The caller has to pass it to submitAndWait,
// which frees it, or free it itself as Batch's destructor does.
VkCommandBuffer Device::beginCommands() {
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = commandPool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    checkResult(vkAllocateCommandBuffers(device_, &allocate, &commands), "vkAllocateCommandBuffers");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    const VkResult result = vkBeginCommandBuffer(commands, &begin);
    // Freed before the failure is reported, as the caller has not been given the handle and could
    // not do it.
    if (result != VK_SUCCESS) {
        vkFreeCommandBuffers(device_, commandPool_, 1, &commands);
        checkResult(result, "vkBeginCommandBuffer");
    }
    return commands;
}

// Ends, submits and blocks until the GPU is done, and takes over the command buffer: the caller
// must not use or free it afterwards. Queue, pool and fence are shared and not locked here, so a
// Device's calls must not overlap across threads.
void Device::submitAndWait(VkCommandBuffer commands) {
    // Frees the command buffer on each way out. On success that is after the wait, as Vulkan
    // forbids freeing one that is still running.
    struct FreeOnExit {
        Device& d;
        VkCommandBuffer c;
        ~FreeOnExit() { vkFreeCommandBuffers(d.device_, d.commandPool_, 1, &c); }
    } freeOnExit{*this, commands};
    checkResult(vkEndCommandBuffer(commands), "vkEndCommandBuffer");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    // Made at the first submission: a device that only compiles kernels (RADV's null device, for
    // shader statistics) has none to give.
    if (!fence_) {
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        checkResult(vkCreateFence(device_, &fence, nullptr, &fence_), "vkCreateFence");
    }
    // The fence is still signalled from the submission before, and one in that state cannot be
    // submitted again. For a new fence this changes nothing.
    checkResult(vkResetFences(device_, 1, &fence_), "vkResetFences");
    checkResult(vkQueueSubmit(queue_, 1, &submit, fence_), "vkQueueSubmit");
    // In effect no timeout: a long kernel is waited out, and a lost device comes back as an error
    // for checkResult to note.
    checkResult(vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences");
}

// Compiles on first use and then answers from the cache. The whole layout is the key, so the same
// shader with other specialisation values is a separate pipeline. The reference lasts as long as
// the Device: each Kernel has its own allocation, which does not move as the map grows.
const Kernel& Device::kernel(const KernelLayout& layout) {
    ensureUsable();
    if (auto found = kernels_.find(layout); found != kernels_.end())
        return *found->second;
    // Checked ahead of compiling, so the message can say whether the device lacks 16-bit storage
    // or the options turned it off.
    if (layout.needs16BitStorage && !storage16Bit_)
        throw VulkanError(VulkanFault::missingFeature, "The " + layout.shader + " kernel needs 16-bit storage, which " + info_.name +
                                                           (info_.storage16Bit ? " has turned off" : " lacks"));
    const std::span<const std::uint32_t> words = shaderWords(layout.shader);
    if (words.empty())
        throw VulkanError(VulkanFault::missingFeature, "No kernel named " + layout.shader + " is built in");

    auto kernel = std::make_unique<Kernel>();
    kernel->layout = layout;
    // Frees just the objects the steps below got as far as making. Kernel handles are otherwise
    // freed by Device::destroy, which sees only those in the map.
    auto destroyPartial = [&] {
        if (kernel->pipeline)
            vkDestroyPipeline(device_, kernel->pipeline, nullptr);
        if (kernel->pipelineLayout)
            vkDestroyPipelineLayout(device_, kernel->pipelineLayout, nullptr);
        if (kernel->setLayout)
            vkDestroyDescriptorSetLayout(device_, kernel->setLayout, nullptr);
        if (kernel->module)
            vkDestroyShaderModule(device_, kernel->module, nullptr);
    };
    try {
        VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Vulkan wants this size in bytes although the code is passed as 32-bit words: 100 words
        // give 400.
        module.codeSize = words.size_bytes();
        module.pCode = words.data();
        checkResult(vkCreateShaderModule(device_, &module, nullptr, &kernel->module), "vkCreateShaderModule");

        // Bindings are numbered from 0 without gaps, each a single storage buffer. Batch::dispatch
        // writes its nth buffer to binding n on the strength of this.
        std::vector<VkDescriptorSetLayoutBinding> bindings(layout.bindings);
        for (std::uint32_t b = 0; b < layout.bindings; ++b) {
            bindings[b].binding = b;
            bindings[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            bindings[b].descriptorCount = 1;
            bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo setLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        setLayout.bindingCount = layout.bindings;
        setLayout.pBindings = bindings.data();
        checkResult(vkCreateDescriptorSetLayout(device_, &setLayout, nullptr, &kernel->setLayout), "vkCreateDescriptorSetLayout");

        VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, layout.pushBytes};
        VkPipelineLayoutCreateInfo pipelineLayout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pipelineLayout.setLayoutCount = 1;
        pipelineLayout.pSetLayouts = &kernel->setLayout;
        // A range of zero bytes is not allowed, so a kernel without push constants declares no
        // range.
        pipelineLayout.pushConstantRangeCount = layout.pushBytes ? 1 : 0;
        pipelineLayout.pPushConstantRanges = &push;
        checkResult(vkCreatePipelineLayout(device_, &pipelineLayout, nullptr, &kernel->pipelineLayout), "vkCreatePipelineLayout");

        // Value i sets specialisation constant i, four bytes wide and packed in order: the third
        // becomes {2, 8, 4}, that is, id 2 at byte 8. A shader's constant ids must therefore count
        // up from 0 in the order of the layout's list.
        std::vector<VkSpecializationMapEntry> entries(layout.specialisation.size());
        for (std::uint32_t i = 0; i < entries.size(); ++i)
            entries[i] = {i, i * 4u, 4u};
        VkSpecializationInfo specialisation{};
        specialisation.mapEntryCount = static_cast<std::uint32_t>(entries.size());
        specialisation.pMapEntries = entries.data();
        specialisation.dataSize = layout.specialisation.size() * 4;
        specialisation.pData = layout.specialisation.data();

        VkComputePipelineCreateInfo pipeline{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        pipeline.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipeline.stage.module = kernel->module;
        pipeline.stage.pName = "main";
        pipeline.stage.pSpecializationInfo = entries.empty() ? nullptr : &specialisation;
        pipeline.layout = kernel->pipelineLayout;
        // Without this flag the driver need not keep the figures, and shaderStatistics could not
        // ask for them.
        if (keepsStatistics_)
            pipeline.flags = VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
        checkResult(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &pipeline, nullptr, &kernel->pipeline),
                    "vkCreateComputePipelines");
    } catch (...) {
        destroyPartial();
        throw;
    }
    // Stored only once complete, so a failed compile leaves no entry and the next request tries
    // again.
    return *kernels_.emplace(layout, std::move(kernel)).first->second;
}

// One list for each executable the driver made from the pipeline, as it may make several. Empty
// when statistics are off, so callers must not count on a first entry. The kernel has to come from
// this Device.
std::vector<std::vector<ShaderStatistic>> Device::shaderStatistics(const Kernel& kernel) {
    std::vector<std::vector<ShaderStatistic>> all;
    if (!keepsStatistics_)
        return all;
    auto properties = reinterpret_cast<PFN_vkGetPipelineExecutablePropertiesKHR>(
        vkGetDeviceProcAddr(device_, "vkGetPipelineExecutablePropertiesKHR"));
    auto statistics = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        vkGetDeviceProcAddr(device_, "vkGetPipelineExecutableStatisticsKHR"));
    if (!properties || !statistics)
        return all;
    VkPipelineInfoKHR pipeline{VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR};
    pipeline.pipeline = kernel.pipeline;
    std::uint32_t executables = 0;
    checkResult(properties(device_, &pipeline, &executables, nullptr), "vkGetPipelineExecutablePropertiesKHR");
    for (std::uint32_t e = 0; e < executables; ++e) {
        VkPipelineExecutableInfoKHR executable{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR};
        executable.pipeline = kernel.pipeline;
        executable.executableIndex = e;
        std::uint32_t count = 0;
        checkResult(statistics(device_, &executable, &count, nullptr), "vkGetPipelineExecutableStatisticsKHR");
        // Each element needs its structure type before the driver fills it, hence the repeated
        // initial value.
        std::vector<VkPipelineExecutableStatisticKHR> figures(count, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR});
        checkResult(statistics(device_, &executable, &count, figures.data()), "vkGetPipelineExecutableStatisticsKHR");
        std::vector<ShaderStatistic>& list = all.emplace_back();
        for (const VkPipelineExecutableStatisticKHR& f : figures) {
            // The union is read by the format the driver names, and all four kinds become double.
            // Integers are exact up to 2^53; the default is the 64-bit float.
            double value = 0;
            switch (f.format) {
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR:
                value = f.value.b32 ? 1 : 0;
                break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR:
                value = double(f.value.i64);
                break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR:
                value = double(f.value.u64);
                break;
            default:
                value = f.value.f64;
                break;
            }
            list.push_back({f.name, value});
        }
    }
    return all;
}

// --- Buffer ---

Buffer::Buffer(Buffer&& other) noexcept { *this = std::move(other); }

// Frees what this buffer held, then empties the other, so each allocation has one owner. counted_
// moves along, which leaves held_ unchanged by a move. Without the self test, assigning a buffer
// to itself would free it.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        release();
        device_ = std::exchange(other.device_, nullptr);
        buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
        memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
        mapped_ = std::exchange(other.mapped_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        counted_ = std::exchange(other.counted_, false);
    }
    return *this;
}

Buffer::~Buffer() { release(); }

// Can be called twice: the first call clears device_, and a buffer without a device has nothing to
// free. The same test makes destroying a moved-from buffer a no-op.
void Buffer::release() {
    if (device_)
        device_->freeBuffer(*this);
    device_ = nullptr;
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    mapped_ = nullptr;
    bytes_ = 0;
}

// --- Batch ---

namespace {
// Pools are made 64 sets at a time, each with room for 64 * 8 = 512 storage buffers. Since
// dispatch refuses more than 8 buffers, a pool runs out of sets no later than it runs out of
// descriptors.
constexpr std::uint32_t setsPerPool = 64;
constexpr std::uint32_t bindingsPerSet = 8;
}  // namespace

// Recording starts at once, so the batch holds a command buffer from the Device's pool even if
// nothing is dispatched. The Device must outlive it.
Batch::Batch(Device& device) : device_(device) {
    device_.ensureUsable();
    commands_ = device_.beginCommands();
}

// A batch that ran has already given its command buffer to submitAndWait; one dropped before
// running ends and frees it here, and its work is not done. Destroying a pool frees its sets, so
// they need no freeing of their own.
Batch::~Batch() {
    if (!ran_ && commands_) {
        vkEndCommandBuffer(commands_);
        vkFreeCommandBuffers(device_.device_, device_.commandPool_, 1, &commands_);
    }
    for (VkDescriptorPool pool : pools_)
        vkDestroyDescriptorPool(device_.device_, pool, nullptr);
}

VkDescriptorSet Batch::newSet(VkDescriptorSetLayout layout) {
    // setsLeft_ speaks of the newest pool only. Full pools are kept until the destructor because
    // recorded dispatches still refer to their sets: 130 dispatches use three pools, of 64, 64 and
    // 2 sets.
    if (setsLeft_ == 0) {
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, setsPerPool * bindingsPerSet};
        VkDescriptorPoolCreateInfo create{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        create.maxSets = setsPerPool;
        create.poolSizeCount = 1;
        create.pPoolSizes = &size;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        device_.checkResult(vkCreateDescriptorPool(device_.device_, &create, nullptr, &pool), "vkCreateDescriptorPool");
        pools_.push_back(pool);
        setsLeft_ = setsPerPool;
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = pools_.back();
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    device_.checkResult(vkAllocateDescriptorSets(device_.device_, &allocate, &set), "vkAllocateDescriptorSets");
    --setsLeft_;
    return set;
}

// Records one dispatch; nothing runs until run(). The buffers must stay alive until then, since
// only their handles are recorded, while the push constants are copied into the command buffer at
// once.
void Batch::dispatch(const Kernel& kernel, std::span<const Buffer* const> buffers, std::span<const std::byte> push,
                     std::array<std::uint32_t, 3> groups) {
    device_.ensureUsable();
    if (ran_)
        throw VulkanError(VulkanFault::driver, "A batch of dispatches runs once");
    if (buffers.size() != kernel.layout.bindings || buffers.size() > bindingsPerSet)
        throw VulkanError(VulkanFault::driver, "The " + kernel.layout.shader + " kernel binds " +
                                                   std::to_string(kernel.layout.bindings) + " buffers, not " +
                                                   std::to_string(buffers.size()));
    if (push.size() != kernel.layout.pushBytes)
        throw VulkanError(VulkanFault::driver, "The " + kernel.layout.shader + " kernel takes " +
                                                   std::to_string(kernel.layout.pushBytes) + " bytes of push constants");
    // The limit is per axis, not on the product: where an axis allows 65535, 65536 groups on it
    // throw even if the other two are 1.
    for (int axis = 0; axis < 3; ++axis)
        if (groups[axis] > device_.info_.maxWorkgroupCount[axis])
            throw VulkanError(VulkanFault::tooLarge, "The " + kernel.layout.shader + " kernel needs more workgroups than " +
                                                         device_.info_.name + " dispatches at once");
    // Nothing to compute, as with an empty tensor: no set is used and the dispatch is not counted.
    // It comes after the checks, so a wrong call is reported even when it has no work.
    if (groups[0] == 0 || groups[1] == 0 || groups[2] == 0)
        return;

    const VkDescriptorSet set = newSet(kernel.setLayout);
    // Sized up front because each write points into infos; growing the vector inside the loop
    // would leave earlier writes pointing at freed memory.
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes(buffers.size());
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        if (!buffers[b] || !*buffers[b] || buffers[b]->device_ != &device_)
            throw VulkanError(VulkanFault::driver, "The " + kernel.layout.shader + " kernel was given a buffer of no device");
        infos[b] = {buffers[b]->handle(), 0, VK_WHOLE_SIZE};
        writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[b].dstSet = set;
        writes[b].dstBinding = static_cast<std::uint32_t>(b);
        writes[b].descriptorCount = 1;
        writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[b].pBufferInfo = &infos[b];
    }
    vkUpdateDescriptorSets(device_.device_, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);

    vkCmdBindPipeline(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.pipeline);
    vkCmdBindDescriptorSets(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.pipelineLayout, 0, 1, &set, 0, nullptr);
    if (!push.empty())
        vkCmdPushConstants(commands_, kernel.pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           static_cast<std::uint32_t>(push.size()), push.data());
    vkCmdDispatch(commands_, groups[0], groups[1], groups[2]);
    // Each dispatch sees what the ones before it wrote.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier,
                         0, nullptr, 0, nullptr);
    ++dispatches_;
}

// Submits what was recorded and blocks until it is done. A second call throws, as the command
// buffer is good for one submission.
void Batch::run() {
    if (ran_)
        throw VulkanError(VulkanFault::driver, "A batch of dispatches runs once");
    // Set before submitting, so a batch whose submission failed cannot be run again either; its
    // work has to be recorded anew.
    ran_ = true;
    // The results are read by the host (mapped memory) or by a copy after the batch.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    // The member is cleared as the handle is passed on, because submitAndWait frees it even when
    // it throws.
    device_.submitAndWait(std::exchange(commands_, VK_NULL_HANDLE));
}

}  // namespace StableDiffusion::runtime::vulkan
