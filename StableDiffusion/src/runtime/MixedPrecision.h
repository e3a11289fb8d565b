#pragma once

// Mixed bfloat16 execution inside the runtime layer: CPU autocast with normalisations and
// softmax kept in 32-bit floats.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace StableDiffusion::runtime {

// While alive, runtime operations on this thread run under CPU autocast to bfloat16: matrix
// products and convolutions in bfloat16 (transposed convolutions, which this libtorch's autocast
// keeps in 32-bit floats, excepted), group and layer normalisation and softmax in 32-bit floats.
// Restores the thread's previous autocast state when it ends.
class MixedPrecisionScope {
public:
    MixedPrecisionScope();
    ~MixedPrecisionScope();
    MixedPrecisionScope(const MixedPrecisionScope&) = delete;
    MixedPrecisionScope& operator=(const MixedPrecisionScope&) = delete;

private:
    bool wasEnabled_;
    at::ScalarType previousType_;
    bool cacheWasEnabled_;
};

// The operations CPU autocast runs in bfloat16, rounding every floating-point operand to
// bfloat16 first: matrix products and (not transposed) convolutions, the held ones included.
const std::unordered_set<c10::Symbol>& autocastProducts();

// Rewrites the graph's aten::_convolution nodes (with strides, padding, dilation and output
// padding given as constant lists of one to three numbers), as traced models call them, into
// aten::conv1d, conv2d or conv3d, or, when transposed, aten::conv_transpose1d, 2d or 3d: the same
// kernel and the same results in 32-bit floats. Autocast then runs the plain ones in bfloat16,
// with weights that can be held so, and the transposed ones in 32-bit floats as before, now
// casting a bfloat16 input up rather than failing on it. Returns how many nodes were rewritten.
int rewriteTracedConvolutions(torch::jit::Graph& graph);

// Gives the rows that linear layers and layer norms read, where a transpose or permutation made
// them (a traced model's text embeddings; a transformer's tokens taken from an image, whose rows
// lie a channel apart in memory), one contiguous copy, shared by all of those readers and, beside
// a layer norm, by the residual sums of the same rows. The products read strided rows at half
// their speed, a layer norm copies them first, and a sum of strided and contiguous tensors is
// slow and passes its layout on. Other readers keep the view; nothing changes where a tensor may be
// written before the last reader. Returns how many copies were inserted.
int contiguousRowInputs(torch::jit::Graph& graph);

// Gives every tensor a forward graph reads from the module's attributes (prim::GetAttr on self,
// nested) the type of the tensor it holds, so rewrites that must know a weight's rank can.
void typeModuleTensors(const torch::jit::Module& module, torch::jit::Graph& graph);

// Replaces each size of such a tensor the graph asks for (aten::size with a constant axis; an
// attention's width taken from its query weight) by the number, so that a weight read for its
// size is still read only by products, and held for them. Nothing when the graph writes an
// attribute. Run after typeModuleTensors. Returns how many sizes were folded.
int foldModuleTensorSizes(torch::jit::Graph& graph);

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

// ||candidate - reference|| / ||reference|| over all elements, in double; 0 when both are zero
// and infinity when only the reference is.
double relativeL2Error(const at::Tensor& candidate, const at::Tensor& reference);

// Calls `visit` on every node of `block` and of the blocks nested in it, the graph rewrites' walk.
// A node's own blocks are taken before it is visited, and the walk has moved past it, so `visit`
// may replace or destroy a node without blocks, and nodes before it.
template <typename Visit>
void forEachNode(torch::jit::Block* block, Visit&& visit) {
    std::vector<torch::jit::Block*> blocks{block};
    while (!blocks.empty()) {
        torch::jit::Block* current = blocks.back();
        blocks.pop_back();
        for (auto it = current->nodes().begin(); it != current->nodes().end();) {
            torch::jit::Node* node = *it++;
            for (auto* inner : node->blocks()) blocks.push_back(inner);
            visit(node);
        }
    }
}

// Whether a rewrite that moves reads from `first` to `last` could change what they read: true
// unless both are in one block, `first` before `last`, and no node between them may write to a
// tensor (an in-place or other operation that writes a tensor argument, or a node with blocks of
// its own; changing a list writes no tensor).
bool mayWriteBetween(const torch::jit::Node* first, const torch::jit::Node* last);

// Puts a new node of `kind` reading `inputs` in place of `node` (which has one output): inserted
// before it, with its output's type and its source range, every use of its output moved over,
// and `node` destroyed. Returns the new node. The rewrites' common last step; no insert point may
// be left set on `node` around it.
torch::jit::Node* replaceNode(torch::jit::Graph& graph, torch::jit::Node* node, c10::Symbol kind,
                              at::ArrayRef<torch::jit::Value*> inputs);

}  // namespace StableDiffusion::runtime
