#include "HeldProducts.h"

#include "ChannelsLast.h"
#include "GatedActivation.h"
#include "LargeBufferAllocator.h"
#include "MixedPrecision.h"

#include <StableDiffusion/MLModel.h>

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/csrc/jit/ir/constants.h>
#include <torch/library.h>

#include <dnnl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

const c10::Symbol heldConvolution = c10::Symbol::fromQualString("sdruntime::convolution_held");
const c10::Symbol heldLinear = c10::Symbol::fromQualString("sdruntime::linear_held");
const c10::Symbol heldConvolutionAdding = c10::Symbol::fromQualString("sdruntime::convolution_held_add");
const c10::Symbol heldLinearAdding = c10::Symbol::fromQualString("sdruntime::linear_held_add");
const c10::Symbol heldConvolutionChannelsLast = c10::Symbol::fromQualString("sdruntime::convolution_held_channels_last");
const c10::Symbol heldLinearGatedGelu = c10::Symbol::fromQualString("sdruntime::linear_held_gated_gelu");

bool isHeldConvolution(c10::Symbol kind) {
    return kind == heldConvolution || kind == heldConvolutionAdding || kind == heldConvolutionChannelsLast;
}
bool isHeldLinear(c10::Symbol kind) { return kind == heldLinear || kind == heldLinearAdding; }
bool readsProductInput(c10::Symbol kind) { return isHeldConvolution(kind) || isHeldLinear(kind) || kind == heldLinearGatedGelu; }

std::vector<std::int64_t> forBothAxes(at::IntArrayRef values) {
    if (values.size() == 1) return {values[0], values[0]};
    return {values.begin(), values.end()};
}

using dnnl::memory;

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& threadStream() {
    thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

// The one copy of a held weight, in the layout the kernels chose for a likely shape at the load,
// or for the shape it last ran at since. The module keeps it through a handle (see handleFor).
struct HeldWeight {
    std::vector<std::int64_t> sizes;  // as the module had it
    memory::dims dims;  // as the kernels see it: a convolution's (outputs, inputs, height, width), a product's (inputs, outputs)
    std::shared_mutex lock;
    memory::desc layout;
    at::Tensor data;  // layout.get_size() bytes at least
    // A gated product's weight is held as two: this one makes the first half of the outputs (its
    // dims are the half's), `gate` the second.
    std::unique_ptr<HeldWeight> gate;
};

void releaseHeldWeight(void* held) { delete static_cast<HeldWeight*>(held); }

// A tensor of no elements whose storage owns the held weight: what the module keeps in the
// weight's place. Nothing reads values from it, and it goes with the module.
at::Tensor handleFor(std::unique_ptr<HeldWeight> held) {
    HeldWeight* raw = held.release();
    c10::Storage storage(c10::Storage::use_byte_size_t(), 0,
                         c10::DataPtr(raw, raw, &releaseHeldWeight, c10::Device(c10::kCPU)), nullptr, false);
    return at::empty({0}, at::kByte).set_(storage, 0, {0}, {1});
}

HeldWeight* heldWeightOf(const at::Tensor& tensor) {
    if (!tensor.defined() || tensor.is_mkldnn() || !tensor.has_storage()) return nullptr;
    const c10::DataPtr& data = tensor.storage().data_ptr();
    if (data.get_deleter() != &releaseHeldWeight) return nullptr;
    return static_cast<HeldWeight*>(data.get_context());
}

// A convolution of one shape, as the kernels run it: inputs taken from and results given in the
// plain (batch, channels, height, width) layout, reordered around the kernels where they compute
// in another.
struct Prepared {
    dnnl::convolution_forward::primitive_desc description;
    dnnl::convolution_forward convolution;
    memory::desc plainSource, plainDestination;
    // Pixels with their channels last are transposed by our own kernels; other layouts by the
    // library's reorders.
    bool sourceChannelsLast = false, destinationChannelsLast = false;
    std::optional<dnnl::reorder> toSource, fromDestination;
};

using ShapeKey = std::array<std::int64_t, 14>;

constexpr std::int64_t nominalSide = 64, nominalRows = 4096;

struct ShapeKeyHash {
    std::size_t operator()(const ShapeKey& key) const noexcept {
        std::size_t h = 0;
        for (const auto v : key) h = h * 1000003u ^ std::hash<std::int64_t>()(v);
        return h;
    }
};

// Kernels kept per shape, shared with the calls running them. Each set holds its compiled code, so
// a process that has run more shapes than this (a user trying many sizes) starts afresh.
constexpr std::size_t keptShapes = 256;

template <typename Value>
class ShapeCache {
public:
    template <typename Make>
    std::shared_ptr<const Value> get(const ShapeKey& key, const Make& make) {
        std::lock_guard guard(mutex_);
        if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
        if (entries_.size() >= keptShapes) entries_.clear();
        std::shared_ptr<const Value> value = make();
        entries_.emplace(key, value);
        return value;
    }

    std::size_t size() {
        std::lock_guard guard(mutex_);
        return entries_.size();
    }

    bool contains(const ShapeKey& key) {
        std::lock_guard guard(mutex_);
        return entries_.count(key) > 0;
    }

private:
    std::mutex mutex_;
    std::unordered_map<ShapeKey, std::shared_ptr<const Value>, ShapeKeyHash> entries_;
};

}  // namespace

