#include "EightBitProducts.h"

#include "CpuClass.h"
#include "EightBitKernels.h"
#include "PackedKernels.h"
#include "PackedProducts.h"
#include "PackedWork.h"

#include <StableDiffusion/MLModel.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace StableDiffusion {

namespace runtime::eightbit {

using packed::ceilDiv;
using packed::PackedWeight;
using packed::roundUp;

struct EightBitWeight {
    PackedWeight::Kind kind = PackedWeight::Kind::linear;
    std::vector<std::int64_t> sizes;  // as the module had it
    std::int64_t outputs = 0;         // both halves of a gated one
    // A convolution's depth runs over kernel rows, kernel columns, input channels (the order its
    // pixels are unfolded in, from an image with its channels last).
    std::int64_t depth = 0, paddedDepth = 0, panels = 0;
    std::int64_t channels = 0, kernelHeight = 1, kernelWidth = 1;
    // Per panel of 16 packed columns, for each group of 4 steps of depth (zeros past the depth),
    // the 16 columns' 4 bytes (EightBitKernels.h). A gated weight's panels are 8 outputs of the
    // first half and the same 8 of the gate, as its float32 panels.
    std::vector<std::int8_t> values;
    // Per packed column: its output's scale, the sum of its bytes, the output (-1 past the last).
    std::vector<float> scales;
    std::vector<std::int32_t> sums;
    std::vector<std::int64_t> outputOf;
};

namespace {

std::atomic<bool> quantizing{false};

// Products below these run in 32-bit floats: too few outputs fill too little of a panel, too
// short a depth pays for its quantisation with little arithmetic.
constexpr std::int64_t fewestOutputs = 16, leastDepth = 64;

}  // namespace

ByteProducts byteProducts() {
    // Each kernel finishes its tiles with the float32 products' AVX2, FMA and F16C code.
    const CpuFeatures cpu = cpuFeatures();
    if (!cpu.avx2) return ByteProducts::none;
    if (cpu.avx512Vnni) return ByteProducts::avx512Vnni;
    if (cpu.avxVnni) return ByteProducts::avxVnni;
    return ByteProducts::avx2;
}

const char* instructionsOf(ByteProducts kernels) {
    switch (kernels) {
        case ByteProducts::none: return "none";
        case ByteProducts::avx2: return "AVX2";
        case ByteProducts::avxVnni: return "AVX-VNNI";
        case ByteProducts::avx512Vnni: return "AVX512-VNNI";
    }
    return "none";
}

std::int32_t activationMost(ByteProducts kernels) { return kernels >= ByteProducts::avxVnni ? 255 : 127; }

ActivationScale activationScale(float least, float greatest, std::int32_t most) {
    least = std::min(least, 0.0f), greatest = std::max(greatest, 0.0f);
    ActivationScale s;
    s.scale = (greatest - least) / static_cast<float>(most);
    if (!(s.scale > 0) || !std::isfinite(s.scale)) s.scale = 1.0f;
    s.zero = static_cast<std::int32_t>(std::nearbyint(-least / s.scale));
    return s;
}

// ---------------------------------------------------------------------------------------------
// Weights

bool takes(const PackedWeight& weight) {
    if (byteProducts() == ByteProducts::none || !weight.panels.defined()) return false;
    const bool gated = weight.kind == PackedWeight::Kind::gatedLinear;
    return (gated ? weight.outputs / 2 : weight.outputs) >= fewestOutputs && weight.depth >= leastDepth;
}

namespace {

// Output `output`'s weights in 32-bit floats and the module's order, read from the panels.
void readRow(const PackedWeight& weight, std::int64_t output, float* to) {
    const std::int64_t lanes = weight.panels.size(2), depth = weight.depth;
    std::int64_t panel = output / lanes, lane = output % lanes;
    if (weight.kind == PackedWeight::Kind::gatedLinear) {
        const std::int64_t half = weight.outputs / 2, inHalf = output % half;
        panel = inHalf / 8;
        lane = inHalf % 8 + (output >= half ? 8 : 0);
    }
    const std::int64_t first = panel * depth * lanes + lane;
    switch (weight.panels.scalar_type()) {
        case at::kFloat: {
            const float* from = weight.panels.data_ptr<float>() + first;
            for (std::int64_t k = 0; k < depth; ++k) to[k] = from[k * lanes];
            break;
        }
        case at::kHalf: {
            const c10::Half* from = weight.panels.data_ptr<c10::Half>() + first;
            for (std::int64_t k = 0; k < depth; ++k) to[k] = static_cast<float>(from[k * lanes]);
            break;
        }
        default: {
            const c10::BFloat16* from = weight.panels.data_ptr<c10::BFloat16>() + first;
            for (std::int64_t k = 0; k < depth; ++k) to[k] = static_cast<float>(from[k * lanes]);
            break;
        }
    }
}

}  // namespace

// Made an output at a time from the panels, so that making a form holds nothing of the size of
// the weight but the form itself: a model's check makes one for every product of each layer it
// tries, and the layers' copies in 32-bit floats would otherwise pass through the large-buffer
// cache at sizes a call never asks for again.
std::shared_ptr<const EightBitWeight> quantized(const PackedWeight& weight) {
    if (!takes(weight)) return nullptr;
    const bool gated = weight.kind == PackedWeight::Kind::gatedLinear;
    const std::int64_t half = weight.outputs / 2;
    auto w = std::make_shared<EightBitWeight>();
    w->kind = weight.kind;
    w->sizes = weight.sizes;
    w->outputs = weight.outputs;
    w->depth = weight.depth;
    w->paddedDepth = roundUp(weight.depth, depthGroup);
    w->kernelHeight = weight.kernelHeight;
    w->kernelWidth = weight.kernelWidth;
    w->channels = weight.depth / (weight.kernelHeight * weight.kernelWidth);
    const std::int64_t outputs = weight.outputs, depth = weight.depth;
    // Each output's scale: its largest magnitude over 127.
    at::Tensor greatest = at::empty({outputs}, at::kFloat);
    at::parallel_for(0, outputs, 16, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> row(static_cast<std::size_t>(depth));
        for (std::int64_t output = begin; output < end; ++output) {
            readRow(weight, output, row.data());
            float most = 0;
            for (const float v : row) most = std::max(most, std::abs(v));
            greatest.data_ptr<float>()[output] = most;
        }
    });
    const at::Tensor scales = greatest / 127.0f;
    const at::Tensor divisors = at::where(scales > 0, scales, at::ones_like(scales));
    w->panels = gated ? ceilDiv(half, 8) : ceilDiv(outputs, panelColumns);
    const std::int64_t columns = w->panels * panelColumns;
    w->outputOf.assign(static_cast<std::size_t>(columns), -1);
    w->values.assign(static_cast<std::size_t>(columns * w->paddedDepth), 0);
    w->scales.assign(static_cast<std::size_t>(columns), 0.0f);
    w->sums.assign(static_cast<std::size_t>(columns), 0);
    const float* s = scales.data_ptr<float>();
    const float* d = divisors.data_ptr<float>();
    // A convolution's depth runs over kernel rows, kernel columns and input channels here, over
    // input channels first in the module.
    const std::int64_t spots = w->kernelHeight * w->kernelWidth, channels = w->channels;
    const bool turned = weight.kind == PackedWeight::Kind::convolution && spots > 1;
    at::parallel_for(0, outputs, 16, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> row(static_cast<std::size_t>(depth));
        for (std::int64_t output = begin; output < end; ++output) {
            std::int64_t column = output;
            if (gated) {
                const std::int64_t inHalf = output % half;
                column = (inHalf / 8) * panelColumns + inHalf % 8 + (output >= half ? 8 : 0);
            }
            const std::int64_t panel = column / panelColumns, lane = column % panelColumns;
            readRow(weight, output, row.data());
            std::int8_t* to = w->values.data() + panel * w->paddedDepth * panelColumns + lane * depthGroup;
            std::int32_t sum = 0;
            for (std::int64_t k = 0; k < depth; ++k) {
                const float rounded = std::nearbyint(row[static_cast<std::size_t>(k)] / d[output]);
                const auto v = static_cast<std::int8_t>(std::clamp(rounded, -127.0f, 127.0f));
                const std::int64_t at = turned ? (k % spots) * channels + k / spots : k;
                to[(at / depthGroup) * depthGroup * panelColumns + at % depthGroup] = v;
                sum += v;
            }
            w->outputOf[static_cast<std::size_t>(column)] = output;
            w->sums[static_cast<std::size_t>(column)] = sum;
            w->scales[static_cast<std::size_t>(column)] = s[output];
        }
    });
    return w;
}

