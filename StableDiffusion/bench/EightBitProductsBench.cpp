// Whether 8-bit products pay on a CPU whose only byte products are AVX2's (no VNNI): SD 1.5's
// large linear layers and a 3x3 convolution (a guided batch of two), each called alternately in
// the same run as the packed float32 product (weights packed from float16) and as an 8-bit one
// done as well as AVX2 allows:
// - weights in signed 8 bits with a scale per output channel, packed once in panels of 16
//   outputs (eightbit/EightBitKernels.h);
// - activations quantised at each call, inside the time measured, to unsigned 7 bits with a scale
//   and zero point per row (per image for the convolution, whose pixels are then unfolded as
//   bytes);
// - vpmaddubsw + vpmaddwd into 32-bit sums, dequantised with the scales and the bias added (the
//   gated GELU made) as the tiles are written.
// Each reports its time over the float32 one, its share of the cores' own rate of byte products
// and the float32 product's share of the cores' float32 rate (both rates measured in the same
// run), and the 8-bit result's departure from the float32 one (RMS of the difference over RMS of
// the float32 result) on random inputs of the ranges SD's layers see (a linear layer's also on
// inputs without outlier features).
// Before any timing the program checks the 8-bit product exactly against plain integer sums, and
// its convolution and gated product against a float64 reference on the dequantised values; a
// mismatch fails the run (and CI's smoke run).

#include "eightbit/EightBitKernels.h"

#include <runtime/PackedKernels.h>
#include <runtime/PackedProducts.h>

#include "FusedMultiplyAddRate.h"
#include "PipelineOverhead.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace EightBitProductsBench {

using pipelinebench::median;
using pipelinebench::now;

namespace {

namespace packed = StableDiffusion::runtime::packed;
using eightbit::tileColumns;
using eightbit::tileRows;

bool smokeRun = false;

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }
std::int64_t roundUp(std::int64_t a, std::int64_t to) { return ceilDiv(a, to) * to; }

// ---------------------------------------------------------------------------------------------
// Weights

// A weight (outputs x depth) in 8 bits, packed once.
struct EightBitWeight {
    std::int64_t outputs = 0;  // both halves of a gated one
    std::int64_t depth = 0, paddedDepth = 0, panels = 0;
    bool gated = false;
    // Per panel of 16 outputs, for each group of 4 steps of depth, the 16 outputs' 4 bytes; a
    // gated weight's panels are 8 outputs of the first half and the same 8 of the gate. Depth is
    // padded with zeros to a multiple of 4.
    std::vector<std::int8_t> values;
    // Per packed column: the output's scale, the sum of its 8-bit values, its bias, the output
    // (-1 for a column past the last).
    std::vector<float> scales, bias;
    std::vector<std::int32_t> sums;
    std::vector<std::int64_t> outputOf;
    at::Tensor quantized;  // outputs x depth, int8: what the check sums by hand
};