// A kernel shape calls on this thread looked up (or would have, where their weight is not held
// yet) while a KernelShapeRecording lived: a convolution's key, or a product's first five values.
struct RecordedKernel {
    bool convolution;
    std::array<std::int64_t, 14> key;
    bool operator==(const RecordedKernel&) const = default;
};

namespace {

static_assert(std::is_same_v<ShapeKey, std::array<std::int64_t, 14>>);

thread_local std::vector<RecordedKernel>* recordedKernels = nullptr;

void noteKernel(bool convolution, const ShapeKey& key) {
    if (!recordedKernels || recordedKernels->size() >= keptShapes) return;
    const RecordedKernel kernel{convolution, key};
    if (std::find(recordedKernels->begin(), recordedKernels->end(), kernel) == recordedKernels->end()) {
        recordedKernels->push_back(kernel);
    }
}

ShapeKey convolutionKey(const memory::dims& source, const memory::dims& weights, const memory::dims& stride,
                        const memory::dims& padding, const memory::dims& dilation, bool withBias) {
    return {source[0], source[1], source[2], source[3], weights[0], weights[2], weights[3],
            stride[0], stride[1],  padding[0], padding[1], dilation[0], dilation[1], withBias};
}

// What the kernels do with a product's result as they write it: nothing; add or multiply by a
// bfloat16 tensor of the result's rows; or take its exact GELU.
enum class ThenWritten : std::int64_t { asIs, plus, times, gelu };

ShapeKey productKey(std::int64_t rows, std::int64_t inputs, std::int64_t outputs, bool withBias, ThenWritten then) {
    return {rows, inputs, outputs, withBias, static_cast<std::int64_t>(then)};
}

// The kernels' working memory comes from the runtime's allocator for each call, as for the
// library's own operations; the library would otherwise keep the largest any call needed.
dnnl::primitive_attr withScratchpadOfOurOwn() {
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attributes;
}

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

// The kernels the library picks for a convolution of this shape, each operand in the layout they
// choose.
dnnl::convolution_forward::primitive_desc convolutionDescription(const memory::dims& source, const memory::dims& weights,
                                                                 const memory::dims& destination, const memory::dims& stride,
                                                                 const memory::dims& padding, const memory::dims& dilation,
                                                                 bool withBias) {
    using tag = memory::format_tag;
    const auto bf16 = memory::data_type::bf16;
    const memory::desc bias = withBias ? memory::desc({weights[0]}, bf16, tag::x) : memory::desc();
    const dnnl::convolution_forward::desc description(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, memory::desc(source, bf16, tag::any),
        memory::desc(weights, bf16, tag::any), bias, memory::desc(destination, bf16, tag::any), stride, dilation, padding,
        padding);
    return dnnl::convolution_forward::primitive_desc(description, withScratchpadOfOurOwn(), cpuEngine());
}

std::shared_ptr<const Prepared> prepare(const memory::dims& source, const memory::dims& weights,
                                        const memory::dims& destination, const memory::dims& stride,
                                        const memory::dims& padding, const memory::dims& dilation, bool withBias) {
    using tag = memory::format_tag;
    const auto bf16 = memory::data_type::bf16;
    auto prepared = std::make_unique<Prepared>(Prepared{
        convolutionDescription(source, weights, destination, stride, padding, dilation, withBias), {},
        memory::desc(source, bf16, tag::nchw),
        memory::desc(destination, bf16, tag::nchw), false, false, std::nullopt, std::nullopt});
    prepared->convolution = dnnl::convolution_forward(prepared->description);
    const memory::desc kernelSource = prepared->description.src_desc(), kernelDestination = prepared->description.dst_desc();
    prepared->sourceChannelsLast = kernelSource == memory::desc(source, bf16, tag::nhwc);
    prepared->destinationChannelsLast = kernelDestination == memory::desc(destination, bf16, tag::nhwc);
    if (kernelSource != prepared->plainSource && !prepared->sourceChannelsLast)
        prepared->toSource.emplace(dnnl::reorder::primitive_desc(cpuEngine(), prepared->plainSource, cpuEngine(), kernelSource));
    if (kernelDestination != prepared->plainDestination && !prepared->destinationChannelsLast)
        prepared->fromDestination.emplace(
            dnnl::reorder::primitive_desc(cpuEngine(), kernelDestination, cpuEngine(), prepared->plainDestination));
    return prepared;
}

ShapeCache<Prepared>& convolutionKernels() {
    static ShapeCache<Prepared> cache;
    return cache;
}

std::shared_ptr<const Prepared> preparedFor(const memory::dims& source, const memory::dims& weights,
                                            const memory::dims& destination, const memory::dims& stride,
                                            const memory::dims& padding, const memory::dims& dilation, bool withBias) {
    const ShapeKey key = convolutionKey(source, weights, stride, padding, dilation, withBias);
    noteKernel(true, key);
    return convolutionKernels().get(key, [&] { return prepare(source, weights, destination, stride, padding, dilation, withBias); });
}

// Brings a held weight into `wanted` (under its exclusive lock): the new copy is made before the
// old one goes, one weight at a time.
void reformat(HeldWeight& held, const memory::desc& wanted) {
    // As when weights change type: the blocks freed so far are unmapped first, so that the new
    // copy does not take a larger one from the cache and keep it (smaller copies do not come
    // from that cache).
    if (wanted.get_size() >= largeBufferThreshold) releaseCachedLargeBuffers();
    at::Tensor next = at::empty({static_cast<std::int64_t>(wanted.get_size())}, at::kByte);
    memory from(held.layout, cpuEngine(), held.data.data_ptr()), to(wanted, cpuEngine(), next.data_ptr());
    dnnl::reorder(from, to).execute(threadStream(), from, to);
    threadStream().wait();
    held.data = next;
    held.layout = wanted;
}

// A held weight kept in one layout while a call computes with it: shared with other calls where
// it already was in that layout, alone where the call had to move it. (Taking the shared lock
// again after a move would let a call wanting another layout move it in between.)
struct LayoutHold {
    std::shared_lock<std::shared_mutex> shared;
    std::unique_lock<std::shared_mutex> exclusive;
};

// The weight in `wanted`, brought into it first where it is in another layout; it stays so while
// the hold returned lives.
LayoutHold heldIn(HeldWeight& held, const memory::desc& wanted) {
    LayoutHold hold{std::shared_lock(held.lock), {}};
    if (held.layout == wanted) return hold;
    hold.shared.unlock();
    hold.exclusive = std::unique_lock(held.lock);
    if (held.layout != wanted) reformat(held, wanted);
    return hold;
}

std::int64_t outputSize(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                        std::int64_t dilation) {
    return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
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

thread_local bool widenHeldWeights = false;

// The held weight in 32-bit floats and the module's plain layout (a linear layer's (outputs,
// inputs), a convolution's (outputs, inputs, height, width)), both halves of a gated one.
at::Tensor widenedWeight(HeldWeight& held) {
    const std::shared_lock<std::shared_mutex> reading(held.lock);
    const bool linear = held.dims.size() == 2;
    const memory::desc plain(held.dims, memory::data_type::f32, linear ? memory::format_tag::ba : memory::format_tag::oihw);
    at::Tensor widened = at::empty(linear ? std::vector<std::int64_t>{held.dims[1], held.dims[0]} : held.dims, at::kFloat);
    memory from(held.layout, cpuEngine(), held.data.data_ptr()), to(plain, cpuEngine(), widened.data_ptr());
    dnnl::reorder(from, to).execute(threadStream(), from, to);
    threadStream().wait();
    return held.gate ? at::cat({widened, widenedWeight(*held.gate)}) : widened;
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
    if (!recordedKernels || !inMixedPrecision() || groups != 1 || weight.dim() != 4 || (input.dim() != 3 && input.dim() != 4)) return;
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
    HeldWeight* held = heldWeightOf(weight);
    if (!held) {
        noteUnheldConvolution(input, weight, bias, stride, padding, dilation, groups);
        return at::conv2d(input, weight, bias, stride, padding, dilation, groups);
    }
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    if (widenHeldWeights) {
        return at::conv2d(input.to(at::kFloat), widenedWeight(*held), widenedBias(bias), stride, padding, dilation, groups);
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
    if (!held || widenHeldWeights || input.dim() != 4) return convolutionHeld(input, weight, bias, stride, padding, dilation, groups);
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
    HeldWeight* held = heldWeightOf(weight);
    if (held && !widenHeldWeights && input.dim() == 4 && addend.scalar_type() == at::kBFloat16 && addend.dim() == 4) {
        c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
        bool added = false;
        at::Tensor out = convolveHeld(*held, input, bias, stride, padding, dilation, addend, added);
        return added ? out : at::add(out, addend);
    }
    return at::add(convolutionHeld(input, weight, bias, stride, padding, dilation, groups), addend);
}

// A linear layer's product of one shape (rows by inputs, times inputs by outputs), as the kernels
// run it: rows in and out in the plain layout.
struct PreparedProduct {
    dnnl::matmul::primitive_desc description;
    dnnl::matmul product;
};

dnnl::matmul::primitive_desc productDescription(std::int64_t rows, std::int64_t inputs, std::int64_t outputs,
                                               bool withBias, ThenWritten then = ThenWritten::asIs) {
    using tag = memory::format_tag;
    const auto bf16 = memory::data_type::bf16;
    const memory::desc source({rows, inputs}, bf16, tag::ab), weights({inputs, outputs}, bf16, tag::any),
        destination({rows, outputs}, bf16, tag::ab);
    const memory::desc bias = withBias ? memory::desc({1, outputs}, bf16, tag::ab) : memory::desc();
    dnnl::primitive_attr attributes = withScratchpadOfOurOwn();
    dnnl::post_ops after;
    if (then == ThenWritten::plus) after.append_binary(dnnl::algorithm::binary_add, destination);
    if (then == ThenWritten::times) after.append_binary(dnnl::algorithm::binary_mul, destination);
    if (then == ThenWritten::gelu) after.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    if (then != ThenWritten::asIs) attributes.set_post_ops(after);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(source, weights, bias, destination), attributes, cpuEngine());
}

ShapeCache<PreparedProduct>& productKernels() {
    static ShapeCache<PreparedProduct> cache;
    return cache;
}

std::shared_ptr<const PreparedProduct> preparedProductFor(std::int64_t rows, std::int64_t inputs, std::int64_t outputs,
                                                          bool withBias, ThenWritten then) {
    const ShapeKey key = productKey(rows, inputs, outputs, withBias, then);
    noteKernel(false, key);
    return productKernels().get(key, [&] {
        const auto description = productDescription(rows, inputs, outputs, withBias, then);
        return std::make_shared<const PreparedProduct>(PreparedProduct{description, dnnl::matmul(description)});
    });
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
    if (!recordedKernels || !inMixedPrecision() || weight.dim() != 2 || input.dim() < 1 || input.size(-1) != weight.size(1)) return;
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
    HeldWeight* held = heldWeightOf(weight);
    if (!held) {
        noteUnheldLinear(input, weight, bias, ThenWritten::asIs);
        return at::linear(input, weight, bias);
    }
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    if (widenHeldWeights) return at::linear(input.to(at::kFloat), widenedWeight(*held), widenedBias(bias));
    return multiplyHeld(*held, input, bias);
}

// linear_held(...) + addend, the sum made by the kernels as they write the result where the weight
// is held and the addend is a bfloat16 tensor of the result's sizes; otherwise the two operations
// as they were.
at::Tensor linearHeldAdding(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                            const at::Tensor& addend) {
    HeldWeight* held = heldWeightOf(weight);
    if (held && !widenHeldWeights && addend.scalar_type() == at::kBFloat16 && input.dim() >= 1 &&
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
        return at::add(at::linear(input, weight, bias), addend);
    }
    return at::add(linearHeld(input, weight, bias), addend);
}

// a * gelu(gate) of the two halves of linear_held(...)'s result along its last axis. Where the
// weight is held as two halves, each half is its own product and the kernels finish it as they
// write it: the gate's with its GELU, then the first's multiplied by that; no result twice the
// size is written and read again.
at::Tensor linearHeldGatedGelu(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
    HeldWeight* held = heldWeightOf(weight);
    if (!held) {
        noteUnheldLinear(input, weight, bias, ThenWritten::asIs, true);
        const auto halves = at::linear(input, weight, bias).chunk(2, -1);
        return gatedGelu(halves[0], halves[1]);
    }
    if (!held->gate) {
        const auto halves = linearHeld(input, weight, bias).chunk(2, -1);
        return gatedGelu(halves[0], halves[1]);
    }
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    if (widenHeldWeights) {
        const auto halves = at::linear(input.to(at::kFloat), widenedWeight(*held), widenedBias(bias)).chunk(2, -1);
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

// The constant arguments of a convolution after its input, weight and bias.
struct Arguments {
    std::vector<std::int64_t> stride, padding, dilation;
    std::int64_t groups = 1;
    bool operator==(const Arguments&) const = default;
};

// A constant list of numbers, or a list made of constant numbers (as scripted code builds one).
std::optional<std::vector<std::int64_t>> constantIntegers(const torch::jit::Value* list) {
    std::vector<std::int64_t> values;
    if (const auto v = torch::jit::toIValue(list)) {
        if (!v->isIntList()) return std::nullopt;
        return v->toIntVector();
    }
    const auto* made = list->node();
    if (made->kind() != c10::prim::ListConstruct) return std::nullopt;
    for (const auto* element : made->inputs()) {
        const auto constant = torch::jit::toIValue(element);
        if (!constant || !constant->isInt()) return std::nullopt;
        values.push_back(constant->toInt());
    }
    return values;
}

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

// The one set of arguments of the held convolutions that read a module tensor as their weight;
// none when anything else reads it.
std::optional<Arguments> onlyConvolutionWeight(const ModuleTensorReads& reads) {
    std::optional<Arguments> common;
    if (reads.heldElsewhere || reads.reads.empty()) return std::nullopt;
    for (const auto* read : reads.reads) {
        for (const auto& use : read->uses()) {
            if (!isHeldConvolution(use.user->kind()) || use.offset != 1) return std::nullopt;
            const auto arguments = constantArguments(use.user);
            if (!arguments || (common && *common != *arguments)) return std::nullopt;
            common = arguments;
        }
    }
    return common;
}

// Whether only linear layers read the tensor, each as its weight, all of them plain
// (`gatedReaders` false) or all gated.
bool onlyLinearWeight(const ModuleTensorReads& reads, bool gatedReaders) {
    if (reads.heldElsewhere || reads.reads.empty()) return false;
    for (const auto* read : reads.reads) {
        for (const auto& use : read->uses()) {
            const bool accepted = gatedReaders ? use.user->kind() == heldLinearGatedGelu : isHeldLinear(use.user->kind());
            if (!accepted || use.offset != 1) return false;
        }
    }
    return true;
}

std::atomic<bool> reorder{true};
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

constexpr std::size_t convolutionKeyLength = 14, productKeyLength = 5;
constexpr std::int64_t largestElementCount = (std::int64_t(1) << 31) - 1;
constexpr const char* convolutionWord = "convolution";
constexpr const char* productWord = "product";

std::string describeKernel(const RecordedKernel& kernel) {
    std::string text = kernel.convolution ? convolutionWord : productWord;
    const std::size_t length = kernel.convolution ? convolutionKeyLength : productKeyLength;
    for (std::size_t i = 0; i < length; ++i) text += " " + std::to_string(kernel.key[i]);
    return text;
}

// A kernel shape as describeKernel wrote it; none for anything else, or for values no layer of a
// model has (a record is read from a file anyone may have edited).
std::optional<RecordedKernel> kernelDescribed(const std::string& text) {
    constexpr std::int64_t largest = std::int64_t(1) << 24;
    std::istringstream in(text);
    std::string word;
    in >> word;
    RecordedKernel kernel{word == convolutionWord, {}};
    if (!kernel.convolution && word != productWord) return std::nullopt;
    const std::size_t length = kernel.convolution ? convolutionKeyLength : productKeyLength;
    for (std::size_t i = 0; i < length; ++i) {
        if (!(in >> kernel.key[i]) || kernel.key[i] < 0 || kernel.key[i] > largest) return std::nullopt;
    }
    if (in >> word) return std::nullopt;
    const auto& k = kernel.key;
    if (!kernel.convolution) {
        if (k[0] < 1 || k[1] < 1 || k[2] < 1 || k[3] > 1 || k[4] > static_cast<std::int64_t>(ThenWritten::gelu)) return std::nullopt;
        if (k[0] > largestElementCount / k[1] || k[0] > largestElementCount / k[2] || k[1] > largestElementCount / k[2]) return std::nullopt;
        return kernel;
    }
    // batch, channels, height, width, outputs, kernel height and width, stride, padding, dilation
    // (less one), bias
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
        if (k[i] < 1) return std::nullopt;
    }
    if (k[13] > 1) return std::nullopt;
    for (std::size_t axis = 0; axis < 2; ++axis) {
        if (outputSize(k[2 + axis], k[5 + axis], k[7 + axis], k[9 + axis], k[11 + axis] + 1) < 1) return std::nullopt;
    }
    // The kernel library counts a tensor's values in 32 bits in places: none of a shape's tensors
    // may hold more (a single line of 4096s crashed it).
    const auto fits = [](std::initializer_list<std::int64_t> dims) {
        std::int64_t count = 1;
        for (const auto d : dims) {
            if (count > largestElementCount / d) return false;
            count *= d;
        }
        return true;
    };
    const std::int64_t outHeight = outputSize(k[2], k[5], k[7], k[9], k[11] + 1), outWidth = outputSize(k[3], k[6], k[8], k[10], k[12] + 1);
    if (!fits({k[0], k[1], k[2], k[3]}) || !fits({k[4], k[1], k[5], k[6]}) || !fits({k[0], k[4], outHeight, outWidth})) return std::nullopt;
    return kernel;
}

void prepareKernel(const RecordedKernel& kernel) {
    const auto& k = kernel.key;
    if (!kernel.convolution) {
        preparedProductFor(k[0], k[1], k[2], k[3] != 0, static_cast<ThenWritten>(k[4]));
        return;
    }
    const memory::dims source{k[0], k[1], k[2], k[3]}, weights{k[4], k[1], k[5], k[6]};
    const memory::dims destination{k[0], k[4], outputSize(k[2], k[5], k[7], k[9], k[11] + 1),
                                   outputSize(k[3], k[6], k[8], k[10], k[12] + 1)};
    preparedFor(source, weights, destination, {k[7], k[8]}, {k[9], k[10]}, {k[11], k[12]}, k[13] != 0);
}

}  // namespace

KernelShapeRecording::KernelShapeRecording()
    : shapes_(std::make_unique<std::vector<RecordedKernel>>()), outer_(recordedKernels) {
    recordedKernels = shapes_.get();
}

KernelShapeRecording::~KernelShapeRecording() { recordedKernels = outer_; }

std::vector<std::string> KernelShapeRecording::shapes() const {
    std::vector<std::string> described;
    for (const auto& kernel : *shapes_) described.push_back(describeKernel(kernel));
    return described;
}

std::size_t prepareKernels(const std::vector<std::string>& shapes) {
    if (!cpuHasNativeBFloat16()) return 0;
    std::size_t ready = 0;
    for (std::size_t i = 0; i < shapes.size() && i < keptShapes; ++i) {
        const auto kernel = kernelDescribed(shapes[i]);
        if (!kernel) continue;
        try {
            prepareKernel(*kernel);
            ++ready;
        } catch (const std::exception&) {
            // Shapes the library has no kernels for: the call at such a shape says so, if any comes.
        }
    }
    return ready;
}

HeldKernelStatistics heldKernelStatistics() {
    return {convolutionKernels().size(), productKernels().size()};
}

bool holdsKernelsFor(const std::string& shape) {
    const auto kernel = kernelDescribed(shape);
    if (!kernel) return false;
    return kernel->convolution ? convolutionKernels().contains(kernel->key) : productKernels().contains(kernel->key);
}

ModelKernelShapes::ModelKernelShapes(const torch::jit::Module& module, const torch::jit::Graph& forward,
                                     const std::vector<std::vector<std::int64_t>>& inputShapes) {
    std::int64_t values = 0;
    for (const auto& shape : inputShapes) {
        std::int64_t count = 1;
        for (const auto d : shape) count = d > 0 && count <= largestElementCount / d ? count * d : largestElementCount;
        values = std::min(largestElementCount, values + count);
        if (!shape.empty()) largestBatch_ = std::max(largestBatch_, shape.front());
        if (shape.size() == 4) largestSide_ = std::max({largestSide_, shape[2], shape[3]});
    }
    largestSide_ = std::min<std::int64_t>(largestSide_, 1 << 16) * 8;
    largestRows_ = std::min(largestElementCount / 8, values) * 8;
    const auto tensors = moduleTensorReads(module, forward);
    if (!tensors) {
        // A graph the walk cannot follow: its weights' sizes at least, with any stride, padding
        // and dilation, so that its own records keep holding.
        for (const auto& attribute : module.named_attributes(/*recurse=*/true)) {
            if (!attribute.value.isTensor()) continue;
            std::vector<std::int64_t> sizes = heldWeightSizes(attribute.value.toTensor());
            if (sizes.empty()) sizes = attribute.value.toTensor().sizes().vec();
            if (sizes.size() == 4) convolutions_.push_back({sizes[0], sizes[1], sizes[2], sizes[3], -1, -1, -1, -1, -1, -1, -1});
            if (sizes.size() == 2) {
                products_.push_back({sizes[1], sizes[0]});
                products_.push_back({sizes[1], sizes[0] / 2});
            }
        }
        return;
    }
    for (const auto& [impl, reads] : *tensors) {
        if (reads.slots.empty()) continue;
        const at::Tensor weight = reads.slots.front().owner->getSlot(reads.slots.front().slot).toTensor();
        std::vector<std::int64_t> sizes = heldWeightSizes(weight);
        if (sizes.empty()) sizes = weight.sizes().vec();
        for (const auto* read : reads.reads) {
            for (const auto& use : read->uses()) {
                if (use.offset != 1) continue;
                const c10::Symbol kind = use.user->kind();
                if (isHeldConvolution(kind) && sizes.size() == 4) {
                    const auto arguments = constantArguments(use.user);
                    if (!arguments || arguments->groups != 1) continue;
                    const auto bias = torch::jit::toIValue(use.user->input(2));
                    const std::int64_t withBias = bias ? (bias->isNone() ? 0 : -1) : 1;
                    const auto& a = *arguments;
                    convolutions_.push_back({sizes[0], sizes[1], sizes[2], sizes[3], a.stride[0], a.stride[1], a.padding[0],
                                             a.padding[1], a.dilation[0] - 1, a.dilation[1] - 1, withBias});
                } else if ((isHeldLinear(kind) || kind == heldLinearGatedGelu) && sizes.size() == 2) {
                    // A gated product is made as its two halves.
                    products_.push_back({sizes[1], kind == heldLinearGatedGelu ? sizes[0] / 2 : sizes[0]});
                }
            }
        }
    }
}

bool ModelKernelShapes::admits(const std::string& line) const {
    const auto kernel = kernelDescribed(line);
    if (!kernel) return false;
    const auto& k = kernel->key;
    if (!kernel->convolution) {
        if (k[0] > largestRows_) return false;
        return std::find(products_.begin(), products_.end(), std::array<std::int64_t, 2>{k[1], k[2]}) != products_.end();
    }
    if (k[0] > largestBatch_ || k[2] > largestSide_ || k[3] > largestSide_) return false;
    return std::any_of(convolutions_.begin(), convolutions_.end(), [&](const std::array<std::int64_t, 11>& c) {
        const auto same = [](std::int64_t known, std::int64_t recorded) { return known < 0 || known == recorded; };
        return c[0] == k[4] && c[1] == k[1] && c[2] == k[5] && c[3] == k[6] && same(c[4], k[7]) && same(c[5], k[8]) &&
               same(c[6], k[9]) && same(c[7], k[10]) && same(c[8], k[11]) && same(c[9], k[12]) && same(c[10], k[13]);
    });
}

bool reordersProductWeights() { return reorder.load(); }

WidenedHeldWeights::WidenedHeldWeights() : previous_(widenHeldWeights) { widenHeldWeights = true; }
WidenedHeldWeights::~WidenedHeldWeights() { widenHeldWeights = previous_; }
std::vector<std::int64_t> heldWeightSizes(const at::Tensor& tensor) {
    const HeldWeight* held = heldWeightOf(tensor);
    return held ? held->sizes : std::vector<std::int64_t>{};
}
void setReordersProductWeights(bool value) { reorder.store(value); }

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

int holdLinearLayers(torch::jit::Graph& graph) {
    static const c10::Symbol linear = c10::Symbol::aten("linear");
    int rewritten = 0;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (node->kind() != linear || node->inputs().size() != 3) return;
        if (node->input(1)->node()->kind() != c10::prim::GetAttr) return;
        replaceNode(graph, node, heldLinear, node->inputs());
        ++rewritten;
    });
    return rewritten;
}

