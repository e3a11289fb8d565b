#include "WeightPrecision.h"

#include "BandedConvolution.h"
#include "GraphRewrites.h"
#include "HeldProducts.h"
#include "LargeBufferAllocator.h"
#include "MixedPrecision.h"

#include <ATen/ATen.h>
#include <torch/library.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

bool isAutocastProduct(c10::Symbol kind) { return autocastProducts().count(kind) != 0; }

bool onlyUsedBy(const torch::jit::Value* value, bool (*accepted)(c10::Symbol)) {
    for (const auto& use : value->uses()) {
        if (!accepted(use.user->kind())) return false;
    }
    return true;
}

bool isAttributeRead(c10::Symbol kind) { return kind == c10::prim::GetAttr; }

// Whether every reader of `value` is a product taking it as an operand.
bool onlyProductOperand(const torch::jit::Value* value) {
    for (const auto& use : value->uses()) {
        if (!isAutocastProduct(use.user->kind()) && !isBandedProductOperand(use.user->kind(), use.offset) &&
            !isResidualSumProductOperand(use.user->kind(), use.offset)) {
            return false;
        }
    }
    return true;
}

// Follows the attribute reads of the graph from its module input.
struct WeightUses {
    std::unordered_map<const torch::jit::Value*, c10::intrusive_ptr<c10::ivalue::Object>> objects;
    std::unordered_map<c10::TensorImpl*, ModuleTensorReads> tensors;

    void exclude(const c10::IValue& value) {
        if (value.isTensor()) {
            tensors[value.toTensor().unsafeGetTensorImpl()].heldElsewhere = true;
        } else if (value.isList()) {
            for (const auto& element : value.toListRef()) exclude(element);
        } else if (value.isTuple()) {
            for (const auto& element : value.toTupleRef().elements()) exclude(element);
        } else if (value.isGenericDict()) {
            for (const auto& entry : value.toGenericDict()) exclude(entry.value());
        }
    }

    bool walk(const torch::jit::Block* block) {
        for (const auto* node : block->nodes()) {
            if (node->kind() == c10::prim::SetAttr) return false;
            if (node->kind() == c10::prim::GetAttr) {
                auto owner = objects.find(node->input());
                if (owner == objects.end()) return false;
                const auto& name = node->s(c10::attr::name);
                const auto slot = owner->second->type()->findAttributeSlot(name);
                if (!slot) return false;
                const c10::IValue value = owner->second->getSlot(*slot);
                if (value.isObject()) {
                    if (!onlyUsedBy(node->output(), isAttributeRead)) return false;
                    objects.emplace(node->output(), value.toObject());
                } else if (value.isTensor()) {
                    auto& reads = tensors[value.toTensor().unsafeGetTensorImpl()];
                    reads.slots.push_back({owner->second, *slot});
                    reads.reads.push_back(node->output());
                } else {
                    exclude(value);
                }
            }
            for (const auto* inner : node->blocks()) {
                if (!walk(inner)) return false;
            }
        }
        return true;
    }
};

}  // namespace

std::optional<std::unordered_map<c10::TensorImpl*, ModuleTensorReads>> moduleTensorReads(const torch::jit::Module& module,
                                                                                         const torch::jit::Graph& forward) {
    if (forward.inputs().empty()) return std::nullopt;
    const auto* self = forward.inputs()[0];
    if (!self->type()->cast<c10::ClassType>() || !onlyUsedBy(self, isAttributeRead)) return std::nullopt;
    WeightUses uses;
    uses.objects.emplace(self, module._ivalue());
    if (!uses.walk(forward.block())) return std::nullopt;
    return std::move(uses.tensors);
}

namespace {

bool isSixteenBit(at::ScalarType type) { return type == at::kHalf || type == at::kBFloat16; }

// The slots of the tensors that the forward graph passes only to products; none when the graph
// escapes the analysis.
std::vector<std::vector<TensorSlot>> productWeightSlots(const torch::jit::Module& module, const torch::jit::Graph& forward) {
    std::vector<std::vector<TensorSlot>> products;
    auto tensors = moduleTensorReads(module, forward);
    if (!tensors) return products;
    for (auto& [impl, reads] : *tensors) {
        if (reads.heldElsewhere || reads.slots.empty()) continue;
        if (std::all_of(reads.reads.begin(), reads.reads.end(), onlyProductOperand)) products.push_back(std::move(reads.slots));
    }
    return products;
}

// Replaces the tensor in every slot that holds it by a copy in `type`.
bool convert(const std::vector<TensorSlot>& slots, at::ScalarType type) {
    const at::Tensor weight = slots.front().owner->getSlot(slots.front().slot).toTensor();
    if (weight.scalar_type() == type) return false;
    // The block the previous tensor left is unmapped first: the large-buffer cache hands out a
    // block up to twice the size asked for, so a narrower copy could take a wider block freed
    // before it and the model would stay as large as it was.
    releaseCachedLargeBuffers();
    const at::Tensor held = weight.detach().to(type);
    for (const auto& s : slots) s.owner->setSlot(s.slot, held);
    return true;
}

const c10::Symbol widenedRows = c10::Symbol::fromQualString("sdruntime::widened_rows");

// The slots of the tensors that the forward graph reads only as the table of lookups whose rows
// it widens.
std::vector<TensorSlot> widenedTableSlots(const torch::jit::Module& module, const torch::jit::Graph& forward) {
    std::vector<TensorSlot> tables;
    auto tensors = moduleTensorReads(module, forward);
    if (!tensors) return tables;
    for (auto& [impl, reads] : *tensors) {
        if (reads.heldElsewhere || reads.slots.empty()) continue;
        const bool onlyTable = std::all_of(reads.reads.begin(), reads.reads.end(), [](const torch::jit::Value* read) {
            return std::all_of(read->uses().begin(), read->uses().end(), [](const torch::jit::Use& use) {
                return use.user->kind() == c10::aten::embedding && use.offset == 0 &&
                       use.user->output()->uses().size() == 1 && use.user->output()->uses()[0].user->kind() == widenedRows;
            });
        });
        if (onlyTable) tables.insert(tables.end(), reads.slots.begin(), reads.slots.end());
    }
    return tables;
}

// The rows looked up, in 32-bit floats (themselves when they already are).
at::Tensor widenedRowsOperator(const at::Tensor& rows) {
    return isSixteenBit(rows.scalar_type()) ? rows.to(at::kFloat) : rows;
}

}  // namespace

