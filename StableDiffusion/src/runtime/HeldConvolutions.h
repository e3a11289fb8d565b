#pragma once

// Convolution weights held in the layout the convolution kernels compute with. The library's 2-D
// convolution takes its weight in the plain (outputs, inputs, height, width) layout and reorders
// it into the kernels' blocked layout on every call: for the 1280-channel convolutions of a UNet
// that reorder costs more than the convolution itself. A weight that only convolutions read, held
// in bfloat16 for mixed precision, is reordered once instead, at its first call, into the layout
// the kernels choose for that call's shape (again only when a later call has another shape).
// Held convolutions run on oneDNN directly: the library's own path reorders inputs into a
// blocked layout whose kernels run 20-50% slower on these shapes than the ones for pixels with
// their channels last, which its weight layouts cannot reach. The results equal the library's up
// to the order of summation.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace StableDiffusion::runtime {

// Rewrites, in place, every aten::conv2d whose weight is read from the module and whose stride,
// padding, dilation and groups are constants into sdruntime::convolution_held: aten::conv2d itself
// while its weight is a plain tensor, the kernels directly once it is held in their layout. The
// graph should be inlined first. Returns the number of nodes rewritten.
int holdConvolutions(torch::jit::Graph& graph);

// Reorders into the kernels' layout every bfloat16 4-D tensor of the module that the (inlined,
// rewritten) forward graph passes only as the weight of sdruntime::convolution_held nodes, all
// with the same stride, padding, dilation and groups; one tensor at a time. Nothing when the graph
// escapes the analysis or the CPU has no native bfloat16. `betweenWeights`, when given, is called
// before each tensor. Returns how many tensors were reordered.
std::size_t reorderConvolutionWeights(const torch::jit::Module& module, const torch::jit::Graph& forward,
                                      const std::function<void()>& betweenWeights = {});

// Whether models loaded from now on reorder their convolution weights (by default they do).
// Benchmarks load one model each way to compare them in one run.
bool reordersConvolutionWeights();
void setReordersConvolutionWeights(bool reorder);

// The sizes (outputs, inputs, height, width) of a module tensor that is a convolution weight held
// as above, which itself holds no values (only sdruntime::convolution_held reads it); none for
// any other tensor.
std::vector<std::int64_t> heldConvolutionWeightSizes(const at::Tensor& tensor);

}  // namespace StableDiffusion::runtime
