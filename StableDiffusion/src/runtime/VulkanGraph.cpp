// The graph executor of the Vulkan path: see VulkanGraph.h.

#include "VulkanGraph.h"

#if KAVRO_HAS_VULKAN

#include "CancelPoints.h"

#include <torch/csrc/jit/ir/constants.h>
#include <torch/csrc/jit/runtime/operator.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <span>
#include <unordered_set>

namespace StableDiffusion::runtime::vulkan {

using torch::jit::Node;
using torch::jit::Value;

// ---------------------------------------------------------------------------------------------
// Devices

std::shared_ptr<Instance> sharedInstance() {
    // One attempt per process: `tried` is set before the construction, so after a failure later
    // calls return null at once instead of probing for a driver again. The lock makes concurrent
    // first callers wait for that one attempt.
    static std::mutex mutex;
    static std::shared_ptr<Instance> instance;
    static bool tried = false;
    std::lock_guard lock(mutex);
    if (!tried) {
        tried = true;
        try {
            instance = std::make_shared<Instance>();
        } catch (const VulkanError&) {
            // No loader or driver: the CPU alone.
        }
    }
    return instance;
}

namespace {

// Guards deviceRegistry, whose entries hold devices weakly: the registry alone keeps no device
// alive, and the last holder to let go frees it.
std::mutex deviceRegistryMutex;
std::map<std::uint32_t, std::weak_ptr<SharedDevice>>& deviceRegistry() {
    static std::map<std::uint32_t, std::weak_ptr<SharedDevice>> devices;
    return devices;
}

// The fault that the next flushIfLong throws, as an integer; -1 means none is waiting.
std::atomic<int> injectedFault{-1};

}  // namespace

// Callers asking for the same index share one device and its kernels for as long as one of them
// holds it. A lost device is not handed out again: its slot is overwritten with a new one, while
// earlier holders keep the old object until they release it. The lock is held through the
// construction, so two callers cannot both make the same device.
std::shared_ptr<SharedDevice> sharedDevice(std::uint32_t index) {
    std::lock_guard lock(deviceRegistryMutex);
    auto& slot = deviceRegistry()[index];
    if (auto held = slot.lock(); held && !held->device->lost()) return held;
    auto instance = sharedInstance();
    if (!instance) throw VulkanError(VulkanFault::unavailable, "Vulkan has no driver on this system");
    auto made = std::make_shared<SharedDevice>();
    made->instance = instance;
    made->device = std::make_unique<Device>(instance, index);
    made->kernels = std::make_unique<ComputeKernels>(*made->device);
    slot = made;
    return made;
}

// Takes effect at the next operation that reaches flushIfLong, on whichever executor gets there
// first; the exchange there clears it, so it is thrown once. A second call before then replaces
// the first.
void injectFaultOnce(VulkanFault fault) { injectedFault = static_cast<int>(fault); }

// ---------------------------------------------------------------------------------------------
// Tensors and buffers

std::int64_t DeviceTensor::numel() const {
    // The product starts from 1, so a tensor without dimensions counts one element, and a single
    // zero size makes the count 0.
    return std::accumulate(sizes.begin(), sizes.end(), std::int64_t(1), std::multiplies<>());
}

// True when the elements lie in row order from the start of the storage without gaps. Dimensions
// of size 1 are passed over because their stride is not stepped: sizes {2, 1, 3} with strides {3,
// 99, 1} are packed. Sizes {2, 3} with strides {1, 2} are not, since the last stride would have to
// be 1.
bool DeviceTensor::packed() const {
    if (offset != 0) return false;
    std::int64_t expected = 1;
    for (std::size_t d = sizes.size(); d-- > 0;) {
        if (sizes[d] != 1 && strides[d] != expected) return false;
        expected *= sizes[d];
    }
    return true;
}

// Buffers by size, kept across calls. Those given back during a call serve later operations of
// the same call at once (each dispatch sees the writes before it); a pool for uploads holds
// them until the work recorded so far has run, since an upload writes at once.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    BufferPool(Device& device, bool holdUntilRun) : device_(device), holdUntilRun_(holdUntilRun) {}

    std::shared_ptr<Buffer> take(std::uint64_t bytes) {
        // Sizes are rounded up to multiples of 256 so that nearly equal requests share a free
        // list: 300 bytes become (300 + 255) / 256 * 256 = 512. A request of 0 still gets 256.
        bytes = std::max<std::uint64_t>(256, (bytes + 255) / 256 * 256);
        Buffer* buffer = nullptr;
        auto& free = free_[bytes];
        if (!free.empty()) {
            buffer = free.back().release();
            free.pop_back();
        } else {
            buffer = new Buffer(device_.allocate(bytes));
        }
        // The deleter holds the pool weakly: a buffer dropped while the pool lives goes back to it
        // for reuse, and one that outlives the pool is deleted directly.
        std::weak_ptr<BufferPool> pool = weak_from_this();
        return std::shared_ptr<Buffer>(buffer, [pool](Buffer* b) {
            if (auto owner = pool.lock()) owner->giveBack(b);
            else delete b;
        });
    }

    // To be called only when the batch that reads these buffers has run or been dropped. From then
    // on a new upload may overwrite them without changing what a recorded dispatch reads.
    void ran() {
        for (auto& b : held_) free_[b->bytes()].push_back(std::move(b));
        held_.clear();
    }

    // Frees the idle buffers only; those still in use come back later through their deleter.
    void clear() {
        free_.clear();
        held_.clear();
    }

private:
    void giveBack(Buffer* buffer) {
        std::unique_ptr<Buffer> owned(buffer);
        if (holdUntilRun_) held_.push_back(std::move(owned));
        else free_[owned->bytes()].push_back(std::move(owned));
    }

    Device& device_;
    bool holdUntilRun_;
    // Idle buffers by size. They are taken from the back of each list, so the one returned last
    // goes out first.
    std::map<std::uint64_t, std::vector<std::unique_ptr<Buffer>>> free_;
    std::vector<std::unique_ptr<Buffer>> held_;
};

// What one graph value holds during a run: a host value, a device tensor or a list of further
// slots. `host` carries the value only where `tensor` and `list` are both empty; on a device value
// it stays none.
struct GraphExecutor::Slot {
    c10::IValue host;
    std::optional<DeviceTensor> tensor;
    // A list or tuple holding device tensors; shared, as the graph's lists are (append, pop).
    std::shared_ptr<std::vector<Slot>> list;
    // A product's output that already holds the sum it was fused with.
    bool summed = false;

    bool onDevice() const { return tensor || list; }
};

namespace graphrun {

using Slot = GraphExecutor::Slot;

// The operations run on device tensors.
enum class Op {
    linear, conv2d, matmul, bmm, baddbmm, addmm, mm,
    add, sub, rsub, mul, div, neg, unary, pow, clamp, clampMin, compare, maximum, minimum, where,
    softmax, groupNorm, layerNorm, upsampleNearest, cat, stack, pad, mean, sum, avgPool, repeat, repeatInterleave,
    fillLike, identity, clone, view, flatten, unsqueeze, squeeze, permute, transpose, t, expand, expandAs, slice, select,
    narrow, chunk, split, splitSizes, index, size, dim, numel, dtype, device, listConstruct, listUnpack, tupleConstruct,
    tupleUnpack, tupleIndex, getItem, append, pop, len, ifNode,
};

// Doubles as the list of operations that `place` accepts on device tensors: a kind missing here is
// refused when the executor is made. A new operation needs its Op, an entry here and a case in
// runNode. Several kinds may share one Op, where runNode tells them apart by the kind again, as it
// does for `unary`.
const std::unordered_map<std::string, Op>& operationTable() {
    static const std::unordered_map<std::string, Op> table = {
        {"aten::linear", Op::linear}, {"aten::conv2d", Op::conv2d}, {"aten::matmul", Op::matmul}, {"aten::bmm", Op::bmm},
        {"aten::baddbmm", Op::baddbmm}, {"aten::addmm", Op::addmm}, {"aten::mm", Op::mm},
        {"aten::add", Op::add}, {"aten::sub", Op::sub}, {"aten::rsub", Op::rsub}, {"aten::mul", Op::mul}, {"aten::div", Op::div},
        {"aten::neg", Op::neg},
        {"aten::silu", Op::unary}, {"aten::gelu", Op::unary}, {"aten::sigmoid", Op::unary}, {"aten::tanh", Op::unary},
        {"aten::exp", Op::unary}, {"aten::sin", Op::unary}, {"aten::cos", Op::unary}, {"aten::log", Op::unary},
        {"aten::sqrt", Op::unary}, {"aten::rsqrt", Op::unary}, {"aten::reciprocal", Op::unary}, {"aten::relu", Op::unary}, {"aten::abs", Op::unary},
        {"aten::pow", Op::pow}, {"aten::clamp", Op::clamp}, {"aten::clamp_min", Op::clampMin},
        {"aten::gt", Op::compare}, {"aten::lt", Op::compare}, {"aten::ge", Op::compare}, {"aten::le", Op::compare},
        {"aten::eq", Op::compare}, {"aten::ne", Op::compare}, {"aten::where", Op::where}, {"aten::maximum", Op::maximum}, {"aten::minimum", Op::minimum},
        {"aten::softmax", Op::softmax}, {"aten::group_norm", Op::groupNorm}, {"aten::layer_norm", Op::layerNorm},
        {"aten::upsample_nearest2d", Op::upsampleNearest}, {"aten::cat", Op::cat}, {"aten::stack", Op::stack},
        {"aten::constant_pad_nd", Op::pad}, {"aten::mean", Op::mean}, {"aten::sum", Op::sum}, {"aten::avg_pool2d", Op::avgPool},
        {"aten::repeat", Op::repeat}, {"aten::repeat_interleave", Op::repeatInterleave},
        {"aten::zeros_like", Op::fillLike}, {"aten::ones_like", Op::fillLike}, {"aten::full_like", Op::fillLike},
        {"aten::to", Op::identity}, {"aten::type_as", Op::identity}, {"aten::float", Op::identity}, {"aten::detach", Op::identity},
        {"aten::dropout", Op::identity}, {"aten::contiguous", Op::identity}, {"aten::clone", Op::clone},
        {"aten::view", Op::view}, {"aten::reshape", Op::view}, {"aten::flatten", Op::flatten}, {"aten::unsqueeze", Op::unsqueeze},
        {"aten::squeeze", Op::squeeze}, {"aten::permute", Op::permute}, {"aten::transpose", Op::transpose}, {"aten::t", Op::t},
        {"aten::expand", Op::expand}, {"aten::expand_as", Op::expandAs}, {"aten::slice", Op::slice}, {"aten::select", Op::select},
        {"aten::narrow", Op::narrow}, {"aten::chunk", Op::chunk}, {"aten::split", Op::split},
        {"aten::split_with_sizes", Op::splitSizes}, {"aten::index", Op::index}, {"aten::size", Op::size}, {"aten::dim", Op::dim},
        {"aten::numel", Op::numel}, {"prim::dtype", Op::dtype}, {"prim::device", Op::device},
        {"prim::ListConstruct", Op::listConstruct}, {"prim::ListUnpack", Op::listUnpack},
        {"prim::TupleConstruct", Op::tupleConstruct}, {"prim::TupleUnpack", Op::tupleUnpack}, {"prim::TupleIndex", Op::tupleIndex},
        {"aten::__getitem__", Op::getItem}, {"aten::append", Op::append}, {"aten::pop", Op::pop}, {"aten::len", Op::len},
        {"prim::If", Op::ifNode},
    };
    return table;
}

// The shader operation for each kind that operationTable maps to Op::unary or Op::compare. runNode
// reads this table with `at`, so a kind mapped to either there needs an entry here as well.
const std::unordered_map<std::string, ElementOperation>& unaryTable() {
    static const std::unordered_map<std::string, ElementOperation> table = {
        {"aten::silu", ElementOperation::silu}, {"aten::gelu", ElementOperation::gelu}, {"aten::sigmoid", ElementOperation::sigmoid},
        {"aten::tanh", ElementOperation::tanh}, {"aten::exp", ElementOperation::exp}, {"aten::sin", ElementOperation::sin},
        {"aten::cos", ElementOperation::cos}, {"aten::log", ElementOperation::log}, {"aten::sqrt", ElementOperation::sqrt},
        {"aten::rsqrt", ElementOperation::rsqrt}, {"aten::reciprocal", ElementOperation::reciprocal}, {"aten::relu", ElementOperation::relu}, {"aten::abs", ElementOperation::abs},
        {"aten::gt", ElementOperation::greater}, {"aten::lt", ElementOperation::less}, {"aten::ge", ElementOperation::greaterEqual},
        {"aten::le", ElementOperation::lessEqual}, {"aten::eq", ElementOperation::equal}, {"aten::ne", ElementOperation::notEqual},
    };
    return table;
}

// Looks through nested types, so that a list or tuple of tensors counts too. `place` uses it to
// keep a plain result of a device operation, such as the integer from aten::size, on the host.
bool containsTensor(const c10::TypePtr& type) {
    if (type->kind() == c10::TypeKind::TensorType) return true;
    for (const auto& contained : type->containedTypes())
        if (containsTensor(contained)) return true;
    return false;
}

// Row-major strides, counted in elements: {2, 3, 4} gives {12, 4, 1}. A zero size steps as 1, so
// the strides of an empty tensor stay nonzero.
std::vector<std::int64_t> packedStrides(const std::vector<std::int64_t>& sizes) {
    std::vector<std::int64_t> strides(sizes.size());
    std::int64_t step = 1;
    for (std::size_t d = sizes.size(); d-- > 0;) {
        strides[d] = step;
        step *= std::max<std::int64_t>(sizes[d], 1);
    }
    return strides;
}

// Counts a negative dimension from the end and throws outside [-rank, rank): with rank 4, -1 gives
// 3 and 4 throws. Rank 0 is treated as rank 1, so a scalar accepts 0 and -1, and both give 0.
std::int64_t wrapDim(std::int64_t dim, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(std::max<std::size_t>(rank, 1));
    if (dim < -r || dim >= r) throw VulkanError(VulkanFault::driver, "Dimension " + std::to_string(dim) + " out of range");
    return dim < 0 ? dim + r : dim;
}

// Aligns the shapes at their last dimension and takes missing leading ones as 1: {4, 1, 3} with
// {5, 3} gives {4, 5, 3}. Sizes that differ throw unless one of them is 1; a 0 against a 1 gives
// 0.
std::vector<std::int64_t> broadcastSizes(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    std::vector<std::int64_t> out(rank, 1);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int64_t x = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int64_t y = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (x != y && x != 1 && y != 1)
            throw VulkanError(VulkanFault::driver, "Shapes do not broadcast");
        out[i] = x == 1 ? y : x;
    }
    return out;
}

// The kernels' shapes, offsets and strides are 32-bit fields. A negative value or one above
// 4294967295 throws here instead of wrapping to a wrong index.
std::uint32_t narrowIndex(std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        throw VulkanError(VulkanFault::tooLarge, "A tensor is too large for the element-wise kernel's 32-bit indices");
    return static_cast<std::uint32_t>(value);
}

// The strides `t` is read with over `outSizes` (broadcast where it has fewer or unit dimensions).
std::vector<std::int64_t> stridesOver(const DeviceTensor& t, const std::vector<std::int64_t>& outSizes) {
    // Stride 0 reads the same element again along a dimension that `t` lacks or has as 1. A tensor
    // of sizes {3, 1} and strides {1, 1} read over {2, 3, 4} gets {0, 1, 0}.
    const std::size_t rank = outSizes.size();
    std::vector<std::int64_t> strides(rank, 0);
    for (std::size_t j = 0; j < rank; ++j) {
        const std::int64_t k = static_cast<std::int64_t>(j) - static_cast<std::int64_t>(rank - t.sizes.size());
        if (k >= 0 && t.sizes[k] != 1) strides[j] = t.strides[k];
    }
    return strides;
}