bool quantizesAtPacking() { return quantizing.load(); }
void setQuantizesAtPacking(bool quantize) { quantizing.store(quantize); }

std::size_t byteSize(const EightBitWeight& weight) {
    return weight.values.size() + weight.scales.size() * sizeof(float) + weight.sums.size() * sizeof(std::int32_t) +
           weight.outputOf.size() * sizeof(std::int64_t);
}

at::Tensor dequantized(const EightBitWeight& weight) {
    at::Tensor rows = at::zeros({weight.outputs, weight.depth}, at::kFloat);
    float* to = rows.data_ptr<float>();
    for (std::int64_t column = 0; column < weight.panels * panelColumns; ++column) {
        const std::int64_t output = weight.outputOf[static_cast<std::size_t>(column)];
        if (output < 0) continue;
        const std::int64_t panel = column / panelColumns, lane = column % panelColumns;
        const std::int8_t* from = weight.values.data() + panel * weight.paddedDepth * panelColumns + lane * depthGroup;
        const float scale = weight.scales[static_cast<std::size_t>(column)];
        for (std::int64_t k = 0; k < weight.depth; ++k) {
            to[output * weight.depth + k] = scale * static_cast<float>(from[(k / depthGroup) * depthGroup * panelColumns + k % depthGroup]);
        }
    }
    if (weight.kind != PackedWeight::Kind::convolution) return rows;
    return rows.view({weight.outputs, weight.kernelHeight, weight.kernelWidth, weight.channels}).permute({0, 3, 1, 2}).contiguous();
}

