#pragma once

// Runs a model's forward graph (TorchScript, inlined) on a Vulkan device: every operation on a
// tensor that lives on the device maps to the GPU path's kernels; what depends only on small
// inputs and constants (token ids, the timestep's sinusoids in double precision, masks) runs on
// the host as the graph says and meets the device where a device tensor reads it. Weights go to
// the device once, as the executor is made; activations come from buffers kept by size and
// reused across calls; only the inputs and the outputs cross between host and device.

#if KAVRO_HAS_VULKAN

#include "vulkan/ComputeKernels.h"
#include "vulkan/VulkanDevice.h"

#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/runtime/operator.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace StableDiffusion::runtime::vulkan {

// One device shared by every model computing on it, with its kernels; one call at a time.
struct SharedDevice {
    std::shared_ptr<Instance> instance;
    std::unique_ptr<Device> device;
    std::unique_ptr<ComputeKernels> kernels;
    std::mutex mutex;
};

// The device at `index` of the process's enumeration, made once and shared while any model
// holds it; a lost one is made again.
std::shared_ptr<SharedDevice> sharedDevice(std::uint32_t index);
// The process's enumeration of Vulkan devices, made once (validation as the environment asks);
// null where Vulkan has no loader or driver.
std::shared_ptr<Instance> sharedInstance();

// A tensor on the device: float32 elements of `storage` from `offset`, with sizes and strides in
// elements, as a view of the host runtime has them.
struct DeviceTensor {
    std::shared_ptr<Buffer> storage;
    std::uint64_t offset = 0;
    std::vector<std::int64_t> sizes;
    std::vector<std::int64_t> strides;
    // Weights kept at 16 bits for the products that read them (always packed, offset 0).
    bool sixteenBit = false;
    // A product's weight (or its bias) larger than the device's largest buffer: its rows (output
    // channels) in consecutive packed parts, each a buffer of its own, `storage` the first.
    // Only the products read it, once per part.
    std::vector<DeviceTensor> parts;

    std::int64_t numel() const;
    bool packed() const;  // row-major from element 0 of its storage
};

class BufferPool;

class GraphExecutor {
public:
    // `onDevice[i]`: whether graph input i + 1 (after the module) lives on the device. Throws
    // VulkanError (missingFeature) naming the first operation on device tensors this executor
    // does not run.
    GraphExecutor(std::shared_ptr<SharedDevice> device, const torch::jit::Module& module, std::shared_ptr<torch::jit::Graph> graph,
                  std::vector<bool> onDevice);
    ~GraphExecutor();
    GraphExecutor(const GraphExecutor&) = delete;
    GraphExecutor& operator=(const GraphExecutor&) = delete;

    // The graph's result for these inputs (host tensors, in graph order), as host tensors.
    c10::IValue run(const std::vector<at::Tensor>& inputs);
    // Gives the activation buffers kept between calls back to the device.
    void releaseActivations();

    const SharedDevice& device() const { return *device_; }
    std::uint64_t weightBytes() const { return weightBytes_; }

    struct Slot;

private:
    void place(torch::jit::Block& block, std::vector<std::string>& refused);
    void uploadWeights();
    void runBlock(torch::jit::Block& block, std::unordered_map<const torch::jit::Value*, Slot>& values, bool top);
    void runNode(torch::jit::Node& node, std::unordered_map<const torch::jit::Value*, Slot>& values);
    void flushIfLong();

    std::shared_ptr<SharedDevice> device_;
    std::shared_ptr<torch::jit::Graph> graph_;
    std::vector<bool> onDevice_;
    // Host values of the module's attributes, by the graph value that reads them.
    std::unordered_map<const torch::jit::Value*, c10::IValue> attributes_;
    std::unordered_map<const torch::jit::Value*, DeviceTensor> weights_;
    std::unordered_map<const torch::jit::Value*, bool> deviceValues_;
    // Per top-level node, the values read last there.
    std::unordered_map<const torch::jit::Node*, std::vector<const torch::jit::Value*>> lastUses_;
    // Nodes folded into the one before them (a group norm's SiLU, a gated GELU's product).
    std::unordered_map<const torch::jit::Node*, const torch::jit::Node*> fusedInto_;
    // softmax(scale q kᵀ + bias) v computed at once by the product with v, the scores never
    // written: the product of q and kᵀ, its scaling, the bias's addition and the softmax are skipped.
    struct FusedAttention {
        const torch::jit::Value* q;
        const torch::jit::Value* keysTransposed;
        const torch::jit::Value* scale;  // null: 1
        bool divides;
        const torch::jit::Value* v;
        const torch::jit::Value* bias;  // null: none
    };
    std::unordered_map<const torch::jit::Node*, FusedAttention> attention_;
    std::unordered_set<const torch::jit::Node*> skipped_;
    // Reshapes joining heads into the batch, and the keys' transposition after one, that a fused
    // attention reads as four-dimensional views instead.
    std::unordered_set<const torch::jit::Node*> headViews_;
    // Sums whose one side a linear layer or convolution makes: it adds the other side (a
    // residual, a broadcast embedding) as it writes, by the product's node.
    struct FusedSum {
        const torch::jit::Node* sum;
        const torch::jit::Value* addend;
    };
    std::unordered_map<const torch::jit::Node*, FusedSum> fusedSums_;
    std::unordered_map<const torch::jit::Node*, torch::jit::Operation> operations_;
    std::uint64_t weightBytes_ = 0;
    std::shared_ptr<BufferPool> activations_;
    std::shared_ptr<BufferPool> uploads_;
    std::unique_ptr<Batch> batch_;
    int recorded_ = 0;
};

// Test hook: the next call of any executor fails with this fault after recording its first
// operation (as a lost device or exhausted memory would), once.
void injectFaultOnce(VulkanFault fault);

}  // namespace StableDiffusion::runtime::vulkan

#endif