// An index space of at most six dimensions and each operand's access over it: unit dimensions
// dropped, neighbours every operand steps through as one joined.
struct StridedWork {
    StridedSize size{1, 1, 1, 1, 1, 1};
    std::vector<StridedAccess> accesses;
};

// Called before a tensor's storage is bound as a whole, because the storage of a split weight is
// only its first part. The products handle the parts one by one and do not bring the joined tensor
// here.
void requireWhole(const DeviceTensor& t) {
    if (!t.parts.empty())
        throw VulkanError(VulkanFault::tooLarge, "A weight split across buffers is read other than by the product it was split for");
}

// The accesses come back in the order of `operands`, which callers index by position. Six
// dimensions is the limit after joining, not before, so a tensor of more dimensions still passes
// if enough of them are of size 1 or lie next to each other in storage.
StridedWork stridedWork(const std::vector<std::int64_t>& outSizes, const std::vector<const DeviceTensor*>& operands) {
    for (const auto* t : operands) requireWhole(*t);
    std::vector<std::int64_t> sizes;
    std::vector<std::vector<std::int64_t>> strides(operands.size());
    std::vector<std::vector<std::int64_t>> full;
    for (const auto* t : operands) full.push_back(stridesOver(*t, outSizes));
    for (std::size_t d = 0; d < outSizes.size(); ++d) {
        if (outSizes[d] == 1) continue;
        bool joins = !sizes.empty();
        // A dimension joins its left neighbour when, for each operand, the neighbour's stride
        // equals this stride times this size. Packed {2, 3, 4} with strides {12, 4, 1} joins on 12
        // = 4 * 3 and then on 4 = 1 * 4, ending as one dimension of 24 with stride 1. An operand
        // broadcast over just one of the two prevents the join, as 0 does not equal a nonzero
        // product.
        for (std::size_t o = 0; joins && o < operands.size(); ++o) joins = strides[o].back() == full[o][d] * outSizes[d];
        if (joins) {
            sizes.back() *= outSizes[d];
            for (std::size_t o = 0; o < operands.size(); ++o) strides[o].back() = full[o][d];
        } else {
            sizes.push_back(outSizes[d]);
            for (std::size_t o = 0; o < operands.size(); ++o) strides[o].push_back(full[o][d]);
        }
    }
    if (sizes.size() > 6) throw VulkanError(VulkanFault::missingFeature, "element-wise work over more than six dimensions");
    StridedWork work;
    // The joined dimensions fill the last of the six places; the leading ones keep size 1. Three
    // dimensions left after joining start at place 3.
    const std::size_t lead = 6 - sizes.size();
    for (std::size_t i = 0; i < sizes.size(); ++i) work.size[lead + i] = narrowIndex(sizes[i]);
    for (std::size_t o = 0; o < operands.size(); ++o) {
        StridedAccess access;
        access.offset = narrowIndex(static_cast<std::int64_t>(operands[o]->offset));
        for (std::size_t i = 0; i < sizes.size(); ++i) access.strides[lead + i] = narrowIndex(strides[o][i]);
        work.accesses.push_back(access);
    }
    return work;
}

// Wraps a number as a tensor without dimensions, so that it can be uploaded and broadcast against
// the device tensor on the other side. Values of other kinds, such as none or a string, throw.
at::Tensor hostTensor(const c10::IValue& value) {
    if (value.isTensor()) return value.toTensor();
    if (value.isDouble()) return at::scalar_tensor(value.toDouble(), at::kDouble);
    if (value.isInt()) return at::scalar_tensor(value.toInt(), at::kLong);
    if (value.isBool()) return at::scalar_tensor(value.toBool() ? 1 : 0, at::kLong);
    throw VulkanError(VulkanFault::driver, "A value of type " + value.tagKind() + " where a tensor was expected");
}

// A number, where the value is one or a host tensor of one element.
std::optional<double> scalarOf(const Slot& slot) {
    // A device tensor gives none even when it has one element, because its value is not known
    // while the work is still being recorded.
    if (slot.onDevice()) return std::nullopt;
    const auto& v = slot.host;
    if (v.isDouble()) return v.toDouble();
    if (v.isInt()) return static_cast<double>(v.toInt());
    if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
    if (v.isTensor() && v.toTensor().numel() == 1) return v.toTensor().item<double>();
    return std::nullopt;
}

// A bare integer comes back as a list of one, so callers must be ready for one entry where they
// expect one per dimension.
std::vector<std::int64_t> intList(const c10::IValue& v) {
    if (v.isInt()) return {v.toInt()};
    return v.toIntVector();
}

// The integers a graph value holds where they are constants (a constant, or a list of them).
std::optional<std::vector<std::int64_t>> constantInts(const Value* value) {
    // Works from the graph alone, before or during a run. A list with a single computed entry
    // gives none, so a caller comparing the result with a fixed order simply finds no match.
    if (const auto constant = torch::jit::toIValue(value); constant && (constant->isInt() || constant->isIntList()))
        return intList(*constant);
    if (value->node()->kind() != torch::jit::prim::ListConstruct) return std::nullopt;
    std::vector<std::int64_t> ints;
    for (const Value* item : value->node()->inputs()) {
        const auto constant = torch::jit::toIValue(item);
        if (!constant || !constant->isInt()) return std::nullopt;
        ints.push_back(constant->toInt());
    }
    return ints;
}

}  // namespace graphrun

using namespace graphrun;

// ---------------------------------------------------------------------------------------------
// Preparing the graph

GraphExecutor::GraphExecutor(std::shared_ptr<SharedDevice> device, const torch::jit::Module& module,
                             std::shared_ptr<torch::jit::Graph> graph, std::vector<bool> onDevice)
    : device_(std::move(device)), graph_(std::move(graph)), onDevice_(std::move(onDevice)) {
    // The module's attributes each graph value reads (prim::GetAttr chains from `self`).
    attributes_[graph_->inputs()[0]] = module._ivalue();
    // Input 0 is the module itself, so graph input i belongs to entry i - 1 of onDevice_. Inputs
    // beyond the end of that list stay on the host.
    for (std::size_t i = 1; i < graph_->inputs().size(); ++i)
        deviceValues_[graph_->inputs()[i]] = i - 1 < onDevice_.size() && onDevice_[i - 1];
    std::vector<std::string> refused;
    // Placement comes before the fusions because they read deviceValues_. Refused kinds are
    // gathered over the whole graph, so that one error can name them together.
    place(*graph_->block(), refused);
    if (!refused.empty()) {
        std::string names;
        for (const auto& name : refused) names += (names.empty() ? "" : ", ") + name;
        throw VulkanError(VulkanFault::missingFeature, "the Vulkan path does not run " + names);
    }
    // A group norm whose only reader is a SiLU computes it; a GELU whose only reader multiplies
    // by it is computed by that product (a gated GELU).
    for (Node* node : graph_->nodes()) {
        const std::string kind = node->kind().toQualString();
        // The single use matters: after fusing, the group norm's slot holds values already passed
        // through SiLU, and a fused GELU writes no slot at all. A second reader would get the
        // wrong value or none.
        if (node->outputs().size() != 1 || node->output()->uses().size() != 1 || !deviceValues_[node->output()]) continue;
        Node* reader = node->output()->uses()[0].user;
        if (reader->owningBlock() != node->owningBlock()) continue;
        const std::string readerKind = reader->kind().toQualString();
        // The key is the step runNode passes over and the value the step that computes it: a SiLU
        // points back to its norm, while a GELU points forward to its product.
        if (kind == "aten::group_norm" && readerKind == "aten::silu") fusedInto_[reader] = node;
        if (kind == "aten::gelu" && readerKind == "aten::mul" && reader->inputs().size() == 2) {
            // Only the exact GELU is fused. The tanh approximation, or a choice that is not a
            // constant, keeps its own step through Op::unary.
            const auto approximate = torch::jit::toIValue(node->namedInput("approximate"));
            if (approximate && approximate->isString() && approximate->toStringRef() == "none") fusedInto_[node] = reader;
        }
    }
    // Matches matmul(softmax(scale * q kᵀ + bias), v) by walking back from each softmax: an
    // optional addition, an optional multiplication or division by a host number, then the score
    // product. A step that does not fit ends the match and the chain runs as written. Nothing is
    // recorded until the checks have passed, so a failed match leaves no trace.
    for (Node* softmax : graph_->nodes()) {
        if (softmax->kind().toQualString() != std::string("aten::softmax") || !deviceValues_[softmax->output()]) continue;
        const auto dim = torch::jit::toIValue(softmax->input(1));
        // The tensor's rank is not looked up here, so only a literal -1 is taken for the last
        // dimension. The single use is needed because the attention weights are not written
        // anywhere once fused.
        if (!dim || !dim->isInt() || dim->toInt() != -1 || softmax->output()->uses().size() != 1) continue;
        Node* values = softmax->output()->uses()[0].user;
        const std::string valuesKind = values->kind().toQualString();
        if ((valuesKind != "aten::matmul" && valuesKind != "aten::bmm") || values->input(0) != softmax->output()) continue;
        Node* scores = softmax->input(0)->node();
        // A mask added to the scaled scores: the kernel adds it, or hides later keys where it is causal.
        Node* adding = nullptr;
        const Value* bias = nullptr;
        if (scores->kind().toQualString() == std::string("aten::add") && scores->inputs().size() == 3 &&
            scores->output()->uses().size() == 1) {
            // Scores plus alpha times the mask equals the kernel's sum only for an alpha of 1, so
            // another factor, or one known only at run time, ends the match.
            const auto alpha = torch::jit::toIValue(scores->input(2));
            if (!alpha || !(alpha->isInt() || alpha->isDouble()) || alpha->toScalar().toDouble() != 1.0) continue;
            // The scores may stand on either side of the addition. The side made by a scaling or a
            // product and read once is followed, and the other becomes the bias: for add(mask,
            // mul(product, s)) with a constant mask, side 0 fails, side 1 matches and the bias is
            // input 0.
            for (int side = 0; side < 2 && !adding; ++side) {
                const Node* producer = scores->input(side)->node();
                const std::string producerKind = producer->kind().toQualString();
                if ((producerKind == "aten::mul" || producerKind == "aten::div" || producerKind == "aten::matmul" ||
                     producerKind == "aten::bmm") && scores->input(side)->uses().size() == 1) {
                    adding = scores;
                    bias = scores->input(1 - side);
                    scores = scores->input(side)->node();
                }
            }
            if (!adding) continue;
        }
        Node* scaling = nullptr;
        const Value* scale = nullptr;
        bool divides = false;
        const std::string scoresKind = scores->kind().toQualString();
        if ((scoresKind == "aten::mul" || scoresKind == "aten::div") && scores->inputs().size() == 2 && scores->output()->uses().size() == 1) {
            // A multiplication may carry its number on either side, so the side that is not on the
            // device is taken as the scale. If both sides are device values, or the scale is a
            // tensor, the match ends.
            const int side = deviceValues_[scores->input(0)] ? 1 : 0;
            if (deviceValues_[scores->input(side)] || scores->input(side)->type()->kind() == c10::TypeKind::TensorType) continue;
            // A number divided by the scores is no scaling, so a division counts only with the
            // number on the right.
            if (scoresKind == "aten::div" && side == 0) continue;
            scaling = scores;
            scale = scores->input(side);
            divides = scoresKind == "aten::div";
            scores = scores->input(1 - side)->node();
        }
        const std::string productKind = scores->kind().toQualString();
        if ((productKind != "aten::matmul" && productKind != "aten::bmm") || scores->output()->uses().size() != 1) continue;
        // The steps are computed together where the last of them stands, so they have to sit in
        // the same block; one inside a branch might not run when the others do.
        if (scores->owningBlock() != values->owningBlock() || softmax->owningBlock() != values->owningBlock()) continue;
        if (adding && adding->owningBlock() != values->owningBlock()) continue;
        // From here on runNode passes over the steps in skipped_ and does their work at `values`,
        // reading q, the keys, the scale, v and the bias straight from their slots. The last uses
        // of these inputs are moved to `values` further down, so that they are not freed before
        // then.
        attention_[values] = {scores->input(0), scores->input(1), scale, divides, values->input(1), bias};
        skipped_.insert(scores);
        skipped_.insert(softmax);
        if (scaling) skipped_.insert(scaling);
        if (adding) skipped_.insert(adding);
        // Heads split out of a projection and joined into the batch (q.view(b, n, h, d).transpose(1, 2)
        // .reshape(b * h, n, d)) stay four-dimensional views the kernel reads in place, where q, k
        // and v all are so and the result is only reshaped again.
        auto joinsHeads = [&](const Value* v) {
            const std::string k = v->node()->kind().toQualString();
            return (k == "aten::reshape" || k == "aten::view") && v->uses().size() == 1 && v->node()->owningBlock() == values->owningBlock();
        };
        const Value* keys = scores->input(1);
        const bool keysTransposed = keys->node()->kind().toQualString() == std::string("aten::transpose") && keys->uses().size() == 1 &&
                                    joinsHeads(keys->node()->input(0));
        const bool reshapedAfter = values->output()->uses().size() == 1 &&
                                   (values->output()->uses()[0].user->kind().toQualString() == std::string("aten::view") ||
                                    values->output()->uses()[0].user->kind().toQualString() == std::string("aten::reshape"));
        // All of these conditions are needed together: the kernel wants q, k and v of equal rank,
        // and the result then has the heads apart as well. A view or reshape after it gives the
        // same tensor from {2, 8, 64, 40} as from {16, 64, 40}, whereas another reader would
        // notice the extra dimension.
        if (joinsHeads(scores->input(0)) && keysTransposed && joinsHeads(values->input(1)) && reshapedAfter) {
            headViews_.insert(scores->input(0)->node());
            headViews_.insert(keys->node()->input(0)->node());
            headViews_.insert(values->input(1)->node());
            headViews_.insert(keys->node());
        }
    }
    // A sum of a linear layer's or convolution's output (read by it alone) and another tensor
    // is made by the product: the other side is added as the outputs are written. Where that side
    // is computed after the product from values known before it (the timestep's projection
    // added after a ResNet block's first convolution), those few pure steps move before it.
    std::function<bool(Value*, Node*, int)> readyBefore = [&](Value* value, Node* at, int depth) {
        // True when `value` is known before `at`, or can be made so by moving the steps that
        // compute it. Inputs are settled first, so a step is moved only after what it reads, and
        // the order of the graph stays valid. `depth` bounds how far back the search goes. Steps
        // already moved stay where they are if a later input fails.
        Node* n = value->node();
        // A parameter counts as ready when it is an input of the graph itself; one that belongs to
        // an inner block does not.
        if (n->kind() == torch::jit::prim::Param) return n->owningBlock() == at->owningGraph()->block();
        if (n->owningBlock() != at->owningBlock()) return false;
        if (n->isBefore(at)) return true;
        static const std::unordered_set<std::string> movable = {"prim::Constant", "prim::GetAttr", "prim::ListConstruct",
                                                                "aten::linear", "aten::silu", "aten::unsqueeze",
                                                                "aten::view", "aten::reshape"};
        if (depth == 0 || !movable.count(n->kind().toQualString()) || !n->blocks().empty()) return false;
        for (Value* input : n->inputs())
            if (!readyBefore(input, at, depth - 1)) return false;
        // What is moved here feeds the sum being examined and so stands before it, which leaves
        // the walk over the sums undisturbed.
        n->moveBefore(at);
        return true;
    };
    for (Node* sum : graph_->nodes()) {
        if (sum->kind().toQualString() != std::string("aten::add") || sum->inputs().size() != 3 || !deviceValues_[sum->output()]) continue;
        const auto alpha = torch::jit::toIValue(sum->input(2));
        if (!alpha || !(alpha->isInt() || alpha->isDouble()) || alpha->toScalar().toDouble() != 1.0) continue;
        for (int side = 0; side < 2; ++side) {
            // Either side of the addition may be the product, and the first that qualifies takes
            // the other as its addend. For add(conv, linear) the convolution is tried first; if
            // the linear layer's chain cannot move ahead of it, the linear layer takes the
            // convolution's output instead.
            Node* producer = sum->input(side)->node();
            const std::string producerKind = producer->kind().toQualString();
            // The product must be read by this sum alone, because its slot will hold the sum and
            // not the product. It can serve one sum only, and the other side must be a device
            // value for the kernel to read it.
            if ((producerKind != "aten::linear" && producerKind != "aten::conv2d") || sum->input(side)->uses().size() != 1 ||
                producer->owningBlock() != sum->owningBlock() || fusedSums_.count(producer) || !deviceValues_[sum->input(1 - side)])
                continue;
            if (!readyBefore(sum->input(1 - side), producer, 8)) continue;
            // This is only a plan. Shapes are not known here, so at run time the product may still
            // decline the addend; it then leaves `summed` false and the addition runs as its own
            // step.
            fusedSums_[producer] = {sum, sum->input(1 - side)};
            break;
        }
    }
    // Where each value is read last (a read inside a branch counts at the branch).
    std::unordered_map<const Value*, const Node*> last;
    std::function<void(torch::jit::Block&, const Node*)> visit = [&](torch::jit::Block& block, const Node* top) {
        for (Node* node : block.nodes()) {
            // Reads inside a branch are charged to the enclosing top-level node, because runBlock
            // frees values only between top-level nodes. A later read overwrites an earlier one,
            // which leaves the last reader in graph order.
            const Node* at = top ? top : node;
            for (const Value* input : node->inputs()) last[input] = at;
            for (auto* inner : node->blocks()) visit(*inner, at);
        }
        if (top)
            for (const Value* output : block.outputs()) last[output] = top;
    };
    // Has to follow the fusions, since they move nodes: a last use found earlier could name a step
    // that no longer comes last.
    visit(*graph_->block(), nullptr);
    // A fused GELU's input is read by the product that computes it.
    for (const auto& [fused, into] : fusedInto_)
        if (fused->kind().toQualString() == std::string("aten::gelu") && last[fused->input(0)] && into->isAfter(last[fused->input(0)]))
            last[fused->input(0)] = into;
    // So are the inputs of a fused attention's skipped steps.
    for (const auto& [into, fused] : attention_)
        for (const Value* read : {fused.q, fused.keysTransposed, fused.scale, fused.bias})
            if (read && last[read] && into->isAfter(last[read])) last[read] = into;
    // Graph outputs are left out of lastUses_, because `run` reads them after the last node has
    // been recorded.
    std::unordered_set<const Value*> results(graph_->outputs().begin(), graph_->outputs().end());
    for (const auto& [value, node] : last)
        if (!results.count(value)) lastUses_[node].push_back(value);

    // Device work starts here, under the lock that `run`, releaseActivations and the destructor
    // take as well. The second argument sets the two pools apart: activation buffers are free for
    // reuse at once, upload buffers only after ran().
    std::lock_guard lock(device_->mutex);
    activations_ = std::make_shared<BufferPool>(*device_->device, false);
    uploads_ = std::make_shared<BufferPool>(*device_->device, true);
    uploadWeights();
}

