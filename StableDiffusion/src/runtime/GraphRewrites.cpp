/*
 * Edits a TorchScript graph in place, by matching nodes and leaving alone whatever doesn't fit a
 * pattern exactly. The helpers read constants, swap one node for another and judge whether a
 * tensor may be written between two nodes. typeModuleTensors records the types that
 * foldModuleTensorSizes takes sizes from and that rewriteTracedConvolutions may need for a
 * weight's rank, so it has to run before both. A replacement is inserted before the old node,
 * takes over its uses, and only then is the old node destroyed.
 */
#include "GraphRewrites.h"

#include <torch/csrc/jit/ir/constants.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace StableDiffusion::runtime {

// ---------------------------------------------------------------------------------------------
// The rewrites' common steps

bool isIntConstant(const torch::jit::Value* value, std::int64_t expected) {
    // toIValue gives nothing for a value computed at run time, so false means either unknown or
    // different.
    const auto constant = torch::jit::toIValue(value);
    return constant && constant->isInt() && constant->toInt() == expected;
}

std::optional<std::vector<std::int64_t>> constantIntegers(const torch::jit::Value* list) {
    if (const auto constant = torch::jit::toIValue(list)) {
        if (!constant->isIntList()) return std::nullopt;
        return constant->toIntVector();
    }
    // An empty ListConstruct gives an empty vector, which is distinct from none; a single element
    // that isn't a constant integer makes the whole list none.
    const torch::jit::Node* node = list->node();
    if (node->kind() != c10::prim::ListConstruct) return std::nullopt;
    std::vector<std::int64_t> values;
    for (const auto* element : node->inputs()) {
        const auto constant = torch::jit::toIValue(element);
        if (!constant || !constant->isInt()) return std::nullopt;
        values.push_back(constant->toInt());
    }
    return values;
}

torch::jit::Node* replaceNode(torch::jit::Graph& graph, torch::jit::Node* node, c10::Symbol kind,
                              at::ArrayRef<torch::jit::Value*> inputs) {
    // When the guard leaves scope it sets back the earlier insert point, not `node`, so `node` can
    // be destroyed inside it. That is why the earlier point must not be `node` itself.
    torch::jit::WithInsertPoint here(node);
    torch::jit::Node* replacement = graph.insertNode(graph.create(kind, inputs, 1));
    replacement->output()->setType(node->output()->type());
    replacement->setSourceRange(node->sourceRange());
    // The uses must move first: a node can be destroyed only when nothing reads its output.
    node->output()->replaceAllUsesWith(replacement->output());
    node->destroy();
    return replacement;
}

bool copyServesReaders(const torch::jit::Value* value, const std::vector<torch::jit::Use>& readers) {
    // Finds the latest reader in block order, so `readers` may come in any order. With no readers
    // `last` stays the maker itself, which is not before itself, and the answer is false.
    const torch::jit::Node* last = value->node();
    for (const auto& use : readers) {
        if (use.user->owningBlock() != last->owningBlock()) return false;
        if (last->isBefore(use.user)) last = use.user;
    }
    return !mayWriteBetween(value->node(), last);
}

bool mayWriteBetween(const torch::jit::Node* first, const torch::jit::Node* last) {
    // Answering true is the cautious side: callers then leave the graph as it is. This test also
    // ensures that the walk below, going forward in one block, reaches `last`.
    if (first->owningBlock() != last->owningBlock() || !first->isBefore(last)) return true;
    for (const torch::jit::Node* node = first->next(); node != last; node = node->next()) {
        // Branches and loops are not looked into; having a block at all counts as a possible
        // write.
        if (!node->blocks().empty()) return true;
        const std::string_view name = node->kind().toUnqualString();
        // Names such as __and__ also end in an underscore without working in place; the leading
        // underscore sends them on to the schema test.
        if (!name.empty() && name.back() == '_' && name.front() != '_') return true;  // add_, mul_, copy_ ...
        const auto* schema = node->maybeSchema();
        if (!schema) continue;
        // Operations that change a list or dictionary (the skip connections a UNet keeps, as
        // aten::append) write no tensor.
        for (const auto& argument : schema->arguments()) {
            // isWrite is the schema's "(a!)" mark, which also catches writes that the name doesn't
            // show, such as an `out` argument.
            if (argument.alias_info() && argument.alias_info()->isWrite() && !argument.type()->castRaw<c10::ListType>() &&
                !argument.type()->castRaw<c10::DictType>()) {
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Module tensors' types and sizes

void typeModuleTensors(const torch::jit::Module& module, torch::jit::Graph& graph) {
    if (graph.inputs().empty()) return;
    // Maps graph values to the live objects they stand for, starting with the first input as the
    // module itself. Reading self.attn.weight first enters attn's object under its GetAttr output,
    // then finds it there as the owner of weight. forEachNode finishes a block before its nested
    // ones, so an owner read in an outer block is known by the time an inner block uses it.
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
            // The type made from a live tensor carries its element type and concrete sizes, which
            // the later rewrites rely on.
            node->output()->setType(c10::TensorType::create(value.toTensor()));
        } else if (value.isObject()) {
            objects.emplace(node->output(), value);
        }
    });
}

int foldModuleTensorSizes(torch::jit::Graph& graph) {
    static const c10::Symbol size = c10::Symbol::aten("size");
    bool written = false;
    // One attribute write anywhere turns off all folding, since the module could then hold a
    // tensor of another size by the time the graph asks.
    forEachNode(graph.block(), [&](torch::jit::Node* node) { written = written || node->kind() == c10::prim::SetAttr; });
    if (written) return 0;
    int folded = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        // size(self, dim) of a tensor read from the module, whose type typeModuleTensors gave
        if (node->kind() != size || node->inputs().size() != 2 || node->input(0)->node()->kind() != c10::prim::GetAttr) return;
        const auto type = node->input(0)->type()->cast<c10::TensorType>();
        // Present only when the rank and every size are known.
        const auto sizes = type ? type->sizes().concrete_sizes() : c10::nullopt;
        const auto dim = torch::jit::toIValue(node->input(1));
        if (!sizes || !dim || !dim->isInt()) return;
        const auto rank = static_cast<std::int64_t>(sizes->size());
        std::int64_t d = dim->toInt();
        // An axis out of range keeps its node, so the error still comes when the graph runs. For
        // sizes (320, 768) and axis -1, the rank is 2, d becomes 1 and the constant is 768.
        if (d < -rank || d >= rank) return;
        if (d < 0) d += rank;
        torch::jit::WithInsertPoint here(node);
        node->output()->replaceAllUsesWith(graph.insertConstant((*sizes)[d]));
        node->destroy();
        ++folded;
    });
    return folded;
}

