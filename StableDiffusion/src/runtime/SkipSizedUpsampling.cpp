/*
 * Finds the nearest-neighbour upsamplings whose target is written as twice their own input's
 * height and width, and points each at the height and width of the skip list's last tensor
 * instead. Matches are collected first and rewritten afterwards, since the rewrite inserts nodes
 * into the list being walked.
 */
#include "SkipSizedUpsampling.h"

#include "ControlResiduals.h"
#include "GraphRewrites.h"

#include <torch/csrc/jit/ir/constants.h>

#include <vector>

namespace StableDiffusion::runtime {

namespace {

using torch::jit::Node;
using torch::jit::Value;

// Whether `value` is size(of, dim) * 2 (or 2 * size(of, dim)).
bool isDoubledSide(const Value* value, const Value* of, std::int64_t dim) {
    const Node* product = value->node();
    if (product->kind() != c10::aten::mul || product->inputs().size() != 2) return false;
    for (int side = 0; side < 2; ++side) {
        const Node* size = product->input(side)->node();
        // Both operand orders are tried: with side 0 the size is input 0 and the constant 2 is
        // input 1, with side 1 the reverse. Comparing with `of` by identity rules out twice
        // another tensor's side.
        if (isIntConstant(product->input(1 - side), 2) && size->kind() == c10::aten::size && size->inputs().size() == 2 &&
            size->input(0) == of && isIntConstant(size->input(1), dim)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int upsampleToSkipSizes(torch::jit::Graph& graph) {
    Node* list = unetSkipList(graph);
    if (!list) return 0;
    Value* skips = list->output();
    std::vector<Node*> doubling;
    for (Node* node : graph.nodes()) {
        if (node->kind() != c10::aten::upsample_nearest2d || node->inputs().size() < 2) continue;
        const Node* size = node->input(1)->node();
        if (size->kind() != c10::prim::ListConstruct || size->inputs().size() != 2) continue;
        if (isDoubledSide(size->input(0), node->input(0), 2) && isDoubledSide(size->input(1), node->input(0), 3)) {
            doubling.push_back(node);
        }
    }
    for (Node* node : doubling) {
        torch::jit::WithInsertPoint here(node);
        // Index -1 reads the last skip without popping it, so the list keeps its length for the
        // later pop.
        Value* last = graph.insert(c10::aten::__getitem__, {skips, -1});
        last->setType(c10::TensorType::get());
        Value* height = graph.insert(c10::aten::size, {last, 2});
        Value* width = graph.insert(c10::aten::size, {last, 3});
        Node* sizes = graph.insertNode(graph.createList(c10::IntType::get(), {height, width}));
        node->replaceInput(1, sizes->output());
    }
    return static_cast<int>(doubling.size());
}

}  // namespace StableDiffusion::runtime