// ---------------------------------------------------------------------------------------------
// The product

namespace {

// Tasks of up to 96 rows by 512 packed columns, cut down until there are 48 of them (a count of
// the shapes', never the threads'); depth in blocks of about 1 KB, so that a panel's block
// (16 KB) stays in the first-level cache while the task's rows go past it.
constexpr std::int64_t taskRowsMost = 96, taskColumnsMost = 512, depthStep = 1024;
// The most bytes a convolution's pixels take unfolded once for a whole call (16 MB).
constexpr std::int64_t unfoldedOnceBytes = std::int64_t(16) << 20;

// Bytes from the runtime's allocator: a buffer of a size an earlier call asked for comes back from
// the large-buffer cache already mapped, where fresh memory would fault in every page of it again
// (on some hosts that took longer than the products themselves).
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::int64_t count) : storage_(at::empty({count}, at::kByte)) {}
    std::uint8_t* get() const { return storage_.data_ptr<std::uint8_t>(); }

private:
    at::Tensor storage_;
};

struct Scratch {
    std::vector<std::uint8_t> rows;  // a task's rows of bytes
    std::vector<std::int32_t> sums;
    std::vector<float> values;
    std::vector<std::int64_t> offsets;
};
thread_local Scratch scratch;

// How a product of `rowCount` rows is cut into tasks.
struct Tiling {
    std::int64_t taskRows, taskColumns, rowTasks, columnTasks;
};