int widenEmbeddingRows(torch::jit::Graph& graph) {
    std::vector<torch::jit::Node*> lookups;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (node->kind() == c10::aten::embedding) lookups.push_back(node);
    });
    for (auto* lookup : lookups) {
        torch::jit::WithInsertPoint after(lookup->next());
        torch::jit::Node* widen = graph.insertNode(graph.create(widenedRows, {lookup->output()}, 1));
        widen->output()->setType(lookup->output()->type());
        lookup->output()->replaceAllUsesAfterNodeWith(widen, widen->output());
    }
    return static_cast<int>(lookups.size());
}

std::size_t holdWeights(const torch::jit::Module& module, const torch::jit::Graph& forward, ProductWeights products,
                        const std::function<void()>& betweenWeights) {
    std::size_t changed = 0;
    std::set<std::pair<const c10::ivalue::Object*, std::size_t>> productSlots, tableSlots;
    for (const auto& s : widenedTableSlots(module, forward)) tableSlots.emplace(s.owner.get(), s.slot);
    for (const auto& slots : productWeightSlots(module, forward)) {
        if (betweenWeights) betweenWeights();
        for (const auto& s : slots) productSlots.emplace(s.owner.get(), s.slot);
        const at::ScalarType type = slots.front().owner->getSlot(slots.front().slot).toTensor().scalar_type();
        if (type != at::kFloat && !isSixteenBit(type)) continue;
        switch (products) {
            case ProductWeights::bfloat16: changed += convert(slots, at::kBFloat16); break;
            case ProductWeights::float32: changed += convert(slots, at::kFloat); break;
            case ProductWeights::asStored: break;
        }
    }
    for (const auto& owner : module.modules()) {
        const auto object = owner._ivalue();
        for (std::size_t slot = 0; slot < object->slots().size(); ++slot) {
            if (productSlots.count({object.get(), slot}) || tableSlots.count({object.get(), slot})) continue;
            const c10::IValue value = object->getSlot(slot);
            if (!value.isTensor() || !isSixteenBit(value.toTensor().scalar_type())) continue;
            if (betweenWeights) betweenWeights();
            changed += convert({{object, slot}}, at::kFloat);
        }
    }
    return changed;
}

std::shared_ptr<torch::jit::Graph> widenedWhereRead(const torch::jit::Module& module, const torch::jit::Graph& forward) {
    auto graph = const_cast<torch::jit::Graph&>(forward).copy();
    if (graph->inputs().empty()) return nullptr;
    std::unordered_map<const torch::jit::Value*, c10::intrusive_ptr<c10::ivalue::Object>> objects;
    if (auto self = module._ivalue(); graph->inputs()[0]->type()->cast<c10::ClassType>()) {
        objects.emplace(graph->inputs()[0], self);
    }
    std::vector<torch::jit::Node*> reads;
    forEachNode(graph->block(), [&](torch::jit::Node* node) {
        if (node->kind() != c10::prim::GetAttr) return;
        auto owner = objects.find(node->input());
        if (owner == objects.end()) return;
        const auto slot = owner->second->type()->findAttributeSlot(node->s(c10::attr::name));
        if (!slot) return;
        const c10::IValue value = owner->second->getSlot(*slot);
        if (value.isObject()) objects.emplace(node->output(), value.toObject());
        else if (value.isTensor() && isSixteenBit(value.toTensor().scalar_type())) reads.push_back(node);
    });
    if (reads.empty()) return nullptr;
    for (auto* node : reads) {
        torch::jit::WithInsertPoint after(node->next());
        torch::jit::Value* wide = graph->insert(c10::aten::to, {node->output(), at::kFloat});
        node->output()->replaceAllUsesAfterNodeWith(wide->node(), wide);
    }
    return graph;
}

std::size_t holdProductWeightsInBFloat16(const torch::jit::Module& module, const torch::jit::Graph& forward) {
    std::size_t converted = 0;
    for (const auto& slots : productWeightSlots(module, forward)) {
        const at::ScalarType type = slots.front().owner->getSlot(slots.front().slot).toTensor().scalar_type();
        if (type == at::kFloat || type == at::kHalf) converted += convert(slots, at::kBFloat16);
    }
    return converted;
}

std::size_t widenSixteenBitWeights(const torch::jit::Module& module) {
    std::size_t widened = 0;
    for (const auto& owner : module.modules()) {
        const auto object = owner._ivalue();
        for (std::size_t slot = 0; slot < object->slots().size(); ++slot) {
            const c10::IValue value = object->getSlot(slot);
            if (!value.isTensor() || !isSixteenBit(value.toTensor().scalar_type())) continue;
            widened += convert({{object, slot}}, at::kFloat);
        }
    }
    return widened;
}

}  // namespace StableDiffusion::runtime

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    // Declared as its input, which it is for a 32-bit table.
    m.def("widened_rows(Tensor(a) rows) -> Tensor(a)", &StableDiffusion::runtime::widenedRowsOperator);
}
