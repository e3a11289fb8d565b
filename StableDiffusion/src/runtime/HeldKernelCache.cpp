/*
 * Builds oneDNN convolution and matmul primitives in bfloat16, one set per operand shape, and
 * keeps them so that later calls of the same shape skip the creation. A lookup packs the shape
 * into a key, notes it for a recording, then asks one of two mutex-guarded caches, which builds
 * the set on a miss. Both caches live for the whole process and are shared by its threads, while
 * execution streams belong to one thread each. Callers hold a shared pointer to their set, so
 * emptying a cache does not disturb a call in progress.
 */
#include "HeldKernelCache.h"

#include "HeldProducts.h"

#include <ATen/ATen.h>

#include <mutex>
#include <unordered_map>

namespace StableDiffusion::runtime::held {

// One value is doubled, so {1} gives {1, 1}, while {2, 1} is copied as it stands. An empty list
// stays empty, so a caller that indexes both axes must have ruled that out.
std::vector<std::int64_t> forBothAxes(at::IntArrayRef values) {
    if (values.size() == 1) return {values[0], values[0]};
    return {values.begin(), values.end()};
}

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& threadStream() {
    // One stream per thread, so that a caller's wait() covers its own work and no stream is used
    // by two threads at once.
    thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

std::int64_t outputSize(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                        std::int64_t dilation) {
    // Here a dilation of 1 means adjacent kernel elements. With in 64, kernel 3, stride 2, padding
    // 1 and dilation 1: (64 + 2 - 2 - 1) / 2 + 1 = 31 + 1 = 32, the integer division dropping the
    // remainder.
    return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

namespace {

struct ShapeKeyHash {
    std::size_t operator()(const ShapeKey& key) const noexcept {
        std::size_t h = 0;
        // The multiplication comes before the exclusive or, so a value's position counts: a height
        // and width swapped normally hash apart.
        for (const auto v : key) h = h * 1000003u ^ std::hash<std::int64_t>()(v);
        return h;
    }
};

// Kernels kept per shape, shared with the calls running them (see keptShapes).
template <typename Value>
class ShapeCache {
public:
    template <typename Make>
    std::shared_ptr<const Value> get(const ShapeKey& key, const Make& make) {
        // The lock is held while a missing set is built, so two threads meeting a new shape build
        // it once, and lookups of other shapes wait meanwhile. `make` must not come back to the
        // same cache, as the mutex is not recursive.
        std::lock_guard guard(mutex_);
        if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
        // The 257th distinct shape empties the whole cache before its own set is added; there is
        // no order of use to evict by.
        if (entries_.size() >= keptShapes) entries_.clear();
        // If this throws, nothing is stored under the key and the next call for the shape tries
        // again.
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

    void clear() {
        std::lock_guard guard(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::unordered_map<ShapeKey, std::shared_ptr<const Value>, ShapeKeyHash> entries_;
};

// The kernels' working memory comes from the runtime's allocator for each call, as for the
// library's own operations; the library would otherwise keep the largest any call needed.
dnnl::primitive_attr withScratchpadOfOurOwn() {
    dnnl::primitive_attr attributes;
    // In this mode whoever executes the primitive has to pass DNNL_ARG_SCRATCHPAD memory of the
    // size its description reports.
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attributes;
}

}  // namespace

ShapeKey convolutionKey(const memory::dims& source, const memory::dims& weights, const memory::dims& stride,
                        const memory::dims& padding, const memory::dims& dilation, bool withBias) {
    // The weight's input channels are left out because they equal source[1], and the destination
    // because the other values determine it. The bias flag is stored as 0 or 1 and fills the
    // fourteenth place.
    return {source[0], source[1], source[2], source[3], weights[0], weights[2], weights[3],
            stride[0], stride[1],  padding[0], padding[1], dilation[0], dilation[1], withBias};
}

ShapeKey productKey(std::int64_t rows, std::int64_t inputs, std::int64_t outputs, bool withBias, ThenWritten then) {
    // The remaining nine places are zero-filled, so equal products compare equal. A product key
    // can have the same values as a convolution key, which is harmless as each kind has its own
    // cache.
    return {rows, inputs, outputs, withBias, static_cast<std::int64_t>(then)};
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
    // oneDNN takes the dilation before the padding, unlike this function's parameters, and counts
    // it from 0 for adjacent elements, so callers pass one less than the usual value. The padding
    // is given twice, for the leading and the trailing edges.
    const dnnl::convolution_forward::desc description(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, memory::desc(source, bf16, tag::any),
        memory::desc(weights, bf16, tag::any), bias, memory::desc(destination, bf16, tag::any), stride, dilation, padding,
        padding);
    return dnnl::convolution_forward::primitive_desc(description, withScratchpadOfOurOwn(), cpuEngine());
}

namespace {

std::shared_ptr<const Prepared> prepare(const memory::dims& source, const memory::dims& weights,
                                        const memory::dims& destination, const memory::dims& stride,
                                        const memory::dims& padding, const memory::dims& dilation, bool withBias) {
    using tag = memory::format_tag;
    const auto bf16 = memory::data_type::bf16;
    // The primitive starts empty because it is made from the description, which has to be in place
    // first.
    auto prepared = std::make_unique<Prepared>(Prepared{
        convolutionDescription(source, weights, destination, stride, padding, dilation, withBias), {},
        memory::desc(source, bf16, tag::nchw),
        memory::desc(destination, bf16, tag::nchw), false, false, std::nullopt, std::nullopt});
    prepared->convolution = dnnl::convolution_forward(prepared->description);
    const memory::desc kernelSource = prepared->description.src_desc(), kernelDestination = prepared->description.dst_desc();
    prepared->sourceChannelsLast = kernelSource == memory::desc(source, bf16, tag::nhwc);
    prepared->destinationChannelsLast = kernelDestination == memory::desc(destination, bf16, tag::nhwc);
    // A reorder is made only for a layout that is neither plain nor channels last. With both the
    // flag and the reorder unset, the kernels read the caller's plain memory directly.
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

}  // namespace

std::shared_ptr<const Prepared> preparedFor(const memory::dims& source, const memory::dims& weights,
                                            const memory::dims& destination, const memory::dims& stride,
                                            const memory::dims& padding, const memory::dims& dilation, bool withBias) {
    const ShapeKey key = convolutionKey(source, weights, stride, padding, dilation, withBias);
    // Noted before the lookup, so a recording also sees shapes whose kernels are already kept.
    noteKernel(true, key);
    return convolutionKernels().get(key, [&] { return prepare(source, weights, destination, stride, padding, dilation, withBias); });
}

dnnl::matmul::primitive_desc productDescription(std::int64_t rows, std::int64_t inputs, std::int64_t outputs,
                                               bool withBias, ThenWritten then) {
    using tag = memory::format_tag;
    const auto bf16 = memory::data_type::bf16;
    // Only the weights' layout is left to the library; rows are fixed as plain so they need no
    // reorder. The weights are described as inputs by outputs, the transpose of a linear layer's
    // usual order.
    const memory::desc source({rows, inputs}, bf16, tag::ab), weights({inputs, outputs}, bf16, tag::any),
        destination({rows, outputs}, bf16, tag::ab);
    // Two dimensions to match the result's rank, the single row being broadcast over all rows.
    const memory::desc bias = withBias ? memory::desc({1, outputs}, bf16, tag::ab) : memory::desc();
    dnnl::primitive_attr attributes = withScratchpadOfOurOwn();
    dnnl::post_ops after;
    // The second operand shares the destination's description, so it must be plain, bfloat16 and
    // of the full result size. Being the only post-operation, it is passed at execution under
    // index 0. It applies after the bias is added.
    if (then == ThenWritten::plus) after.append_binary(dnnl::algorithm::binary_add, destination);
    if (then == ThenWritten::times) after.append_binary(dnnl::algorithm::binary_mul, destination);
    if (then == ThenWritten::gelu) after.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    if (then != ThenWritten::asIs) attributes.set_post_ops(after);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(source, weights, bias, destination), attributes, cpuEngine());
}

namespace {

ShapeCache<PreparedProduct>& productKernels() {
    static ShapeCache<PreparedProduct> cache;
    return cache;
}

}  // namespace

std::shared_ptr<const PreparedProduct> preparedProductFor(std::int64_t rows, std::int64_t inputs, std::int64_t outputs,
                                                          bool withBias, ThenWritten then) {
    const ShapeKey key = productKey(rows, inputs, outputs, withBias, then);
    noteKernel(false, key);
    // The description is built first and used twice: to create the primitive, and kept beside it
    // for the memory layouts and scratchpad size a call needs.
    return productKernels().get(key, [&] {
        const auto description = productDescription(rows, inputs, outputs, withBias, then);
        return std::make_shared<const PreparedProduct>(PreparedProduct{description, dnnl::matmul(description)});
    });
}

}  // namespace StableDiffusion::runtime::held

namespace StableDiffusion::runtime {

bool heldProductKernelsRun() {
    // Asked of the library itself, once: a convolution and a product of a small shape each.
    static const bool run = [] {
        try {
            // Creating a description throws dnnl::error when the library has no implementation for
            // it, so nothing needs to be executed. The sizes agree: 8 + 2 - 2 - 1 + 1 = 8 pixels
            // per axis, with the dilation given as 0.
            held::convolutionDescription({1, 16, 8, 8}, {16, 16, 3, 3}, {1, 16, 8, 8}, {1, 1}, {1, 1}, {0, 0}, true);
            held::productDescription(16, 16, 16, true);
            return true;
        } catch (const dnnl::error&) {
            return false;
        }
    }();
    return run;
}

}  // namespace StableDiffusion::runtime

namespace StableDiffusion::runtime::held {

std::size_t keptConvolutionKernels() { return convolutionKernels().size(); }
std::size_t keptProductKernels() { return productKernels().size(); }
bool keepsConvolutionKernels(const ShapeKey& key) { return convolutionKernels().contains(key); }
bool keepsProductKernels(const ShapeKey& key) { return productKernels().contains(key); }
// The caches are locked one after the other, not together, so a call running alongside may add a
// set to the first before the second is emptied.
void forgetKernels() {
    convolutionKernels().clear();
    productKernels().clear();
}

}  // namespace StableDiffusion::runtime::held
