#include "MixedPrecision.h"

#include "BandedConvolution.h"
#include "HeldProducts.h"
#include "LargeBufferAllocator.h"
#include "BFloat16Kernels.h"

#include <StableDiffusion/MLModel.h>

#include <ATen/autocast_mode.h>
#include <ATen/ops/group_norm.h>
#include <ATen/ops/layer_norm.h>
#include <ATen/ops/softmax.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/csrc/jit/ir/constants.h>
#include <torch/library.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace StableDiffusion {

// ---------------------------------------------------------------------------------------------
// The precision rule

std::string_view nameOf(MLModelPrecision precision) {
    return precision == MLModelPrecision::float32 ? "float32" : "bfloat16 (mixed)";
}

MLModelPrecision precisionFor(MLComputeUnits units, bool nativeBFloat16) {
    if (units == MLComputeUnits::cpuOnly || !nativeBFloat16) return MLModelPrecision::float32;
    return MLModelPrecision::bfloat16Mixed;
}

namespace {

// AVX512-BF16 (leaf 7, sub-leaf 1, EAX bit 5) with the AVX-512 register state enabled by the
// system, or AMX-BF16 (leaf 7, sub-leaf 0, EDX bit 22).
bool detectNativeBFloat16() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned maxSubLeaf = eax;
    const bool amx = edx & (1u << 22);
    bool avx512 = false;
    if (maxSubLeaf >= 1) {
        unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
        __get_cpuid_count(7, 1, &a1, &b1, &c1, &d1);
        avx512 = a1 & (1u << 5);
    }
    if (!amx && !avx512) return false;
    // The system must save the AVX-512 registers (XCR0 bits 1, 2 and 5 to 7).
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & 0xe6u) == 0xe6u;
#else
    return false;
#endif
}

std::mutex checkMutex;
std::function<bool()> injectedCheck;

}  // namespace

bool cpuHasNativeBFloat16() {
    {
        std::lock_guard lock(checkMutex);
        if (injectedCheck) return injectedCheck();
    }
    static const bool native = detectNativeBFloat16();
    return native;
}

void setBFloat16CapabilityCheck(std::function<bool()> check) {
    std::lock_guard lock(checkMutex);
    injectedCheck = std::move(check);
}

namespace runtime {

// ---------------------------------------------------------------------------------------------
// Autocast kernels that run normalisations and softmax in 32-bit floats. Stock CPU autocast hands
// them bfloat16 activations, which group and layer normalisation then refuse against their
// 32-bit weights.

namespace {

struct NoAutocast {
    c10::impl::ExcludeDispatchKeyGuard guard{c10::DispatchKey::AutocastCPU};
};

at::Tensor asFloat(const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat); }
c10::optional<at::Tensor> asFloat(const c10::optional<at::Tensor>& t) {
    if (!t.has_value() || !t->defined()) return t;
    return asFloat(*t);
}

at::Tensor groupNormFloat(const at::Tensor& input, int64_t groups, const c10::optional<at::Tensor>& weight,
                          const c10::optional<at::Tensor>& bias, double eps, bool cudnn) {
    NoAutocast off;
    return at::group_norm(asFloat(input), groups, asFloat(weight), asFloat(bias), eps, cudnn);
}

at::Tensor layerNormFloat(const at::Tensor& input, at::IntArrayRef shape, const c10::optional<at::Tensor>& weight,
                          const c10::optional<at::Tensor>& bias, double eps, bool cudnn) {
    NoAutocast off;
    return at::layer_norm(asFloat(input), shape, asFloat(weight), asFloat(bias), eps, cudnn);
}

at::Tensor softmaxFloat(const at::Tensor& input, int64_t dim, c10::optional<at::ScalarType> type) {
    NoAutocast off;
    // The CPU kernel computes a bfloat16 softmax in 32-bit floats and rounds only the result: the
    // probabilities a float32 softmax would give, rounded as the next product would round them,
    // at a third of the memory traffic of converting the scores (a gigabyte at 64 x 64 latents).
    // An explicit result type is the caller's. Over the last axis, the runtime's own kernel
    // computes the same at about three times the speed.
    const bool lastAxis = input.dim() >= 1 && (dim == -1 || dim == input.dim() - 1);
    if (!type.has_value() && input.scalar_type() == at::kBFloat16 && lastAxis && hasBFloat16Kernels()) {
        return softmaxBFloat16(input);
    }
    if (type.has_value() || input.scalar_type() == at::kBFloat16) return at::softmax(input, dim, type);
    return at::softmax(asFloat(input), dim);
}

}  // namespace