int castProductInputsOnce(torch::jit::Graph& graph) {
    static const c10::Symbol cast = c10::Symbol::fromQualString("sdruntime::bfloat16_for_products");
    std::vector<torch::jit::Value*> shared;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (!readsProductInput(node->kind())) return;
        torch::jit::Value* input = node->input(0);
        if (input->node()->kind() == c10::prim::Param || std::find(shared.begin(), shared.end(), input) != shared.end()) return;
        shared.push_back(input);
    });
    int inserted = 0;
    for (torch::jit::Value* input : shared) {
        std::vector<torch::jit::Use> readers;
        for (const auto& use : input->uses()) {
            if (readsProductInput(use.user->kind()) && use.offset == 0) readers.push_back(use);
        }
        if (readers.size() < 2) continue;
        // The copy is what the tensor was when it was made: nothing may write to it before the
        // last reader reads it.
        const torch::jit::Node* last = input->node();
        bool oneBlock = true;
        for (const auto& use : readers) {
            if (use.user->owningBlock() != last->owningBlock()) oneBlock = false;
            else if (last->isBefore(use.user)) last = use.user;
        }
        if (!oneBlock || mayWriteBetween(input->node(), last)) continue;
        torch::jit::WithInsertPoint after(input->node()->next());
        torch::jit::Node* copy = graph.insertNode(graph.create(cast, {input}, 1));
        copy->output()->setType(input->type());
        for (const auto& use : readers) use.user->replaceInput(use.offset, copy->output());
        ++inserted;
    }
    return inserted;
}