// The lock keeps buffers from being freed while another executor on the same device runs. The
// batch goes first, as its recorded work refers to the buffers released after it.
GraphExecutor::~GraphExecutor() {
    std::lock_guard lock(device_->mutex);
    batch_.reset();
    weights_.clear();
    activations_.reset();
    uploads_.reset();
}

// Decides, in graph order, which values live on the device: a node with at least one device input
// puts its tensor outputs there, and other nodes run on the host. Weights enter through their
// prim::GetAttr, so a value is settled before its readers are looked at. Kinds without a device
// implementation are gathered in `refused`.
void GraphExecutor::place(torch::jit::Block& block, std::vector<std::string>& refused) {
    const auto& table = operationTable();
    for (Node* node : block.nodes()) {
        const std::string kind = node->kind().toQualString();
        if (kind == "prim::GetAttr") {
            // Chains are resolved one link at a time: for self.block.weight the first step finds
            // the submodule and the second reads the weight from it. A step whose owner is unknown
            // or is not an object is passed over.
            const auto owner = attributes_.find(node->input());
            if (owner == attributes_.end() || !owner->second.isObject()) continue;
            const c10::IValue attribute = owner->second.toObjectRef().getAttr(node->s(torch::jit::attr::name));
            attributes_[node->output()] = attribute;
            // Tensors of the module live on the device, but for the tables rows are looked up in.
            bool lookedUp = !node->output()->uses().empty();
            for (const auto& use : node->output()->uses())
                lookedUp = lookedUp && use.user->kind().toQualString() == std::string("aten::embedding") && use.offset == 0;
            // Only floating-point tensors go to the device. A weight stays on the host when each
            // of its readers is an embedding taking it as its table, which is input 0; a single
            // other reader puts it on the device.
            deviceValues_[node->output()] = attribute.isTensor() && attribute.toTensor().is_floating_point() && !lookedUp;
            continue;
        }
        bool device = false;
        // Looking up a value not seen yet adds it as false, so an unknown value counts as a host
        // value.
        for (const Value* input : node->inputs()) device = device || deviceValues_[input];
        for (auto* inner : node->blocks()) {
            place(*inner, refused);
            // A branch that yields a device value makes the whole `if` a device node, even though
            // its condition is a host value.
            for (const Value* output : inner->outputs()) device = device || deviceValues_[output];
        }
        if (device && !table.count(kind) && std::find(refused.begin(), refused.end(), kind) == refused.end()) refused.push_back(kind);
        for (const Value* output : node->outputs()) deviceValues_[output] = device && containsTensor(output->type());
        // A list that a device tensor joins later holds device tensors from its start.
        if (kind == "aten::append" && device) deviceValues_[node->input(0)] = true;
        // Loops are refused even when they touch no device tensor, since runNode does not run
        // their bodies.
        if (kind == "prim::Loop") refused.push_back("prim::Loop");
    }
}

void GraphExecutor::uploadWeights() {
    // Works in three passes: choose the weights that keep 16 bits, choose those that go up in
    // parts, then upload. The second pass needs the element width settled by the first, and the
    // upload needs both choices.
    Device& dev = *device_->device;
    // Weights that only products read keep the 16 bits they are stored in, where the device has
    // 16-bit storage; so do those products' biases.
    std::unordered_set<const Value*> sixteen;
    if (dev.has16BitStorage()) {
        for (Node* node : graph_->nodes()) {
            const std::string kind = node->kind().toQualString();
            if (kind != "aten::linear" && kind != "aten::conv2d") continue;
            const Value* weight = node->input(1);
            const Value* bias = node->input(2);
            // Holds for a half-precision attribute with one reader besides the size queries. A
            // second reader might be something other than a product, and those do not take 16-bit
            // values.
            auto stored16 = [&](const Value* v) {
                auto it = attributes_.find(v);
                // Asking a weight its size (attention's heads from the query projection) reads no values.
                const auto readers = std::count_if(v->uses().begin(), v->uses().end(), [](const torch::jit::Use& use) {
                    const std::string reader = use.user->kind().toQualString();
                    return reader != "aten::size" && reader != "aten::dim" && reader != "aten::numel";
                });
                return it != attributes_.end() && it->second.isTensor() && it->second.toTensor().scalar_type() == at::kHalf && readers == 1;
            };
            const bool noBias = bias->type()->kind() == c10::TypeKind::NoneType;
            // Weight and bias keep 16 bits together or not at all, because the products refuse a
            // pair of different widths.
            if (stored16(weight) && (noBias || stored16(bias))) {
                sixteen.insert(weight);
                if (!noBias) sixteen.insert(bias);
            }
        }
    }
    // A product's weight larger than the device's largest buffer goes up in parts of whole rows
    // (output channels), its bias in parts of the same rows; the product runs once per part.
    std::unordered_map<const Value*, std::int64_t> partRows;
    const std::uint64_t largest = dev.largestBuffer();
    for (Node* node : graph_->nodes()) {
        const std::string kind = node->kind().toQualString();
        if (kind != "aten::linear" && kind != "aten::conv2d") continue;
        const Value* weight = node->input(1);
        const auto found = attributes_.find(weight);
        if (found == attributes_.end() || !found->second.isTensor() || found->second.toTensor().dim() < 2) continue;
        const at::Tensor w = found->second.toTensor();
        const std::uint64_t element = sixteen.count(weight) ? 2 : 4;
        // The bytes of one output channel. A 16-bit weight of {4096, 1024} takes 2 * 1024 = 2048
        // bytes a row and 8 MiB in all; with a largest buffer of 4 MiB, 4194304 / 2048 = 2048 rows
        // go into each part, which makes two parts.
        const std::uint64_t rowBytes = element * static_cast<std::uint64_t>(w.numel() / std::max<std::int64_t>(w.size(0), 1));
        if (element * static_cast<std::uint64_t>(w.numel()) <= largest || rowBytes == 0 || rowBytes > largest) continue;
        partRows[weight] = static_cast<std::int64_t>(largest / rowBytes);
        if (node->input(2)->type()->kind() != c10::TypeKind::NoneType) partRows[node->input(2)] = partRows[weight];
    }
    auto bufferOf = [&](const at::Tensor& packed, bool half) {
        DeviceTensor t;
        // At least 4 bytes are allocated, so that an empty tensor has storage to bind too; there
        // is then nothing to upload.
        t.storage = std::make_shared<Buffer>(dev.allocate(std::max<std::uint64_t>(packed.nbytes(), 4)));
        if (packed.nbytes() > 0)
            dev.upload(*t.storage, std::span<const std::byte>(static_cast<const std::byte*>(packed.data_ptr()), packed.nbytes()));
        t.sizes.assign(packed.sizes().begin(), packed.sizes().end());
        t.strides = packedStrides(t.sizes);
        t.sixteenBit = half;
        weightBytes_ += packed.nbytes();
        return t;
    };
    std::map<std::tuple<const void*, bool, std::int64_t>, DeviceTensor> uploaded;
    for (auto& [value, attribute] : attributes_) {
        if (!deviceValues_[value] || !attribute.isTensor()) continue;
        const at::Tensor stored = attribute.toTensor();
        const bool half = sixteen.count(value) > 0;
        const std::int64_t rows = partRows.count(value) ? partRows.at(value) : 0;
        // Attributes that hold the same tensor share one upload. The width and the rows per part
        // belong to the key because the same tensor may be wanted in 16 bits or in parts under one
        // value and whole in 32 bits under another.
        const auto key = std::make_tuple(static_cast<const void*>(stored.unsafeGetTensorImpl()), half, rows);
        if (auto found = uploaded.find(key); found != uploaded.end()) {
            weights_[value] = found->second;
            continue;
        }
        const at::Tensor packed = stored.to(half ? at::kHalf : at::kFloat).contiguous();
        DeviceTensor t;
        if (rows > 0) {
            // Five rows at two per part go up as rows 0 and 1, rows 2 and 3, and row 4 alone, the
            // min cutting the last part short.
            for (std::int64_t at = 0; at < packed.size(0); at += rows)
                t.parts.push_back(bufferOf(packed.narrow(0, at, std::min(rows, packed.size(0) - at)).contiguous(), half));
            // The joined tensor keeps the full sizes, so that size queries and the product's shape
            // come out right, while its storage is that of the first part only.
            t.storage = t.parts.front().storage;
            t.sizes.assign(packed.sizes().begin(), packed.sizes().end());
            t.strides = packedStrides(t.sizes);
            t.sixteenBit = half;
        } else {
            t = bufferOf(packed, half);
        }
        uploaded[key] = t;
        weights_[value] = t;
    }
}

// Frees the idle buffers of both pools but not the weights, so the next run only has to allocate
// again. Taking the device lock means it waits for a run in progress.
void GraphExecutor::releaseActivations() {
    std::lock_guard lock(device_->mutex);
    if (activations_) activations_->clear();
    if (uploads_) uploads_->clear();
}

// ---------------------------------------------------------------------------------------------
// Running

namespace graphrun {

// What one call needs while it records: the device, its kernels, its pools and batch.
struct Recorder {
    Device& device;
    ComputeKernels& kernels;
    BufferPool& activations;
    BufferPool& uploads;
    Batch& batch;

    // The buffer may still hold an earlier operation's values, so the caller has to write each
    // element. Activations are 32-bit floats, hence 4 bytes apiece; an empty tensor still gets
    // room for one.
    DeviceTensor fresh(const std::vector<std::int64_t>& sizes) {
        DeviceTensor t;
        t.sizes = sizes;
        t.strides = packedStrides(sizes);
        const std::int64_t count = t.numel();
        t.storage = activations.take(static_cast<std::uint64_t>(std::max<std::int64_t>(count, 1)) * 4);
        return t;
    }

    // Converts to 32-bit floats whatever the host type, so integers beyond 2^24 may be rounded.
    // The write happens at once, while dispatches recorded earlier still wait in the batch; the
    // buffer therefore comes from `uploads`, which does not reuse one that such a dispatch may yet
    // read.
    DeviceTensor upload(const at::Tensor& host) {
        const at::Tensor packed = host.to(at::kFloat).contiguous();
        DeviceTensor t;
        t.sizes.assign(packed.sizes().begin(), packed.sizes().end());
        t.strides = packedStrides(t.sizes);
        t.storage = uploads.take(std::max<std::uint64_t>(packed.nbytes(), 4));
        if (packed.nbytes() > 0)
            device.upload(*t.storage, std::span<const std::byte>(static_cast<const std::byte*>(packed.data_ptr()), packed.nbytes()));
        return t;
    }

    // out = operation(a, b) with broadcasting, into a new packed tensor.
    DeviceTensor elementwise(ElementOperation operation, const DeviceTensor& a, const DeviceTensor* b, float alpha = 0,
                             float beta = 0) {
        const std::vector<std::int64_t> sizes = b ? broadcastSizes(a.sizes, b->sizes) : a.sizes;
        DeviceTensor out = fresh(sizes);
        if (out.numel() == 0) return out;
        // The output leads the operand list, so accesses[0] belongs to it, accesses[1] to `a` and
        // accesses[2] to `b`. What `alpha` and `beta` do depends on the operation: for `affine`,
        // callers use them as alpha * a + beta.
        const StridedWork work = b ? stridedWork(sizes, {&out, &a, b}) : stridedWork(sizes, {&out, &a});
        kernels.strided(batch, operation, work.size, *a.storage, work.accesses[1], b ? b->storage.get() : nullptr,
                        b ? work.accesses[2] : StridedAccess{}, *out.storage, work.accesses[0], alpha, beta);
        return out;
    }

    // Writes `source` (broadcast to its sizes) into the view `target`.
    void copyInto(const DeviceTensor& source, const DeviceTensor& target) {
        // `target` may be a window on a larger tensor, which lets concatenation and split weights
        // fill one output piece by piece. With nothing to write, nothing is recorded.
        if (target.numel() == 0) return;
        const StridedWork work = stridedWork(target.sizes, {&target, &source});
        kernels.strided(batch, ElementOperation::copy, work.size, *source.storage, work.accesses[1], nullptr, {}, *target.storage,
                        work.accesses[0]);
    }

