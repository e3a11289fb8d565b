#pragma once

// Convolution and linear-layer weights held in the layout the kernels compute with. The library's
// 2-D convolution and linear layer take their weights in the plain layout and reorder them into
// the kernels' blocked layout on every call: for the 1280-channel convolutions of a UNet that
// reorder costs more than the convolution itself, and a linear layer of a few rows (a time
// embedding's) spends most of its time on it. A weight that only convolutions, or only linear
// layers, read, held in bfloat16 for mixed precision, is reordered once instead, at its first
// call, into the layout the kernels choose for that call's shape (again only when a later call
// has another shape).
// These run on oneDNN directly. For convolutions the library's own path reorders inputs into a
// blocked layout whose kernels run 20-50% slower on these shapes than the ones for pixels with
// their channels last, which its weight layouts cannot reach. The results equal the library's up
// to the order of summation.

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace StableDiffusion::runtime {

// Rewrites, in place, every aten::conv2d whose weight is read from the module and whose stride,
// padding, dilation and groups are constants into sdruntime::convolution_held: aten::conv2d itself
// while its weight is a plain tensor, the kernels directly once it is held in their layout. The
// graph should be inlined first. Returns the number of nodes rewritten.
int holdConvolutions(torch::jit::Graph& graph);

// Rewrites, in place, every aten::linear whose weight is read from the module into
// sdruntime::linear_held: aten::linear while its weight is a plain tensor, the kernels once it is
// held. The graph should be inlined first. Returns the number of nodes rewritten.
int holdLinearLayers(torch::jit::Graph& graph);

// Rewrites, in place, every aten::add (alpha 1) of a tensor and the result of a
// sdruntime::convolution_held or linear_held that nothing else reads into one
// sdruntime::convolution_held_add or linear_held_add: where the weight is held, the sum is made as
// the product's result is written (a residual's or a timestep embedding's sum costs no pass of its
// own); otherwise the two operations run as before. Run after holdConvolutions and
// holdLinearLayers. Returns the number of sums fused.
// (A change to what is rewritten, or how, changes what recorded precision decisions were checked
// with: raise precisionRulesVersion.)
int fuseResidualSums(torch::jit::Graph& graph);

// Rewrites, in place, every sdruntime::gated_gelu of the two halves of a sdruntime::linear_held's
// result (chunked in two along the last axis, nothing else reading them) into one
// sdruntime::linear_held_gated_gelu, whose held weight is held as two halves: each half's product
// is finished as the kernels write it. Run after fuseGatedGelu, holdLinearLayers and
// fuseResidualSums. Returns the number of nodes rewritten.
// (A change to what is rewritten, or how, changes what recorded precision decisions were checked
// with: raise precisionRulesVersion.)
int fuseGatedProducts(torch::jit::Graph& graph);

// Joins the sdruntime::linear_held nodes without a bias that read one input (a self-attention's
// queries, keys and values; the keys and values of every cross-attention of the text embeddings,
// where nothing between them may write to a tensor) into one product of their
// weights stacked, each one's result a view of its columns of the joint result: one product of
// three times the columns runs closer to the kernels' peak than three, and its input is read and
// rounded once. The module's tensors change with the graph: the first weight's slot takes the
// stack, the others are left empty. Only weights of one type and width, each read by its product
// alone, whose results have one reader each. Run after fuseResidualSums and fuseGatedProducts, and
// before castProductInputsOnce. Returns the number of products that now make several results.
// (A change to what is rewritten, or how, changes what recorded precision decisions were checked
// with: raise precisionRulesVersion.)
int joinProductsOfOneInput(const torch::jit::Module& module, torch::jit::Graph& graph);

// Whether models loaded from now on join those products (by default they do). Benchmarks load one
// model each way to compare them in one run.
bool joinsProductsOfOneInput();
void setJoinsProductsOfOneInput(bool join);

// Rewrites, in place, every sdruntime::convolution_held whose result is only permuted to
// (batch, height, width, channels) next, as a transformer block makes rows of its pixels, into
// sdruntime::convolution_held_channels_last: the same values, left in the layout the kernels
// write, so that the permuted rows are already contiguous (no transpose back and forth). Held
// convolutions also read an input whose pixels have their channels last as it is. Run after
// fuseResidualSums. Returns the number of nodes rewritten.
int keepChannelsLastForRows(torch::jit::Graph& graph);

// Gives a tensor that several held convolutions or linear layers read as their input (the text
// embeddings every cross-attention projects into keys and values) one sdruntime::
// bfloat16_for_products, which rounds it to bfloat16 once where mixed precision runs, instead of
// each product rounding it again; results are unchanged. Nothing where a write could come before
// the last reader. Run after fuseResidualSums. Returns how many were inserted.
int castProductInputsOnce(torch::jit::Graph& graph);

// Whether models loaded from now on fuse those sums (by default they do). Benchmarks load one
// model each way to compare them in one run.
bool fusesResidualSums();
void setFusesResidualSums(bool fuse);

// Whether operand `offset` of a `kind` node is one the product rounds to bfloat16 (the fused sums'
// addends are not).
bool isResidualSumProductOperand(c10::Symbol kind, std::size_t offset);

// Holds for the kernels every bfloat16 tensor of the module that the (inlined, rewritten) forward
// graph passes only as the 4-D weight of sdruntime::convolution_held nodes, all with the same
// stride, padding, dilation and one group, or only as the 2-D weight of sdruntime::linear_held
// nodes; one tensor at a time. Nothing when the graph escapes the analysis, the CPU has no
// native bfloat16 or the kernels do not run on it. `betweenWeights`, when given, is called before each tensor. Returns how many
// tensors are held.
std::size_t reorderProductWeights(const torch::jit::Module& module, const torch::jit::Graph& forward,
                                      const std::function<void()>& betweenWeights = {});

// Whether the kernel library can make the held products' bfloat16 kernels on this CPU (it needs
// AVX-512 at least). Where it cannot, no weight is held for them and no kernel shape is prepared,
// whatever the precision the models run in: creating such a kernel would throw from inside a call.
bool heldProductKernelsRun();

// Whether models loaded from now on hold their product weights (by default they do).
// Benchmarks load one model each way to compare them in one run.
bool reordersProductWeights();
void setReordersProductWeights(bool reorder);

// While alive, held convolutions and linear layers on this thread compute in 32-bit floats, each
// from its held weight widened for that call alone: the float32 reference a mixed-precision check
// at a new shape compares with once the weights are held in bfloat16. Slow; for checks only.
class WidenedHeldWeights {
public:
    WidenedHeldWeights();
    ~WidenedHeldWeights();
    WidenedHeldWeights(const WidenedHeldWeights&) = delete;
    WidenedHeldWeights& operator=(const WidenedHeldWeights&) = delete;

private:
    bool previous_;
};

// While alive, notes the shapes of the kernels held convolutions and linear layers on this thread
// compute with, or would once their weights are held (a mixed-precision check runs before they
// are): what the precision record keeps, so that a later load creates those kernels before the
// first call needs them. Each shape is a line of words and numbers; at most as many as are kept.
struct RecordedKernel;
class KernelShapeRecording {
public:
    KernelShapeRecording();
    ~KernelShapeRecording();
    KernelShapeRecording(const KernelShapeRecording&) = delete;
    KernelShapeRecording& operator=(const KernelShapeRecording&) = delete;
    std::vector<std::string> shapes() const;

private:
    std::unique_ptr<std::vector<RecordedKernel>> shapes_;
    std::vector<RecordedKernel>* outer_;
};

// Creates the kernels for shapes a recording noted, ahead of the calls that use them; a line that
// is not such a shape, or one the library has no kernels for, is skipped. Returns how many are
// ready. Nothing without native bfloat16 or where the kernels do not run.
std::size_t prepareKernels(const std::vector<std::string>& shapes);

// The kernel shapes one model can compute with, read from its forward graph once the rewrites
// above have run, and from the sizes of its inputs. A recorded line is admitted when it names one
// of the model's held convolutions (its weight's outputs, channels and kernel size, the graph's
// stride, padding, dilation and bias) or held linear layers (its weight's inputs and outputs), at
// sizes the inputs allow: a batch no larger than theirs, sides at most 8 times the largest side of
// an image-shaped input (an autoencoder's decoder enlarges 8 times), rows at most 8 times all
// their values. A record is a
// file anyone may edit; creating kernels for shapes no layer has can crash the kernel library.
class ModelKernelShapes {
public:
    ModelKernelShapes(const torch::jit::Module& module, const torch::jit::Graph& forward,
                      const std::vector<std::vector<std::int64_t>>& inputShapes);
    bool admits(const std::string& line) const;

private:
    // outputs, channels, kernel height and width, stride, padding, dilation less one (each across
    // both axes), bias; -1 where the graph does not say (any)
    std::vector<std::array<std::int64_t, 11>> convolutions_;
    std::vector<std::array<std::int64_t, 2>> products_;  // inputs, outputs
    std::int64_t largestBatch_ = 0, largestSide_ = 0, largestRows_ = 0;
};

// How many kernel sets the held products keep, and whether one is kept for a recorded shape.
struct HeldKernelStatistics {
    std::size_t convolutions = 0, products = 0;
};
HeldKernelStatistics heldKernelStatistics();
bool holdsKernelsFor(const std::string& shape);
// Lets every kept kernel set go, as a new process starts without any; for tests.
void forgetHeldKernels();

// The sizes (as the module had them) of a module tensor that is a weight held as above or packed
// for the float32 kernels (PackedProducts.h), which itself holds no values (only the held
// operations read it); none for any other tensor.
std::vector<std::int64_t> heldWeightSizes(const at::Tensor& tensor);

}  // namespace StableDiffusion::runtime