TORCH_LIBRARY_IMPL(aten, AutocastCPU, m) {
    m.impl("group_norm", TORCH_FN(groupNormFloat));
    m.impl("layer_norm", TORCH_FN(layerNormFloat));
    m.impl("softmax.int", TORCH_FN(softmaxFloat));
}

// ---------------------------------------------------------------------------------------------
// Scope

MixedPrecisionScope::MixedPrecisionScope()
    : wasEnabled_(at::autocast::is_cpu_enabled()),
      previousType_(at::autocast::get_autocast_cpu_dtype()),
      cacheWasEnabled_(at::autocast::is_autocast_cache_enabled()) {
    // Weights a model does not hold in bfloat16 itself are cast afresh on each call rather than
    // kept twice across calls.
    at::autocast::set_autocast_cache_enabled(false);
    at::autocast::set_autocast_cpu_dtype(at::kBFloat16);
    at::autocast::set_cpu_enabled(true);
}

MixedPrecisionScope::~MixedPrecisionScope() {
    at::autocast::set_cpu_enabled(wasEnabled_);
    at::autocast::set_autocast_cpu_dtype(previousType_);
    at::autocast::set_autocast_cache_enabled(cacheWasEnabled_);
}

torch::jit::Node* replaceNode(torch::jit::Graph& graph, torch::jit::Node* node, c10::Symbol kind,
                              at::ArrayRef<torch::jit::Value*> inputs) {
    torch::jit::WithInsertPoint here(node);
    torch::jit::Node* replacement = graph.insertNode(graph.create(kind, inputs, 1));
    replacement->output()->setType(node->output()->type());
    replacement->setSourceRange(node->sourceRange());
    node->output()->replaceAllUsesWith(replacement->output());
    node->destroy();
    return replacement;
}

double relativeL2Error(const at::Tensor& candidate, const at::Tensor& reference) {
    const auto c = candidate.to(at::kDouble);
    const auto r = reference.to(at::kDouble);
    const double difference = (c - r).norm().item<double>();
    const double magnitude = r.norm().item<double>();
    if (magnitude == 0) return difference == 0 ? 0 : std::numeric_limits<double>::infinity();
    return difference / magnitude;
}

}  // namespace runtime
}  // namespace StableDiffusion

namespace StableDiffusion::runtime {

// ---------------------------------------------------------------------------------------------
// Weights held in bfloat16

const std::unordered_set<c10::Symbol>& autocastProducts() {
    // What this libtorch's CPU autocast runs in bfloat16. Not the transposed convolutions, which
    // it runs in 32-bit floats (casting a bfloat16 weight back up), nor aten::_convolution, which
    // autocast leaves alone (traced plain convolutions are rewritten into conv1d, conv2d or
    // conv3d at load; transposed ones stay): their weights must keep their type.
    // (A change here changes what recorded decisions were checked with: raise
    // precisionRulesVersion.)
    static const std::unordered_set<c10::Symbol> products = {
        c10::Symbol::aten("conv1d"), c10::Symbol::aten("conv2d"),  c10::Symbol::aten("conv3d"),
        c10::Symbol::aten("linear"), c10::Symbol::aten("matmul"),  c10::Symbol::aten("mm"),
        c10::Symbol::aten("bmm"),    c10::Symbol::aten("addmm"),   c10::Symbol::aten("baddbmm"),
        c10::Symbol::aten("addbmm"), c10::Symbol::fromQualString("sdruntime::convolution_held"),
        c10::Symbol::fromQualString("sdruntime::linear_held"),
        c10::Symbol::fromQualString("sdruntime::convolution_held_channels_last"),
        c10::Symbol::fromQualString("sdruntime::linear_held_gated_gelu"),
    };
    return products;
}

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

// ---------------------------------------------------------------------------------------------
// Traced convolutions

namespace {

// The length of a list of integers known when the graph is loaded: a constant, or a list built
// from constants (as traced and scripted graphs write literal lists).
std::optional<std::size_t> constantListLength(const torch::jit::Value* value) {
    if (const auto constant = torch::jit::toIValue(value)) {
        if (constant->isIntList()) return constant->toIntList().size();
        return std::nullopt;
    }
    const torch::jit::Node* node = value->node();
    if (node->kind() != c10::prim::ListConstruct) return std::nullopt;
    for (const auto* element : node->inputs()) {
        const auto constant = torch::jit::toIValue(element);
        if (!constant || !constant->isInt()) return std::nullopt;
    }
    return node->inputs().size();
}

}  // namespace

bool mayWriteBetween(const torch::jit::Node* first, const torch::jit::Node* last) {
    if (first->owningBlock() != last->owningBlock() || !first->isBefore(last)) return true;
    for (const torch::jit::Node* node = first->next(); node != last; node = node->next()) {
        if (!node->blocks().empty()) return true;
        const std::string_view name = node->kind().toUnqualString();
        if (!name.empty() && name.back() == '_' && name.front() != '_') return true;  // add_, mul_, copy_ ...
        const auto* schema = node->maybeSchema();
        if (!schema) continue;
        // Operations that change a list or dictionary (the skip connections a UNet keeps, as
        // aten::append) write no tensor.
        for (const auto& argument : schema->arguments()) {
            if (argument.alias_info() && argument.alias_info()->isWrite() && !argument.type()->castRaw<c10::ListType>() &&
                !argument.type()->castRaw<c10::DictType>()) {
                return true;
            }
        }
    }
    return false;
}

void typeModuleTensors(const torch::jit::Module& module, torch::jit::Graph& graph) {
    if (graph.inputs().empty()) return;
    std::unordered_map<const torch::jit::Value*, c10::IValue> objects{{graph.inputs()[0], module._ivalue()}};
    static const c10::Symbol getAttr = c10::Symbol::prim("GetAttr");
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (node->kind() != getAttr) return;
        const auto owner = objects.find(node->input(0));
        if (owner == objects.end() || !owner->second.isObject()) return;
        const auto& object = owner->second.toObject();
        const std::string& name = node->s(c10::attr::name);
        if (!object->type()->hasAttribute(name)) return;
        const c10::IValue value = object->getAttr(name);
        if (value.isTensor()) {
            node->output()->setType(c10::TensorType::create(value.toTensor()));
        } else if (value.isObject()) {
            objects.emplace(node->output(), value);
        }
    });
}

