#pragma once

// The common steps of the forward graph's rewrites at load, and the rewrites that make a traced
// graph read as the others expect: module tensors typed and their sizes folded, traced
// convolutions as plain ones, strided rows made contiguous for the products.

#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace StableDiffusion::runtime {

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

// Whether `value` is the integer constant `expected`.
bool isIntConstant(const torch::jit::Value* value, std::int64_t expected);

// The integers of a list known when the graph is loaded: a constant list, or a list built from
// constants (as traced and scripted graphs write literal lists); none for anything else.
std::optional<std::vector<std::int64_t>> constantIntegers(const torch::jit::Value* list);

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

// Whether a copy of `value` made where `value` is made can stand in for it at each of `readers`:
// all of them in its block, and nothing between it and the last of them that may write to a
// tensor (the copy is what the value was when it was made).
bool copyServesReaders(const torch::jit::Value* value, const std::vector<torch::jit::Use>& readers);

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

}  // namespace StableDiffusion::runtime