// `weight` (outputs x depth, any floating type) with a symmetric scale per output, max |w| / 127.
EightBitWeight packEightBit(const at::Tensor& weight, const at::Tensor& bias, bool gated) {
    EightBitWeight w;
    const at::Tensor wide = weight.to(at::kFloat).contiguous();
    w.outputs = wide.size(0);
    w.depth = wide.size(1);
    w.paddedDepth = roundUp(w.depth, eightbit::depthGroup);
    w.gated = gated;
    const at::Tensor scales = wide.abs().amax(1) / 127.0f;
    const at::Tensor inverse = at::where(scales > 0, scales.reciprocal(), at::zeros_like(scales));
    w.quantized = at::round(wide * inverse.unsqueeze(1)).clamp(-127, 127).to(at::kChar).contiguous();
    const std::int64_t half = w.outputs / 2;
    w.panels = gated ? ceilDiv(half, 8) : ceilDiv(w.outputs, tileColumns);
    const std::int64_t columns = w.panels * tileColumns;
    w.outputOf.assign(static_cast<std::size_t>(columns), -1);
    for (std::int64_t column = 0; column < columns; ++column) {
        const std::int64_t panel = column / tileColumns, lane = column % tileColumns;
        std::int64_t output = gated ? 8 * panel + lane % 8 : column;
        if (gated && output >= half) output = -1;
        if (gated && output >= 0 && lane >= 8) output += half;
        if (!gated && output >= w.outputs) output = -1;
        w.outputOf[static_cast<std::size_t>(column)] = output;
    }
    w.values.assign(static_cast<std::size_t>(columns * w.paddedDepth), 0);
    w.scales.assign(static_cast<std::size_t>(columns), 0.0f);
    w.bias.assign(static_cast<std::size_t>(columns), 0.0f);
    w.sums.assign(static_cast<std::size_t>(columns), 0);
    const std::int8_t* q = w.quantized.data_ptr<std::int8_t>();
    const float* s = scales.data_ptr<float>();
    const at::Tensor b = bias.defined() ? bias.to(at::kFloat).contiguous() : at::Tensor();
    for (std::int64_t column = 0; column < columns; ++column) {
        const std::int64_t output = w.outputOf[static_cast<std::size_t>(column)];
        if (output < 0) continue;
        const std::int64_t panel = column / tileColumns, lane = column % tileColumns;
        std::int32_t sum = 0;
        for (std::int64_t k = 0; k < w.depth; ++k) {
            const std::int8_t v = q[output * w.depth + k];
            w.values[static_cast<std::size_t>(panel * w.paddedDepth * tileColumns + (k / 4) * 4 * tileColumns + lane * 4 + k % 4)] = v;
            sum += v;
        }
        w.sums[static_cast<std::size_t>(column)] = sum;
        w.scales[static_cast<std::size_t>(column)] = s[output];
        if (b.defined()) w.bias[static_cast<std::size_t>(column)] = b.data_ptr<float>()[output];
    }
    return w;
}

// A convolution's weight (outputs x inputs x kh x kw) as a product's, its depth in the order the
// pixels are unfolded: kernel row, kernel column, input channel.
EightBitWeight packEightBitConvolution(const at::Tensor& weight, const at::Tensor& bias) {
    return packEightBit(weight.permute({0, 2, 3, 1}).reshape({weight.size(0), -1}), bias, false);
}

// ---------------------------------------------------------------------------------------------
// Activations

// Rows of activations in 7 bits, each with its scale and zero point: x = scale * (q - zero).
// Kept between calls, as a runtime would keep its buffers.
struct EightBitRows {
    std::vector<std::uint8_t> bytes;  // rows rounded up to the micro-tile's, `stride` apart
    std::int64_t rows = 0, stride = 0;
    std::vector<float> scale;
    std::vector<std::int32_t> zero;

    void reshape(std::int64_t rowCount, std::int64_t depth) {
        rows = rowCount;
        stride = roundUp(depth, eightbit::depthGroup);
        const std::size_t wanted = static_cast<std::size_t>(roundUp(rows, tileRows) * stride);
        if (bytes.size() != wanted) bytes.assign(wanted, 0);
        scale.resize(static_cast<std::size_t>(rows));
        zero.resize(static_cast<std::size_t>(rows));
    }
};

// Scale and zero point of a range: asymmetric, 0 always exact (a convolution's padding is 0).
void quantization(float least, float greatest, float& scale, std::int32_t& zero) {
    least = std::min(least, 0.0f), greatest = std::max(greatest, 0.0f);
    scale = (greatest - least) / 127.0f;
    if (!(scale > 0)) scale = 1.0f;
    zero = static_cast<std::int32_t>(std::nearbyint(-least / scale));
}