// ---------------------------------------------------------------------------------------------
// Traced convolutions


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
        // The flag chooses the operation and its argument order, so it must be known now.
        const auto isTransposed = torch::jit::toIValue(node->input(6));
        if (!isTransposed || !isTransposed->isBool()) return;
        std::size_t dims = 0;
        bool lists = true;
        // Stride, padding, dilation and output padding: the first sets the number of spatial axes
        // and the others must agree with it.
        for (std::size_t i : {3, 4, 5, 7}) {
            const auto values = constantIntegers(node->input(i));
            if (!values) {
                lists = false;
                break;
            }
            if (dims == 0) dims = values->size();
            if (values->size() != dims) lists = false;
        }
        if (!lists || dims < 1 || dims > 3) return;
        // One-element lists stand for every spatial axis: they say nothing of the rank, which the
        // weight's type must then give (a 2-D convolution is not a 1-D one).
        if (const auto weight = node->input(1)->type()->cast<c10::TensorType>(); dims == 1 && (!weight || weight->dim() != 3u)) {
            return;
        }
        // The transposed operations take output padding and groups before dilation, hence 7, 8, 5;
        // the plain ones take dilation then groups and have no output padding. The trailing
        // backend flags are dropped in both cases.
        const auto order = isTransposed->toBool() ? std::vector<std::size_t>{0, 1, 2, 3, 4, 7, 8, 5}
                                                  : std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 8};
        std::vector<torch::jit::NamedValue> arguments;
        for (std::size_t i : order) arguments.emplace_back(node->input(i));
        torch::jit::WithInsertPoint here(node);
        // insert matches the arguments against the operator's schemas, as a call in script would.
        // Two spatial axes pick index 1, the 2-D form.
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

// ---------------------------------------------------------------------------------------------
// Contiguous rows for the products

namespace {

// A value that a transpose or permutation makes, directly or through reshapes of it: its rows lie
// across memory unless the reshape had to copy.
bool reorderedView(const torch::jit::Value* value) {
    static const std::unordered_set<c10::Symbol> reordering = {
        c10::Symbol::aten("transpose"), c10::Symbol::aten("permute"), c10::Symbol::aten("t"),
        c10::Symbol::aten("swapaxes"), c10::Symbol::aten("movedim")};
    static const std::unordered_set<c10::Symbol> reshaping = {c10::Symbol::aten("reshape"), c10::Symbol::aten("view"),
                                                              c10::Symbol::aten("flatten")};
    // Looks at no more than four nodes, so a reordering is found behind at most three reshapes.
    // For permute, flatten, reshape it steps back twice and finds the permute. A true answer for
    // rows that a reshape already copied costs little, as aten::contiguous returns a contiguous
    // tensor unchanged.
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
    // Candidates are gathered before anything is inserted, each once, so that a value read by
    // several layers gets one shared copy and the walk doesn't meet a graph being changed.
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
        // The uses are copied out first, because replaceInput below removes entries from the
        // value's own use list. For a sum, offsets 0 and 1 are the two operands; offset 2 is its
        // alpha.
        std::vector<torch::jit::Use> readers;
        for (const auto& use : input->uses()) {
            const auto kind = use.user->kind();
            if (((kind == linear || kind == layerNorm) && use.offset == 0) || (normalised && kind == add && use.offset < 2)) {
                readers.push_back(use);
            }
        }
        // All or nothing for each value: one reader in another block, or one possible write before
        // the last reader, leaves all of its readers on the view.
        if (readers.empty() || !copyServesReaders(input, readers)) continue;
        // Inserting before the maker's next node puts the copy directly after the maker, ahead of
        // every reader and of any later write.
        torch::jit::WithInsertPoint after(input->node()->next());
        torch::jit::Value* copy = graph.insert(contiguous, {input});
        copy->setType(input->type());
        for (const auto& use : readers) use.user->replaceInput(use.offset, copy);
        ++inserted;
    }
    return inserted;
}

}  // namespace StableDiffusion::runtime