    // Returns the tensor itself where it is packed already, and otherwise records a copy. The
    // result may therefore share storage with the input and must not be written to.
    DeviceTensor packed(const DeviceTensor& t) {
        requireWhole(t);
        if (t.packed()) return t;
        if (t.sixteenBit) throw VulkanError(VulkanFault::missingFeature, "A 16-bit weight read other than by a product");
        return elementwise(ElementOperation::copy, t, nullptr);
    }
};

DeviceTensor viewAs(const DeviceTensor& t, std::vector<std::int64_t> sizes) {
    // Replaces the strides by packed ones without looking at the old, so the elements of `t` must
    // already lie in row order. One size of -1 is worked out from the others: 24 elements as {-1,
    // 6} give 24 / 6 = 4. A zero among the others makes it 0, which avoids dividing by zero.
    std::int64_t known = 1, inferred = -1;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] == -1) inferred = static_cast<std::int64_t>(i);
        else known *= sizes[i];
    }
    if (inferred >= 0) sizes[inferred] = known == 0 ? 0 : t.numel() / known;
    DeviceTensor out = t;
    out.sizes = sizes;
    out.strides = packedStrides(sizes);
    return out;
}

// No data moves, only sizes and strides change places: packed {2, 3, 4} in the order {0, 2, 1}
// becomes {2, 4, 3} with strides {12, 1, 4}.
DeviceTensor permuted(const DeviceTensor& t, const std::vector<std::int64_t>& order) {
    DeviceTensor out = t;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto d = wrapDim(order[i], t.sizes.size());
        out.sizes[i] = t.sizes[d];
        out.strides[i] = t.strides[d];
    }
    return out;
}

// A window on the same storage. `dim` and `start` must be counted from the front already. With a
// stride of 4, start 1 and step 2, the offset grows by 4 and the stride becomes 8.
DeviceTensor narrowed(const DeviceTensor& t, std::int64_t dim, std::int64_t start, std::int64_t length, std::int64_t step = 1) {
    DeviceTensor out = t;
    out.offset += static_cast<std::uint64_t>(start * t.strides[dim]);
    out.sizes[dim] = length;
    out.strides[dim] = t.strides[dim] * step;
    return out;
}

// Repeated dimensions get stride 0, so nothing is copied, and -1 keeps the tensor's own size: {3,
// 1} expanded to {2, -1, 4} has sizes {2, 3, 4} and moves through storage along the middle one
// only.
DeviceTensor expanded(const DeviceTensor& t, const std::vector<std::int64_t>& sizes) {
    DeviceTensor out;
    out.storage = t.storage;
    out.offset = t.offset;
    out.sizes = sizes;
    out.strides.assign(sizes.size(), 0);
    const std::size_t lead = sizes.size() - t.sizes.size();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i < lead) continue;
        const std::int64_t own = t.sizes[i - lead];
        if (sizes[i] == -1) out.sizes[i] = own;
        out.strides[i] = own == 1 && out.sizes[i] != 1 ? 0 : t.strides[i - lead];
    }
    return out;
}

}  // namespace graphrun