Tiling tilingFor(const EightBitWeight& w, std::int64_t rowCount) {
    const std::int64_t columns = w.panels * panelColumns;
    std::int64_t taskRows = std::min(roundUp(rowCount, vnniTileRows), taskRowsMost), taskColumns = std::min(columns, taskColumnsMost);
    while (ceilDiv(rowCount, taskRows) * ceilDiv(columns, taskColumns) < packed::wantedTasks) {
        if (taskColumns > 128) {
            taskColumns = roundUp(taskColumns / 2, 2 * panelColumns);
        } else if (taskRows > 24) {
            taskRows = roundUp(taskRows / 2, vnniTileRows);
        } else {
            break;
        }
    }
    return {taskRows, taskColumns, ceilDiv(rowCount, taskRows), ceilDiv(columns, taskColumns)};
}

// The product of rows of activation bytes with the weight's panels. `rowsAt(r0, rows, k0, kn, lda, s)`
// returns the task's rows [r0, r0 + rows) (rows a multiple of 8, those past `rowCount` anything)
// for depth [k0, k0 + kn) and sets `lda`; `finish(r0, rows, c0, columns, sums, ldc, s)` writes a
// task's 32-bit sums (packed columns).
template <typename RowsAt, typename Finish>
void multiplyBytes(const EightBitWeight& w, ByteProducts kernels, std::int64_t rowCount, const RowsAt& rowsAt, const Finish& finish) {
    const std::int64_t columns = w.panels * panelColumns;
    const auto [taskRows, taskColumns, rowTasks, columnTasks] = tilingFor(w, rowCount);
    const std::int64_t step = roundUp(ceilDiv(w.paddedDepth, ceilDiv(w.paddedDepth, depthStep)), depthGroup);
    const std::int64_t panelStride = w.paddedDepth * panelColumns;
    packed::forEachTask(rowTasks * columnTasks, [&](std::int64_t task) {
        Scratch& s = scratch;
        const std::int64_t r0 = (task / columnTasks) * taskRows, c0 = (task % columnTasks) * taskColumns;
        const std::int64_t mn = std::min(taskRows, rowCount - r0), nn = std::min(taskColumns, columns - c0);
        const std::int64_t rows = roundUp(mn, vnniTileRows), panels = nn / panelColumns;
        s.sums.resize(static_cast<std::size_t>(rows * nn));
        std::int32_t* c = s.sums.data();
        for (std::int64_t k0 = 0; k0 < w.paddedDepth; k0 += step) {
            const std::int64_t kn = std::min(step, w.paddedDepth - k0);
            std::int64_t lda = 0;
            const std::uint8_t* a = rowsAt(r0, rows, k0, kn, lda, s);
            const std::int8_t* b = w.values.data() + (c0 / panelColumns) * panelStride + k0 * panelColumns;
            if (kernels == ByteProducts::avx512Vnni) {
                for (std::int64_t jr = 0; jr < panels; jr += 2) {
                    const int pair = panels - jr >= 2 ? 2 : 1;
                    for (std::int64_t ir = 0; ir < rows; ir += vnniTileRows) {
                        multiplyTileVNNI(kn, a + ir * lda, lda, b + jr * panelStride, panelStride, pair, c + ir * nn + jr * panelColumns, nn,
                                         k0 > 0);
                    }
                }
            } else if (kernels == ByteProducts::avxVnni) {
                // Rows are a multiple of 8: tiles of 6, the last of 2 or 4.
                for (std::int64_t jr = 0; jr < panels; ++jr) {
                    for (std::int64_t ir = 0; ir < rows; ir += avxVnniTileRows) {
                        multiplyTileAVXVNNI(std::min(avxVnniTileRows, rows - ir), kn, a + ir * lda, lda, b + jr * panelStride,
                                            c + ir * nn + jr * panelColumns, nn, k0 > 0);
                    }
                }
            } else {
                for (std::int64_t jr = 0; jr < panels; ++jr) {
                    for (std::int64_t ir = 0; ir < rows; ir += avx2TileRows) {
                        multiplyTileAVX2(kn, a + ir * lda, lda, b + jr * panelStride, c + ir * nn + jr * panelColumns, nn, k0 > 0);
                    }
                }
            }
        }
        finish(r0, mn, c0, nn, static_cast<const std::int32_t*>(c), nn, s);
    });
}

