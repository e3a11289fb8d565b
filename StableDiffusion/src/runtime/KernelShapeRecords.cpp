// The kernel shapes a mixed-precision check computed with, as the precision record keeps them: noted
// while the check runs, written as lines, admitted for the model they are read for, and created
// ahead of the calls that need them when the model loads again.

#include "HeldProducts.h"

#include "HeldKernelCache.h"
#include "HeldProductNodes.h"
#include "WeightPrecision.h"

#include <StableDiffusion/MLModel.h>

#include <torch/csrc/jit/ir/constants.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace StableDiffusion::runtime {

// A kernel shape calls on this thread looked up (or would have, where their weight is not held
// yet) while a KernelShapeRecording lived: a convolution's key, or a product's first five values.
struct RecordedKernel {
    bool convolution;
    std::array<std::int64_t, 14> key;
    bool operator==(const RecordedKernel&) const = default;
};

namespace held {

static_assert(std::is_same_v<ShapeKey, decltype(RecordedKernel::key)>);

namespace {

thread_local std::vector<RecordedKernel>* recordedKernels = nullptr;

}  // namespace

void noteKernel(bool convolution, const ShapeKey& key) {
    if (!recordedKernels || recordedKernels->size() >= keptShapes) return;
    const RecordedKernel kernel{convolution, key};
    if (std::find(recordedKernels->begin(), recordedKernels->end(), kernel) == recordedKernels->end()) {
        recordedKernels->push_back(kernel);
    }
}

bool recordingKernelShapes() { return recordedKernels != nullptr; }

}  // namespace held

namespace {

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
        if (k[0] < 1 || k[1] < 1 || k[2] < 1 || k[3] > 1 || k[4] > static_cast<std::int64_t>(held::ThenWritten::gelu)) {
            return std::nullopt;
        }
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
        if (held::outputSize(k[2 + axis], k[5 + axis], k[7 + axis], k[9 + axis], k[11 + axis] + 1) < 1) return std::nullopt;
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
    const std::int64_t outHeight = held::outputSize(k[2], k[5], k[7], k[9], k[11] + 1),
                       outWidth = held::outputSize(k[3], k[6], k[8], k[10], k[12] + 1);
    if (!fits({k[0], k[1], k[2], k[3]}) || !fits({k[4], k[1], k[5], k[6]}) || !fits({k[0], k[4], outHeight, outWidth})) return std::nullopt;
    return kernel;
}

void prepareKernel(const RecordedKernel& kernel) {
    const auto& k = kernel.key;
    if (!kernel.convolution) {
        held::preparedProductFor(k[0], k[1], k[2], k[3] != 0, static_cast<held::ThenWritten>(k[4]));
        return;
    }
    const held::memory::dims source{k[0], k[1], k[2], k[3]}, weights{k[4], k[1], k[5], k[6]};
    const held::memory::dims destination{k[0], k[4], held::outputSize(k[2], k[5], k[7], k[9], k[11] + 1),
                                         held::outputSize(k[3], k[6], k[8], k[10], k[12] + 1)};
    held::preparedFor(source, weights, destination, {k[7], k[8]}, {k[9], k[10]}, {k[11], k[12]}, k[13] != 0);
}

}  // namespace

KernelShapeRecording::KernelShapeRecording()
    : shapes_(std::make_unique<std::vector<RecordedKernel>>()), outer_(held::recordedKernels) {
    held::recordedKernels = shapes_.get();
}

KernelShapeRecording::~KernelShapeRecording() { held::recordedKernels = outer_; }

std::vector<std::string> KernelShapeRecording::shapes() const {
    std::vector<std::string> described;
    for (const auto& kernel : *shapes_) described.push_back(describeKernel(kernel));
    return described;
}

std::size_t prepareKernels(const std::vector<std::string>& shapes) {
    if (!cpuHasNativeBFloat16() || !heldProductKernelsRun()) return 0;
    std::size_t ready = 0;
    for (std::size_t i = 0; i < shapes.size() && i < held::keptShapes; ++i) {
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
    return {held::keptConvolutionKernels(), held::keptProductKernels()};
}

void forgetHeldKernels() { held::forgetKernels(); }

bool holdsKernelsFor(const std::string& shape) {
    const auto kernel = kernelDescribed(shape);
    if (!kernel) return false;
    return kernel->convolution ? held::keepsConvolutionKernels(kernel->key) : held::keepsProductKernels(kernel->key);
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
                if (held::isHeldConvolution(kind) && sizes.size() == 4) {
                    const auto arguments = held::constantArguments(use.user);
                    if (!arguments || arguments->groups != 1) continue;
                    const auto bias = torch::jit::toIValue(use.user->input(2));
                    const std::int64_t withBias = bias ? (bias->isNone() ? 0 : -1) : 1;
                    const auto& a = *arguments;
                    convolutions_.push_back({sizes[0], sizes[1], sizes[2], sizes[3], a.stride[0], a.stride[1], a.padding[0],
                                             a.padding[1], a.dilation[0] - 1, a.dilation[1] - 1, withBias});
                } else if ((held::isHeldLinear(kind) || kind == held::heldLinearGatedGelu) && sizes.size() == 2) {
                    // A gated product is made as its two halves.
                    products_.push_back({sizes[1], kind == held::heldLinearGatedGelu ? sizes[0] / 2 : sizes[0]});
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

}  // namespace StableDiffusion::runtime
