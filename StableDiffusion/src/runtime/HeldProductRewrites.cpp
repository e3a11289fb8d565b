// The graph rewrites that put the held convolutions and linear layers in a forward graph and
// then fuse what comes after them into the kernels' writing of their results.

#include "HeldProducts.h"

#include "GraphRewrites.h"
#include "HeldKernelCache.h"
#include "HeldProductNodes.h"
#include "HeldWeight.h"
#include "LargeBufferAllocator.h"
#include "WeightPrecision.h"

#include <ATen/ATen.h>
#include <torch/csrc/jit/ir/constants.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::runtime {

namespace held {

std::optional<Arguments> constantArguments(const torch::jit::Node* node) {
    auto list = [&](std::size_t i) -> std::optional<std::vector<std::int64_t>> {
        const auto values = constantIntegers(node->input(i));
        if (!values || values->empty() || values->size() > 2) return std::nullopt;
        return forBothAxes(*values);
    };
    const auto groups = torch::jit::toIValue(node->input(6));
    auto stride = list(3), padding = list(4), dilation = list(5);
    if (!stride || !padding || !dilation || !groups || !groups->isInt()) return std::nullopt;
    return Arguments{*stride, *padding, *dilation, groups->toInt()};
}

}  // namespace held

namespace {

std::atomic<bool> fuseSums{true};
std::atomic<bool> joinProducts{true};

// The slot of the module tensor that `read` (an attribute read) gives, where that is the one read
// of the tensor the graph uses, the tensor sits in that one slot alone, and `read` has one use.
std::unordered_map<const torch::jit::Value*, TensorSlot> soleTensorReads(
    const std::unordered_map<c10::TensorImpl*, ModuleTensorReads>& tensors) {
    std::unordered_map<const torch::jit::Value*, TensorSlot> sole;
    for (const auto& [impl, r] : tensors) {
        if (r.heldElsewhere || r.slots.empty()) continue;
        const torch::jit::Value* used = nullptr;
        bool alone = true;
        for (const auto* read : r.reads) {
            if (read->uses().empty()) continue;
            alone = alone && used == nullptr;
            used = read;
        }
        for (const auto& slot : r.slots) {
            if (slot.owner.get() != r.slots.front().owner.get() || slot.slot != r.slots.front().slot) alone = false;
        }
        if (used && alone && used->uses().size() == 1) sole.emplace(used, r.slots.front());
    }
    return sole;
}

}  // namespace

int holdConvolutions(torch::jit::Graph& graph) {
    static const c10::Symbol conv2d = c10::Symbol::aten("conv2d");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        // conv2d(input, weight, bias, stride, padding, dilation, groups), the padding as numbers
        // (not the "same"/"valid" form)
        if (node->kind() != conv2d || node->inputs().size() != 7) return;
        if (node->input(1)->node()->kind() != c10::prim::GetAttr || !held::constantArguments(node)) return;
        replaceNode(graph, node, held::heldConvolution, node->inputs());
        ++rewritten;
    });
    return rewritten;
}

int holdLinearLayers(torch::jit::Graph& graph) {
    static const c10::Symbol linear = c10::Symbol::aten("linear");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (node->kind() != linear || node->inputs().size() != 3) return;
        if (node->input(1)->node()->kind() != c10::prim::GetAttr) return;
        replaceNode(graph, node, held::heldLinear, node->inputs());
        ++rewritten;
    });
    return rewritten;
}

int castProductInputsOnce(torch::jit::Graph& graph) {
    static const c10::Symbol cast = c10::Symbol::fromQualString("sdruntime::bfloat16_for_products");
    std::vector<torch::jit::Value*> shared;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (!held::readsProductInput(node->kind())) return;
        torch::jit::Value* input = node->input(0);
        if (input->node()->kind() == c10::prim::Param || std::find(shared.begin(), shared.end(), input) != shared.end()) return;
        shared.push_back(input);
    });
    int inserted = 0;
    for (torch::jit::Value* input : shared) {
        std::vector<torch::jit::Use> readers;
        for (const auto& use : input->uses()) {
            if (held::readsProductInput(use.user->kind()) && use.offset == 0) readers.push_back(use);
        }
        if (readers.size() < 2) continue;
        if (!copyServesReaders(input, readers)) continue;
        torch::jit::WithInsertPoint after(input->node()->next());
        torch::jit::Node* copy = graph.insertNode(graph.create(cast, {input}, 1));
        copy->output()->setType(input->type());
        for (const auto& use : readers) use.user->replaceInput(use.offset, copy->output());
        ++inserted;
    }
    return inserted;
}

