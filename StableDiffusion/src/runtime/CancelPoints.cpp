#include "CancelPoints.h"

#include <torch/csrc/jit/runtime/custom_operator.h>

#include <stdexcept>
#include <unordered_set>

namespace StableDiffusion::runtime {

namespace {

thread_local const CancellationToken* threadToken = nullptr;
// The interpreter rethrows what an operator throws as an error of its own, with only the text
// kept: whether a cancel point stopped the call is recorded beside it.
thread_local bool threadStoppedAtCancelPoint = false;

const c10::Symbol cancelPointSymbol = c10::Symbol::fromQualString("sdruntime::cancel_point");

// A JIT operator of its own rather than a dispatched one: it sees no tensor, so it needs no
// kernel, autocast or autograd handling, and costs one interpreter step.
torch::jit::RegisterOperators cancelPointOperator({torch::jit::Operator(
    "sdruntime::cancel_point(Tensor(a) x) -> Tensor(a)",
    [](torch::jit::Stack&) {
        // The tensor stays on the stack as the result.
        if (threadToken && threadToken->isCancelled()) {
            threadStoppedAtCancelPoint = true;
            throw std::runtime_error("the prediction was cancelled");
        }
    },
    c10::AliasAnalysisKind::FROM_SCHEMA)});

// At the end of every loop iteration: a loop of the cheapest operations runs as long as its
// program says, and a program is not trusted to end. The point passes the loop's condition on,
// read beside the iteration count (a value no pass can fold), so it stays in the loop.
const c10::Symbol loopCancelPointSymbol = c10::Symbol::fromQualString("sdruntime::loop_cancel_point");

torch::jit::RegisterOperators loopCancelPointOperator({torch::jit::Operator(
    "sdruntime::loop_cancel_point(int iteration, bool go_on) -> bool",
    [](torch::jit::Stack& stack) {
        const bool goOn = torch::jit::pop(stack).toBool();
        torch::jit::drop(stack, 1);
        if (threadToken && threadToken->isCancelled()) {
            threadStoppedAtCancelPoint = true;
            throw std::runtime_error("the prediction was cancelled");
        }
        torch::jit::push(stack, goOn);
    },
    c10::AliasAnalysisKind::FROM_SCHEMA)});

const std::unordered_set<c10::Symbol>& heavyOperators() {
    static const std::unordered_set<c10::Symbol> kinds = [] {
        std::unordered_set<c10::Symbol> set;
        for (const char* name : {"aten::conv1d", "aten::conv2d", "aten::conv3d", "aten::conv_transpose1d",
                                 "aten::conv_transpose2d", "aten::conv_transpose3d", "aten::_convolution",
                                 "aten::linear", "aten::matmul", "aten::mm", "aten::bmm", "aten::addmm",
                                 "aten::baddbmm", "aten::addbmm", "sdruntime::added_scores",
                                 "sdruntime::convolution_held", "sdruntime::linear_held",
                                 "sdruntime::convolution_held_add", "sdruntime::linear_held_add",
                                 "sdruntime::convolution_held_channels_last", "sdruntime::linear_held_gated_gelu"}) {
            set.insert(c10::Symbol::fromQualString(name));
        }
        return set;
    }();
    return kinds;
}

int insertCancelPointsIn(torch::jit::Block* block) {
    int inserted = 0;
    std::vector<torch::jit::Node*> heavy;
    for (auto* node : block->nodes()) {
        for (auto* inner : node->blocks()) inserted += insertCancelPointsIn(inner);
        if (heavyOperators().count(node->kind()) && node->outputs().size() == 1 &&
            node->output()->type()->isSubtypeOf(*c10::TensorType::get())) {
            heavy.push_back(node);
        }
    }
    auto* graph = block->owningGraph();
    for (auto* node : block->nodes()) {
        if (node->kind() != c10::prim::Loop) continue;
        torch::jit::Block* body = node->blocks().at(0);
        auto* point = graph->create(loopCancelPointSymbol, {body->inputs().at(0), body->outputs().at(0)}, 1);
        point->output()->setType(c10::BoolType::get());
        body->appendNode(point);
        body->replaceOutput(0, point->output());
        ++inserted;
    }
    for (auto* node : heavy) {
        torch::jit::Value* product = node->output();
        auto* point = graph->create(cancelPointSymbol, {product}, 1);
        point->output()->setType(product->type());
        point->insertAfter(node);
        // Everything downstream reads the product through the point, which keeps it alive through
        // dead-code elimination.
        product->replaceAllUsesWith(point->output());
        point->replaceInput(0, product);
        ++inserted;
    }
    return inserted;
}

int removeCancelPointsIn(torch::jit::Block* block) {
    int removed = 0;
    for (auto it = block->nodes().begin(); it != block->nodes().end();) {
        auto* node = *it;
        ++it;
        for (auto* inner : node->blocks()) removed += removeCancelPointsIn(inner);
        if (node->kind() == cancelPointSymbol || node->kind() == loopCancelPointSymbol) {
            node->output()->replaceAllUsesWith(node->inputs().back());
            node->destroy();
            ++removed;
        }
    }
    return removed;
}

}  // namespace

int insertCancelPoints(torch::jit::Graph& graph) { return insertCancelPointsIn(graph.block()); }
int removeCancelPoints(torch::jit::Graph& graph) { return removeCancelPointsIn(graph.block()); }

const CancellationToken* threadCancellation() { return threadToken; }
void setThreadCancellation(const CancellationToken* token) { threadToken = token; }

bool threadCancelled() { return threadToken && threadToken->isCancelled(); }

void stopAtCancellation() {
    threadStoppedAtCancelPoint = true;
    throw std::runtime_error("the prediction was cancelled");
}

bool takeStopAtCancelPoint() {
    const bool stopped = threadStoppedAtCancelPoint;
    threadStoppedAtCancelPoint = false;
    return stopped;
}

}  // namespace StableDiffusion::runtime