int foldModuleTensorSizes(torch::jit::Graph& graph) {
    static const c10::Symbol size = c10::Symbol::aten("size");
    bool written = false;
    forEachNode(graph.block(), [&](torch::jit::Node* node) { written = written || node->kind() == c10::prim::SetAttr; });
    if (written) return 0;
    int folded = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        // size(self, dim) of a tensor read from the module, whose type typeModuleTensors gave
        if (node->kind() != size || node->inputs().size() != 2 || node->input(0)->node()->kind() != c10::prim::GetAttr) return;
        const auto type = node->input(0)->type()->cast<c10::TensorType>();
        const auto sizes = type ? type->sizes().concrete_sizes() : c10::nullopt;
        const auto dim = torch::jit::toIValue(node->input(1));
        if (!sizes || !dim || !dim->isInt()) return;
        const auto rank = static_cast<std::int64_t>(sizes->size());
        std::int64_t d = dim->toInt();
        if (d < -rank || d >= rank) return;
        if (d < 0) d += rank;
        torch::jit::WithInsertPoint here(node);
        node->output()->replaceAllUsesWith(graph.insertConstant((*sizes)[d]));
        node->destroy();
        ++folded;
    });
    return folded;
}

int rewriteTracedConvolutions(torch::jit::Graph& graph) {
    static const c10::Symbol convolution = c10::Symbol::aten("_convolution");
    static const c10::Symbol plain[] = {c10::Symbol::aten("conv1d"), c10::Symbol::aten("conv2d"),
                                        c10::Symbol::aten("conv3d")};
    static const c10::Symbol transposed[] = {c10::Symbol::aten("conv_transpose1d"), c10::Symbol::aten("conv_transpose2d"),
                                             c10::Symbol::aten("conv_transpose3d")};
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        // _convolution(input, weight, bias, stride, padding, dilation, transposed,
        // output_padding, groups, benchmark, deterministic, cudnn_enabled[, allow_tf32])
        if (node->kind() != convolution || node->inputs().size() < 12) return;
        const auto isTransposed = torch::jit::toIValue(node->input(6));
        if (!isTransposed || !isTransposed->isBool()) return;
        std::size_t dims = 0;
        bool lists = true;
        for (std::size_t i : {3, 4, 5, 7}) {
            const auto n = constantListLength(node->input(i));
            if (!n) {
                lists = false;
                break;
            }
            if (dims == 0) dims = *n;
            if (*n != dims) lists = false;
        }
        if (!lists || dims < 1 || dims > 3) return;
        // One-element lists stand for every spatial axis: they say nothing of the rank, which the
        // weight's type must then give (a 2-D convolution is not a 1-D one).
        if (const auto weight = node->input(1)->type()->cast<c10::TensorType>(); dims == 1 && (!weight || weight->dim() != 3u)) {
            return;
        }
        const auto order = isTransposed->toBool() ? std::vector<std::size_t>{0, 1, 2, 3, 4, 7, 8, 5}
                                                  : std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 8};
        std::vector<torch::jit::NamedValue> arguments;
        for (std::size_t i : order) arguments.emplace_back(node->input(i));
        torch::jit::WithInsertPoint here(node);
        torch::jit::Value* replacement =
            graph.insert((isTransposed->toBool() ? transposed : plain)[dims - 1], arguments);
        replacement->setType(node->output()->type());
        replacement->node()->setSourceRange(node->sourceRange());
        node->output()->replaceAllUsesWith(replacement);
        node->destroy();
        ++rewritten;
    });
    return rewritten;
}