void quantizeRows(const float* x, std::int64_t rowCount, std::int64_t depth, EightBitRows& into) {
    into.reshape(rowCount, depth);
    at::parallel_for(0, rowCount, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            float least = 0, greatest = 0;
            if (depth > 0) eightbit::rangeOf(x + r * depth, depth, least, greatest);
            float& scale = into.scale[static_cast<std::size_t>(r)];
            std::int32_t& zero = into.zero[static_cast<std::size_t>(r)];
            quantization(least, greatest, scale, zero);
            eightbit::quantizeRow(x + r * depth, depth, 1.0f / scale, zero, into.bytes.data() + r * into.stride);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The product

// Tasks of up to 96 rows by 512 outputs, cut down until there are 48 of them (a count of the
// shapes', not of the threads'); depth in blocks of about 1 KB, so that a panel's block (16 KB)
// stays in the first-level cache while the task's rows go past it.
constexpr std::int64_t wantedTasks = 48, depthStep = 1024;

// The 8-bit product of `a`'s rows with the weight's panels; `finish(row0, rows, column0,
// columns, sums, stride)` writes a task's 32-bit sums (packed columns).
template <typename Finish>
void multiplyRows(const EightBitWeight& w, const EightBitRows& a, const Finish& finish) {
    const std::int64_t columns = w.panels * tileColumns;
    std::int64_t taskRows = std::min<std::int64_t>(roundUp(a.rows, tileRows), 96), taskColumns = std::min<std::int64_t>(columns, 512);
    while (ceilDiv(a.rows, taskRows) * ceilDiv(columns, taskColumns) < wantedTasks) {
        if (taskColumns > 128) {
            taskColumns = roundUp(taskColumns / 2, tileColumns);
        } else if (taskRows > 24) {
            taskRows = roundUp(taskRows / 2, tileRows);
        } else {
            break;
        }
    }
    const std::int64_t rowTasks = ceilDiv(a.rows, taskRows), columnTasks = ceilDiv(columns, taskColumns);
    const std::int64_t step = w.paddedDepth == 0 ? 4 : roundUp(ceilDiv(w.paddedDepth, ceilDiv(w.paddedDepth, depthStep)), 4);
    at::parallel_for(0, rowTasks * columnTasks, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<std::int32_t> sums;
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t r0 = (task / columnTasks) * taskRows, c0 = (task % columnTasks) * taskColumns;
            const std::int64_t mn = std::min(taskRows, a.rows - r0), nn = std::min(taskColumns, columns - c0);
            const std::int64_t rows = roundUp(mn, tileRows);
            sums.resize(static_cast<std::size_t>(rows * nn));
            std::int32_t* c = sums.data();
            if (w.paddedDepth == 0) std::fill(sums.begin(), sums.end(), 0);
            for (std::int64_t k0 = 0; k0 < w.paddedDepth; k0 += step) {
                const std::int64_t kn = std::min(step, w.paddedDepth - k0);
                for (std::int64_t jr = 0; jr < nn / tileColumns; ++jr) {
                    const std::int8_t* b = w.values.data() + ((c0 / tileColumns + jr) * w.paddedDepth + k0) * tileColumns;
                    for (std::int64_t ir = 0; ir < rows / tileRows; ++ir) {
                        eightbit::multiplyTile(kn, a.bytes.data() + (r0 + ir * tileRows) * a.stride + k0, a.stride, b,
                                               c + ir * tileRows * nn + jr * tileColumns, nn, k0 > 0);
                    }
                }
            }
            finish(r0, mn, c0, nn, static_cast<const std::int32_t*>(c), nn);
        }
    });
}