bool isResidualSumProductOperand(c10::Symbol kind, std::size_t offset) {
    return (kind == heldConvolutionAdding && offset < 7) || (kind == heldLinearAdding && offset < 3);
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
            const bool convolution = product->kind() == heldConvolution;
            if (!convolution && product->kind() != heldLinear) continue;
            if (product->output()->uses().size() != 1 || !addend->type()->isSubtypeOf(*c10::TensorType::get())) continue;
            // The fused operation reads the product's operands where the sum was.
            if (mayWriteBetween(product, sum)) continue;
            std::vector<torch::jit::Value*> inputs(product->inputs().begin(), product->inputs().end());
            inputs.push_back(addend);
            replaceNode(graph, sum, convolution ? heldConvolutionAdding : heldLinearAdding, inputs);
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
        if (product->kind() != heldLinear || product->output()->uses().size() != 1) return;
        // The fused operation reads the product's operands where the gated GELU was.
        if (mayWriteBetween(product, node)) return;
        replaceNode(graph, node, heldLinearGatedGelu, product->inputs());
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
        if (node->kind() != heldLinear || node->inputs().size() != 3 || !node->input(2)->mustBeNone()) return;
        if (!sole.contains(node->input(1)) || node->output()->uses().size() != 1) return;
        const auto weight = sole.at(node->input(1)).owner->getSlot(sole.at(node->input(1)).slot).toTensor();
        if (weight.dim() != 2 || !at::isFloatingType(weight.scalar_type()) || heldWeightOf(weight)) return;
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
        if (node->kind() != heldConvolution || node->output()->uses().empty()) return;
        for (const auto& use : node->output()->uses()) {
            if (use.user->kind() != permute || use.offset != 0) return;
            if (constantIntegers(use.user->input(1)) != std::vector<std::int64_t>{0, 2, 3, 1}) return;
        }
        replaceNode(graph, node, heldConvolutionChannelsLast, node->inputs());
        ++rewritten;
    });
    return rewritten;
}