// A linear layer's input in bytes, each row with its own scale (a row is a token), quantised in
// parallel before the product, so that tasks of the same rows and other outputs share them: rows
// `paddedDepth` bytes apart (zeros past the depth), rounded up to the tile's with rows of zeros.
struct QuantizedRows {
    ByteBuffer bytes;
    std::vector<ActivationScale> scales;
};

QuantizedRows quantizedRows(const EightBitWeight& w, const float* input, std::int64_t rowCount, std::int32_t most) {
    QuantizedRows q;
    const std::int64_t rows = roundUp(rowCount, vnniTileRows), lda = w.paddedDepth;
    q.bytes = ByteBuffer(rows * lda);
    q.scales.resize(static_cast<std::size_t>(rowCount));
    std::memset(q.bytes.get() + rowCount * lda, 0, static_cast<std::size_t>((rows - rowCount) * lda));
    at::parallel_for(0, rowCount, std::max<std::int64_t>(1, (std::int64_t(1) << 14) / w.depth), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const float* x = input + r * w.depth;
            float least = 0, greatest = 0;
            rangeOf(x, w.depth, least, greatest);
            const ActivationScale scale = activationScale(least, greatest, most);
            q.scales[static_cast<std::size_t>(r)] = scale;
            std::uint8_t* to = q.bytes.get() + r * lda;
            quantizeRow(x, w.depth, 1.0f / scale.scale, scale.zero, most, to);
            std::memset(to + w.depth, 0, static_cast<std::size_t>(lda - w.depth));
        }
    });
    return q;
}

}  // namespace

namespace {

// How the products read a linear layer's quantised rows: where they lie, a row's padded depth apart.
auto rowsOf(const EightBitWeight& w, const QuantizedRows& q) {
    return [&w, &q](std::int64_t r0, std::int64_t, std::int64_t k0, std::int64_t, std::int64_t& lda, Scratch&) -> const std::uint8_t* {
        lda = w.paddedDepth;
        return q.bytes.get() + r0 * lda + k0;
    };
}

}  // namespace

void multiply(const EightBitWeight& w, const float* input, std::int64_t rowCount, const float* bias, const float* addend, float* out) {
    const ByteProducts kernels = byteProducts();
    const std::int32_t most = activationMost(kernels);
    const std::int64_t outputs = w.outputs;
    const QuantizedRows q = quantizedRows(w, input, rowCount, most);
    multiplyBytes(
        w, kernels, rowCount,
        rowsOf(w, q),
        [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const std::int32_t* c, std::int64_t ldc, Scratch&) {
            const std::int64_t n = std::min(nn, outputs - c0);
            for (std::int64_t i = 0; i < mn; ++i) {
                const ActivationScale& scale = q.scales[static_cast<std::size_t>(r0 + i)];
                float* to = out + (r0 + i) * outputs + c0;
                dequantizeRow(c + i * ldc, n, scale.scale, scale.zero, w.scales.data() + c0, w.sums.data() + c0, bias ? bias + c0 : nullptr,
                              to);
                if (addend) {
                    const float* plus = addend + (r0 + i) * outputs + c0;
                    for (std::int64_t j = 0; j < n; ++j) to[j] += plus[j];
                }
            }
        });
}