bool isResidualSumProductOperand(c10::Symbol kind, std::size_t offset) {
    return (kind == held::heldConvolutionAdding && offset < 7) || (kind == held::heldLinearAdding && offset < 3);
}

bool fusesResidualSums() { return fuseSums.load(); }
void setFusesResidualSums(bool fuse) { fuseSums.store(fuse); }

int fuseResidualSums(torch::jit::Graph& graph) {
    static const c10::Symbol add = c10::Symbol::aten("add");
    int rewritten = 0;
    if (!fuseSums.load()) return 0;
    forEachNode(graph.block(), [&](torch::jit::Node* sum) {
        // add(self, other, alpha=1)
        if (sum->kind() != add || sum->inputs().size() != 3) return;
        const auto alpha = torch::jit::toIValue(sum->input(2));
        if (!alpha || !((alpha->isInt() && alpha->toInt() == 1) || (alpha->isDouble() && alpha->toDouble() == 1.0))) return;
        for (std::size_t side = 0; side < 2; ++side) {
            torch::jit::Node* product = sum->input(side)->node();
            torch::jit::Value* addend = sum->input(1 - side);
            const bool convolution = product->kind() == held::heldConvolution;
            if (!convolution && product->kind() != held::heldLinear) continue;
            if (product->output()->uses().size() != 1 || !addend->type()->isSubtypeOf(*c10::TensorType::get())) continue;
            // The fused operation reads the product's operands where the sum was.
            if (mayWriteBetween(product, sum)) continue;
            std::vector<torch::jit::Value*> inputs(product->inputs().begin(), product->inputs().end());
            inputs.push_back(addend);
            replaceNode(graph, sum, convolution ? held::heldConvolutionAdding : held::heldLinearAdding, inputs);
            product->destroy();
            ++rewritten;
            return;
        }
    });
    return rewritten;
}

int fuseGatedProducts(torch::jit::Graph& graph) {
    static const c10::Symbol gatedGeluKind = c10::Symbol::fromQualString("sdruntime::gated_gelu");
    static const c10::Symbol chunk = c10::Symbol::aten("chunk");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        // gated_gelu(a, gate) of a, gate = linear_held(...).chunk(2, -1), nothing else reading them.
        if (node->kind() != gatedGeluKind) return;
        torch::jit::Node* unpack = node->input(0)->node();
        if (unpack->kind() != c10::prim::ListUnpack || unpack->outputs().size() != 2 || node->input(0) != unpack->output(0) ||
            node->input(1) != unpack->output(1) || unpack->output(0)->uses().size() != 1 || unpack->output(1)->uses().size() != 1) {
            return;
        }
        torch::jit::Node* split = unpack->input()->node();
        if (split->kind() != chunk || split->output()->uses().size() != 1) return;
        const auto chunks = torch::jit::toIValue(split->input(1)), axis = torch::jit::toIValue(split->input(2));
        if (!chunks || !axis || !chunks->isInt() || !axis->isInt() || chunks->toInt() != 2 || axis->toInt() != -1) return;
        torch::jit::Node* product = split->input(0)->node();
        if (product->kind() != held::heldLinear || product->output()->uses().size() != 1) return;
        // The fused operation reads the product's operands where the gated GELU was.
        if (mayWriteBetween(product, node)) return;
        replaceNode(graph, node, held::heldLinearGatedGelu, product->inputs());
        unpack->destroy();
        split->destroy();
        product->destroy();
        ++rewritten;
    });
    return rewritten;
}

bool joinsProductsOfOneInput() { return joinProducts.load(); }
void setJoinsProductsOfOneInput(bool join) { joinProducts.store(join); }

