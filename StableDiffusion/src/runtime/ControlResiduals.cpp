#include "ControlResiduals.h"

#include <torch/csrc/jit/ir/ir.h>

#include <stdexcept>

namespace StableDiffusion::runtime {

namespace {

using torch::jit::Node;
using torch::jit::Value;

bool usedBy(const Value* value, c10::Symbol kind) {
    for (const auto& use : value->uses()) {
        if (use.user->kind() == kind && use.offset == 0) return true;
    }
    return false;
}

// `value` + `residual`, stated just before `before`.
Value* addedBefore(torch::jit::Graph& graph, Node* before, Value* value, Value* residual) {
    torch::jit::WithInsertPoint point(before);
    return graph.insert(c10::aten::add, {value, residual});
}

}  // namespace

Node* unetSkipList(torch::jit::Graph& graph) {
    for (Node* node : graph.nodes()) {
        if (node->kind() == c10::prim::ListConstruct && usedBy(node->output(), c10::aten::append) &&
            usedBy(node->output(), c10::aten::pop)) {
            return node;
        }
    }
    return nullptr;
}

void addControlResiduals(torch::jit::Function& forward, torch::jit::Graph& graph, const std::vector<std::string>& skips,
                         const std::string& middle) {
    Node* list = unetSkipList(graph);
    if (!list) throw std::runtime_error("its program keeps no skips for ControlNet residuals");

    // Where each skip enters the list: (the node, its input), in the order the down path keeps them.
    std::vector<std::pair<Node*, std::size_t>> entries;
    for (std::size_t i = 0; i < list->inputs().size(); ++i) entries.emplace_back(list, i);
    Node* firstPop = nullptr;
    for (Node* node : graph.nodes()) {
        if (node->kind() == c10::aten::append && node->input(0) == list->output()) entries.emplace_back(node, 1);
        if (!firstPop && node->kind() == c10::aten::pop && node->input(0) == list->output()) firstPop = node;
    }
    if (entries.size() != skips.size()) {
        throw std::runtime_error("its program keeps " + std::to_string(entries.size()) + " skips where the ControlNet gives " +
                                 std::to_string(skips.size()) + " residuals");
    }
    // The middle block's output: what the first up block joins to the last skip.
    Node* join = nullptr;
    for (const auto& use : firstPop->output()->uses()) {
        if (use.user->kind() == c10::prim::ListConstruct && use.user->inputs().size() == 2) join = use.user;
    }
    if (!join) throw std::runtime_error("its up path does not start by joining a skip");
    const std::size_t middleAt = join->input(0) == firstPop->output() ? 1 : 0;

    auto schema = forward.getSchema();
    std::vector<c10::Argument> arguments = schema.arguments();
    const auto input = [&](const std::string& name) {
        Value* value = graph.addInput(name);
        value->setType(c10::TensorType::get());
        arguments.emplace_back(name, c10::TensorType::get());
        return value;
    };
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto [node, at] = entries[k];
        Value* residual = input(skips[k]);
        // Only what the list keeps changes: the down path goes on with the tensor as it was.
        node->replaceInput(at, addedBefore(graph, node, node->input(at), residual));
    }
    Value* residual = input(middle);
    Value* block = join->input(middleAt);
    Value* sum = addedBefore(graph, join, block, residual);
    block->replaceAllUsesAfterNodeWith(sum->node(), sum);
    forward.setSchema(c10::FunctionSchema(schema.name(), schema.overload_name(), std::move(arguments), schema.returns(),
                                          schema.is_vararg(), schema.is_varret()));
}

}  // namespace StableDiffusion::runtime
