#pragma once

// The precision a module's weights are held in: the tensors only products read, found by
// following the forward graph's attribute reads, held in bfloat16 or 32-bit floats; every other
// 16-bit tensor widened, at load or where the graph reads it.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::runtime {

// Widens each aten::embedding's rows to 32-bit floats as they are looked up, so that a table stored
// at 16 bits (a text encoder's tokens: 150 to 250 MB in 32 bits) can stay so: widening 16-bit
// values is exact, so the rows equal those of a table widened whole. A no-op on a 32-bit table.
// Returns how many lookups were rewritten.
int widenEmbeddingRows(torch::jit::Graph& graph);

// The precision in which the weights that only products use (see below) are held.
enum class ProductWeights {
    float32,   // widened when stored at 16 bits
    bfloat16,  // converted from 32 or 16 bits
    asStored,  // left as stored: 16 bits while mixed precision is on trial
};

// Where a tensor of a module is held and where the forward graph reads it.
struct TensorSlot {
    c10::intrusive_ptr<c10::ivalue::Object> owner;
    std::size_t slot;
};
struct ModuleTensorReads {
    std::vector<TensorSlot> slots;                // each attribute read's slot
    std::vector<const torch::jit::Value*> reads;  // each attribute read's result
    bool heldElsewhere = false;                   // also in a list, tuple or dictionary the graph reads
};

// Every tensor the (inlined) forward graph reads from the module, followed through its attribute
// reads from the module input. None when something escapes the walk: a module handed to anything
// but an attribute read, an attribute written, or a read the walk cannot resolve.
std::optional<std::unordered_map<c10::TensorImpl*, ModuleTensorReads>> moduleTensorReads(const torch::jit::Module& module,
                                                                                         const torch::jit::Graph& forward);

// Brings the module's tensors to the precision they are held in, one tensor at a time, so that
// loading never holds two copies of the model: the tensors the (inlined) forward graph passes only
// to the operations of autocastProducts() as `products` says, every other 16-bit floating-point
// tensor widened to 32-bit floats, except a table only aten::embedding reads where the graph
// widens its rows (see widenEmbeddingRows). A module whose graph the analysis cannot follow has no
// product weights. Returns how many tensors changed type.
// `betweenWeights`, when given, is called before each tensor (a cancel point while a model loads).
std::size_t holdWeights(const torch::jit::Module& module, const torch::jit::Graph& forward, ProductWeights products,
                        const std::function<void()>& betweenWeights = {});

// A copy of the forward graph that widens each 16-bit tensor of the module to 32-bit floats where
// it is read: run on the same module, it computes exactly what the module would with those tensors
// widened once, while only one widened tensor at a time exists. None when the module holds no
// 16-bit tensor the graph reads.
std::shared_ptr<torch::jit::Graph> widenedWhereRead(const torch::jit::Module& module, const torch::jit::Graph& forward);

// Holds in bfloat16 every 32-bit or 16-bit float tensor of the module that its (inlined) forward
// graph passes only to the operations of autocastProducts(), replacing the wider copy. Mixed precision
// rounds those operands to bfloat16 on every call anyway, so results are unchanged; the weights
// take half the memory and are no longer converted per call. Tensors with any other use
// (normalisation parameters, anything indexed or added) stay as they are, and so does the whole
// module when the graph hands a submodule or attribute to anything the analysis cannot follow.
// Returns how many tensors were converted.
std::size_t holdProductWeightsInBFloat16(const torch::jit::Module& module, const torch::jit::Graph& forward);

// Brings every 16-bit floating-point tensor of the module (weights kept at 16 bits on disk) to
// 32-bit floats, one tensor at a time. Returns how many tensors were widened.
std::size_t widenSixteenBitWeights(const torch::jit::Module& module);

}  // namespace StableDiffusion::runtime
