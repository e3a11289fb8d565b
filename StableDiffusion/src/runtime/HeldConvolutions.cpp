#include "HeldConvolutions.h"

#include "LargeBufferAllocator.h"
#include "MixedPrecision.h"

#include <StableDiffusion/MLModel.h>

#include <ATen/ATen.h>
#include <ATen/ops/mkldnn_convolution.h>
#include <ATen/ops/mkldnn_reorder_conv2d_weight.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/csrc/jit/ir/constants.h>
#include <torch/library.h>

#include <atomic>
#include <optional>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

const c10::Symbol heldConvolution = c10::Symbol::fromQualString("sdruntime::convolution_held");

std::vector<std::int64_t> forBothAxes(at::IntArrayRef values) {
    if (values.size() == 1) return {values[0], values[0]};
    return {values.begin(), values.end()};
}

// aten::conv2d until the weight is held in the kernels' layout; then the kernels, in the weight's
// type, as autocast would run them (the input and bias rounded to it).
at::Tensor convolutionHeld(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                           at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups) {
    if (!weight.is_mkldnn()) return at::conv2d(input, weight, bias, stride, padding, dilation, groups);
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    const auto type = weight.scalar_type();
    const bool unbatched = input.dim() == 3;
    at::Tensor x = unbatched ? input.unsqueeze(0) : input;
    if (x.scalar_type() != type) x = x.to(type);
    c10::optional<at::Tensor> b = bias;
    if (b && b->defined() && b->scalar_type() != type) b = b->to(type);
    at::Tensor out = at::mkldnn_convolution(x.contiguous(), weight, b, forBothAxes(padding), forBothAxes(stride),
                                            forBothAxes(dilation), groups);
    return unbatched ? out.squeeze(0) : out;
}

// The constant arguments of a convolution after its input, weight and bias.
struct Arguments {
    std::vector<std::int64_t> stride, padding, dilation;
    std::int64_t groups = 1;
    bool operator==(const Arguments&) const = default;
};

std::optional<Arguments> constantArguments(const torch::jit::Node* node) {
    // A constant list, or a list made of constant numbers (as scripted code builds one).
    auto list = [&](std::size_t i) -> std::optional<std::vector<std::int64_t>> {
        std::vector<std::int64_t> values;
        if (const auto v = torch::jit::toIValue(node->input(i))) {
            if (!v->isIntList()) return std::nullopt;
            values = v->toIntVector();
        } else if (const auto* made = node->input(i)->node(); made->kind() == c10::prim::ListConstruct) {
            for (const auto* element : made->inputs()) {
                const auto constant = torch::jit::toIValue(element);
                if (!constant || !constant->isInt()) return std::nullopt;
                values.push_back(constant->toInt());
            }
        } else {
            return std::nullopt;
        }
        if (values.empty() || values.size() > 2) return std::nullopt;
        return forBothAxes(values);
    };
    const auto groups = torch::jit::toIValue(node->input(6));
    auto stride = list(3), padding = list(4), dilation = list(5);
    if (!stride || !padding || !dilation || !groups || !groups->isInt()) return std::nullopt;
    return Arguments{*stride, *padding, *dilation, groups->toInt()};
}

// The one set of arguments of the held convolutions that read a module tensor as their weight;
// none when anything else reads it.
std::optional<Arguments> onlyConvolutionWeight(const ModuleTensorReads& reads) {
    std::optional<Arguments> common;
    if (reads.heldElsewhere || reads.reads.empty()) return std::nullopt;
    for (const auto* read : reads.reads) {
        for (const auto& use : read->uses()) {
            if (use.user->kind() != heldConvolution || use.offset != 1) return std::nullopt;
            const auto arguments = constantArguments(use.user);
            if (!arguments || (common && *common != *arguments)) return std::nullopt;
            common = arguments;
        }
    }
    return common;
}

std::atomic<bool> reorder{true};

}  // namespace

bool reordersConvolutionWeights() { return reorder.load(); }
void setReordersConvolutionWeights(bool value) { reorder.store(value); }

int holdConvolutions(torch::jit::Graph& graph) {
    static const c10::Symbol conv2d = c10::Symbol::aten("conv2d");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        // conv2d(input, weight, bias, stride, padding, dilation, groups), the padding as numbers
        // (not the "same"/"valid" form)
        if (node->kind() != conv2d || node->inputs().size() != 7) return;
        if (node->input(1)->node()->kind() != c10::prim::GetAttr || !constantArguments(node)) return;
        replaceNode(graph, node, heldConvolution, node->inputs());
        ++rewritten;
    });
    return rewritten;
}

std::size_t reorderConvolutionWeights(const torch::jit::Module& module, const torch::jit::Graph& forward,
                                      const std::function<void()>& betweenWeights) {
    if (!reorder.load() || !cpuHasNativeBFloat16() || !at::hasMKLDNN()) return 0;
    const auto tensors = moduleTensorReads(module, forward);
    if (!tensors) return 0;
    std::size_t reordered = 0;
    for (const auto& [impl, r] : *tensors) {
        const auto arguments = onlyConvolutionWeight(r);
        if (!arguments) continue;
        const at::Tensor weight = r.slots.front().owner->getSlot(r.slots.front().slot).toTensor();
        if (weight.is_mkldnn() || weight.scalar_type() != at::kBFloat16 || weight.dim() != 4) continue;
        if (betweenWeights) betweenWeights();
        // As when weights change type: the blocks freed so far are unmapped first, so that the
        // reordered copy does not take a larger one from the cache and keep it.
        releaseCachedLargeBuffers();
        const auto& a = *arguments;
        const at::Tensor held = at::mkldnn_reorder_conv2d_weight(weight.detach().contiguous().to_mkldnn(), a.padding,
                                                                 a.stride, a.dilation, a.groups);
        for (const auto& s : r.slots) s.owner->setSlot(s.slot, held);
        ++reordered;
    }
    return reordered;
}

}  // namespace StableDiffusion::runtime

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    m.def("convolution_held(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, int[] dilation, "
          "int groups) -> Tensor",
          &StableDiffusion::runtime::convolutionHeld);
}