// at::linear(x, weight, bias) (a * gelu(gate) of its halves where gated) in 8 bits; x in float32.
at::Tensor multiplyEightBit(const EightBitWeight& w, const at::Tensor& input, EightBitRows& rows) {
    const at::Tensor x = input.contiguous();
    const std::int64_t rowCount = x.numel() / w.depth;
    quantizeRows(x.data_ptr<float>(), rowCount, w.depth, rows);
    const std::int64_t outputs = w.gated ? w.outputs / 2 : w.outputs;
    at::Tensor out = at::empty({rowCount, outputs});
    float* result = out.data_ptr<float>();
    multiplyRows(w, rows, [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const std::int32_t* c, std::int64_t ldc) {
        thread_local std::vector<float> values;
        values.resize(static_cast<std::size_t>(nn));
        for (std::int64_t i = 0; i < mn; ++i) {
            const std::int64_t r = r0 + i;
            const float scale = rows.scale[static_cast<std::size_t>(r)];
            const std::int32_t zero = rows.zero[static_cast<std::size_t>(r)];
            if (w.gated) {
                eightbit::dequantizeRow(c + i * ldc, nn, scale, zero, w.scales.data() + c0, w.sums.data() + c0, nullptr, values.data());
                packed::gatedGeluPanels(values.data(), w.bias.data() + c0, result + r * outputs + c0 / 2, nn / tileColumns,
                                        outputs - c0 / 2);
            } else {
                eightbit::dequantizeRow(c + i * ldc, std::min(nn, outputs - c0), scale, zero, w.scales.data() + c0, w.sums.data() + c0,
                                        w.bias.data() + c0, result + r * outputs + c0);
            }
        }
    });
    return out;
}