std::size_t reorderProductWeights(const torch::jit::Module& module, const torch::jit::Graph& forward,
                                      const std::function<void()>& betweenWeights) {
    if (!reorder.load() || !cpuHasNativeBFloat16()) return 0;
    const auto tensors = moduleTensorReads(module, forward);
    if (!tensors) return 0;
    std::size_t reordered = 0;
    // A linear layer's weight (outputs, inputs) is the product's (inputs, outputs) transposed.
    // Brought now into the layout of a likely shape (two images of 64 x 64 pixels, 4096 rows),
    // which the kernels mostly choose for other sizes too, so the first call seldom has any
    // weight to move; left plain where that fails, for the first call to find its own.
    auto heldLinearWeight = [](const at::Tensor& weight) {
        auto held = std::make_unique<HeldWeight>();
        held->sizes = weight.sizes().vec();
        held->dims = {weight.size(1), weight.size(0)};
        held->layout = memory::desc(held->dims, memory::data_type::bf16, memory::format_tag::ba);
        held->data = weight.detach().contiguous();
        try {
            reformat(*held, productDescription(nominalRows, held->dims[0], held->dims[1], false).weights_desc());
        } catch (const dnnl::error&) {
        }
        return held;
    };
    for (const auto& [impl, r] : *tensors) {
        const auto arguments = onlyConvolutionWeight(r);
        const bool linear = !arguments && onlyLinearWeight(r, false);
        const bool gated = !arguments && !linear && onlyLinearWeight(r, true);
        if (!arguments && !linear && !gated) continue;
        const at::Tensor weight = r.slots.front().owner->getSlot(r.slots.front().slot).toTensor();
        if (heldWeightOf(weight) || weight.scalar_type() != at::kBFloat16) continue;
        if (arguments && (weight.dim() != 4 || arguments->groups != 1)) continue;
        if ((linear || gated) && weight.dim() != 2) continue;
        if (gated && weight.size(0) % 2 != 0) continue;
        if (betweenWeights) betweenWeights();
        std::unique_ptr<HeldWeight> held;
        if (linear) {
            held = heldLinearWeight(weight);
        } else if (gated) {
            const std::int64_t half = weight.size(0) / 2;
            held = heldLinearWeight(weight.narrow(0, 0, half));
            held->gate = heldLinearWeight(weight.narrow(0, half, half));
            held->sizes = weight.sizes().vec();
        } else {
            held = std::make_unique<HeldWeight>();
            held->sizes = weight.sizes().vec();
            held->dims = {weight.size(0), weight.size(1), weight.size(2), weight.size(3)};
            held->layout = memory::desc(held->dims, memory::data_type::bf16, memory::format_tag::oihw);
            held->data = weight.detach().contiguous();
            try {
                const auto& a = *arguments;
                const memory::dims source{2, held->dims[1], nominalSide, nominalSide};
                const memory::dims destination{2, held->dims[0],
                                               outputSize(nominalSide, held->dims[2], a.stride[0], a.padding[0], a.dilation[0]),
                                               outputSize(nominalSide, held->dims[3], a.stride[1], a.padding[1], a.dilation[1])};
                if (destination[2] > 0 && destination[3] > 0) {
                    reformat(*held, convolutionDescription(source, held->dims, destination, {a.stride[0], a.stride[1]},
                                                           {a.padding[0], a.padding[1]},
                                                           {a.dilation[0] - 1, a.dilation[1] - 1}, false)
                                        .weights_desc());
                }
            } catch (const dnnl::error&) {
            }
        }
        const at::Tensor handle = handleFor(std::move(held));
        for (const auto& s : r.slots) s.owner->setSlot(s.slot, handle);
        ++reordered;
    }
    return reordered;
}

}  // namespace StableDiffusion::runtime

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    m.def("convolution_held(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, int[] dilation, "
          "int groups) -> Tensor",
          &StableDiffusion::runtime::convolutionHeld);
    m.def("linear_held(Tensor input, Tensor weight, Tensor? bias) -> Tensor", &StableDiffusion::runtime::linearHeld);
    m.def("linear_held_gated_gelu(Tensor input, Tensor weight, Tensor? bias) -> Tensor",
          &StableDiffusion::runtime::linearHeldGatedGelu);
    m.def("convolution_held_channels_last(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, "
          "int[] dilation, int groups) -> Tensor",
          &StableDiffusion::runtime::convolutionHeldChannelsLast);
    m.def("convolution_held_add(Tensor input, Tensor weight, Tensor? bias, int[] stride, int[] padding, int[] dilation, "
          "int groups, Tensor addend) -> Tensor",
          &StableDiffusion::runtime::convolutionHeldAdding);
    m.def("linear_held_add(Tensor input, Tensor weight, Tensor? bias, Tensor addend) -> Tensor",
          &StableDiffusion::runtime::linearHeldAdding);
    // Declared as the input itself, which it is outside mixed precision.
    m.def("bfloat16_for_products(Tensor(a) x) -> Tensor(a)", &StableDiffusion::runtime::bfloat16ForProducts);
}
