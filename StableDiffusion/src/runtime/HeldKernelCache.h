#pragma once

// The kernels the held convolutions and linear layers run: created by oneDNN for each shape they
// meet and kept per shape, shared by the calls running them.

#include <c10/util/ArrayRef.h>

#include <dnnl.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace StableDiffusion::runtime::held {

using dnnl::memory;

const dnnl::engine& cpuEngine();
dnnl::stream& threadStream();

// A kernel set's shape: a convolution's fourteen values (see convolutionKey), a product's first
// five (see productKey).
using ShapeKey = std::array<std::int64_t, 14>;

// Kernels kept per shape. Each set holds its compiled code, so a process that has run more shapes
// than this (a user trying many sizes) starts afresh.
constexpr std::size_t keptShapes = 256;

// What the kernels do with a product's result as they write it: nothing; add or multiply by a
// bfloat16 tensor of the result's rows; or take its exact GELU.
enum class ThenWritten : std::int64_t { asIs, plus, times, gelu };

ShapeKey convolutionKey(const memory::dims& source, const memory::dims& weights, const memory::dims& stride,
                        const memory::dims& padding, const memory::dims& dilation, bool withBias);
ShapeKey productKey(std::int64_t rows, std::int64_t inputs, std::int64_t outputs, bool withBias, ThenWritten then);

// A one- or two-value argument of a 2-D convolution, for both axes.
std::vector<std::int64_t> forBothAxes(c10::IntArrayRef values);

// A convolution's output size along one axis.
std::int64_t outputSize(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                        std::int64_t dilation);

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

// A linear layer's product of one shape (rows by inputs, times inputs by outputs), as the kernels
// run it: rows in and out in the plain layout.
struct PreparedProduct {
    dnnl::matmul::primitive_desc description;
    dnnl::matmul product;
};

// The kernels the library picks for a convolution of this shape, each operand in the layout they
// choose.
dnnl::convolution_forward::primitive_desc convolutionDescription(const memory::dims& source, const memory::dims& weights,
                                                                 const memory::dims& destination, const memory::dims& stride,
                                                                 const memory::dims& padding, const memory::dims& dilation,
                                                                 bool withBias);
dnnl::matmul::primitive_desc productDescription(std::int64_t rows, std::int64_t inputs, std::int64_t outputs,
                                               bool withBias, ThenWritten then = ThenWritten::asIs);

// The kept kernels of a shape, created at its first call (and noted for a recording).
std::shared_ptr<const Prepared> preparedFor(const memory::dims& source, const memory::dims& weights,
                                            const memory::dims& destination, const memory::dims& stride,
                                            const memory::dims& padding, const memory::dims& dilation, bool withBias);
std::shared_ptr<const PreparedProduct> preparedProductFor(std::int64_t rows, std::int64_t inputs, std::int64_t outputs,
                                                          bool withBias, ThenWritten then);

// How many kernel sets are kept, and whether one is kept for a shape.
std::size_t keptConvolutionKernels();
std::size_t keptProductKernels();
bool keepsConvolutionKernels(const ShapeKey& key);
bool keepsProductKernels(const ShapeKey& key);
// Lets every kept kernel set go, as a new process starts without any; for tests.
void forgetKernels();

// Notes a kernel shape a call looked up, or would have, for the KernelShapeRecording alive on
// this thread, if one is.
void noteKernel(bool convolution, const ShapeKey& key);

// Whether a KernelShapeRecording is alive on this thread.
bool recordingKernelShapes();

}  // namespace StableDiffusion::runtime::held
