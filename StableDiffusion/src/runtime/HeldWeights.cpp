/*
 * Takes the bfloat16 weights of convolutions and linear layers out of a module's slots, keeps one
 * copy of each in a kernel layout, and gives calls access to that copy. At load,
 * reorderProductWeights picks the tensors whose readers agree on how they use them, wraps each in
 * a HeldWeight and puts a handle in its slots. From then on heldWeightOf finds the weight behind a
 * handle, and heldIn pins it in the layout a call wants, moving it through reformat only when the
 * layout differs. Layout and data change together, so once a weight is published both are read or
 * replaced under its lock.
 */
#include "HeldProducts.h"

#include "HeldKernelCache.h"
#include "HeldProductNodes.h"
#include "HeldWeight.h"
#include "LargeBufferAllocator.h"
#include "PackedProducts.h"
#include "WeightHandle.h"
#include "WeightPrecision.h"

#include <StableDiffusion/MLModel.h>

#include <ATen/ATen.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace StableDiffusion::runtime {

// ---------------------------------------------------------------------------------------------
// Storage and layouts

namespace held {

namespace {

// Per thread, so a check that computes in 32-bit floats leaves calls running on other threads in
// bfloat16.
thread_local bool widenHeldWeights = false;

}  // namespace

at::Tensor handleFor(std::unique_ptr<HeldWeight> held) { return weightHandleFor(std::move(held)); }

HeldWeight* heldWeightOf(const at::Tensor& tensor) { return handledWeightOf<HeldWeight>(tensor); }

void reformat(HeldWeight& held, const memory::desc& wanted) {
    // As when weights change type: the blocks freed so far are unmapped first, so that the new
    // copy does not take a larger one from the cache and keep it (smaller copies do not come
    // from that cache).
    if (wanted.get_size() >= largeBufferThreshold) releaseCachedLargeBuffers();
    // The size comes from the descriptor, not from the element count, because a blocked layout may
    // pad its dimensions and need more bytes than the plain weight.
    at::Tensor next = at::empty({static_cast<std::int64_t>(wanted.get_size())}, at::kByte);
    memory from(held.layout, cpuEngine(), held.data.data_ptr()), to(wanted, cpuEngine(), next.data_ptr());
    dnnl::reorder(from, to).execute(threadStream(), from, to);
    // A stream may run the reorder asynchronously, and the memory objects only borrow their
    // pointers: the old buffer must not be released before this wait returns. Data and layout are
    // replaced last, so a reorder that throws leaves the weight as it was.
    threadStream().wait();
    held.data = next;
    held.layout = wanted;
}

LayoutHold heldIn(HeldWeight& held, const memory::desc& wanted) {
    LayoutHold hold{std::shared_lock(held.lock), {}};
    if (held.layout == wanted) return hold;
    // A shared_mutex cannot turn a shared lock into an exclusive one; asking for the exclusive
    // lock while still holding the shared one would deadlock.
    hold.shared.unlock();
    hold.exclusive = std::unique_lock(held.lock);
    // Checked again because another call may have moved the weight between the two locks. If two
    // calls both want B while the weight is in A, the first moves it, and the second finds B here
    // and copies nothing, though it still keeps the exclusive lock.
    if (held.layout != wanted) reformat(held, wanted);
    return hold;
}

at::Tensor widenedWeight(HeldWeight& held) {
    const std::shared_lock<std::shared_mutex> reading(held.lock);
    const bool linear = held.dims.size() == 2;
    // A product's dims are (inputs, outputs), so the tag ba, with outputs outermost, is the
    // module's own (outputs, inputs) order in memory. For dims (320, 1280) the tensor made below
    // is 1280 x 320.
    const memory::desc plain(held.dims, memory::data_type::f32, linear ? memory::format_tag::ba : memory::format_tag::oihw);
    at::Tensor widened = at::empty(linear ? std::vector<std::int64_t>{held.dims[1], held.dims[0]} : held.dims, at::kFloat);
    memory from(held.layout, cpuEngine(), held.data.data_ptr()), to(plain, cpuEngine(), widened.data_ptr());
    dnnl::reorder(from, to).execute(threadStream(), from, to);
    threadStream().wait();
    // The gate has a lock of its own, taken in the nested call while this one is still held.
    // Joining along dimension 0 puts the first half of the outputs before the second, as in the
    // module's weight.
    return held.gate ? at::cat({widened, widenedWeight(*held.gate)}) : widened;
}

bool widensHeldWeights() { return widenHeldWeights; }

}  // namespace held

// The former value is kept and put back, so that when two of these nest, the end of the inner one
// does not switch widening off for the outer one. Both ends must run on the same thread, as the
// flag is thread-local.
WidenedHeldWeights::WidenedHeldWeights() : previous_(held::widenHeldWeights) { held::widenHeldWeights = true; }
WidenedHeldWeights::~WidenedHeldWeights() { held::widenHeldWeights = previous_; }