void multiplyGated(const EightBitWeight& w, const float* input, std::int64_t rowCount, const float* bias, float* out) {
    const ByteProducts kernels = byteProducts();
    const std::int32_t most = activationMost(kernels);
    const std::int64_t half = w.outputs / 2, columns = w.panels * panelColumns;
    // The bias in the panels' order.
    std::vector<float> packedBias(static_cast<std::size_t>(columns), 0.0f);
    for (std::int64_t column = 0; column < columns && bias; ++column) {
        const std::int64_t output = w.outputOf[static_cast<std::size_t>(column)];
        if (output >= 0) packedBias[static_cast<std::size_t>(column)] = bias[output];
    }
    const QuantizedRows q = quantizedRows(w, input, rowCount, most);
    multiplyBytes(
        w, kernels, rowCount,
        rowsOf(w, q),
        [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const std::int32_t* c, std::int64_t ldc, Scratch& s) {
            s.values.resize(static_cast<std::size_t>(nn));
            for (std::int64_t i = 0; i < mn; ++i) {
                const ActivationScale& scale = q.scales[static_cast<std::size_t>(r0 + i)];
                dequantizeRow(c + i * ldc, nn, scale.scale, scale.zero, w.scales.data() + c0, w.sums.data() + c0, nullptr, s.values.data());
                packed::gatedGeluPanels(s.values.data(), packedBias.data() + c0, out + (r0 + i) * half + c0 / 2, nn / panelColumns,
                                        half - c0 / 2);
            }
        });
}