// at::conv2d(x, weight, bias, 1, 1) of a 3x3 kernel in 8 bits; x (batch x channels x height x
// width) in float32 is quantised with a scale and zero point per image and unfolded as bytes.
at::Tensor convolveEightBit(const EightBitWeight& w, const at::Tensor& input, EightBitRows& rows, std::vector<std::uint8_t>& image) {
    const at::Tensor x = input.contiguous();
    const std::int64_t batch = x.size(0), channels = x.size(1), height = x.size(2), width = x.size(3);
    const std::int64_t pixels = height * width, paddedWidth = width + 2, paddedHeight = height + 2;
    const float* source = x.data_ptr<float>();
    rows.reshape(batch * pixels, 9 * channels);
    // Each image's range, channel by channel and then together.
    std::vector<float> least(static_cast<std::size_t>(batch * channels)), greatest(least.size());
    at::parallel_for(0, batch * channels, 8, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t p = begin; p < end; ++p) {
            eightbit::rangeOf(source + p * pixels, pixels, least[static_cast<std::size_t>(p)], greatest[static_cast<std::size_t>(p)]);
        }
    });
    std::vector<float> scales(static_cast<std::size_t>(batch));
    std::vector<std::int32_t> zeros(static_cast<std::size_t>(batch));
    for (std::int64_t n = 0; n < batch; ++n) {
        const auto from = least.begin() + n * channels;
        const float lo = *std::min_element(from, from + channels);
        const float hi = *std::max_element(greatest.begin() + n * channels, greatest.begin() + (n + 1) * channels);
        quantization(lo, hi, scales[static_cast<std::size_t>(n)], zeros[static_cast<std::size_t>(n)]);
        std::fill(rows.scale.begin() + n * pixels, rows.scale.begin() + (n + 1) * pixels, scales[static_cast<std::size_t>(n)]);
        std::fill(rows.zero.begin() + n * pixels, rows.zero.begin() + (n + 1) * pixels, zeros[static_cast<std::size_t>(n)]);
    }
    // The images in bytes, pixels of channels, with a border of zero points.
    const at::Tensor pixelsOfChannels = x.permute({0, 2, 3, 1}).contiguous();
    const float* channelsLast = pixelsOfChannels.data_ptr<float>();
    image.resize(static_cast<std::size_t>(batch * paddedHeight * paddedWidth * channels));
    at::parallel_for(0, batch * paddedHeight, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t n = row / paddedHeight, y = row % paddedHeight - 1;
            const auto zero = static_cast<std::uint8_t>(zeros[static_cast<std::size_t>(n)]);
            std::uint8_t* to = image.data() + row * paddedWidth * channels;
            if (y < 0 || y >= height) {
                std::memset(to, zero, static_cast<std::size_t>(paddedWidth * channels));
                continue;
            }
            std::memset(to, zero, static_cast<std::size_t>(channels));
            std::memset(to + (width + 1) * channels, zero, static_cast<std::size_t>(channels));
            eightbit::quantizeRow(channelsLast + (n * height + y) * width * channels, width * channels,
                                  1.0f / scales[static_cast<std::size_t>(n)], zero, to + channels);
        }
    });
    // Each output pixel's 3 x 3 neighbourhood: three runs of three pixels' channels.
    at::parallel_for(0, batch * height, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t n = row / height, y = row % height;
            for (std::int64_t px = 0; px < width; ++px) {
                std::uint8_t* to = rows.bytes.data() + (row * width + px) * rows.stride;
                for (std::int64_t ky = 0; ky < 3; ++ky) {
                    const std::uint8_t* from = image.data() + ((n * paddedHeight + y + ky) * paddedWidth + px) * channels;
                    std::memcpy(to + ky * 3 * channels, from, static_cast<std::size_t>(3 * channels));
                }
            }
        }
    });
    const std::int64_t outputs = w.outputs;
    at::Tensor out = at::empty({batch, outputs, height, width});
    float* result = out.data_ptr<float>();
    multiplyRows(w, rows, [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const std::int32_t* c, std::int64_t ldc) {
        thread_local std::vector<float> values;
        const std::int64_t n0 = std::min(nn, outputs - c0);
        values.resize(static_cast<std::size_t>(mn * n0));
        for (std::int64_t i = 0; i < mn; ++i) {
            const std::int64_t r = r0 + i;
            eightbit::dequantizeRow(c + i * ldc, n0, rows.scale[static_cast<std::size_t>(r)], rows.zero[static_cast<std::size_t>(r)],
                                    w.scales.data() + c0, w.sums.data() + c0, w.bias.data() + c0, values.data() + i * n0);
        }
        // Written by output channel: the task's pixels lie side by side in each channel's plane.
        for (std::int64_t j = 0; j < n0; ++j) {
            for (std::int64_t i = 0; i < mn; ++i) {
                const std::int64_t r = r0 + i, n = r / pixels;
                result[(n * outputs + c0 + j) * pixels + r % pixels] = values[static_cast<std::size_t>(i * n0 + j)];
            }
        }
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// The check

// The 8-bit product against plain sums: the 32-bit sums exactly (rows and outputs past a tile's,
// depths past a group's and a block's), the dequantised gated and convolved results within float
// rounding of a float64 reference on the dequantised values. Returns what failed, or nothing.
std::string checkEightBitProducts() {
    at::manual_seed(7);
    std::string failures;
    auto fail = [&](const std::string& what) { failures += "  " + what + "\n"; };
    // The exact 32-bit sums of linear products.
    struct Case {
        std::int64_t rows, depth, outputs;
        bool gated;
    };
    for (const Case& shape : {Case{50, 1030, 21, false}, Case{7, 37, 16, false}, Case{5, 41, 22, true}, Case{3, 4, 1, false}}) {
        const at::Tensor x = at::randn({shape.rows, shape.depth}) * 3;
        const at::Tensor weight = at::randn({shape.outputs, shape.depth}).to(at::kHalf), bias = at::randn({shape.outputs});
        const EightBitWeight w = packEightBit(weight, bias, shape.gated);
        EightBitRows rows;
        quantizeRows(x.data_ptr<float>(), shape.rows, shape.depth, rows);
        std::atomic<std::int64_t> seen{0}, differing{0};
        multiplyRows(w, rows, [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const std::int32_t* c, std::int64_t ldc) {
            for (std::int64_t i = 0; i < mn; ++i) {
                for (std::int64_t j = 0; j < nn; ++j) {
                    const std::int64_t output = w.outputOf[static_cast<std::size_t>(c0 + j)];
                    if (output < 0) continue;
                    std::int64_t sum = 0;
                    for (std::int64_t k = 0; k < shape.depth; ++k) {
                        sum += std::int64_t(rows.bytes[static_cast<std::size_t>((r0 + i) * rows.stride + k)]) *
                               w.quantized.data_ptr<std::int8_t>()[output * shape.depth + k];
                    }
                    if (sum != c[i * ldc + j]) ++differing;
                    ++seen;
                }
            }
        });
        const std::int64_t expected = shape.rows * shape.outputs;
        if (seen.load() != expected || differing.load() != 0) {
            fail("linear " + std::to_string(shape.rows) + "x" + std::to_string(shape.depth) + "->" + std::to_string(shape.outputs) +
                 ": " + std::to_string(differing.load()) + " of " + std::to_string(seen.load()) + " integer sums differ from plain ones (" +
                 std::to_string(expected) + " expected)");
        }
        // The dequantised result against float64 on the dequantised values.
        const at::Tensor bytes = at::from_blob(rows.bytes.data(), {shape.rows, rows.stride}, at::kByte).narrow(1, 0, shape.depth);
        const at::Tensor rowScale = at::from_blob(rows.scale.data(), {shape.rows, 1}, at::kFloat).to(at::kDouble);
        const at::Tensor rowZero = at::from_blob(rows.zero.data(), {shape.rows, 1}, at::kInt).to(at::kDouble);
        const at::Tensor xq = (bytes.to(at::kDouble) - rowZero) * rowScale;
        const at::Tensor outputScale = weight.to(at::kDouble).abs().amax(1, true) / 127.0;
        const at::Tensor wq = w.quantized.to(at::kDouble) * outputScale;
        at::Tensor reference = at::linear(xq, wq, bias.to(at::kDouble));
        if (shape.gated) {
            const auto halves = reference.chunk(2, -1);
            reference = halves[0] * at::gelu(halves[1]);
        }
        const at::Tensor got = multiplyEightBit(w, x, rows).to(at::kDouble);
        const double error = (got - reference).abs().max().item<double>(), size = reference.abs().max().item<double>();
        if (!(error <= 1e-5 * size)) {
            fail(std::string(shape.gated ? "gated" : "linear") + " " + std::to_string(shape.rows) + "x" + std::to_string(shape.depth) +
                 ": dequantised result off the float64 reference by " + std::to_string(error) + " (of " + std::to_string(size) + ")");
        }
    }
    // The convolution: its padding is exact zeros, its unfolding in the weight's order.
    {
        const at::Tensor x = at::silu(at::randn({2, 5, 6, 7}) * 2);
        const at::Tensor weight = at::randn({19, 5, 3, 3}).to(at::kHalf), bias = at::randn({19});
        const EightBitWeight w = packEightBitConvolution(weight, bias);
        EightBitRows rows;
        std::vector<std::uint8_t> image;
        const at::Tensor got = convolveEightBit(w, x, rows, image).to(at::kDouble);
        std::vector<at::Tensor> images;
        for (std::int64_t n = 0; n < 2; ++n) {
            const float scale = rows.scale[static_cast<std::size_t>(n * 42)];
            const std::int32_t zero = rows.zero[static_cast<std::size_t>(n * 42)];
            const at::Tensor q = at::clamp(at::round(x[n] * (1.0f / scale)) + zero, 0, 127);
            images.push_back((q.to(at::kDouble) - zero) * double(scale));
        }
        const at::Tensor outputScale = weight.to(at::kDouble).abs().amax({1, 2, 3}, true) / 127.0;
        const at::Tensor wq = w.quantized.to(at::kDouble).reshape({19, 3, 3, 5}).permute({0, 3, 1, 2}) * outputScale;
        const at::Tensor reference = at::conv2d(at::stack(images), wq, bias.to(at::kDouble), 1, 1);
        const double error = (got - reference).abs().max().item<double>(), size = reference.abs().max().item<double>();
        if (!(error <= 1e-5 * size)) {
            fail("convolution 2x5x6x7 -> 19: off the float64 reference by " + std::to_string(error) + " (of " + std::to_string(size) + ")");
        }
    }
    return failures;
}

// ---------------------------------------------------------------------------------------------
// The benchmarks

// The cores' float32 rate and their rate of byte products (two operations a product, as
// multiply-adds count), on as many threads as the runtime uses.
double floatRate = 0, byteRate = 0;

// Each rate is the best of ten short measurements, the two kinds alternating: on a shared host a
// single measurement can land in another process's burst, which would put shares above 1 or move
// the two peaks' ratio from run to run.
void measureRates() {
    const std::int64_t threads = at::get_num_threads(), rounds = smokeRun ? 100'000 : 3'000'000;
    for (int attempt = 0; attempt < 10; ++attempt) {
        int lanes = 0;
        floatRate = std::max(floatRate, benchrates::fusedMultiplyAddPeak(threads, rounds, lanes));
        std::atomic<std::int32_t> sink{0};
        std::vector<std::thread> cores;
        const double start = now();
        for (std::int64_t t = 0; t < threads; ++t) cores.emplace_back([&] { sink += eightbit::byteProductRounds(rounds); });
        for (auto& core : cores) core.join();
        byteRate = std::max(byteRate, double(threads) * double(rounds) * eightbit::byteProductsPerRound * 2 / (now() - start));
    }
}

double relativeError(const at::Tensor& got, const at::Tensor& reference) {
    const at::Tensor difference = (got.to(at::kDouble) - reference.to(at::kDouble));
    return std::sqrt(difference.pow(2).sum().item<double>() / reference.to(at::kDouble).pow(2).sum().item<double>());
}

// The inputs linear layers see: about unit scale after a layer norm, with one feature in 64 eight
// times as large (the outlier features of transformer activations), which the per-row scale pays for.
at::Tensor linearInput(std::int64_t rows, std::int64_t features) {
    at::Tensor x = at::randn({rows, features});
    x.slice(1, 0, features, 64).mul_(8);
    return x;
}

struct Made {
    std::function<at::Tensor()> eightBit, float32;
    double multiplyAdds;
    // A linear layer's departure on inputs without outlier features (none for a convolution).
    std::function<double()> errorWithoutOutliers;
};

Made linear(std::int64_t rows, std::int64_t inputs, std::int64_t outputs, bool gated) {
    const at::Tensor x = linearInput(rows, inputs);
    const at::Tensor stored = (at::randn({outputs, inputs}) * 0.05).to(at::kHalf), bias = at::randn({outputs}) * 0.1;
    auto floatWeight = std::shared_ptr<packed::PackedWeight>(packed::packLinearWeight(stored, gated));
    auto weight = std::make_shared<EightBitWeight>(packEightBit(stored, bias, gated));
    auto rowsBuffer = std::make_shared<EightBitRows>();
    const auto float32 = [=](const at::Tensor& input) {
        if (gated) return packed::multiplyGated(*floatWeight, input, bias);
        bool added = false;
        return packed::multiply(*floatWeight, input, bias, {}, added);
    };
    return {[=] { return multiplyEightBit(*weight, x, *rowsBuffer); }, [=] { return float32(x); }, double(rows) * inputs * outputs,
            [=] {
                const at::Tensor plain = at::randn({rows, inputs});
                return relativeError(multiplyEightBit(*weight, plain, *rowsBuffer), float32(plain));
            }};
}

// After a group norm and SiLU, as SD's 3x3 convolutions see their inputs.
Made convolution(std::int64_t batch, std::int64_t channels, std::int64_t side, std::int64_t outputs) {
    const at::Tensor x = at::silu(at::randn({batch, channels, side, side}));
    const at::Tensor stored = (at::randn({outputs, channels, 3, 3}) * 0.02).to(at::kHalf), bias = at::randn({outputs}) * 0.1;
    auto floatWeight = std::shared_ptr<packed::PackedWeight>(packed::packConvolutionWeight(stored));
    auto weight = std::make_shared<EightBitWeight>(packEightBitConvolution(stored, bias));
    auto rowsBuffer = std::make_shared<EightBitRows>();
    auto image = std::make_shared<std::vector<std::uint8_t>>();
    return {[=] { return convolveEightBit(*weight, x, *rowsBuffer, *image); },
            [=] {
                bool added = false;
                return packed::convolve(*floatWeight, x, bias, {1}, {1}, {1}, 1, {}, added);
            },
            double(batch) * side * side * outputs * channels * 9, {}};
}

struct Operation {
    std::string name;
    std::function<Made(int d)> make;  // sizes divided by `d` in a smoke run
};

std::vector<Operation> operations() {
    return {
        {"linear_8192x320x320", [](int d) { return linear(8192 / d, 320, 320, false); }},
        {"linear_gated_8192x320x2560", [](int d) { return linear(8192 / d, 320, 2560, true); }},
        {"linear_2048x640x640", [](int d) { return linear(2048 / d, 640, 640, false); }},
        {"linear_512x1280x1280", [](int d) { return linear(512 / d, 1280, 1280, false); }},
        {"linear_154x768x320", [](int) { return linear(154, 768, 320, false); }},
        {"conv3x3_2x640x32x32", [](int d) { return convolution(2, 640, 32 / d, 640); }},
    };
}

void BM_EightBitAgainstFloat32(benchmark::State& state, const Operation& operation) {
    c10::InferenceMode inference;
    at::manual_seed(1);
    if (floatRate == 0) measureRates();
    const Made made = operation.make(smokeRun ? 8 : 1);
    const double error = relativeError(made.eightBit(), made.float32());
    if (made.errorWithoutOutliers) state.counters["relative_rms_error_without_outliers"] = made.errorWithoutOutliers();
    std::vector<double> eightBitTimes, floatTimes;
    for (auto _ : state) {
        for (const bool first : {true, false}) {
            const double start = now();
            benchmark::DoNotOptimize(first ? made.eightBit() : made.float32());
            (first ? eightBitTimes : floatTimes).push_back(now() - start);
        }
    }
    const double eightBit = median(eightBitTimes), float32 = median(floatTimes);
    state.counters["eight_bit_ms"] = eightBit * 1e3;
    state.counters["float32_ms"] = float32 * 1e3;
    state.counters["eight_bit_over_float32"] = eightBit / float32;
    state.counters["eight_bit_share_of_byte_rate"] = 2 * made.multiplyAdds / eightBit / byteRate;
    state.counters["float32_share_of_fma_rate"] = 2 * made.multiplyAdds / float32 / floatRate;
    state.counters["byte_rate_over_fma_rate"] = byteRate / floatRate;
    state.counters["fma_rate_gflops"] = floatRate / 1e9;
    state.counters["byte_rate_gops"] = byteRate / 1e9;
    state.counters["relative_rms_error"] = error;
    state.counters["threads"] = at::get_num_threads();
}

void registerBenchmarks() {
    static const std::vector<Operation> all = operations();
    for (const auto& operation : all) {
        benchmark::RegisterBenchmark(("BM_EightBitAgainstFloat32/" + operation.name).c_str(), BM_EightBitAgainstFloat32, operation)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    // The float32 kernels need AVX2, FMA and F16C, the 8-bit ones AVX2.
    if (!StableDiffusion::runtime::packedProductKernelsRun()) {
        std::printf("This CPU lacks AVX2, FMA or F16C: neither kernel runs here.\n");
        return 0;
    }
    {
        c10::InferenceMode inference;
        if (const std::string failures = checkEightBitProducts(); !failures.empty()) {
            std::fprintf(stderr, "The 8-bit products are wrong:\n%s", failures.c_str());
            return 1;
        }
    }
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace EightBitProductsBench

KAVRO_BENCH_PROGRAM(EightBitProductsBench);