std::vector<std::int64_t> heldWeightSizes(const at::Tensor& tensor) {
    if (const held::HeldWeight* weight = held::heldWeightOf(tensor)) return weight->sizes;
    if (const packed::PackedWeight* weight = packed::packedWeightOf(tensor)) return weight->sizes;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Holding at load

namespace held {
namespace {

// Read once at the start of reorderProductWeights, so a change affects later loads and leaves
// weights already held as they are.
std::atomic<bool> reorder{true};

// The likely shape: 4096 rows are the 64 x 64 pixels of one image. These only steer the first
// choice of layout; a call at another shape can still move the weight.
constexpr std::int64_t nominalSide = 64, nominalRows = 4096;

// The one set of arguments of the held convolutions that read a module tensor as their weight;
// none when anything else reads it.
std::optional<Arguments> onlyConvolutionWeight(const ModuleTensorReads& reads) {
    std::optional<Arguments> common;
    if (reads.heldElsewhere || reads.reads.empty()) return std::nullopt;
    for (const auto* read : reads.reads) {
        for (const auto& use : read->uses()) {
            // Operand 1 is the weight. A tensor that is also read as an input or a bias has to
            // keep its values in the plain layout, so a single such use rules it out.
            if (!isHeldConvolution(use.user->kind()) || use.offset != 1) return std::nullopt;
            const auto arguments = constantArguments(use.user);
            // Readers with different strides or paddings could want different layouts and move the
            // one copy back and forth, so the first reader's arguments must be matched by all the
            // others.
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
            // A gated reader needs the weight in two halves and a plain one needs it whole, so a
            // tensor read by both kinds passes neither test and stays a plain tensor.
            const bool accepted = gatedReaders ? use.user->kind() == heldLinearGatedGelu : isHeldLinear(use.user->kind());
            if (!accepted || use.offset != 1) return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace held

bool reordersProductWeights() { return held::reorder.load(); }
void setReordersProductWeights(bool value) { held::reorder.store(value); }

std::size_t reorderProductWeights(const torch::jit::Module& module, const torch::jit::Graph& forward,
                                      const std::function<void()>& betweenWeights) {
    using namespace held;
    if (!reorder.load() || !cpuHasNativeBFloat16() || !heldProductKernelsRun()) return 0;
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
        // A 1280 x 320 weight (outputs, inputs) becomes dims (320, 1280) with the tag ba: the same
        // bytes described the other way round, with nothing moved yet.
        held->dims = {weight.size(1), weight.size(0)};
        held->layout = memory::desc(held->dims, memory::data_type::bf16, memory::format_tag::ba);
        held->data = weight.detach().contiguous();
        try {
            // No lock is taken, since no handle to this weight exists yet. If the library throws,
            // layout and data still describe the plain weight and remain usable.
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
        // A weight held by an earlier run is passed over, as is one in another precision, because
        // the descriptors below read the bytes as bf16.
        if (heldWeightOf(weight) || weight.scalar_type() != at::kBFloat16) continue;
        if (arguments && (weight.dim() != 4 || arguments->groups != 1)) continue;
        if ((linear || gated) && weight.dim() != 2) continue;
        // The two halves must have equal numbers of outputs, which an odd count does not allow.
        if (gated && weight.size(0) % 2 != 0) continue;
        // Called after the checks, so it runs just for tensors about to be held, before any memory
        // is taken for the new copy.
        if (betweenWeights) betweenWeights();
        std::unique_ptr<HeldWeight> held;
        if (linear) {
            held = heldLinearWeight(weight);
        } else if (gated) {
            const std::int64_t half = weight.size(0) / 2;
            held = heldLinearWeight(weight.narrow(0, 0, half));
            held->gate = heldLinearWeight(weight.narrow(0, half, half));
            // The helper recorded the half's sizes; the whole weight's are put back for
            // heldWeightSizes. A 2560 x 320 weight keeps those sizes, while its dims and its
            // gate's are (320, 1280).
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
                // A kernel larger than the padded nominal image leaves no output pixels. The
                // weight then stays in the plain layout until a call brings a real shape.
                if (destination[2] > 0 && destination[3] > 0) {
                    // The kernel library counts dilation from zero where the module counts from
                    // one, so an undilated convolution passes 0.
                    reformat(*held, convolutionDescription(source, held->dims, destination, {a.stride[0], a.stride[1]},
                                                           {a.padding[0], a.padding[1]},
                                                           {a.dilation[0] - 1, a.dilation[1] - 1}, false)
                                        .weights_desc());
                }
            } catch (const dnnl::error&) {
            }
        }
        const at::Tensor handle = handleFor(std::move(held));
        // Each slot that shared the tensor gets the same handle, so they go on sharing one copy
        // and one lock; a slot left out would keep the plain weight alive beside the held one.
        for (const auto& s : r.slots) s.owner->setSlot(s.slot, handle);
        ++reordered;
    }
    return reordered;
}

}  // namespace StableDiffusion::runtime