void convolve(const EightBitWeight& w, const at::Tensor& input, std::int64_t sy, std::int64_t sx, std::int64_t py, std::int64_t px,
              const float* bias, const float* addend, bool perChannel, at::Tensor& out) {
    const ByteProducts kernels = byteProducts();
    const std::int32_t most = activationMost(kernels);
    const std::int64_t images = input.size(0), channels = input.size(1), height = input.size(2), width = input.size(3);
    const std::int64_t outputs = w.outputs, outHeight = out.size(2), outWidth = out.size(3), pixels = outHeight * outWidth;
    const std::int64_t kh = w.kernelHeight, kw = w.kernelWidth;
    TORCH_CHECK(channels == w.channels, "8-bit convolution: the input's ", channels, " channels do not match the weight's ", w.channels);
    const bool channelsLast = !input.is_contiguous();
    const float* source = input.data_ptr<float>();
    const std::int64_t imageValues = channels * height * width;

    // Each image's range, in blocks of its values (either layout holds an image's values together).
    constexpr std::int64_t rangeBlock = std::int64_t(1) << 16;
    const std::int64_t blocks = ceilDiv(imageValues, rangeBlock);
    std::vector<float> least(static_cast<std::size_t>(images * blocks)), greatest(least.size());
    at::parallel_for(0, images * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
            const std::int64_t image = b / blocks, from = (b % blocks) * rangeBlock;
            rangeOf(source + image * imageValues + from, std::min(rangeBlock, imageValues - from), least[static_cast<std::size_t>(b)],
                    greatest[static_cast<std::size_t>(b)]);
        }
    });
    std::vector<ActivationScale> scales(static_cast<std::size_t>(images));
    for (std::int64_t image = 0; image < images; ++image) {
        const auto lo = least.begin() + image * blocks, hi = greatest.begin() + image * blocks;
        scales[static_cast<std::size_t>(image)] = activationScale(*std::min_element(lo, lo + blocks), *std::max_element(hi, hi + blocks), most);
    }

    // The images in bytes with their channels last and a border of zero points (the padding,
    // exactly zero), a quarter of the input's size; some bytes more, read and multiplied by the
    // zeros that pad the weights' depth.
    const std::int64_t paddedHeight = height + 2 * py, paddedWidth = width + 2 * px, rowBytes = paddedWidth * channels;
    const std::int64_t imageBytes = images * paddedHeight * rowBytes, slack = vnniTileRows * w.paddedDepth + depthGroup;
    const ByteBuffer bytes(imageBytes + slack);
    std::memset(bytes.get() + imageBytes, 0, static_cast<std::size_t>(slack));
    at::parallel_for(0, images * paddedHeight, 1, [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::uint8_t>& planar = scratch.rows;
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t image = row / paddedHeight, y = row % paddedHeight - py;
            const ActivationScale scale = scales[static_cast<std::size_t>(image)];
            const auto zero = static_cast<std::uint8_t>(scale.zero);
            std::uint8_t* to = bytes.get() + row * rowBytes;
            if (y < 0 || y >= height) {
                std::memset(to, zero, static_cast<std::size_t>(rowBytes));
                continue;
            }
            std::memset(to, zero, static_cast<std::size_t>(px * channels));
            std::memset(to + (px + width) * channels, zero, static_cast<std::size_t>(px * channels));
            to += px * channels;
            if (channelsLast) {
                quantizeRow(source + image * imageValues + y * width * channels, width * channels, 1.0f / scale.scale, scale.zero, most, to);
                continue;
            }
            // Channel by channel along the row, then turned to pixels of channels.
            planar.resize(static_cast<std::size_t>(channels * width));
            for (std::int64_t ch = 0; ch < channels; ++ch) {
                quantizeRow(source + image * imageValues + (ch * height + y) * width, width, 1.0f / scale.scale, scale.zero, most,
                            planar.data() + ch * width);
            }
            turnBytes(planar.data(), width, channels, width, to, channels);
        }
    });

    // A 1 x 1 convolution of stride 1 without padding reads its pixels' bytes where they lie.
    const bool pointwise = kh == 1 && kw == 1 && sy == 1 && sx == 1 && py == 0 && px == 0;
    const std::int64_t rowCount = images * pixels, kernelRowBytes = kw * channels;
    // Pixel r's neighbourhood at depth [k0, k0 + kn): runs of its kernel rows' bytes (zeros past the
    // depth, and for a row past the last).
    auto unfold = [&](std::int64_t r, std::int64_t k0, std::int64_t kn, std::uint8_t* to) {
        if (r >= rowCount) {
            std::memset(to, 0, static_cast<std::size_t>(kn));
            return;
        }
        const std::int64_t image = r / pixels, oy = (r % pixels) / outWidth, ox = r % outWidth;
        const std::uint8_t* corner = bytes.get() + ((image * paddedHeight + oy * sy) * paddedWidth + ox * sx) * channels;
        for (std::int64_t k = k0; k < k0 + kn;) {
            if (k >= w.depth) {
                std::memset(to + (k - k0), 0, static_cast<std::size_t>(k0 + kn - k));
                break;
            }
            const std::int64_t ky = k / kernelRowBytes, along = k % kernelRowBytes;
            const std::int64_t count = std::min({kernelRowBytes - along, k0 + kn - k, w.depth - k});
            std::memcpy(to + (k - k0), corner + ky * rowBytes + along, static_cast<std::size_t>(count));
            k += count;
        }
    };
    // Where tasks of other outputs would unfold the same pixels again and they are few (the small
    // pictures of many channels), they are unfolded once for the call, in parallel; otherwise each
    // task unfolds its own, a block of depth at a time.
    const std::int64_t unfoldedRows = roundUp(rowCount, vnniTileRows);
    const bool unfoldOnce = !pointwise && tilingFor(w, rowCount).columnTasks > 1 && unfoldedRows * w.paddedDepth <= unfoldedOnceBytes;
    ByteBuffer unfolded;
    if (unfoldOnce) {
        unfolded = ByteBuffer(unfoldedRows * w.paddedDepth);
        at::parallel_for(0, unfoldedRows, 8, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) unfold(r, 0, w.paddedDepth, unfolded.get() + r * w.paddedDepth);
        });
    }
    float* result = out.data_ptr<float>();
    multiplyBytes(
        w, kernels, rowCount,
        [&](std::int64_t r0, std::int64_t rows, std::int64_t k0, std::int64_t kn, std::int64_t& lda, Scratch& s) -> const std::uint8_t* {
            if (pointwise) {
                lda = channels;
                return bytes.get() + r0 * channels + k0;
            }
            if (unfoldOnce) {
                lda = w.paddedDepth;
                return unfolded.get() + r0 * lda + k0;
            }
            lda = kn;
            s.rows.resize(static_cast<std::size_t>(rows * kn));
            for (std::int64_t i = 0; i < rows; ++i) unfold(r0 + i, k0, kn, s.rows.data() + i * kn);
            return s.rows.data();
        },
        [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const std::int32_t* c, std::int64_t ldc, Scratch& s) {
            const std::int64_t n = std::min(nn, outputs - c0);
            s.values.resize(static_cast<std::size_t>(mn * n));
            s.offsets.resize(static_cast<std::size_t>(mn));
            for (std::int64_t i = 0; i < mn; ++i) {
                const std::int64_t r = r0 + i, image = r / pixels;
                const ActivationScale& scale = scales[static_cast<std::size_t>(image)];
                dequantizeRow(c + i * ldc, n, scale.scale, scale.zero, w.scales.data() + c0, w.sums.data() + c0, bias ? bias + c0 : nullptr,
                              s.values.data() + i * n);
                s.offsets[static_cast<std::size_t>(i)] = (image * outputs + c0) * pixels + r % pixels;
            }
            // Written by output channel: the task's pixels lie side by side in each channel's plane.
            for (std::int64_t j = 0; j < n; ++j) {
                for (std::int64_t i = 0; i < mn; ++i) {
                    const std::int64_t at = s.offsets[static_cast<std::size_t>(i)] + j * pixels;
                    float v = s.values[static_cast<std::size_t>(i * n + j)];
                    if (addend) v += perChannel ? addend[at / pixels] : addend[at];
                    result[at] = v;
                }
            }
        });
}