namespace graphrun {

// How the product or convolution writing `outSizes` reads `t` as its addend: the leading
// dimensions (before `rowsFrom`) as its batches, those up to `columnsFrom` as its rows and the
// rest as its columns, each group one stride; none where `t` does not broadcast to the output
// or a group's strides do not join.
std::optional<Addend> addendOver(const DeviceTensor& t, const std::vector<std::int64_t>& outSizes, std::size_t rowsFrom,
                                 std::size_t columnsFrom) {
    // The broadcast must leave the output's sizes unchanged; an addend that would enlarge them
    // cannot be added in place. None here is no error: the caller runs the product without it and
    // the sum follows as its own step.
    if (t.sixteenBit || t.sizes.size() > outSizes.size() || broadcastSizes(t.sizes, outSizes) != outSizes) return std::nullopt;
    const std::vector<std::int64_t> strides = stridesOver(t, outSizes);
    // Each group's innermost stride; every outer dimension of the group steps over the ones inside.
    auto group = [&](std::size_t from, std::size_t to) -> std::optional<std::int64_t> {
        // Walks the group from its innermost dimension outwards. Rows of {3, 4} with strides {4,
        // 1} join, since 4 = 1 * 4, and count as 12 rows with stride 1; strides {8, 1} would leave
        // gaps and give none. A group with only sizes of 1 gives stride 0.
        std::int64_t inner = 0, span = 1;
        bool any = false;
        for (std::size_t d = to; d-- > from;) {
            if (outSizes[d] == 1) continue;
            if (!any) {
                inner = strides[d];
                any = true;
            } else if (strides[d] != inner * span) {
                return std::nullopt;
            }
            span *= outSizes[d];
        }
        return inner;
    };
    const auto batch = group(0, rowsFrom), row = group(rowsFrom, columnsFrom), column = group(columnsFrom, outSizes.size());
    if (!batch || !row || !column || t.offset > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    for (std::int64_t stride : {*batch, *row, *column})
        if (stride < 0 || stride > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return Addend{t.storage.get(), static_cast<std::uint32_t>(t.offset), static_cast<std::uint32_t>(*batch),
                  static_cast<std::uint32_t>(*row), static_cast<std::uint32_t>(*column)};
}

// The product of a [..., M, K] and b [..., K, N] (or [K, N]), scaled, with a bias over N.
DeviceTensor product(Recorder& r, const DeviceTensor& a, const DeviceTensor& b, const DeviceTensor* bias, float alpha,
                     const Addend* addend = nullptr) {
    // Packs the left operand over the joint batch, reads the right one in place where it is packed
    // either way round, and records one dispatch. `addend`, where given, is added by the kernel as
    // it writes, so the result is then the finished sum.
    requireWhole(a);
    requireWhole(b);
    if (a.sizes.size() < 2 || b.sizes.size() < 2)
        throw VulkanError(VulkanFault::missingFeature, "a matrix product of a vector");
    const std::int64_t M = a.sizes[a.sizes.size() - 2], K = a.sizes.back(), N = b.sizes.back();
    if (b.sizes[b.sizes.size() - 2] != K) throw VulkanError(VulkanFault::driver, "A matrix product's inner sizes differ");
    std::vector<std::int64_t> batchA(a.sizes.begin(), a.sizes.end() - 2), batchB(b.sizes.begin(), b.sizes.end() - 2);
    // A right operand with no batch of its own serves each batch. Linear weights are of this kind,
    // and so are two plain matrices.
    const bool bShared = std::all_of(batchB.begin(), batchB.end(), [](std::int64_t s) { return s == 1; });
    std::vector<std::int64_t> batchSizes = broadcastSizes(batchA, batchB);
    const std::int64_t batches =
        std::accumulate(batchSizes.begin(), batchSizes.end(), std::int64_t(1), std::multiplies<>());
    // The left operand, packed over the whole batch.
    std::vector<std::int64_t> aSizes = batchSizes;
    aSizes.push_back(M);
    aSizes.push_back(K);
    // Expanding before packing writes the repeats out, because the kernel expects the left operand
    // whole for each batch.
    DeviceTensor left = r.packed(batchA == batchSizes ? a : expanded(a, aSizes));
    // The right one, read transposed in place where it is a transposed packed tensor (a linear
    // layer's weight, keys transposed for attention scores).
    auto twoDims = [](const DeviceTensor& t) {
        DeviceTensor swapped = t;
        std::swap(swapped.sizes[t.sizes.size() - 1], swapped.sizes[t.sizes.size() - 2]);
        std::swap(swapped.strides[t.sizes.size() - 1], swapped.strides[t.sizes.size() - 2]);
        return swapped;
    };
    DeviceTensor right = b;
    if (!bShared && batchB != batchSizes) {
        std::vector<std::int64_t> bSizes = batchSizes;
        bSizes.push_back(K);
        bSizes.push_back(N);
        right = expanded(b, bSizes);
    }
    bool transposed = false;
    // The kernel reads the right operand packed or with its last two dimensions swapped. A weight
    // stored as [N, K] and seen here as [K, N] is the second case and needs no copy; another
    // layout is packed first.
    if (!right.packed() && twoDims(right).packed()) {
        transposed = true;
    } else {
        right = r.packed(right);
    }
    std::vector<std::int64_t> outSizes = batchSizes;
    outSizes.push_back(M);
    outSizes.push_back(N);
    DeviceTensor out = r.fresh(outSizes);
    if (out.numel() == 0) return out;
    ProductShape shape;
    shape.alpha = alpha;
    shape.N = narrowIndex(N);
    shape.K = narrowIndex(K);
    shape.transposedB = transposed;
    if (bShared) {
        // One right matrix: the batches fold into the rows.
        shape.batch = 1;
        // Eight batches of 64 rows against one matrix become a single product of 512 rows, which
        // writes the same packed output.
        shape.M = narrowIndex(batches * M);
        shape.sharedB = true;
    } else {
        shape.batch = narrowIndex(batches);
        shape.M = narrowIndex(M);
    }
    const bool sixteen = right.sixteenBit;
    // The storage variant is picked once, from the right operand, and covers the bias too, so both
    // must have the same width.
    if (bias && bias->sixteenBit != sixteen) throw VulkanError(VulkanFault::missingFeature, "a product whose bias and weight differ in width");
    std::optional<DeviceTensor> packedBias;
    if (bias) packedBias = r.packed(*bias);
    r.kernels.matmul(r.batch, *left.storage, *right.storage, packedBias ? packedBias->storage.get() : nullptr, *out.storage, shape,
                     sixteen ? Storage::float16Weights : Storage::float32, addend);
    return out;
}

// Part `p` of a bias split with its weight's rows.
const DeviceTensor& partOf(const DeviceTensor& bias, const DeviceTensor& weight, std::size_t p) {
    // uploadWeights splits a bias by its weight's row count, so part p of both covers the same
    // output channels. The check stops a bias that was split differently or not at all, which
    // would add values to the wrong channels.
    if (bias.parts.size() != weight.parts.size() || bias.parts[p].sizes[0] != weight.parts[p].sizes[0])
        throw VulkanError(VulkanFault::tooLarge, "A product's weight is split across buffers and its bias not alike");
    return bias.parts[p];
}

// Where the attention kernel finds a tensor of three ([batch, length, dim]) or four ([batch,
// heads, length, dim]) dimensions in place: its rows' values consecutive; none where they are not.
std::optional<AttentionAccess> attentionAccess(const DeviceTensor& t) {
    const std::size_t rank = t.sizes.size();
    // A last dimension of 1 needs no unit stride, as nothing steps along it. The other strides may
    // be arbitrary as long as they fit 32 bits, which is what lets heads viewed out of a
    // projection be read without a copy.
    if (t.sixteenBit || (rank != 3 && rank != 4) || (t.sizes.back() > 1 && t.strides.back() != 1)) return std::nullopt;
    for (std::size_t d = 0; d + 1 < rank; ++d)
        if (t.strides[d] < 0 || t.strides[d] > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (t.offset > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    AttentionAccess a;
    a.offset = static_cast<std::uint32_t>(t.offset);
    a.batch = static_cast<std::uint32_t>(t.strides[0]);
    a.head = rank == 4 ? static_cast<std::uint32_t>(t.strides[1]) : 0;
    a.row = static_cast<std::uint32_t>(t.strides[rank - 2]);
    return a;
}

// softmax(scale q kᵀ + bias) v over the last two dimensions, every leading one a batch: the fused
// kernel where the shapes allow, else the three steps. The kernel reads q, k and v in place
// where their rows are packed (heads viewed out of a projection's output, keys transposed), and
// writes heads of four dimensions as [batch, length, heads, dim], so that joining the heads
// again after it is a view. `bias`, where given, is added to the scaled scores; a causal one
// (zero on and below the diagonal, -inf above) only hides the later keys.
DeviceTensor attention(Recorder& r, const DeviceTensor& q, const DeviceTensor& keysTransposed, const DeviceTensor& v, float scale,
                       const std::optional<DeviceTensor>& bias = std::nullopt, bool causal = false) {
    const std::size_t rank = q.sizes.size();
    // The kernel does not broadcast: q [.., n, d], the transposed keys [.., d, m] and v [.., m,
    // dv] must have equal leading sizes, and the inner sizes d and m must agree. Shapes that fail
    // this go to the three separate steps below.
    const bool shaped = (rank == 3 || rank == 4) && keysTransposed.sizes.size() == rank && v.sizes.size() == rank &&
                        std::equal(q.sizes.begin(), q.sizes.end() - 2, keysTransposed.sizes.begin()) &&
                        std::equal(q.sizes.begin(), q.sizes.end() - 2, v.sizes.begin()) &&
                        keysTransposed.sizes[rank - 2] == q.sizes[rank - 1] && v.sizes[rank - 2] == keysTransposed.sizes[rank - 1];
    std::vector<std::int64_t> scoreSizes(q.sizes.begin(), q.sizes.end() - 1);
    if (rank >= 2) scoreSizes.push_back(keysTransposed.sizes.back());
    const bool biasShaped = !bias || (bias->sizes.size() <= rank && !bias->sixteenBit &&
                                      broadcastSizes(bias->sizes, scoreSizes) == scoreSizes);
    if (shaped && biasShaped && q.numel() > 0 && v.numel() > 0) {
        DeviceTensor keys = keysTransposed;
        // Turns the transposed keys back to rows of d values. For keys that came from a transpose
        // this undoes it, and their rows are consecutive again without a copy.
        std::swap(keys.sizes[rank - 1], keys.sizes[rank - 2]);
        std::swap(keys.strides[rank - 1], keys.strides[rank - 2]);
        auto inPlace = [&](const DeviceTensor& t) { return attentionAccess(t) ? t : r.packed(t); };
        const DeviceTensor inQ = inPlace(q), inK = inPlace(keys), inV = inPlace(v);
        const std::int64_t n = q.sizes[rank - 2], d = q.sizes[rank - 1], m = keys.sizes[rank - 2], dv = v.sizes[rank - 1];
        AttentionShape shape;
        shape.batch = narrowIndex(q.sizes[0]);
        shape.heads = rank == 4 ? narrowIndex(q.sizes[1]) : 1;
        shape.queryLength = narrowIndex(n);
        shape.keyLength = narrowIndex(m);
        shape.dim = narrowIndex(d);
        shape.valueDim = narrowIndex(dv);
        shape.scale = scale;
        shape.causal = causal;
        // The output packed as [batch, length, heads, dim], seen as [batch, heads, length, dim].
        DeviceTensor out = r.fresh(rank == 4 ? std::vector<std::int64_t>{q.sizes[0], n, q.sizes[1], dv}
                                             : std::vector<std::int64_t>{q.sizes[0], n, dv});
        // The kernel writes {2, 64, 8, 40} for 2 batches, 8 heads and 64 queries, and callers see
        // the usual {2, 8, 64, 40}. Transposing that back and reshaping it to {2, 64, 320} finds
        // the storage packed.
        if (rank == 4) out = permuted(out, {0, 2, 1, 3});
        AttentionLayouts layouts{*attentionAccess(inQ), *attentionAccess(inK), *attentionAccess(inV), *attentionAccess(out)};
        std::optional<ScoreBias> scoreBias;
        // A causal mask is not bound here: the flag in `shape` is enough for the kernel to hide
        // the later keys.
        if (bias && !causal) {
            const std::vector<std::int64_t> strides = stridesOver(*bias, scoreSizes);
            // The braces hold the offset and the strides over batches, heads and query rows, with
            // the stride along the keys last. Dimensions the bias lacks have stride 0, so one mask
            // serves all the heads.
            scoreBias = ScoreBias{bias->storage.get(),
                                  {narrowIndex(static_cast<std::int64_t>(bias->offset)), narrowIndex(strides[0]),
                                   rank == 4 ? narrowIndex(strides[1]) : 0u, narrowIndex(strides[rank - 2])},
                                  narrowIndex(strides[rank - 1])};
        }
        try {
            r.kernels.attention(r.batch, *inQ.storage, *inK.storage, *inV.storage, *out.storage, shape, &layouts,
                                scoreBias ? &*scoreBias : nullptr);
            return out;
        } catch (const VulkanError& e) {
            // Heads too wide for the device's shared memory: the three steps.
            if (e.fault() != VulkanFault::missingFeature && e.fault() != VulkanFault::tooLarge) throw;
        }
    }
    // The scale goes in as the first product's factor, then come the bias, the softmax over rows
    // and the product with v. The bias is added here even when it is causal, so a caller has to
    // pass the mask along with the flag.
    DeviceTensor scores = product(r, q, keysTransposed, nullptr, scale);
    if (bias) scores = r.elementwise(ElementOperation::add, scores, &*bias, 1.0f);
    DeviceTensor weights = r.fresh(scores.sizes);
    r.kernels.softmax(r.batch, *scores.storage, *weights.storage, narrowIndex(scores.numel() / scores.sizes.back()),
                      narrowIndex(scores.sizes.back()));
    return product(r, weights, v, nullptr, 1.0f);
}

}  // namespace graphrun

// Records the graph into one or more batches, adds copies that pack the results, runs the last
// batch and reads the results back. The lock is held throughout, since the batch, pools and
// kernels serve one run at a time. `inputs` leaves out the module, so inputs[i] is graph input i +
// 1.
c10::IValue GraphExecutor::run(const std::vector<at::Tensor>& inputs) {
    std::lock_guard lock(device_->mutex);
    Device& dev = *device_->device;
    dev.ensureUsable();
    std::unordered_map<const Value*, Slot> values;
    batch_ = std::make_unique<Batch>(dev);
    recorded_ = 0;
    struct Reset {
        GraphExecutor& e;
        // Runs when an exception leaves `run` as well. The batch is dropped before the upload
        // buffers held for it return to the free list. `values` was declared earlier and is
        // destroyed later, so upload buffers it still refers to are held until the next ran().
        ~Reset() {
            e.batch_.reset();
            if (e.uploads_) e.uploads_->ran();
        }
    } reset{*this};
    Recorder r{dev, *device_->kernels, *activations_, *uploads_, *batch_};
    for (std::size_t i = 0; i < inputs.size() && i + 1 < graph_->inputs().size(); ++i) {
        const Value* input = graph_->inputs()[i + 1];
        Slot slot;
        if (deviceValues_[input]) slot.tensor = r.upload(inputs[i]);
        else slot.host = inputs[i];
        values[input] = std::move(slot);
    }
    runBlock(*graph_->block(), values, true);

    // The results, packed, then read back once the work has run.
    std::vector<std::pair<at::Tensor, DeviceTensor>> readBack;
    std::function<c10::IValue(const Slot&)> result = [&](const Slot& slot) -> c10::IValue {
        if (slot.tensor) {
            // A new recorder, because flushIfLong may have replaced the batch that `r` refers to.
            Recorder again{dev, *device_->kernels, *activations_, *uploads_, *batch_};
            DeviceTensor packed = again.packed(*slot.tensor);
            // Returned now but filled only after the batch has run. `readBack` keeps each host
            // tensor paired with its packed copy and holds the copy's buffer until the download.
            at::Tensor host = at::empty(packed.sizes, at::kFloat);
            readBack.emplace_back(host, packed);
            return host;
        }
        if (slot.list) {
            std::vector<c10::IValue> items;
            for (const auto& item : *slot.list) items.push_back(result(item));
            // Lists come back as tuples, nested the way their slots are.
            return c10::ivalue::Tuple::create(std::move(items));
        }
        return slot.host;
    };
    std::vector<c10::IValue> outputs;
    for (const Value* output : graph_->outputs()) outputs.push_back(result(values.at(output)));
    // The packing copies above are part of this batch, so it has to run before the downloads read
    // them.
    batch_->run();
    for (auto& [host, packed] : readBack)
        if (host.nbytes() > 0)
            dev.download(*packed.storage, std::span<std::byte>(static_cast<std::byte*>(host.data_ptr()), host.nbytes()));
    // A single output is returned bare, several as one tuple in graph order.
    return outputs.size() == 1 ? outputs.front() : c10::ivalue::Tuple::create(std::move(outputs));
}

void GraphExecutor::flushIfLong() {
    // The exchange clears the fault while reading it, so it is thrown once even if several
    // executors get here together.
    const int fault = injectedFault.exchange(-1);
    if (fault >= 0) throw VulkanError(static_cast<VulkanFault>(fault), "an injected fault");
    // Long calls run in parts, so that a cancel stops them between parts.
    if (++recorded_ < 48) return;
    // Reached at the 48th operation counted since the batch was begun. Only after the batch has
    // run may its upload buffers be written again, hence the order of these two calls; what
    // follows is recorded into a new batch.
    batch_->run();
    uploads_->ran();
    batch_ = std::make_unique<Batch>(*device_->device);
    recorded_ = 0;
    // The only place in the recording where a cancel is noticed, so a call of fewer than 48
    // counted operations runs to its end.
    if (threadCancelled()) stopAtCancellation();
}

void GraphExecutor::runBlock(torch::jit::Block& block, std::unordered_map<const Value*, Slot>& values, bool top) {
    for (Node* node : block.nodes()) {
        runNode(*node, values);
        // lastUses_ names top-level nodes, so values made or read inside a branch are freed once
        // the whole `if` is done. Erasing a slot drops its share of the storage, and a buffer
        // nobody else holds can then serve the next operation.
        if (!top) continue;
        if (auto it = lastUses_.find(node); it != lastUses_.end())
            for (const Value* v : it->second) values.erase(v);
    }
}

// Constants and attributes fill their slot directly, nodes without device inputs run on the host
// with the runtime's own operators, and the rest record work for the device. Each way ends by
// writing the node's outputs into `values`, where later nodes look for them.
void GraphExecutor::runNode(Node& node, std::unordered_map<const Value*, Slot>& values) {
    const std::string kind = node.kind().toQualString();
    if (kind == "prim::Constant") {
        values[node.output()].host = *torch::jit::toIValue(node.output());
        return;
    }
    if (kind == "prim::GetAttr") {
        Slot slot;
        // Uploaded weights are found in weights_; submodules, integer tensors and embedding tables
        // pass on as host values.
        if (auto w = weights_.find(node.output()); w != weights_.end()) slot.tensor = w->second;
        else slot.host = attributes_.at(node.output());
        values[node.output()] = std::move(slot);
        return;
    }
    const auto slotOf = [&](std::size_t i) -> const Slot& { return values.at(node.input(i)); };
    bool device = false;
    for (const Value* input : node.inputs()) device = device || deviceValues_[input];
    if (kind == "prim::If") {
        // Handled ahead of the host path, because an `if` whose condition is a host value may
        // still have device work in its branches. Only the branch taken is recorded, and its
        // outputs are copied to those of the node, sharing their tensors.
        const bool condition = slotOf(0).host.toBool();
        torch::jit::Block& taken = *node.blocks()[condition ? 0 : 1];
        runBlock(taken, values, false);
        for (std::size_t i = 0; i < node.outputs().size(); ++i) values[node.output(i)] = values.at(taken.outputs()[i]);
        return;
    }
    if (!device) {
        // Host work, as the graph says.
        torch::jit::Stack stack;
        for (const Value* input : node.inputs()) stack.push_back(values.at(input).host);
        if (kind == "prim::ListConstruct") {
            // The element type is taken from the graph and not from the items, so an empty list
            // has its type as well.
            c10::impl::GenericList list(node.output()->type()->expectRef<c10::ListType>().getElementType());
            for (auto& item : stack) list.push_back(std::move(item));
            stack = {c10::IValue(std::move(list))};
        } else if (kind == "prim::TupleConstruct") {
            stack = {c10::ivalue::Tuple::create(std::move(stack))};
        } else if (kind == "prim::ListUnpack") {
            const auto items = stack[0].toListRef();
            stack.assign(items.begin(), items.end());
        } else if (kind == "prim::TupleUnpack") {
            const auto tuple = stack[0].toTuple();
            stack.assign(tuple->elements().begin(), tuple->elements().end());
        } else if (kind == "prim::TupleIndex") {
            auto tuple = stack[0].toTuple();
            std::int64_t i = stack[1].toInt();
            if (i < 0) i += static_cast<std::int64_t>(tuple->elements().size());
            stack = {tuple->elements().at(static_cast<std::size_t>(i))};
        } else if (kind == "prim::unchecked_cast") {
        } else {
            auto operation = operations_.find(&node);
            // The operator is looked up on the node's first run and kept by node, so that later
            // runs of this executor save the lookup.
            if (operation == operations_.end()) operation = operations_.emplace(&node, node.getOperation()).first;
            operation->second(stack);
        }
        for (std::size_t i = 0; i < node.outputs().size(); ++i) {
            // Rows looked up in a 16-bit table (T5's embedding) carry on in 32-bit floats, as
            // on the device: the host runtime lacks some 16-bit kernels (rsqrt).
            if (stack[i].isTensor() && node.kind() != c10::prim::GetAttr) {
                const at::Tensor& t = stack[i].toTensor();
                if (t.scalar_type() == at::kHalf || t.scalar_type() == at::kBFloat16) stack[i] = t.to(at::kFloat);
            }
            values[node.output(i)].host = stack[i];
        }
        return;
    }
    if (skipped_.count(&node)) return;  // computed by the attention after it
    if (fusedInto_.count(&node) && kind == "aten::silu") return;  // computed with its group norm
    if (fusedInto_.count(&node) && kind == "aten::gelu") return;  // computed by the product reading it

    // Made anew for each node, since the batch may have been replaced after the node before.
    Recorder r{*device_->device, *device_->kernels, *activations_, *uploads_, *batch_};
    const Op op = operationTable().at(kind);
    // Lets a host tensor or a number stand where a tensor is expected by uploading it. Each call
    // uploads again, so cases that need the tensor twice keep the result.
    auto tensorOf = [&](std::size_t i) -> DeviceTensor {
        const Slot& s = slotOf(i);
        if (s.tensor) return *s.tensor;
        return r.upload(hostTensor(s.host));
    };
    auto hostOf = [&](std::size_t i) -> const c10::IValue& { return slotOf(i).host; };
    auto setTensor = [&](DeviceTensor t, std::size_t output = 0) {
        // A new slot each time, so `summed` starts out false and nothing is left of an earlier
        // value.
        Slot s;
        s.tensor = std::move(t);
        values[node.output(output)] = std::move(s);
    };
    auto setHost = [&](c10::IValue v, std::size_t output = 0) {
        Slot s;
        s.host = std::move(v);
        values[node.output(output)] = std::move(s);
    };
    auto setList = [&](std::vector<DeviceTensor> parts) {
        Slot s;
        s.list = std::make_shared<std::vector<Slot>>();
        for (auto& part : parts) {
            Slot item;
            item.tensor = std::move(part);
            s.list->push_back(std::move(item));
        }
        values[node.output()] = std::move(s);
    };
    // An input beyond the end counts as none, which covers operator forms with fewer arguments.
    // The `host` of a device value is none too; optionalTensor therefore asks onDevice before it
    // takes an input as absent.
    auto isNone = [&](std::size_t i) { return i >= node.inputs().size() || hostOf(i).isNone(); };
    auto optionalTensor = [&](std::size_t i) -> std::optional<DeviceTensor> {
        if (isNone(i) && !slotOf(i).onDevice()) return std::nullopt;
        return tensorOf(i);
    };
    // The addend this product's fused sum reads, where it has one that fits its output.
    auto fusedAddend = [&](const std::vector<std::int64_t>& outSizes, std::size_t rowsFrom,
                           std::size_t columnsFrom) -> std::optional<Addend> {
        // None where no sum was planned for this node, where the other side turned out to be a
        // host value, or where its strides do not fit the kernel. The sum then runs as a step of
        // its own.
        const auto fused = fusedSums_.find(&node);
        if (fused == fusedSums_.end()) return std::nullopt;
        const Slot& other = values.at(fused->second.addend);
        if (!other.tensor) return std::nullopt;
        return addendOver(*other.tensor, outSizes, rowsFrom, columnsFrom);
    };
    // A binary arithmetic operation: `a op (scale b)` with either side a tensor or a number.
    auto arithmetic = [&](ElementOperation tensorOp, bool subtract, bool reversed) {
        // `reversed` makes input 1 the left operand, as rsub(x, y) means y - x. A host number on
        // the right becomes a constant of a single-input pass instead of an uploaded tensor: x - 3
        // with an alpha of 2 runs as affine with 1 and -6.
        const std::size_t first = reversed ? 1 : 0, second = reversed ? 0 : 1;
        double scale = 1;
        if (node.inputs().size() > 2) scale = scalarOf(slotOf(2)).value_or(1.0);
        const auto number = scalarOf(slotOf(second));
        if (number && slotOf(first).onDevice()) {
            const DeviceTensor a = tensorOf(first);
            const double n = *number;
            // A division is turned into a multiplication by the reciprocal. Operations not named
            // here, such as comparisons, powers and maxima, get the number as the shader's first
            // constant.
            switch (tensorOp) {
            case ElementOperation::add: return r.elementwise(ElementOperation::affine, a, nullptr, 1, float((subtract ? -1 : 1) * scale * n));
            case ElementOperation::multiply: return r.elementwise(ElementOperation::affine, a, nullptr, float(n), 0);
            case ElementOperation::divide: return r.elementwise(ElementOperation::affine, a, nullptr, float(1.0 / n), 0);
            default: return r.elementwise(tensorOp, a, nullptr, float(n));
            }
        }
        // With the number on the left the tensor's factor carries the sign: rsub(x, 1) runs as
        // affine with -1 and 1, which is 1 - x.
        const auto leading = scalarOf(slotOf(first));
        if (leading && (tensorOp == ElementOperation::add || tensorOp == ElementOperation::multiply)) {
            // n + s b, n - s b, n b
            const DeviceTensor b = tensorOf(second);
            if (tensorOp == ElementOperation::multiply) return r.elementwise(ElementOperation::affine, b, nullptr, float(*leading), 0);
            return r.elementwise(ElementOperation::affine, b, nullptr, float((subtract ? -1 : 1) * scale), float(*leading));
        }
        // Two tensors, or a number on the left of an operation that is neither a sum nor a
        // product; tensorOf uploads such a number and it is broadcast.
        const DeviceTensor a = tensorOf(first), b = tensorOf(second);
        if (tensorOp == ElementOperation::add) return r.elementwise(subtract ? ElementOperation::subtract : ElementOperation::add, a, &b, float(scale));
        return r.elementwise(tensorOp, a, &b);
    };

    switch (op) {
    case Op::linear: {
        DeviceTensor x = tensorOf(0);
        if (!x.packed() && slotOf(0).tensor && node.input(0)->uses().size() > 1) {
            // Packed once for every layer reading it (the text conditioning each cross-attention projects).
            x = r.packed(x);
            values[node.input(0)].tensor = x;
        } else {
            x = r.packed(x);
        }
        const DeviceTensor w = tensorOf(1);
        const auto bias = optionalTensor(2);
        // x [..., K] times the weight [N, K] transposed; a weight in parts gives the output's
        // columns part by part.
        DeviceTensor flat = viewAs(x, {-1, x.sizes.back()});
        auto transposed = [](DeviceTensor t) {
            std::swap(t.sizes[0], t.sizes[1]);
            std::swap(t.strides[0], t.strides[1]);
            return t;
        };
        // The output keeps the leading sizes of x and takes its last from the weight. An x of {2,
        // 77, 768} with a weight of {320, 768} is computed as {154, 768} times {768, 320} and seen
        // as {2, 77, 320}.
        std::vector<std::int64_t> sizes = x.sizes;
        sizes.back() = w.sizes[0];
        // A sum after the product is fused into it only where the weight is whole.
        const std::optional<Addend> addend = w.parts.empty() ? fusedAddend(sizes, 0, sizes.size() - 1) : std::nullopt;
        DeviceTensor out;
        if (w.parts.empty()) {
            out = product(r, flat, transposed(w), bias ? &*bias : nullptr, 1.0f, addend ? &*addend : nullptr);
        } else {
            out = r.fresh({flat.sizes[0], w.sizes[0]});
            std::int64_t at = 0;
            for (std::size_t p = 0; p < w.parts.size(); ++p) {
                // A part of the weight gives the columns of its own rows: parts of 2048, 2048 and
                // 1024 rows land at columns 0, 2048 and 4096 of the output.
                const DeviceTensor piece = product(r, flat, transposed(w.parts[p]), bias ? &partOf(*bias, w, p) : nullptr, 1.0f);
                r.copyInto(piece, narrowed(out, 1, at, w.parts[p].sizes[0]));
                at += w.parts[p].sizes[0];
            }
        }
        setTensor(viewAs(out, sizes));
        // Comes after setTensor, which replaces the whole slot and would clear the mark. Op::add
        // reads it to know that the sum is made already.
        values[node.output()].summed = addend.has_value();
        break;
    }
    case Op::conv2d: {
        // Read in place where its four dimensions step forwards (a channels-last view), else packed.
        DeviceTensor x = tensorOf(0);
        const bool stepsForward = x.sizes.size() == 4 && !x.sixteenBit && x.offset <= std::numeric_limits<std::uint32_t>::max() &&
                                  std::all_of(x.strides.begin(), x.strides.end(),
                                              [](std::int64_t s) { return s >= 0 && s <= std::numeric_limits<std::uint32_t>::max(); });
        if (!stepsForward) x = r.packed(x);
        const DeviceTensor w = tensorOf(1);
        const auto bias = optionalTensor(2);
        const auto stride = intList(hostOf(3)), padding = intList(hostOf(4)), dilation = intList(hostOf(5));
        const std::int64_t groups = hostOf(6).toInt();
        // The kernel takes one stride and one padding for both directions, so a pair must hold
        // equal values; a list of one stands for both.
        auto same = [](const std::vector<std::int64_t>& v) { return v.size() == 1 || v[0] == v[1]; };
        if (groups != 1 || std::any_of(dilation.begin(), dilation.end(), [](std::int64_t d) { return d != 1; }) || !same(stride) ||
            !same(padding) || x.sizes.size() != 4)
            throw VulkanError(VulkanFault::missingFeature, "a grouped, dilated or unevenly strided or padded convolution");
        ConvolutionShape shape;
        shape.images = narrowIndex(x.sizes[0]);
        shape.inChannels = narrowIndex(x.sizes[1]);
        shape.height = narrowIndex(x.sizes[2]);
        shape.width = narrowIndex(x.sizes[3]);
        shape.outChannels = narrowIndex(w.sizes[0]);
        shape.kernelHeight = narrowIndex(w.sizes[2]);
        shape.kernelWidth = narrowIndex(w.sizes[3]);
        shape.stride = narrowIndex(stride[0]);
        shape.padding = narrowIndex(padding[0]);
        // Written channels-last where its one reader moves the channels last (a transformer's
        // pixels as rows), so that reading is a view.
        const auto& uses = node.output()->uses();
        const bool channelsLast = w.parts.empty() && uses.size() == 1 && uses[0].user->kind().toQualString() == std::string("aten::permute") &&
                                  constantInts(uses[0].user->input(1)) == std::vector<std::int64_t>{0, 2, 3, 1};
        const std::int64_t oh = shape.outHeight(), ow = shape.outWidth();
        // Stored as {images, height, width, channels} and seen in the usual order through a
        // permutation, so the shape is what other steps expect. The permute that follows undoes
        // this one and finds packed storage.
        DeviceTensor out = channelsLast ? permuted(r.fresh({x.sizes[0], oh, ow, w.sizes[0]}), {0, 3, 1, 2})
                                        : r.fresh({x.sizes[0], w.sizes[0], oh, ow});
        if (bias && bias->sixteenBit != w.sixteenBit)
            throw VulkanError(VulkanFault::missingFeature, "a convolution whose bias and weight differ in width");
        const Storage storage = w.sixteenBit ? Storage::float16Weights : Storage::float32;
        // Images are the batches, channels the rows and pixels the columns. A projection of {2,
        // 320, 1, 1} added to {2, 320, 64, 64} is read with strides 320, 1 and 0, so each
        // channel's value repeats over its pixels.
        const std::optional<Addend> addend = w.parts.empty() ? fusedAddend(out.sizes, 1, 2) : std::nullopt;
        if (w.parts.empty()) {
            // The input is described by its offset and four strides. The output needs only three,
            // as its pixels run on row after row: the step from one pixel to the next is the
            // channel count where channels come last, and 1 otherwise.
            const ConvolutionStrides strides{static_cast<std::uint32_t>(x.offset), narrowIndex(x.strides[0]), narrowIndex(x.strides[1]),
                                             narrowIndex(x.strides[2]), narrowIndex(x.strides[3]), narrowIndex(out.strides[0]),
                                             narrowIndex(out.strides[1]), narrowIndex(channelsLast ? out.strides[3] : 1)};
            r.kernels.conv2d(r.batch, *x.storage, *r.packed(w).storage, bias ? r.packed(*bias).storage.get() : nullptr, *out.storage,
                             shape, storage, addend ? &*addend : nullptr, &strides);
        } else {
            // A weight in parts gives the output's channels part by part.
            const DeviceTensor input = r.packed(x);
            std::int64_t at = 0;
            for (std::size_t p = 0; p < w.parts.size(); ++p) {
                const DeviceTensor& part = w.parts[p];
                // The parts differ only in how many output channels they make; stride, padding and
                // input are the same for each. The pieces are then copied to consecutive channels
                // of the output.
                ConvolutionShape partShape = shape;
                partShape.outChannels = narrowIndex(part.sizes[0]);
                DeviceTensor piece = r.fresh({x.sizes[0], part.sizes[0], oh, ow});
                r.kernels.conv2d(r.batch, *input.storage, *part.storage, bias ? partOf(*bias, w, p).storage.get() : nullptr, *piece.storage,
                                 partShape, storage);
                r.copyInto(piece, narrowed(out, 1, at, part.sizes[0]));
                at += part.sizes[0];
            }
        }
        setTensor(out);
        values[node.output()].summed = addend.has_value();
        break;
    }
    case Op::matmul:
    case Op::bmm:
    case Op::mm:
        if (auto fused = attention_.find(&node); fused != attention_.end()) {
            const FusedAttention& a = fused->second;
            // The steps between these values and this product wrote no slots, so the inputs of the
            // whole chain are read here.
            auto read = [&](const Value* v) {
                const Slot& s = values.at(v);
                return s.tensor ? *s.tensor : r.upload(hostTensor(s.host));
            };
            double scale = a.scale ? scalarOf(values.at(a.scale)).value_or(1.0) : 1.0;
            // The kernel multiplies, so scores divided by 8 are passed on with a scale of 0.125.
            if (a.divides) scale = 1.0 / scale;
            DeviceTensor q = read(a.q), keysTransposed = read(a.keysTransposed), v = read(a.v);
            // Heads kept apart where every one of q, k and v could be; joined otherwise.
            if (q.sizes.size() != keysTransposed.sizes.size() || q.sizes.size() != v.sizes.size()) {
                auto joined = [&](DeviceTensor t) {
                    if (t.sizes.size() != 4 || !headViews_.count(a.q->node())) return t;
                    // {2, 8, 64, 40} becomes {16, 64, 40}, the tensor that the graph's own reshape
                    // describes; transposed keys of {2, 8, 40, 64} become {16, 40, 64} in the same
                    // way.
                    return viewAs(r.packed(t), {t.sizes[0] * t.sizes[1], t.sizes[2], t.sizes[3]});
                };
                q = joined(q);
                keysTransposed = joined(keysTransposed);
                v = joined(v);
            }
            std::optional<DeviceTensor> bias;
            bool causal = false;
            if (a.bias) {
                const Slot& b = values.at(a.bias);
                if (!b.tensor) {
                    const at::Tensor mask = hostTensor(b.host);
                    const std::int64_t n = q.sizes[q.sizes.size() - 2], m = keysTransposed.sizes.back();
                    // Causal means a square float mask with 0 on and below the diagonal and -inf
                    // above it: for n = 3 the first row is 0, -inf, -inf. It is compared value by
                    // value, so a mask that differs in one place is added in the ordinary way.
                    // Only a host mask can be compared here, as a device one cannot be read while
                    // recording.
                    causal = mask.dim() == 2 && n == m && mask.size(0) == n && mask.size(1) == n && mask.is_floating_point() &&
                             at::equal(mask.to(at::kFloat), at::full({n, n}, -INFINITY, at::kFloat).triu(1));
                }
                // Uploaded even for a causal mask, because `attention` adds it when it has to fall
                // back to the separate steps.
                bias = read(a.bias);
            }
            setTensor(attention(r, q, keysTransposed, v, float(scale), bias, causal));
            break;
        }
        setTensor(product(r, tensorOf(0), tensorOf(1), nullptr, 1.0f));
        break;
    case Op::baddbmm:
    case Op::addmm: {
        const double beta = scalarOf(slotOf(3)).value_or(1.0), alpha = scalarOf(slotOf(4)).value_or(1.0);
        DeviceTensor p = product(r, tensorOf(1), tensorOf(2), nullptr, float(alpha));
        // With a beta of 0 the input is not read at all, as in PyTorch, so a NaN in it does not
        // reach the result. Otherwise the result is the scaled product plus beta times the input.
        if (beta != 0) {
            const DeviceTensor input = tensorOf(0);
            p = r.elementwise(ElementOperation::blend, p, &input, 1.0f, float(beta));
        }
        setTensor(p);
        break;
    }
    case Op::add: {
        // Made already by the product on one side.
        bool made = false;
        for (std::size_t side = 0; side < 2 && !made; ++side) {
            const auto fused = fusedSums_.find(node.input(side)->node());
            // The sum counts as made only where it was planned for this very node and the product
            // reported that it took the addend. Otherwise the ordinary addition below runs on the
            // product's plain output.
            if (fused != fusedSums_.end() && fused->second.sum == &node && slotOf(side).summed) {
                setTensor(*slotOf(side).tensor);
                made = true;
            }
        }
        if (made) return;
        setTensor(arithmetic(ElementOperation::add, false, false));
        break;
    }
    case Op::sub: setTensor(arithmetic(ElementOperation::add, true, false)); break;
    case Op::rsub: setTensor(arithmetic(ElementOperation::add, true, true)); break;
    case Op::mul: {
        // A gated GELU: a * gelu(gate), the GELU computed here.
        for (std::size_t side = 0; side < 2; ++side) {
            const Node* producer = node.input(side)->node();
            if (fusedInto_.count(producer) && fusedInto_.at(producer) == &node) {
                // The fused GELU wrote no slot, so its own input is read instead; the constructor
                // moved that input's last use here to keep it from being freed. Counting the
                // operation is done here too, as this path returns early.
                const DeviceTensor a = tensorOf(1 - side), gate = values.at(producer->input(0)).tensor.value();
                setTensor(r.elementwise(ElementOperation::timesGelu, a, &gate));
                flushIfLong();
                return;
            }
        }
        setTensor(arithmetic(ElementOperation::multiply, false, false));
        break;
    }
    case Op::div: {
        if (node.inputs().size() > 2 && !hostOf(2).isNone())
            throw VulkanError(VulkanFault::missingFeature, "a division with rounding");
        if (!slotOf(0).onDevice()) {
            const DeviceTensor a = tensorOf(0), b = tensorOf(1);
            setTensor(r.elementwise(ElementOperation::divide, a, &b));
        } else {
            setTensor(arithmetic(ElementOperation::divide, false, false));
        }
        break;
    }
    case Op::neg: setTensor(r.elementwise(ElementOperation::affine, tensorOf(0), nullptr, -1, 0)); break;
    case Op::unary: {
        // The second input picks the variant. Approximations other than `none` and `tanh` throw,
        // since falling back to the exact form would change the result unnoticed.
        if (kind == "aten::gelu" && node.inputs().size() > 1 && hostOf(1).isString() && hostOf(1).toStringRef() != "none") {
            if (hostOf(1).toStringRef() != "tanh") throw VulkanError(VulkanFault::missingFeature, "GELU approximated by " + hostOf(1).toStringRef());
            setTensor(r.elementwise(ElementOperation::geluTanh, tensorOf(0), nullptr));
            break;
        }
        setTensor(r.elementwise(unaryTable().at(kind), tensorOf(0), nullptr));
        break;
    }
    case Op::compare: setTensor(arithmetic(unaryTable().at(kind), false, false)); break;
    case Op::where: {
        // The second choice everywhere, then the first where the condition holds.
        const DeviceTensor condition = tensorOf(0), first = tensorOf(1), second = tensorOf(2);
        const std::vector<std::int64_t> sizes = broadcastSizes(condition.sizes, broadcastSizes(first.sizes, second.sizes));
        DeviceTensor out = r.fresh(sizes);
        r.copyInto(second, out);
        if (out.numel() > 0) {
            const StridedWork work = stridedWork(sizes, {&out, &first, &condition});
            r.kernels.strided(r.batch, ElementOperation::replaceWhere, work.size, *first.storage, work.accesses[1], condition.storage.get(),
                              work.accesses[2], *out.storage, work.accesses[0]);
        }
        setTensor(out);
        break;
    }
    case Op::maximum: setTensor(arithmetic(ElementOperation::maximum, false, false)); break;
    case Op::minimum: setTensor(arithmetic(ElementOperation::minimum, false, false)); break;
    case Op::pow: setTensor(arithmetic(ElementOperation::power, false, false)); break;
    case Op::clamp:
    case Op::clampMin: {
        // A missing bound becomes an infinity, so one kernel serves clamp with one bound or two
        // and clamp_min, which has no upper one.
        const float low = scalarOf(slotOf(1)).has_value() ? float(*scalarOf(slotOf(1))) : -std::numeric_limits<float>::infinity();
        const float high = op == Op::clamp && scalarOf(slotOf(2)) ? float(*scalarOf(slotOf(2))) : std::numeric_limits<float>::infinity();
        setTensor(r.elementwise(ElementOperation::clamp, tensorOf(0), nullptr, low, high));
        break;
    }
    case Op::softmax: {
        DeviceTensor x = tensorOf(0);
        const auto dim = wrapDim(hostOf(1).toInt(), x.sizes.size());
        const std::int64_t last = static_cast<std::int64_t>(x.sizes.size()) - 1;
        std::vector<std::int64_t> order(x.sizes.size());
        std::iota(order.begin(), order.end(), 0);
        // The kernel works along rows, so the chosen dimension changes places with the last, and
        // the same swap as a view restores the order. For {2, 3, 4} and dimension 1 the kernel
        // sees {2, 4, 3}, which is 24 / 3 = 8 rows of 3.
        std::swap(order[dim], order[last]);
        x = r.packed(permuted(x, order));
        DeviceTensor out = r.fresh(x.sizes);
        r.kernels.softmax(r.batch, *x.storage, *out.storage, narrowIndex(x.numel() / x.sizes.back()), narrowIndex(x.sizes.back()));
        setTensor(dim == last ? out : permuted(out, order));
        break;
    }
    case Op::groupNorm: {
        const DeviceTensor x = r.packed(tensorOf(0));
        const auto weight = optionalTensor(2), bias = optionalTensor(3);
        GroupNormShape shape;
        shape.images = narrowIndex(x.sizes[0]);
        shape.channels = narrowIndex(x.sizes[1]);
        // Whatever follows the channels counts as pixels: {2, 320, 64, 64} gives 4096, and a
        // tensor of only images and channels gives 1.
        shape.pixels = narrowIndex(x.numel() / std::max<std::int64_t>(x.sizes[0] * x.sizes[1], 1));
        shape.groups = narrowIndex(hostOf(1).toInt());
        shape.epsilon = static_cast<float>(hostOf(4).toDouble());
        const Node* silu = nullptr;
        // fusedInto_ leads from the SiLU to its norm, so the SiLU is found by looking for this
        // node among the values. A GELU entry cannot match, as it points to a multiplication.
        for (const auto& [fused, into] : fusedInto_)
            if (into == &node) silu = fused;
        shape.silu = silu != nullptr;
        DeviceTensor out = r.fresh(x.sizes);
        std::optional<DeviceTensor> w, b;
        if (weight) w = r.packed(*weight);
        if (bias) b = r.packed(*bias);
        r.kernels.groupNorm(r.batch, *x.storage, w ? w->storage.get() : nullptr, b ? b->storage.get() : nullptr, *out.storage, shape);
        // The SiLU returns early when its turn comes, so its slot is filled here. It shares its
        // storage with the norm's own slot, which no other step reads.
        if (silu) {
            Slot s;
            s.tensor = out;
            values[silu->output()] = std::move(s);
        }
        setTensor(out);
        break;
    }
    case Op::layerNorm: {
        const DeviceTensor x = r.packed(tensorOf(0));
        const auto shapeList = intList(hostOf(1));
        // The normalised dimensions fold into one width and the rest into rows: {2, 77, 768}
        // normalised over {768} is 154 rows of 768.
        const std::int64_t width = std::accumulate(shapeList.begin(), shapeList.end(), std::int64_t(1), std::multiplies<>());
        const auto weight = optionalTensor(2), bias = optionalTensor(3);
        std::optional<DeviceTensor> w, b;
        if (weight) w = r.packed(*weight);
        if (bias) b = r.packed(*bias);
        DeviceTensor out = r.fresh(x.sizes);
        r.kernels.layerNorm(r.batch, *x.storage, w ? w->storage.get() : nullptr, b ? b->storage.get() : nullptr, *out.storage,
                            narrowIndex(x.numel() / width), narrowIndex(width), static_cast<float>(hostOf(4).toDouble()));
        setTensor(out);
        break;
    }
    case Op::upsampleNearest: {
        const DeviceTensor x = r.packed(tensorOf(0));
        if (x.sizes.size() != 4) throw VulkanError(VulkanFault::missingFeature, "upsampling other than of images");
        std::int64_t outH = 0, outW = 0;
        float scaleY = 0, scaleX = 0;
        const c10::IValue& size = hostOf(1);
        if (!size.isNone()) {
            const auto s = size.toIntVector();
            outH = s[0];
            outW = s[1];
        }
        // The scale factors, as a list (upsample_nearest2d.vec) or two numbers.
        if (node.inputs().size() == 3 && !hostOf(2).isNone()) {
            const auto scales = hostOf(2).toDoubleVector();
            scaleY = float(scales[0]);
            scaleX = float(scales[1]);
        } else if (node.inputs().size() == 4) {
            if (!hostOf(2).isNone()) scaleY = float(hostOf(2).toDouble());
            if (!hostOf(3).isNone()) scaleX = float(hostOf(3).toDouble());
        }
        if (size.isNone()) {
            // Sizes worked out from the scales are rounded down: 19 at a scale of 1.5 gives 28.
            outH = static_cast<std::int64_t>(std::floor(x.sizes[2] * double(scaleY)));
            outW = static_cast<std::int64_t>(std::floor(x.sizes[3] * double(scaleX)));
        } else {
            scaleY = scaleX = 0;  // PyTorch takes the sizes' ratio where sizes are given
            if (node.inputs().size() == 4) {
                if (!hostOf(2).isNone()) scaleY = float(hostOf(2).toDouble());
                if (!hostOf(3).isNone()) scaleX = float(hostOf(3).toDouble());
            }
        }
        // The doubling kernel is used only where both sides double exactly and no other scale was
        // given. Going from 19 to 37, one short of twice the side, takes the general kernel with
        // its explicit sizes.
        DeviceTensor out = r.fresh({x.sizes[0], x.sizes[1], outH, outW});
        if (outH == 2 * x.sizes[2] && outW == 2 * x.sizes[3] && (scaleY == 0 || scaleY == 2) && (scaleX == 0 || scaleX == 2))
            r.kernels.upsampleNearest2(r.batch, *x.storage, *out.storage, narrowIndex(x.sizes[0] * x.sizes[1]), narrowIndex(x.sizes[2]),
                                       narrowIndex(x.sizes[3]));
        else
            r.kernels.resizeNearest(r.batch, *x.storage, *out.storage, narrowIndex(x.sizes[0] * x.sizes[1]), narrowIndex(x.sizes[2]),
                                    narrowIndex(x.sizes[3]), narrowIndex(outH), narrowIndex(outW), scaleY, scaleX);
        setTensor(out);
        break;
    }
    case Op::cat:
    case Op::stack: {
        const Slot& list = slotOf(0);
        std::vector<DeviceTensor> parts;
        if (list.list) {
            // A list on the device may hold host items among its tensors; those are uploaded.
            for (const auto& item : *list.list) parts.push_back(item.tensor ? *item.tensor : r.upload(hostTensor(item.host)));
        } else {
            for (const auto& item : list.host.toListRef()) parts.push_back(r.upload(hostTensor(item)));
        }
        if (op == Op::stack) {
            // Stacking is concatenation along a new dimension of size 1: two tensors of {4, 8} at
            // dimension 0 become {1, 4, 8} each and join to {2, 4, 8}. The rank is counted with
            // the new dimension, so -1 places it last.
            const auto dim = wrapDim(hostOf(1).toInt(), parts.front().sizes.size() + 1);
            for (auto& p : parts) {
                std::vector<std::int64_t> sizes = p.sizes;
                sizes.insert(sizes.begin() + dim, 1);
                p = viewAs(r.packed(p), sizes);
            }
        }
        // Empty one-dimensional tensors join nothing, as in the host runtime.
        std::erase_if(parts, [](const DeviceTensor& p) { return p.sizes.size() == 1 && p.sizes[0] == 0; });
        // For a stack the parts have their extra dimension by now, so the same argument resolves
        // to the same place as above.
        const auto dim = wrapDim(hostOf(1).toInt(), parts.front().sizes.size());
        std::vector<std::int64_t> sizes = parts.front().sizes;
        sizes[dim] = 0;
        for (const auto& p : parts) sizes[dim] += p.sizes[dim];
        DeviceTensor out = r.fresh(sizes);
        std::int64_t at = 0;
        for (const auto& p : parts) {
            // Each part fills its own window of the output: lengths 3 and 5 start at 0 and 3.
            r.copyInto(p, narrowed(out, dim, at, p.sizes[dim]));
            at += p.sizes[dim];
        }
        setTensor(out);
        break;
    }
    case Op::pad: {
        const DeviceTensor x = r.packed(tensorOf(0));
        const auto pads = intList(hostOf(1));
        const float value = float(scalarOf(slotOf(2)).value_or(0.0));
        if (x.sizes.size() < 2 || pads.size() > 4 || std::any_of(pads.begin(), pads.end(), [](std::int64_t p) { return p < 0; }))
            throw VulkanError(VulkanFault::missingFeature, "padding beyond the last two dimensions, or cropping");
        // The amounts come innermost first, as left, right, top, bottom. {1, 2, 3, 4} on an image
        // of 5 rows and 6 columns gives 5 + 3 + 4 = 12 rows and 6 + 1 + 2 = 9 columns.
        const std::int64_t left = pads[0], right = pads.size() > 1 ? pads[1] : 0;
        const std::int64_t top = pads.size() > 2 ? pads[2] : 0, bottom = pads.size() > 3 ? pads[3] : 0;
        const std::int64_t h = x.sizes[x.sizes.size() - 2], w = x.sizes.back();
        std::vector<std::int64_t> sizes = x.sizes;
        sizes[sizes.size() - 2] = h + top + bottom;
        sizes.back() = w + left + right;
        DeviceTensor out = r.fresh(sizes);
        r.kernels.pad(r.batch, *x.storage, *out.storage, narrowIndex(x.numel() / std::max<std::int64_t>(h * w, 1)), narrowIndex(h),
                      narrowIndex(w), narrowIndex(sizes[sizes.size() - 2]), narrowIndex(sizes.back()), narrowIndex(top), narrowIndex(left),
                      value);
        setTensor(out);
        break;
    }
    case Op::mean:
    case Op::sum: {
        const DeviceTensor x = tensorOf(0);
        std::vector<std::int64_t> dims;
        bool keep = false;
        // The form with a dimension list has at least three inputs, the third saying whether to
        // keep the reduced dimensions. With fewer inputs, or with no list or an empty one, the
        // reduction covers the whole tensor.
        if (node.inputs().size() >= 3 && !hostOf(1).isNone() && (hostOf(1).isIntList() || hostOf(1).isInt())) {
            for (auto d : intList(hostOf(1))) dims.push_back(wrapDim(d, x.sizes.size()));
            keep = hostOf(2).toBool();
        }
        if (dims.empty())
            for (std::size_t d = 0; d < x.sizes.size(); ++d) dims.push_back(static_cast<std::int64_t>(d));
        std::vector<std::int64_t> order, kept, reducedSizes;
        std::int64_t width = 1;
        for (std::size_t d = 0; d < x.sizes.size(); ++d)
            if (std::find(dims.begin(), dims.end(), std::int64_t(d)) == dims.end()) {
                // Kept dimensions go first in their old order and the reduced ones last, so that
                // each result is the reduction of one consecutive row. {2, 3, 4} reduced over
                // dimension 1 is arranged as {2, 4, 3}: 8 rows of 3.
                order.push_back(static_cast<std::int64_t>(d));
                kept.push_back(x.sizes[d]);
            }
        for (auto d : dims) {
            order.push_back(d);
            width *= x.sizes[d];
        }
        const DeviceTensor arranged = r.packed(permuted(x, order));
        const std::int64_t rows = arranged.numel() / std::max<std::int64_t>(width, 1);
        DeviceTensor out = r.fresh({rows});
        r.kernels.reduceRows(r.batch, op == Op::mean ? RowReduction::mean : RowReduction::sum, *arranged.storage, *out.storage,
                             narrowIndex(rows), narrowIndex(width));
        // Both shapes describe the same values: in that example {2, 1, 4} where the reduced
        // dimension is kept, and {2, 4} where it is not.
        if (keep) {
            reducedSizes = x.sizes;
            for (auto d : dims) reducedSizes[d] = 1;
        } else {
            reducedSizes = kept;
        }
        setTensor(viewAs(out, reducedSizes));
        break;
    }
    case Op::avgPool: {
        const DeviceTensor x = tensorOf(0);
        const auto kernel = intList(hostOf(1));
        auto stride = intList(hostOf(2));
        const auto padding = intList(hostOf(3));
        // An empty stride means that the windows step by their own size, as in PyTorch.
        if (stride.empty()) stride = kernel;
        const std::int64_t kh = kernel[0], kw = kernel.size() > 1 ? kernel[1] : kernel[0];
        const std::int64_t sh = stride[0], sw = stride.size() > 1 ? stride[1] : stride[0];
        const bool ceil = hostOf(4).toBool();
        if (kh != sh || kw != sw || std::any_of(padding.begin(), padding.end(), [](std::int64_t p) { return p != 0; }) || ceil ||
            x.sizes.size() != 4 || (node.inputs().size() > 6 && !hostOf(6).isNone()))
            throw VulkanError(VulkanFault::missingFeature, "average pooling other than over whole, separate windows");
        // The division drops rows and columns that do not fill a window: 9 rows with a kernel of 2
        // give 4 windows over the first 8.
        const std::int64_t oh = x.sizes[2] / kh, ow = x.sizes[3] / kw;
        // [N, C, oh, kh, ow, kw] read as [N, C, oh, ow, kh, kw], then each window's mean.
        DeviceTensor windows = narrowed(narrowed(x, 2, 0, oh * kh), 3, 0, ow * kw);
        DeviceTensor six;
        six.storage = windows.storage;
        six.offset = windows.offset;
        six.sizes = {x.sizes[0], x.sizes[1], oh, ow, kh, kw};
        // One step between windows is kh rows or kw columns of the image; within a window the
        // strides are the image's own. Packing this view puts the values of each window next to
        // each other, which is how reduceRows wants them.
        six.strides = {x.strides[0], x.strides[1], x.strides[2] * kh, x.strides[3] * kw, x.strides[2], x.strides[3]};
        const DeviceTensor arranged = r.packed(six);
        const std::int64_t rows = x.sizes[0] * x.sizes[1] * oh * ow;
        DeviceTensor out = r.fresh({x.sizes[0], x.sizes[1], oh, ow});
        r.kernels.reduceRows(r.batch, RowReduction::mean, *arranged.storage, *out.storage, narrowIndex(rows), narrowIndex(kh * kw));
        setTensor(out);
        break;
    }
    case Op::repeat: {
        const DeviceTensor x = tensorOf(0);
        const auto repeats = intList(hostOf(1));
        // Each dimension d becomes [repeats[d], size[d]] read with stride 0 over the repeats.
        const std::size_t lead = repeats.size() - x.sizes.size();
        DeviceTensor spread;
        spread.storage = x.storage;
        spread.offset = x.offset;
        std::vector<std::int64_t> finalSizes;
        for (std::size_t i = 0; i < repeats.size(); ++i) {
            // {2, 3} repeated {2, 2} spreads to {2, 2, 2, 3}, with strides {0, 3, 0, 1} for a
            // packed source. Copying that and reading it as {4, 6} gives the tiled tensor.
            // Dimensions the tensor lacks count as 1 with stride 0.
            const std::int64_t size = i < lead ? 1 : x.sizes[i - lead];
            const std::int64_t stride = i < lead ? 0 : x.strides[i - lead];
            spread.sizes.push_back(repeats[i]);
            spread.strides.push_back(0);
            spread.sizes.push_back(size);
            spread.strides.push_back(stride);
            finalSizes.push_back(repeats[i] * size);
        }
        setTensor(viewAs(r.elementwise(ElementOperation::copy, spread, nullptr), finalSizes));
        break;
    }
    case Op::repeatInterleave: {
        const DeviceTensor x = tensorOf(0);
        if (!hostOf(1).isInt() || isNone(2))
            throw VulkanError(VulkanFault::missingFeature, "repeat_interleave other than by a number along a dimension");
        const std::int64_t times = hostOf(1).toInt();
        const auto dim = wrapDim(hostOf(2).toInt(), x.sizes.size());
        DeviceTensor spread = x;
        // The repeats go right after the dimension, so each entry is repeated beside itself: [a,
        // b] twice gives [a, a, b, b], where aten::repeat gives [a, b, a, b].
        spread.sizes.insert(spread.sizes.begin() + dim + 1, times);
        spread.strides.insert(spread.strides.begin() + dim + 1, 0);
        std::vector<std::int64_t> finalSizes = x.sizes;
        finalSizes[dim] *= times;
        setTensor(viewAs(r.elementwise(ElementOperation::copy, spread, nullptr), finalSizes));
        break;
    }
    case Op::fillLike: {
        const DeviceTensor x = tensorOf(0);
        // `x` lends only its shape; full_like brings its value as the second input.
        const float value = kind == "aten::zeros_like" ? 0.0f : kind == "aten::ones_like" ? 1.0f : float(*scalarOf(slotOf(1)));
        setTensor(r.elementwise(ElementOperation::fill, x, nullptr, value));
        break;
    }
    case Op::identity: {
        // Casts among floating types (the device computes in 32-bit floats), detach, dropout at
        // inference, contiguous (kernels pack what they need).
        if (kind == "aten::to") {
            // The position is asked of the schema because the forms of aten::to have their dtype
            // in different places or not at all.
            if (const auto index = node.schema().argumentIndexWithName("dtype")) {
                const c10::IValue& type = hostOf(static_cast<std::size_t>(*index));
                if (type.isInt() && !c10::isFloatingType(static_cast<c10::ScalarType>(type.toInt())))
                    throw VulkanError(VulkanFault::missingFeature, "a cast of a device tensor to integers");
            }
        }
        if (kind == "aten::dropout" && hostOf(2).toBool()) throw VulkanError(VulkanFault::missingFeature, "dropout in training");
        // The result shares the storage of the input; no copy is recorded, not even for a tensor
        // that is not packed.
        setTensor(tensorOf(0));
        break;
    }
    case Op::clone: setTensor(r.elementwise(ElementOperation::copy, tensorOf(0), nullptr)); break;
    case Op::view: {
        const DeviceTensor x = tensorOf(0);
        // Works out a -1 through a one-dimensional tensor that has only the element count, so that
        // the target shape is known before deciding whether to pack.
        std::vector<std::int64_t> sizes = viewAs(DeviceTensor{nullptr, 0, {x.numel()}, {1}}, intList(hostOf(1))).sizes;
        // A view to its own shape is the tensor as it is; heads joined into the batch for an
        // attention stay apart as a view it reads in place.
        if (sizes == x.sizes || (headViews_.count(&node) && x.sizes.size() == 4 &&
                                 sizes == std::vector<std::int64_t>{x.sizes[0] * x.sizes[1], x.sizes[2], x.sizes[3]})) {
            setTensor(x);
            break;
        }
        // New sizes can be laid over the storage only where the elements lie in row order, so a
        // transposed or sliced tensor is copied first.
        setTensor(viewAs(r.packed(x), sizes));
        break;
    }
    case Op::flatten: {
        const DeviceTensor x = r.packed(tensorOf(0));
        // A scalar has no dimensions to join and becomes a tensor of one element, as in PyTorch.
        if (x.sizes.empty()) {
            setTensor(viewAs(x, {1}));
            break;
        }
        const auto start = wrapDim(hostOf(1).toInt(), x.sizes.size()), end = wrapDim(hostOf(2).toInt(), x.sizes.size());
        std::vector<std::int64_t> sizes(x.sizes.begin(), x.sizes.begin() + start);
        // Joins the dimensions from `start` to `end`, both included: {2, 3, 4, 5} from 1 to 2
        // gives {2, 12, 5}.
        sizes.push_back(std::accumulate(x.sizes.begin() + start, x.sizes.begin() + end + 1, std::int64_t(1), std::multiplies<>()));
        sizes.insert(sizes.end(), x.sizes.begin() + end + 1, x.sizes.end());
        setTensor(viewAs(x, sizes));
        break;
    }
    case Op::unsqueeze: {
        DeviceTensor x = tensorOf(0);
        const auto dim = wrapDim(hostOf(1).toInt(), x.sizes.size() + 1);
        // The stride of a dimension of size 1 does not affect which element is read. The value
        // chosen spans the dimension it is put before: for {3, 4} with strides {4, 1} at dimension
        // 1 it is 4 * 1 = 4.
        const std::int64_t stride = dim < static_cast<std::int64_t>(x.sizes.size()) ? x.sizes[dim] * x.strides[dim] : 1;
        x.sizes.insert(x.sizes.begin() + dim, 1);
        x.strides.insert(x.strides.begin() + dim, stride);
        setTensor(x);
        break;
    }
    case Op::squeeze: {
        DeviceTensor x = tensorOf(0);
        std::vector<std::int64_t> dims;
        if (node.inputs().size() > 1) dims = intList(hostOf(1));
        // Naming a dimension drops it only if its size is 1, and without names all those of size 1
        // go: {1, 3, 1} gives {3}, while naming dimension 1 leaves it as it is.
        for (auto& d : dims) d = wrapDim(d, x.sizes.size());
        DeviceTensor out = x;
        out.sizes.clear();
        out.strides.clear();
        for (std::size_t d = 0; d < x.sizes.size(); ++d) {
            const bool named = dims.empty() || std::find(dims.begin(), dims.end(), std::int64_t(d)) != dims.end();
            if (named && x.sizes[d] == 1) continue;
            out.sizes.push_back(x.sizes[d]);
            out.strides.push_back(x.strides[d]);
        }
        setTensor(out);
        break;
    }
    case Op::permute: setTensor(permuted(tensorOf(0), intList(hostOf(1)))); break;
    case Op::transpose:
    case Op::t: {
        const DeviceTensor x = tensorOf(0);
        std::vector<std::int64_t> order(x.sizes.size());
        std::iota(order.begin(), order.end(), 0);
        // The graph means dimensions 1 and 2 of keys whose heads are joined into the batch. With
        // the heads still apart the same two are dimensions 2 and 3, so the node's own arguments
        // are not used here.
        if (headViews_.count(&node) && x.sizes.size() == 4) {
            // The keys' transposition for a fused attention, their heads still apart: the last two.
            std::swap(order[2], order[3]);
        } else if (x.sizes.size() >= 2) {
            const auto a = op == Op::t ? 0 : wrapDim(hostOf(1).toInt(), x.sizes.size());
            const auto b = op == Op::t ? 1 : wrapDim(hostOf(2).toInt(), x.sizes.size());
            std::swap(order[a], order[b]);
        }
        setTensor(permuted(x, order));
        break;
    }
    case Op::expand: setTensor(expanded(tensorOf(0), intList(hostOf(1)))); break;
    case Op::expandAs: {
        const Slot& other = slotOf(1);
        const std::vector<std::int64_t> sizes =
            other.tensor ? other.tensor->sizes : std::vector<std::int64_t>(other.host.toTensor().sizes().begin(), other.host.toTensor().sizes().end());
        setTensor(expanded(tensorOf(0), sizes));
        break;
    }
    case Op::slice: {
        const DeviceTensor x = tensorOf(0);
        const auto dim = wrapDim(hostOf(1).toInt(), x.sizes.size());
        const std::int64_t size = x.sizes[dim];
        std::int64_t start = hostOf(2).isNone() ? 0 : hostOf(2).toInt();
        std::int64_t end = hostOf(3).isNone() ? size : hostOf(3).toInt();
        const std::int64_t step = hostOf(4).toInt();
        // Negative bounds count from the end, then both are clamped, the end to no less than the
        // start, so a slice past the end is empty. With size 10, start -3, no end and step 2, the
        // start is 7 and the length (10 - 7 + 1) / 2 = 2: elements 7 and 9.
        if (start < 0) start += size;
        if (end < 0) end += size;
        start = std::clamp<std::int64_t>(start, 0, size);
        end = std::clamp<std::int64_t>(end, start, size);
        setTensor(narrowed(x, dim, start, (end - start + step - 1) / step, step));
        break;
    }
    case Op::select: {
        const DeviceTensor x = tensorOf(0);
        const auto dim = wrapDim(hostOf(1).toInt(), x.sizes.size());
        std::int64_t index = hostOf(2).toInt();
        if (index < 0) index += x.sizes[dim];
        // The offset carries the choice, so the dimension of size 1 can be dropped afterwards
        // without touching the data.
        DeviceTensor out = narrowed(x, dim, index, 1);
        out.sizes.erase(out.sizes.begin() + dim);
        out.strides.erase(out.strides.begin() + dim);
        setTensor(out);
        break;
    }
    case Op::narrow: {
        const DeviceTensor x = tensorOf(0);
        const auto dim = wrapDim(hostOf(1).toInt(), x.sizes.size());
        std::int64_t start = hostOf(2).toInt();
        if (start < 0) start += x.sizes[dim];
        setTensor(narrowed(x, dim, start, hostOf(3).toInt()));
        break;
    }
    case Op::chunk:
    case Op::split:
    case Op::splitSizes: {
        const DeviceTensor x = tensorOf(0);
        const auto dim = wrapDim(hostOf(2).toInt(), x.sizes.size());
        const std::int64_t size = x.sizes[dim];
        std::vector<std::int64_t> lengths;
        if (op == Op::splitSizes || (op == Op::split && hostOf(1).isIntList())) {
            lengths = hostOf(1).toIntVector();
        } else {
            // Rounds up, so the last piece may be shorter: 10 in 4 chunks gives pieces of 3, 3, 3
            // and 1. Fewer pieces than asked for are possible as well, as 9 in 4 chunks gives
            // three of 3.
            const std::int64_t each = op == Op::chunk ? (size + hostOf(1).toInt() - 1) / hostOf(1).toInt() : hostOf(1).toInt();
            for (std::int64_t at = 0; at < size; at += each) lengths.push_back(std::min(each, size - at));
        }
        std::vector<DeviceTensor> parts;
        std::int64_t at = 0;
        for (auto length : lengths) {
            // The pieces are windows on the same storage, which stays in use until the last of
            // them is released.
            parts.push_back(narrowed(x, dim, at, length));
            at += length;
        }
        setList(std::move(parts));
        break;
    }
    case Op::index: {
        // Rows picked by index tensors on the host (the pooled token of a text encoder): each
        // picked element of the indexed leading dimensions is one copy.
        const DeviceTensor x = tensorOf(0);
        const auto indices = hostOf(1).toListRef();
        std::vector<at::Tensor> hostIndices;
        for (const auto& index : indices) {
            if (index.isNone()) throw VulkanError(VulkanFault::missingFeature, "indexing that skips a dimension");
            hostIndices.push_back(index.toTensor());
        }
        const std::size_t k = hostIndices.size();
        std::vector<std::int64_t> lead(x.sizes.begin(), x.sizes.begin() + k);
        // Numbers the leading positions in row order and lets the host index those numbers, which
        // takes care of broadcasting and negative indices. With leading sizes {2, 77}, the indices
        // [0, 1] and [5, 9] pick 0 * 77 + 5 = 5 and 1 * 77 + 9 = 86.
        const at::Tensor positions = at::arange(std::accumulate(lead.begin(), lead.end(), std::int64_t(1), std::multiplies<>()), at::kLong)
                                         .view(lead);
        c10::List<c10::optional<at::Tensor>> list;
        for (const auto& index : hostIndices) list.push_back(index.to(at::kLong));
        const at::Tensor picked = at::index(positions, list).contiguous();
        // Each picked row is recorded as a dispatch of its own, so the number of rows is bounded.
        if (picked.numel() > 4096) throw VulkanError(VulkanFault::missingFeature, "indexing more than 4096 rows");
        std::vector<std::int64_t> rest(x.sizes.begin() + k, x.sizes.end());
        std::vector<std::int64_t> sizes(picked.sizes().begin(), picked.sizes().end());
        sizes.insert(sizes.end(), rest.begin(), rest.end());
        DeviceTensor out = r.fresh(sizes);
        DeviceTensor rows = viewAs(out, {picked.numel(), -1});
        const auto* flat = picked.data_ptr<std::int64_t>();
        for (std::int64_t i = 0; i < picked.numel(); ++i) {
            // The source element's leading indices from its flat position.
            DeviceTensor source = x;
            std::int64_t position = flat[i];
            // Takes the position apart from the innermost dimension outwards: 86 gives 86 % 77 = 9
            // for dimension 1, then 86 / 77 = 1 for dimension 0. Each index narrows the source
            // further.
            for (std::size_t d = k; d-- > 0;) {
                const std::int64_t index = position % x.sizes[d];
                position /= x.sizes[d];
                source = narrowed(source, static_cast<std::int64_t>(d), index, 1);
            }
            source.sizes.erase(source.sizes.begin(), source.sizes.begin() + k);
            source.strides.erase(source.strides.begin(), source.strides.begin() + k);
            DeviceTensor target = narrowed(rows, 0, i, 1);
            target = viewAs(target, rest.empty() ? std::vector<std::int64_t>{1} : rest);
            // The rows of the new output are packed, so row i begins at i times the row length.
            target.offset = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(rows.sizes[1]);
            r.copyInto(source, target);
        }
        setTensor(out);
        break;
    }
    case Op::size: {
        // Answered from the shape known while recording, so the graph's arithmetic on sizes goes
        // on at the host without waiting for the device.
        const DeviceTensor& x = *slotOf(0).tensor;
        if (node.inputs().size() > 1) setHost(x.sizes[wrapDim(hostOf(1).toInt(), x.sizes.size())]);
        else setHost(c10::IValue(x.sizes));
        return;
    }
    case Op::dim: setHost(static_cast<std::int64_t>(slotOf(0).tensor->sizes.size())); return;
    case Op::numel: setHost(slotOf(0).tensor->numel()); return;
    // Reports 32-bit floats for each device tensor, weights kept in 16 bits included, as results
    // are computed in that type.
    case Op::dtype: setHost(static_cast<std::int64_t>(at::kFloat)); return;
    // Reports the CPU, so a tensor the graph makes on the same device as this one is made on the
    // host, where runNode runs such steps.
    case Op::device: setHost(c10::Device(c10::kCPU)); return;
    case Op::listConstruct:
    case Op::tupleConstruct: {
        Slot s;
        s.list = std::make_shared<std::vector<Slot>>();
        // The slots are copied, but tensors keep sharing their storage and nested lists their
        // vector, so an append to an inner list shows through the outer one.
        for (const Value* input : node.inputs()) s.list->push_back(values.at(input));
        values[node.output()] = std::move(s);
        return;
    }
    case Op::listUnpack:
    case Op::tupleUnpack: {
        // A pointer of its own keeps the list alive while the outputs are written to `values`.
        const auto list = slotOf(0).list;
        for (std::size_t i = 0; i < node.outputs().size(); ++i) values[node.output(i)] = list->at(i);
        return;
    }
    case Op::tupleIndex:
    case Op::getItem: {
        const auto list = slotOf(0).list;
        std::int64_t i = hostOf(1).toInt();
        if (i < 0) i += static_cast<std::int64_t>(list->size());
        // A negative index counts from the end: -1 in a list of three reads entry 2. An index
        // outside the list throws.
        values[node.output()] = list->at(static_cast<std::size_t>(i));
        return;
    }
    case Op::append: {
        Slot list = slotOf(0);
        if (!list.list) {
            // A host list a device tensor joins: its items carried over.
            list.list = std::make_shared<std::vector<Slot>>();
            for (const auto& item : slotOf(0).host.toListRef()) {
                Slot s;
                s.host = item;
                list.list->push_back(s);
            }
            // The converted list replaces the host one under its own graph value, so that later
            // steps naming that list find the device form. Appends and pops after this work on the
            // one shared vector.
            values[node.input(0)] = list;
        }
        list.list->push_back(slotOf(1));
        values[node.output()] = list;
        return;
    }
    case Op::pop: {
        const auto list = slotOf(0).list;
        std::int64_t i = node.inputs().size() > 1 ? hostOf(1).toInt() : -1;
        if (i < 0) i += static_cast<std::int64_t>(list->size());
        // The item is copied out before the erase destroys its slot. Without an index the last one
        // is taken.
        values[node.output()] = list->at(static_cast<std::size_t>(i));
        list->erase(list->begin() + i);
        return;
    }
    case Op::len: setHost(static_cast<std::int64_t>(slotOf(0).list->size())); return;
    case Op::ifNode: return;
    }
    // Counts each case that leaves the switch by `break`, views among them. The cases that return
    // above, such as sizes and list handling, record no work and are not counted.
    flushIfLong();
}

}  // namespace StableDiffusion::runtime::vulkan

#endif
