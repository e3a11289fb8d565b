// The operations the rewritten graphs call in place of the convolutions and linear layers whose
// weights are held: the library's own operations until a weight is held, the kernels on the held
// weight from then on.

#include "ChannelsLast.h"
#include "FixedOrderProducts.h"
#include "GatedActivation.h"
#include "HeldKernelCache.h"
#include "HeldWeight.h"
#include "PackedProducts.h"

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/library.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::runtime::held {

namespace {

// Runs `kernels` on `arguments` and waits for them, their working memory taken for this call.
template <typename Description>
void runKernels(const dnnl::primitive& kernels, const Description& description,
                std::unordered_map<int, memory>& arguments) {
    const memory::desc scratchpad = description.scratchpad_desc();
    at::Tensor bytes;
    if (scratchpad.get_size() > 0) {
        bytes = at::empty({static_cast<std::int64_t>(scratchpad.get_size())}, at::kByte);
        arguments.emplace(DNNL_ARG_SCRATCHPAD, memory(scratchpad, cpuEngine(), bytes.data_ptr()));
    }
    kernels.execute(threadStream(), arguments);
    threadStream().wait();
}

// The convolution's result, with `addend` (bfloat16, undefined for none) added where it has the
// result's sizes or one value per image and channel; `added` says whether it was. With
// `channelsLastResult` and no addend, the result keeps the pixels with their channels last where
// the kernels wrote them so (the same values, in other strides).
at::Tensor convolveHeld(HeldWeight& held, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                        at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation,
                        const at::Tensor& addend, bool& added, bool channelsLastResult = false) {
    added = false;
    const auto s = forBothAxes(stride), p = forBothAxes(padding), d = forBothAxes(dilation);
    at::Tensor x = input.scalar_type() == at::kBFloat16 ? input : input.to(at::kBFloat16);
    // Pixels that already have their channels last (a transformer's rows seen as an image again)
    // go to kernels that read them so as they are, not through the plain layout and back.
    bool givenChannelsLast = x.dim() == 4 && !x.is_contiguous() && x.is_contiguous(at::MemoryFormat::ChannelsLast);
    if (!givenChannelsLast) x = x.contiguous();
    TORCH_CHECK(x.dim() == 4 && x.size(1) == held.dims[1], "convolution: the input's ", x.size(1),
                " channels do not match the weight's ", held.dims[1]);
    const memory::dims source{x.size(0), x.size(1), x.size(2), x.size(3)};
    const memory::dims destination{x.size(0), held.dims[0], outputSize(x.size(2), held.dims[2], s[0], p[0], d[0]),
                                   outputSize(x.size(3), held.dims[3], s[1], p[1], d[1])};
    TORCH_CHECK(destination[2] > 0 && destination[3] > 0, "convolution: the input is smaller than the kernel");
    at::Tensor b;
    if (bias && bias->defined()) b = bias->to(at::kBFloat16).contiguous();
    const auto kept = preparedFor(source, held.dims, destination, {s[0], s[1]}, {p[0], p[1]}, {d[0] - 1, d[1] - 1},
                                  b.defined());
    const Prepared& prepared = *kept;
    const LayoutHold hold = heldIn(held, prepared.description.weights_desc());
    if (givenChannelsLast && !prepared.sourceChannelsLast) {
        x = x.contiguous();
        givenChannelsLast = false;
    }
    const bool keepChannelsLast = channelsLastResult && prepared.destinationChannelsLast && !addend.defined();

    const auto& engine = cpuEngine();
    auto& stream = threadStream();
    at::Tensor out = at::empty({destination[0], destination[1], destination[2], destination[3]},
                               x.options().memory_format(keepChannelsLast ? at::MemoryFormat::ChannelsLast
                                                                          : at::MemoryFormat::Contiguous));
    memory plainSource(prepared.plainSource, engine, x.data_ptr()), plainDestination(prepared.plainDestination, engine, out.data_ptr());
    at::Tensor sourceBuffer, destinationBuffer;
    memory src = plainSource, dst = plainDestination;
    auto words = [](const at::Tensor& t) { return static_cast<std::uint16_t*>(t.data_ptr()); };
    if (givenChannelsLast) {
        src = memory(prepared.description.src_desc(), engine, x.data_ptr());
    } else if (prepared.sourceChannelsLast || prepared.toSource) {
        sourceBuffer = at::empty({static_cast<std::int64_t>(prepared.description.src_desc().get_size())}, at::kByte);
        src = memory(prepared.description.src_desc(), engine, sourceBuffer.data_ptr());
        if (prepared.sourceChannelsLast) toChannelsLast(words(x), words(sourceBuffer), source[0], source[1], source[2] * source[3]);
        else prepared.toSource->execute(stream, plainSource, src);
    }
    if (keepChannelsLast) {
        dst = memory(prepared.description.dst_desc(), engine, out.data_ptr());
    } else if (prepared.destinationChannelsLast || prepared.fromDestination) {
        destinationBuffer = at::empty({static_cast<std::int64_t>(prepared.description.dst_desc().get_size())}, at::kByte);
        dst = memory(prepared.description.dst_desc(), engine, destinationBuffer.data_ptr());
    }
    std::unordered_map<int, memory> arguments{{DNNL_ARG_SRC, src},
                                              {DNNL_ARG_WEIGHTS, memory(held.layout, engine, held.data.data_ptr())},
                                              {DNNL_ARG_DST, dst}};
    if (b.defined()) arguments.emplace(DNNL_ARG_BIAS, memory(prepared.description.bias_desc(), engine, b.data_ptr()));
    runKernels(prepared.convolution, prepared.description, arguments);
    if (prepared.fromDestination) {
        prepared.fromDestination->execute(stream, dst, plainDestination);
        stream.wait();
    }
    const bool whole = addend.defined() && addend.sizes() == out.sizes();
    const bool perChannel = addend.defined() && addend.dim() == 4 && addend.size(0) == destination[0] &&
                            addend.size(1) == destination[1] && addend.size(2) == 1 && addend.size(3) == 1;
    if (keepChannelsLast) return out;
    if (prepared.destinationChannelsLast) {
        if (whole || perChannel) {
            // The sum is made as the result goes back to the plain layout: no pass of its own.
            const at::Tensor plus = addend.contiguous();
            fromChannelsLastAdding(words(destinationBuffer), words(plus), perChannel, words(out), destination[0],
                                   destination[1], destination[2] * destination[3]);
            added = true;
        } else {
            fromChannelsLast(words(destinationBuffer), words(out), destination[0], destination[1], destination[2] * destination[3]);
        }
    } else if (whole || perChannel) {
        out.add_(addend);
        added = true;
    }
    return out;
}

c10::optional<at::Tensor> widenedBias(const c10::optional<at::Tensor>& bias) {
    if (!bias || !bias->defined()) return bias;
    return bias->to(at::kFloat);
}

bool inMixedPrecision() {
    return at::autocast::is_cpu_enabled() && at::autocast::get_autocast_cpu_dtype() == at::kBFloat16;
}

// Notes, for a recording, the kernels a convolution whose weight is not held yet would run on
// once it is (a mixed-precision check runs before the weights are held).
void noteUnheldConvolution(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                           at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups) {
    if (!recordingKernelShapes() || !inMixedPrecision() || groups != 1 || weight.dim() != 4 || (input.dim() != 3 && input.dim() != 4)) return;
    if (stride.empty() || stride.size() > 2 || padding.empty() || padding.size() > 2 || dilation.empty() || dilation.size() > 2) return;
    const auto s = forBothAxes(stride), p = forBothAxes(padding), d = forBothAxes(dilation);
    const std::int64_t batch = input.dim() == 4 ? input.size(0) : 1;
    const memory::dims source{batch, input.size(-3), input.size(-2), input.size(-1)};
    if (source[1] != weight.size(1)) return;
    noteKernel(true, convolutionKey(source, weight.sizes().vec(), {s[0], s[1]}, {p[0], p[1]}, {d[0] - 1, d[1] - 1},
                                    bias && bias->defined()));
}

// aten::conv2d until the weight is held; then the kernels, in bfloat16, as autocast would run
// them (the input and bias rounded to it).
at::Tensor convolutionHeld(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                           at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups) {
    if (const auto* packed = packed::packedWeightOf(weight)) {
        bool added = false;
        return packed::convolve(*packed, input, bias, stride, padding, dilation, groups, {}, added);
    }
    HeldWeight* held = heldWeightOf(weight);
    if (!held) {
        noteUnheldConvolution(input, weight, bias, stride, padding, dilation, groups);
        return fixedOrderConv2d(input, weight, bias, stride, padding, dilation, groups);
    }
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    if (widensHeldWeights()) {
        return fixedOrderConv2d(input.to(at::kFloat), widenedWeight(*held), widenedBias(bias), stride, padding, dilation, groups);
    }
    const bool unbatched = input.dim() == 3;
    bool added = false;
    at::Tensor out = convolveHeld(*held, unbatched ? input.unsqueeze(0) : input, bias, stride, padding, dilation, {}, added);
    return unbatched ? out.squeeze(0) : out;
}

// convolution_held(...) with the pixels of the result left with their channels last where the
// kernels write them so: for a result that is only permuted into rows of channels next.
at::Tensor convolutionHeldChannelsLast(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                                       at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation,
                                       std::int64_t groups) {
    HeldWeight* held = heldWeightOf(weight);
    if (!held || widensHeldWeights() || input.dim() != 4) return convolutionHeld(input, weight, bias, stride, padding, dilation, groups);
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    bool added = false;
    return convolveHeld(*held, input, bias, stride, padding, dilation, {}, added, true);
}

// convolution_held(...) + addend, the sum made as the result is written where the weight is held
// and the addend is a bfloat16 tensor of the result's sizes, or of one value per image and channel
// (a timestep embedding's); otherwise the two operations as they were.
at::Tensor convolutionHeldAdding(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                                 at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation,
                                 std::int64_t groups, const at::Tensor& addend) {
    if (const auto* packed = packed::packedWeightOf(weight)) {
        bool added = false;
        at::Tensor out = packed::convolve(*packed, input, bias, stride, padding, dilation, groups, addend, added);
        return added ? out : at::add(out, addend);
    }
    HeldWeight* held = heldWeightOf(weight);
    if (held && !widensHeldWeights() && input.dim() == 4 && addend.scalar_type() == at::kBFloat16 && addend.dim() == 4) {
        c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
        bool added = false;
        at::Tensor out = convolveHeld(*held, input, bias, stride, padding, dilation, addend, added);
        return added ? out : at::add(out, addend);
    }
    return at::add(convolutionHeld(input, weight, bias, stride, padding, dilation, groups), addend);
}

// The product, `then` made of it as the kernels write it (with `operand`, bfloat16 of the
// result's sizes, for a sum or a product).
at::Tensor multiplyHeld(HeldWeight& held, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                        ThenWritten then = ThenWritten::asIs, const at::Tensor& operand = {}) {
    const std::int64_t inputs = held.dims[0], outputs = held.dims[1];
    TORCH_CHECK(input.dim() >= 1 && input.size(-1) == inputs, "linear: the input's ", input.size(-1),
                " features do not match the weight's ", inputs);
    at::Tensor x = input.scalar_type() == at::kBFloat16 ? input.contiguous() : input.to(at::kBFloat16).contiguous();
    std::vector<std::int64_t> outSizes = x.sizes().vec();
    outSizes.back() = outputs;
    at::Tensor out = at::empty(outSizes, x.options());
    const std::int64_t rows = inputs > 0 ? x.numel() / inputs : 0;
    if (rows == 0 || outputs == 0) return out;
    at::Tensor b;
    if (bias && bias->defined()) b = bias->to(at::kBFloat16).contiguous();
    const bool binary = then == ThenWritten::plus || then == ThenWritten::times;
    const at::Tensor other = binary ? operand.contiguous() : at::Tensor();
    const auto kept = preparedProductFor(rows, inputs, outputs, b.defined(), then);
    const PreparedProduct& prepared = *kept;
    const LayoutHold hold = heldIn(held, prepared.description.weights_desc());
    const auto& engine = cpuEngine();
    std::unordered_map<int, memory> arguments{
        {DNNL_ARG_SRC, memory(prepared.description.src_desc(), engine, x.data_ptr())},
        {DNNL_ARG_WEIGHTS, memory(held.layout, engine, held.data.data_ptr())},
        {DNNL_ARG_DST, memory(prepared.description.dst_desc(), engine, out.data_ptr())}};
    if (b.defined()) arguments.emplace(DNNL_ARG_BIAS, memory(prepared.description.bias_desc(), engine, b.data_ptr()));
    if (binary) {
        arguments.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                          memory(prepared.description.dst_desc(), engine, other.data_ptr()));
    }
    runKernels(prepared.product, prepared.description, arguments);
    return out;
}

// Notes, for a recording, the kernels a linear layer whose weight is not held yet would run on once
// it is (`then`: what they make of the result as they write it; a gated one's are its halves').
void noteUnheldLinear(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                      ThenWritten then, bool gated = false) {
    if (!recordingKernelShapes() || !inMixedPrecision() || weight.dim() != 2 || input.dim() < 1 || input.size(-1) != weight.size(1)) return;
    const std::int64_t inputs = weight.size(1), rows = inputs > 0 ? input.numel() / inputs : 0;
    if (rows == 0 || weight.size(0) == 0) return;
    const bool withBias = bias && bias->defined();
    if (!gated) {
        noteKernel(false, productKey(rows, inputs, weight.size(0), withBias, then));
    } else if (weight.size(0) % 2 == 0) {
        noteKernel(false, productKey(rows, inputs, weight.size(0) / 2, withBias, ThenWritten::gelu));
        noteKernel(false, productKey(rows, inputs, weight.size(0) / 2, withBias, ThenWritten::times));
    }
}

// aten::linear until the weight is held; then the kernels, in bfloat16, as autocast would run them.
at::Tensor linearHeld(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
    if (const auto* packed = packed::packedWeightOf(weight)) {
        bool added = false;
        return packed::multiply(*packed, input, bias, {}, added);
    }
    HeldWeight* held = heldWeightOf(weight);
    if (!held) {
        noteUnheldLinear(input, weight, bias, ThenWritten::asIs);
        return fixedOrderLinear(input, weight, bias);
    }
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    if (widensHeldWeights()) return fixedOrderLinear(input.to(at::kFloat), widenedWeight(*held), widenedBias(bias));
    return multiplyHeld(*held, input, bias);
}

// linear_held(...) + addend, the sum made by the kernels as they write the result where the weight
// is held and the addend is a bfloat16 tensor of the result's sizes; otherwise the two operations
// as they were.
at::Tensor linearHeldAdding(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                            const at::Tensor& addend) {
    if (const auto* packed = packed::packedWeightOf(weight)) {
        bool added = false;
        at::Tensor out = packed::multiply(*packed, input, bias, addend, added);
        return added ? out : at::add(out, addend);
    }
    HeldWeight* held = heldWeightOf(weight);
    if (held && !widensHeldWeights() && addend.scalar_type() == at::kBFloat16 && input.dim() >= 1 &&
        input.size(-1) == held->dims[0] && addend.dim() == input.dim() &&
        addend.sizes().slice(0, input.dim() - 1) == input.sizes().slice(0, input.dim() - 1) &&
        addend.size(-1) == held->dims[1] && addend.numel() > 0) {
        c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
        return multiplyHeld(*held, input, bias, ThenWritten::plus, addend);
    }
    if (!held && weight.dim() == 2 && input.dim() >= 1 && addend.scalar_type() == at::kBFloat16 && addend.dim() == input.dim() &&
        addend.sizes().slice(0, input.dim() - 1) == input.sizes().slice(0, input.dim() - 1) &&
        addend.size(-1) == weight.size(0) && addend.numel() > 0) {
        noteUnheldLinear(input, weight, bias, ThenWritten::plus);
        return at::add(fixedOrderLinear(input, weight, bias), addend);
    }
    return at::add(linearHeld(input, weight, bias), addend);
}

// a * gelu(gate) of the two halves of linear_held(...)'s result along its last axis. Where the
// weight is held as two halves, each half is its own product and the kernels finish it as they
// write it: the gate's with its GELU, then the first's multiplied by that; no result twice the
// size is written and read again.
at::Tensor linearHeldGatedGelu(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
    if (const auto* packed = packed::packedWeightOf(weight)) return packed::multiplyGated(*packed, input, bias);
    HeldWeight* held = heldWeightOf(weight);
    if (!held) {
        noteUnheldLinear(input, weight, bias, ThenWritten::asIs, true);
        const auto halves = fixedOrderLinear(input, weight, bias).chunk(2, -1);
        return gatedGelu(halves[0], halves[1]);
    }
    if (!held->gate) {
        const auto halves = linearHeld(input, weight, bias).chunk(2, -1);
        return gatedGelu(halves[0], halves[1]);
    }
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    if (widensHeldWeights()) {
        const auto halves = fixedOrderLinear(input.to(at::kFloat), widenedWeight(*held), widenedBias(bias)).chunk(2, -1);
        return at::mul(halves[0], at::gelu(halves[1]));
    }
    const std::int64_t half = held->dims[1];
    c10::optional<at::Tensor> first, second;
    if (bias && bias->defined()) {
        first = bias->narrow(0, 0, half);
        second = bias->narrow(0, half, half);
    }
    const at::Tensor gate = multiplyHeld(*held->gate, input, second, ThenWritten::gelu);
    return multiplyHeld(*held, input, first, ThenWritten::times, gate);
}

// The tensor as every product under mixed precision reads it: rounded to bfloat16 once, for all
// of them, where autocast is on; itself otherwise (and in 32-bit floats).
at::Tensor bfloat16ForProducts(const at::Tensor& x) {
    if (at::autocast::is_cpu_enabled() && at::autocast::get_autocast_cpu_dtype() == at::kBFloat16 &&
        x.scalar_type() == at::kFloat) {
        c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
        return x.to(at::kBFloat16);
    }
    return x;
}

}  // namespace

}  // namespace StableDiffusion::runtime::held

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    m.def("convolution_held(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, int[] dilation, "
          "int groups) -> Tensor",
          &StableDiffusion::runtime::held::convolutionHeld);
    m.def("linear_held(Tensor input, Tensor weight, Tensor? bias) -> Tensor", &StableDiffusion::runtime::held::linearHeld);
    m.def("linear_held_gated_gelu(Tensor input, Tensor weight, Tensor? bias) -> Tensor",
          &StableDiffusion::runtime::held::linearHeldGatedGelu);
    m.def("convolution_held_channels_last(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, "
          "int[] dilation, int groups) -> Tensor",
          &StableDiffusion::runtime::held::convolutionHeldChannelsLast);
    m.def("convolution_held_add(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, int[] dilation, "
          "int groups, Tensor addend) -> Tensor",
          &StableDiffusion::runtime::held::convolutionHeldAdding);
    m.def("linear_held_add(Tensor input, Tensor weight, Tensor? bias, Tensor addend) -> Tensor",
          &StableDiffusion::runtime::held::linearHeldAdding);
    // Declared as the input itself, which it is outside mixed precision.
    m.def("bfloat16_for_products(Tensor(a) x) -> Tensor(a)", &StableDiffusion::runtime::held::bfloat16ForProducts);
}