// ---------------------------------------------------------------------------------------------
// Routing

struct FloatProductsScope::State {
    bool recordDepartures = false;
    State* previous = nullptr;
    std::map<const PackedWeight*, double> departures;
};

namespace {

thread_local FloatProductsScope::State* innermostScope = nullptr;

}  // namespace

FloatProductsScope::FloatProductsScope(bool recordDepartures) : state_(std::make_unique<State>()) {
    state_->recordDepartures = recordDepartures;
    state_->previous = innermostScope;
    innermostScope = state_.get();
}
FloatProductsScope::~FloatProductsScope() { innermostScope = state_->previous; }
std::map<const PackedWeight*, double> FloatProductsScope::departures() const { return state_->departures; }

namespace {

thread_local const std::set<const PackedWeight*>* triedWeights = nullptr;

bool tried(const PackedWeight& weight) { return triedWeights && triedWeights->count(&weight) && weight.panels.defined(); }

}  // namespace

TriedInEightBits::TriedInEightBits(std::set<const PackedWeight*> weights) : weights_(std::move(weights)), previous_(triedWeights) {
    triedWeights = &weights_;
}
TriedInEightBits::~TriedInEightBits() { triedWeights = previous_; }

std::shared_ptr<const EightBitWeight> formOf(const PackedWeight& weight) {
    if (weight.eightBit) return weight.eightBit;
    return tried(weight) ? quantized(weight) : nullptr;
}

Route routeOf(const PackedWeight& weight) {
    if ((!weight.eightBit && !tried(weight)) || byteProducts() == ByteProducts::none) return Route::float32;
    if (!weight.panels.defined() || !innermostScope) return Route::eightBit;
    return innermostScope->recordDepartures ? Route::float32Measuring : Route::float32;
}

void recordDeparture(const PackedWeight& weight, const at::Tensor& eightBit, const at::Tensor& float32) {
    if (!innermostScope) return;
    // Summed in place, in double: at image resolution a layer's result is over 100 MB, and copies
    // of both results in double would hold four times that.
    const at::Tensor reference = float32.contiguous(), candidate = eightBit.contiguous();
    const float* r = reference.data_ptr<float>();
    const float* c = candidate.data_ptr<float>();
    double norm = 0, distance = 0;
    for (std::int64_t i = 0, n = reference.numel(); i < n; ++i) {
        const double d = double(c[i]) - double(r[i]);
        norm += double(r[i]) * double(r[i]);
        distance += d * d;
    }
    const double departure = norm > 0 ? std::sqrt(distance / norm) : (distance > 0 ? INFINITY : 0.0);
    double& largest = innermostScope->departures[&weight];
    largest = std::max(largest, departure);
}

}  // namespace runtime::eightbit

bool cpuRunsEightBitProducts() { return runtime::eightbit::byteProducts() != runtime::eightbit::ByteProducts::none; }

}  // namespace StableDiffusion