int joinProductsOfOneInput(const torch::jit::Module& module, torch::jit::Graph& graph) {
    static const c10::Symbol view = c10::Symbol::aten("view");
    static const c10::Symbol reshape = c10::Symbol::aten("reshape");
    if (!joinProducts.load()) return 0;
    const auto tensors = moduleTensorReads(module, graph);
    if (!tensors) return 0;
    const auto sole = soleTensorReads(*tensors);
    // linear_held(input, weight, None) whose weight is a module tensor read for it alone and whose
    // result has one reader, grouped by input.
    std::vector<std::pair<torch::jit::Value*, std::vector<torch::jit::Node*>>> groups;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (node->kind() != held::heldLinear || node->inputs().size() != 3 || !node->input(2)->mustBeNone()) return;
        if (!sole.contains(node->input(1)) || node->output()->uses().size() != 1) return;
        const auto weight = sole.at(node->input(1)).owner->getSlot(sole.at(node->input(1)).slot).toTensor();
        if (weight.dim() != 2 || !at::isFloatingType(weight.scalar_type()) || held::heldWeightOf(weight)) return;
        const auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
            return g.first == node->input(0) && g.second.front()->owningBlock() == node->owningBlock();
        });
        if (group == groups.end()) groups.push_back({node->input(0), {node}});
        else group->second.push_back(node);
    });
    int joined = 0;
    for (auto& [input, products] : groups) {
        if (products.size() < 2) continue;
        std::sort(products.begin(), products.end(), [](const auto* a, const auto* b) { return a->isBefore(b); });
        auto weightOf = [&](const torch::jit::Node* node) {
            const TensorSlot& s = sole.at(node->input(1));
            return s.owner->getSlot(s.slot).toTensor();
        };
        // One type and width of input; the input read where the first product reads it.
        const at::TensorOptions options = weightOf(products.front()).options();
        const std::int64_t inputWidth = weightOf(products.front()).size(1);
        bool joinable = !mayWriteBetween(products.front(), products.back());
        std::vector<std::int64_t> widths;
        for (const auto* product : products) {
            const at::Tensor w = weightOf(product);
            joinable = joinable && w.scalar_type() == options.dtype() && w.size(1) == inputWidth;
            widths.push_back(w.size(0));
        }
        if (!joinable) continue;
        // The stacked weight takes the first product's slot, the others are left empty, each
        // weight released as it is copied: a model's cross-attentions (all reading the text
        // embeddings) stack hundreds of megabytes, which are never held twice.
        at::Tensor stacked = at::empty({std::accumulate(widths.begin(), widths.end(), std::int64_t{0}), inputWidth}, options);
        for (std::size_t i = 0, row = 0; i < products.size(); row += widths[i], ++i) {
            const TensorSlot& s = sole.at(products[i]->input(1));
            stacked.narrow(0, static_cast<std::int64_t>(row), widths[i]).copy_(weightOf(products[i]));
            s.owner->setSlot(s.slot, at::empty({0, inputWidth}, options));
        }
        const TensorSlot& firstSlot = sole.at(products.front()->input(1));
        firstSlot.owner->setSlot(firstSlot.slot, std::move(stacked));
        // The blocks the weights left go back to the system, not to the next request of their size.
        releaseCachedLargeBuffers();
        // The first product makes the joint result; each product's result becomes its columns of
        // it. A view of those columns needs what it splits to be its last axis alone, which a
        // reshape does with the same values and no copy.
        torch::jit::Node* joint = products.front();
        std::vector<torch::jit::Use> firstReaders = joint->output()->uses();
        const c10::TypePtr firstType = joint->output()->type();
        joint->output()->setType(c10::TensorType::get());
        std::int64_t offset = 0;
        torch::jit::WithInsertPoint after(joint->next());
        for (std::size_t i = 0; i < products.size(); ++i) {
            torch::jit::Value* columns = graph.insert(c10::aten::narrow, {joint->output(), -1, offset, widths[i]});
            offset += widths[i];
            torch::jit::Node* product = products[i];
            columns->setType(i == 0 ? firstType : product->output()->type());
            const std::vector<torch::jit::Use> readers = i == 0 ? firstReaders : product->output()->uses();
            for (const auto& use : readers) use.user->replaceInput(use.offset, columns);
            if (i != 0) {
                torch::jit::Node* read = product->input(1)->node();
                product->destroy();
                if (read->output()->uses().empty()) read->destroy();
            }
            for (const auto& use : columns->uses()) {
                if (use.user->kind() == view && use.offset == 0 && use.user->inputs().size() == 2 &&
                    use.user->input(1)->type()->isSubtypeOf(*c10::ListType::ofInts())) {
                    replaceNode(graph, use.user, reshape, use.user->inputs());
                }
            }
        }
        ++joined;
    }
    return joined;
}

int keepChannelsLastForRows(torch::jit::Graph& graph) {
    static const c10::Symbol permute = c10::Symbol::aten("permute");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (node->kind() != held::heldConvolution || node->output()->uses().empty()) return;
        for (const auto& use : node->output()->uses()) {
            if (use.user->kind() != permute || use.offset != 0) return;
            if (constantIntegers(use.user->input(1)) != std::vector<std::int64_t>{0, 2, 3, 1}) return;
        }
        replaceNode(graph, node, held::heldConvolutionChannelsLast, node->inputs());
        ++rewritten;
    });
    return rewritten;
}

}  // namespace StableDiffusion::runtime
