#pragma once

// The Vulkan context the GPU path runs on: an instance (with the validation layers where asked),
// the devices it sees and what each offers, a logical device with one compute queue, storage
// buffers, compute kernels built from the embedded SPIR-V, and batches of dispatches submitted
// together. Every failure is a VulkanError; a device that was lost refuses further work. A
// device, its buffers and batches are used by one thread at a time.

#include "KernelCosts.h"
#include "VulkanError.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion::runtime::vulkan {

// The environment variable that turns the validation layers on outside the tests.
inline constexpr const char* validationVariable = "KAVRO_VULKAN_VALIDATION";
bool validationRequestedByEnvironment();

enum class DeviceKind { discreteGPU, integratedGPU, virtualGPU, cpu, other };
std::string_view kindName(DeviceKind kind);

struct DeviceInfo {
    std::uint32_t index = 0;  // in the instance's enumeration order
    std::string name;
    DeviceKind kind = DeviceKind::other;
    std::uint32_t vendorID = 0;
    std::uint32_t deviceID = 0;
    std::uint32_t apiVersion = 0;
    std::uint32_t subgroupSize = 0;
    std::uint32_t sharedMemoryBytes = 0;  // per workgroup
    std::uint32_t maxWorkgroupInvocations = 0;  // in a one-dimensional workgroup
    std::array<std::uint32_t, 3> maxWorkgroupCount{};
    std::uint64_t maxStorageBufferRange = 0;
    std::uint64_t maxMemoryAllocationSize = 0;
    std::uint64_t deviceLocalBytes = 0;  // the largest device-local heap
    bool shaderFloat16 = false;
    bool storage16Bit = false;  // 16-bit values in storage buffers
};

// The device a run uses. A name picks that device of any kind (lavapipe too): its exact name,
// else the one device whose name contains it, ignoring case; an unknown or ambiguous name is an
// error. Without a name, the first discrete GPU, else the first integrated one; CPU-type and
// virtual devices are never chosen by themselves (the CPU path outruns them), so there may be
// none.
std::optional<std::uint32_t> chooseDevice(const std::vector<DeviceInfo>& devices, std::string_view name = {});

class Instance {
public:
    // With `validation`, the Khronos validation layer runs and every message it sends (warnings
    // and errors) is kept; its absence is an error then.
    explicit Instance(bool validation = validationRequestedByEnvironment());
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    VkInstance handle() const { return instance_; }
    bool validating() const { return messenger_ != VK_NULL_HANDLE; }
    const std::vector<DeviceInfo>& devices() const { return devices_; }
    VkPhysicalDevice physicalDevice(std::uint32_t index) const { return physicalDevices_.at(index); }

    std::vector<std::string> validationMessages() const;
    void clearValidationMessages();
    void addValidationMessage(std::string message);

private:
    void destroy();

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    std::vector<VkPhysicalDevice> physicalDevices_;
    std::vector<DeviceInfo> devices_;
    mutable std::mutex messagesMutex_;
    std::vector<std::string> messages_;
};

struct DeviceOptions {
    // Off: the device runs as one without 16-bit storage (the 32-bit kernels only).
    bool allow16BitStorage = true;
    // Moves data through a host-visible staging buffer even where device memory is mapped.
    bool stagedTransfers = false;
    // Keeps the compiler's statistics of each kernel (registers, spills, shared memory) where the
    // driver offers them (VK_KHR_pipeline_executable_properties: RADV, including its null device).
    bool shaderStatistics = false;
};

// One figure the driver's compiler reports for a kernel, such as "VGPRs" or "Spilled SGPRs".
struct ShaderStatistic {
    std::string name;
    double value = 0;
};

class Device;

// Limits below those the driver reports, for the tests of the paths that split tensors and decode
// in tiles (lavapipe's own limits are gigabytes). Zero keeps the driver's figure.
struct DeviceLimits {
    std::uint64_t storageBufferRange = 0;
    std::uint64_t memoryAllocationSize = 0;
    std::uint64_t memoryBudget = 0;  // the bytes of storage buffers held at once
};

// A storage buffer in device memory. It must not outlive its device.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    std::uint64_t bytes() const { return bytes_; }
    VkBuffer handle() const { return buffer_; }
    explicit operator bool() const { return buffer_ != VK_NULL_HANDLE; }

private:
    friend class Device;
    friend class Batch;
    void release();
    Device* device_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    void* mapped_ = nullptr;
    std::uint64_t bytes_ = 0;
    bool counted_ = false;  // in its device's held bytes
};