namespace {

// A value that a transpose or permutation makes, directly or through reshapes of it: its rows lie
// across memory unless the reshape had to copy.
bool reorderedView(const torch::jit::Value* value) {
    static const std::unordered_set<c10::Symbol> reordering = {
        c10::Symbol::aten("transpose"), c10::Symbol::aten("permute"), c10::Symbol::aten("t"),
        c10::Symbol::aten("swapaxes"), c10::Symbol::aten("movedim")};
    static const std::unordered_set<c10::Symbol> reshaping = {c10::Symbol::aten("reshape"), c10::Symbol::aten("view"),
                                                              c10::Symbol::aten("flatten")};
    for (int depth = 0; depth < 4; ++depth) {
        const torch::jit::Node* node = value->node();
        if (reordering.count(node->kind())) return true;
        if (!reshaping.count(node->kind()) || node->inputs().empty()) return false;
        value = node->input(0);
    }
    return false;
}

}  // namespace

int contiguousRowInputs(torch::jit::Graph& graph) {
    static const c10::Symbol linear = c10::Symbol::aten("linear");
    static const c10::Symbol layerNorm = c10::Symbol::aten("layer_norm");
    static const c10::Symbol add = c10::Symbol::aten("add");
    static const c10::Symbol contiguous = c10::Symbol::aten("contiguous");
    std::vector<torch::jit::Value*> inputs;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if ((node->kind() != linear && node->kind() != layerNorm) || node->inputs().empty()) return;
        torch::jit::Value* input = node->input(0);
        if (!reorderedView(input)) return;
        if (std::find(inputs.begin(), inputs.end(), input) == inputs.end()) inputs.push_back(input);
    });
    int inserted = 0;
    for (torch::jit::Value* input : inputs) {
        // Rows for linear layers and layer norms; and, beside a layer norm, the residual sum that
        // reads the same rows, so that the sums after it are laid out as rows too.
        const bool normalised = std::any_of(input->uses().begin(), input->uses().end(), [](const torch::jit::Use& use) {
            return use.user->kind() == layerNorm && use.offset == 0;
        });
        std::vector<torch::jit::Use> readers;
        for (const auto& use : input->uses()) {
            const auto kind = use.user->kind();
            if (((kind == linear || kind == layerNorm) && use.offset == 0) || (normalised && kind == add && use.offset < 2)) {
                readers.push_back(use);
            }
        }
        // The copy is what the view was when it was made: nothing may write to a tensor before its
        // last reader reads it.
        const torch::jit::Node* last = input->node();
        bool oneBlock = true;
        for (const auto& use : readers) {
            if (use.user->owningBlock() != last->owningBlock()) oneBlock = false;
            else if (last->isBefore(use.user)) last = use.user;
        }
        if (readers.empty() || !oneBlock || mayWriteBetween(input->node(), last)) continue;
        torch::jit::WithInsertPoint after(input->node()->next());
        torch::jit::Value* copy = graph.insert(contiguous, {input});
        copy->setType(input->type());
        for (const auto& use : readers) use.user->replaceInput(use.offset, copy);
        ++inserted;
    }
    return inserted;
}

}  // namespace StableDiffusion::runtime

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    // Declared as its input, which it is for a 32-bit table.
    m.def("widened_rows(Tensor(a) rows) -> Tensor(a)", &StableDiffusion::runtime::widenedRowsOperator);
}
