#pragma once

// Convolutions and linear layers in 32-bit floats on weights packed once, at load, into the
// panels our own kernels read, and kept at the 16 bits they are stored in (float16 or bfloat16;
// float32 where stored so). Each call widens one block of panels at a time into a small buffer of
// its thread and reuses it across all the pixels or rows of its tile, so a model in 32-bit floats
// takes the memory of its file, and no weight is ever widened whole.
// One micro-kernel computes both: a convolution as the product of its weight (outputs by input
// channels x kernel height x kernel width) with the input's pixels unfolded panel by panel straight
// from the plain layout (no layout conversion), a linear layer as the product of the input's rows
// with the weight's transpose. The work is cut into tiles of outputs by the shapes alone and each
// output is summed over its whole depth in one order, so results are the same bits at any number
// of threads. Bias, residual sums and a gated GELU are made as the tiles are written.
// The kernels need AVX2, FMA and F16C; on a CPU without them nothing is packed and the weights are
// widened at load, as before. Where the CPU also has AVX-512F, the micro-kernel takes two panels
// at a time in 16-lane vectors, every sum the same.

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace StableDiffusion::runtime {

// Whether the packed kernels run: the CPU class in force has AVX2, FMA and F16C (CpuClass.h).
bool packedProductKernelsRun();
// Whether they also take two panels at a time in 16-lane vectors, and float32 attention its 16-lane
// kernels: the class in force has AVX-512F. The results are the same bits either way.
bool wideProductKernelsRun();

// Whether models loaded in 32-bit floats from now on pack their product weights (by default they
// do where the kernels run). Benchmarks load one model each way to compare them in one run.
bool packsProductWeights();
void setPacksProductWeights(bool pack);

// Packs, one tensor at a time, every floating-point tensor of the module that the (inlined,
// rewritten) forward graph passes only as the weight of held convolutions (4-D; those of the
// banded image convolutions too) or only as the weight of held linear layers (2-D), all plain or
// all gated: the module keeps a handle in the tensor's place. Nothing when the graph escapes the
// analysis or the kernels do not run. `betweenWeights`, when given, is called before each tensor.
// Returns how many tensors are packed.
std::size_t packProductWeights(const torch::jit::Module& module, const torch::jit::Graph& forward,
                               const std::function<void()>& betweenWeights = {});

namespace eightbit {
struct EightBitWeight;
}

namespace packed {

struct PackedWeight {
    enum class Kind { convolution, linear, gatedLinear };
    Kind kind = Kind::linear;
    std::vector<std::int64_t> sizes;  // as the module had it
    std::int64_t outputs = 0;         // a convolution's output channels, a linear layer's outputs (both halves of a gated one)
    std::int64_t depth = 0;           // what each output sums over: inputs x kernel height x kernel width
    std::int64_t kernelHeight = 1, kernelWidth = 1;
    // A convolution's: per panel of 6 outputs, for each step of depth, the 6 weights.
    // A linear layer's: per panel of 16 outputs, for each step of depth, the 16 weights; a gated
    // one's panels are 8 outputs of the first half and the same 8 of the gate.
    // In the type the weight was stored in: float32, float16 or bfloat16.
    at::Tensor panels;
    // The module attribute it was packed from ("down_blocks.0.resnets.0.conv1.weight"), by which
    // a model's precision decision names it.
    std::string name;
    // Its 8-bit form, where the model's precision decision runs this layer in 8 bits: the products
    // then run in 8 bits (EightBitProducts.h). Set by the decision, never during a call. Once the
    // decision is kept, `panels` may be released (undefined): the 8-bit form is then the weight.
    mutable std::shared_ptr<const eightbit::EightBitWeight> eightBit;
};

// The weight packed; a copy of its values in panels, `weight` itself unchanged.
std::unique_ptr<PackedWeight> packConvolutionWeight(const at::Tensor& weight);
std::unique_ptr<PackedWeight> packLinearWeight(const at::Tensor& weight, bool gated);

// A tensor of no elements whose storage owns the packed weight: what the module keeps in the
// weight's place.
at::Tensor packedHandleFor(std::unique_ptr<PackedWeight> weight);
// The packed weight a handle owns; none for any other tensor.
const PackedWeight* packedWeightOf(const at::Tensor& tensor);

// The weight in 32-bit floats and the module's layout (for shapes the kernels do not take).
at::Tensor unpacked(const PackedWeight& weight);

// at::conv2d(input, weight, bias, ...) (+ `addend` where defined: of the result's sizes, or one
// value per image and channel, in 32-bit floats; `added` says whether it was added here). Groups
// other than one and dilations other than one run on the weight unpacked for the call.
at::Tensor convolve(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                    at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups,
                    const at::Tensor& addend, bool& added);

// The same 3 x 3 convolution of stride 1 and padding (py, px), 32-bit floats in and out, written
// straight into `into` (the result's sizes; each row's pixels adjacent, so a view of a band of a
// larger tensor's rows serves), + `addend` where defined (into's sizes and strides; it may be
// into's own storage, each value read where it is written), when the call takes Winograd's tiles
// in 32-bit floats. Otherwise nothing is written and false returned: the caller convolves as
// before.
bool convolveInto(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias, std::int64_t py,
                  std::int64_t px, const at::Tensor& addend, at::Tensor& into);

// at::linear(input, weight, bias) (+ `addend` where defined and of the result's sizes, in 32-bit
// floats; `added` says whether it was added here).
at::Tensor multiply(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                    const at::Tensor& addend, bool& added);

// a * gelu(gate) of the two halves of at::linear(input, weight, bias) along its last axis.
at::Tensor multiplyGated(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias);

}  // namespace packed

}  // namespace StableDiffusion::runtime