// What makes a compute pipeline: the embedded shader, its specialisation constants (ids 0, 1, ...),
// the storage buffers it binds (bindings 0, 1, ...) and the size of its push constants.
struct KernelLayout {
    std::string shader;
    std::vector<std::uint32_t> specialisation;
    std::uint32_t bindings = 0;
    std::uint32_t pushBytes = 0;
    bool needs16BitStorage = false;

    auto operator<=>(const KernelLayout&) const = default;
};

struct Kernel {
    KernelLayout layout;
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

class Device {
public:
    Device(std::shared_ptr<Instance> instance, std::uint32_t index, DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const DeviceInfo& info() const { return info_; }
    Instance& instance() const { return *instance_; }
    bool has16BitStorage() const { return storage16Bit_; }
    VkDevice handle() const { return device_; }

    // Throws tooLarge beyond the device's largest allocation or storage-buffer range (split such
    // tensors), outOfMemory when the memory is not there or the buffers held would exceed the
    // budget (the largest device-local heap).
    Buffer allocate(std::uint64_t bytes);
    // The largest buffer `allocate` makes: the smaller of the two limits.
    std::uint64_t largestBuffer() const { return std::min(info_.maxStorageBufferRange, info_.maxMemoryAllocationSize); }
    std::uint64_t memoryBudget() const { return budget_; }
    std::uint64_t heldBytes() const { return held_; }
    // The most held at once since the device was made or the last reset.
    std::uint64_t peakHeldBytes() const { return peak_; }
    void resetPeak() { peak_ = held_; }
    // Lowers the limits `info()` reports and `allocate` keeps to, from the driver's figures (no
    // cap restores them); a test hook.
    void capLimits(const DeviceLimits& limits);
    void upload(Buffer& buffer, std::span<const std::byte> data, std::uint64_t offset = 0);
    void download(const Buffer& buffer, std::span<std::byte> data, std::uint64_t offset = 0);

    // The pipeline for `layout`, built once per device.
    const Kernel& kernel(const KernelLayout& layout);
    // What the compiler reports for `kernel`, one list per executable it made; empty where the
    // device keeps no statistics.
    bool keepsShaderStatistics() const { return keepsStatistics_; }
    std::vector<std::vector<ShaderStatistic>> shaderStatistics(const Kernel& kernel);

    const KernelCounts& counts() const { return counts_; }
    void count(const KernelCost& cost) { addCost(counts_, cost); }
    void resetCounts() { counts_.clear(); }

    // After a lost device every call throws; the caller makes a new Device.
    bool lost() const { return lost_; }
    void ensureUsable() const;
    // Checks a result, remembering a lost device.
    void checkResult(VkResult result, const char* call);

private:
    friend class Batch;
    friend class Buffer;
    void destroy();
    void freeBuffer(Buffer& buffer);
    void transfer(const Buffer& buffer, std::uint64_t offset, std::uint64_t bytes, void* hostData, bool toDevice);
    VkCommandBuffer beginCommands();
    void submitAndWait(VkCommandBuffer commands);

    std::shared_ptr<Instance> instance_;
    DeviceInfo info_;
    DeviceOptions options_;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t queueFamily_ = 0;
    VkCommandPool commandPool_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::uint32_t bufferMemoryType_ = 0;
    bool hasBufferMemory_ = false;
    bool keepsStatistics_ = false;
    bool bufferMemoryMapped_ = false;
    bool storage16Bit_ = false;
    bool lost_ = false;
    std::uint64_t budget_ = 0;
    std::uint64_t held_ = 0;  // bytes of the storage buffers alive
    std::uint64_t peak_ = 0;
    std::map<KernelLayout, std::unique_ptr<Kernel>> kernels_;
    KernelCounts counts_;
};

// Dispatches recorded in order, each seeing the writes of those before it, then run together.
class Batch {
public:
    explicit Batch(Device& device);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    Device& device() const { return device_; }
    void dispatch(const Kernel& kernel, std::span<const Buffer* const> buffers, std::span<const std::byte> push,
                  std::array<std::uint32_t, 3> groups);
    template <typename Push>
    void dispatch(const Kernel& kernel, std::initializer_list<const Buffer*> buffers, const Push& push,
                  std::array<std::uint32_t, 3> groups) {
        dispatch(kernel, std::span<const Buffer* const>(buffers.begin(), buffers.size()),
                 std::as_bytes(std::span<const Push, 1>(&push, 1)), groups);
    }
    // Submits and waits; a batch runs once.
    void run();

private:
    VkDescriptorSet newSet(VkDescriptorSetLayout layout);

    Device& device_;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> pools_;
    std::uint32_t setsLeft_ = 0;
    std::uint32_t dispatches_ = 0;
    bool ran_ = false;
};

}  // namespace StableDiffusion::runtime::vulkan
