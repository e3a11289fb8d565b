#include "PackedProducts.h"

#include "CpuClass.h"
#include "EightBitProducts.h"
#include "HeldProductNodes.h"
#include "LargeBufferAllocator.h"
#include "PackedKernels.h"
#include "PackedWork.h"
#include "WeightHandle.h"
#include "WeightPrecision.h"
#include "WinogradConvolution.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/impl/LocalDispatchKeySet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

std::atomic<bool> packing{true};

}  // namespace

bool packedProductKernelsRun() { return cpuFeatures().avx2; }
bool wideProductKernelsRun() { return cpuFeatures().avx512; }
bool packsProductWeights() { return packing.load(); }
void setPacksProductWeights(bool value) { packing.store(value); }

namespace packed {

namespace {

// The type panels are kept in: the weight's own where it is one of the three.
at::Tensor keptType(const at::Tensor& weight) {
    const at::ScalarType type = weight.scalar_type();
    at::Tensor w = weight.detach();
    return type == at::kFloat || type == at::kHalf || type == at::kBFloat16 ? w : w.to(at::kFloat);
}

// Rows padded with zeros to `rows`.
at::Tensor paddedRows(const at::Tensor& rows2d, std::int64_t rows) {
    if (rows2d.size(0) == rows) return rows2d;
    return at::cat({rows2d, at::zeros({rows - rows2d.size(0), rows2d.size(1)}, rows2d.options())});
}

}  // namespace

std::unique_ptr<PackedWeight> packConvolutionWeight(const at::Tensor& weight) {
    TORCH_CHECK(weight.dim() == 4, "packed convolution: the weight has ", weight.dim(), " axes, not 4");
    auto packed = std::make_unique<PackedWeight>();
    packed->kind = PackedWeight::Kind::convolution;
    packed->sizes = weight.sizes().vec();
    packed->outputs = weight.size(0);
    packed->kernelHeight = weight.size(2);
    packed->kernelWidth = weight.size(3);
    packed->depth = weight.size(1) * weight.size(2) * weight.size(3);
    const std::int64_t rows = roundUp(packed->outputs, tileRows);
    const at::Tensor flat = paddedRows(keptType(weight).reshape({packed->outputs, packed->depth}), rows);
    packed->panels = flat.view({rows / tileRows, tileRows, packed->depth}).transpose(1, 2).contiguous();
    return packed;
}

std::unique_ptr<PackedWeight> packLinearWeight(const at::Tensor& weight, bool gated) {
    TORCH_CHECK(weight.dim() == 2, "packed linear layer: the weight has ", weight.dim(), " axes, not 2");
    TORCH_CHECK(!gated || weight.size(0) % 2 == 0, "packed gated linear layer: an odd number of outputs");
    auto packed = std::make_unique<PackedWeight>();
    packed->kind = gated ? PackedWeight::Kind::gatedLinear : PackedWeight::Kind::linear;
    packed->sizes = weight.sizes().vec();
    packed->outputs = weight.size(0);
    packed->depth = weight.size(1);
    const at::Tensor w = keptType(weight);
    const std::int64_t depth = packed->depth;
    if (!gated) {
        const std::int64_t rows = roundUp(packed->outputs, tileColumns);
        packed->panels = paddedRows(w, rows).view({rows / tileColumns, tileColumns, depth}).transpose(1, 2).contiguous();
    } else {
        const std::int64_t half = packed->outputs / 2, rows = roundUp(half, tileColumns / 2);
        const at::Tensor first = paddedRows(w.narrow(0, 0, half), rows).view({rows / 8, 8, depth});
        const at::Tensor gate = paddedRows(w.narrow(0, half, half), rows).view({rows / 8, 8, depth});
        packed->panels = at::cat({first, gate}, 1).transpose(1, 2).contiguous();
    }
    return packed;
}

at::Tensor packedHandleFor(std::unique_ptr<PackedWeight> weight) { return weightHandleFor(std::move(weight)); }

const PackedWeight* packedWeightOf(const at::Tensor& tensor) { return handledWeightOf<PackedWeight>(tensor); }

at::Tensor unpacked(const PackedWeight& weight) {
    if (!weight.panels.defined()) {
        TORCH_CHECK(weight.eightBit, "packed weight ", weight.name, ": neither its panels nor an 8-bit form are kept");
        return eightbit::dequantized(*weight.eightBit);
    }
    const at::Tensor p = weight.panels.to(at::kFloat);
    switch (weight.kind) {
        case PackedWeight::Kind::convolution:
            return p.transpose(1, 2).reshape({-1, weight.depth}).narrow(0, 0, weight.outputs).reshape(weight.sizes).contiguous();
        case PackedWeight::Kind::linear:
            return p.transpose(1, 2).reshape({-1, weight.depth}).narrow(0, 0, weight.outputs).contiguous();
        case PackedWeight::Kind::gatedLinear: {
            const std::int64_t half = weight.outputs / 2;
            const at::Tensor lanes = p.transpose(1, 2);  // panels, 16, depth
            const at::Tensor first = lanes.narrow(1, 0, 8).reshape({-1, weight.depth}).narrow(0, 0, half);
            const at::Tensor gate = lanes.narrow(1, 8, 8).reshape({-1, weight.depth}).narrow(0, 0, half);
            return at::cat({first, gate}).contiguous();
        }
    }
    return {};
}

namespace {

// ---------------------------------------------------------------------------------------------
// Tiles and buffers

// A convolution's task is up to 168 outputs (as many rows of weights as stay in the
// second-level cache beside the unfolded pixels: each unfolded pixel serves them all) by 192
// pixels; a linear layer's up to 96 rows by 512 outputs (each row, turned for the kernel, serves
// them all). Chosen by measurement on SD 1.5's shapes (PackedProductsBench).
// The most floats a convolution's pixels take unfolded once for a whole call (24 MB).
constexpr std::int64_t unfoldedOnceFloats = std::int64_t(6) << 20;
// The most floats of an input split into its even and odd columns (64 MB).
constexpr std::int64_t splitInputFloats = std::int64_t(16) << 20;
// The shift of outputs without bias.
constexpr float noShift[tileRows] = {};

struct TaskTiles {
    std::int64_t rows, columns;  // multiples of the micro-tile's
};

TaskTiles tilesFor(std::int64_t batches, std::int64_t rows, std::int64_t columns, std::int64_t mostRows,
                   std::int64_t mostColumns, std::int64_t fewestRows, std::int64_t fewestColumns) {
    TaskTiles t{std::min(roundUp(rows, tileRows), mostRows), std::min(roundUp(columns, tileColumns), mostColumns)};
    while (batches * ceilDiv(rows, t.rows) * ceilDiv(columns, t.columns) < wantedTasks) {
        if (t.columns > fewestColumns) {
            t.columns = std::max(fewestColumns, roundUp(t.columns / 2, tileColumns));
        } else if (t.rows > fewestRows) {
            t.rows = std::max(fewestRows, roundUp(t.rows / 2, tileRows));
        } else {
            break;
        }
    }
    return t;
}

std::int64_t depthBlock(std::int64_t depth) { return depth <= 0 ? 1 : ceilDiv(depth, ceilDiv(depth, depthStep)); }

struct PixelRun {
    std::int64_t panel, lane, count, y, x;
};
struct Scratch {
    AlignedFloats a, b, c;
    std::vector<PixelRun> runs;
    std::vector<std::int64_t> offsets;
};
thread_local Scratch scratch;

// One task's outputs: rows [0, rows) x columns [0, columns) (multiples of the micro-tile's) of
// the product of an operand A (broadcast, `rows` x depth) and B (in vectors, depth x `columns`),
// each summed over the whole depth, block by block. `prepareA(k0, kn, panelStride)` returns the
// task's rows for depth [k0, k0 + kn) in panels of 6, `panelStride` floats apart;
// `prepareB(k0, kn, panel, count, second)` the 16 columns of `count` panels from `panel` on (1,
// or 2 where the wide kernels take them together) for that depth, the second's `second` floats
// after the first's. The sums are left in c[rows x columns].
template <typename PrepareA, typename PrepareB>
void multiplyTask(std::int64_t rows, std::int64_t columns, std::int64_t depth, float* c, const PrepareA& prepareA,
                  const PrepareB& prepareB) {
    if (depth == 0) {
        std::fill(c, c + rows * columns, 0.0f);
        return;
    }
    const std::int64_t step = depthBlock(depth), panels = columns / tileColumns;
    const std::int64_t pairable = wideProductKernelsRun() ? panels : 0;
    for (std::int64_t k0 = 0; k0 < depth; k0 += step) {
        const std::int64_t kn = std::min(step, depth - k0);
        std::int64_t panelStride = 0;
        const float* a = prepareA(k0, kn, panelStride);
        forEachPanel(panels, pairable, [&](std::int64_t jr, std::int64_t count) {
            std::int64_t second = 0;
            const float* b = prepareB(k0, kn, jr, count, second);
            for (std::int64_t ir = 0; ir < rows / tileRows; ++ir) {
                multiplyPanels(count, kn, a + ir * panelStride, b, second, c + ir * tileRows * columns + jr * tileColumns, columns, k0 > 0);
            }
        });
    }
}

// `count` values of a panel from `offset` on, widened into `to` where they are 16 bits; the
// panel itself where they are 32.
const float* panelValues(const at::Tensor& panels, std::int64_t offset, std::int64_t count, float* to) {
    if (panels.scalar_type() == at::kFloat) return panels.data_ptr<float>() + offset;
    const auto* from = static_cast<const std::uint16_t*>(panels.data_ptr()) + offset;
    const bool bfloat16 = panels.scalar_type() == at::kBFloat16;
    // Each 16-bit weight is widened once per task that reads it: with few pixels or rows a task,
    // often enough to cost a tenth of the products' instructions in 8 lanes.
    if (wideProductKernelsRun()) widenSixteen(from, bfloat16, to, count);
    else widen(from, bfloat16, to, count);
    return to;
}

std::array<std::int64_t, 2> forBothAxes(at::IntArrayRef values) {
    return values.size() == 1 ? std::array<std::int64_t, 2>{values[0], values[0]}
                              : std::array<std::int64_t, 2>{values[0], values[1]};
}

// Copies up to 16 floats as at most two overlapping copies of constant size (no call, no loop).
inline void copyFloats(float* to, const float* from, std::int64_t n) {
    if (n >= 8) {
        std::memcpy(to, from, 8 * sizeof(float));
        std::memcpy(to + n - 8, from + n - 8, 8 * sizeof(float));
    } else if (n >= 4) {
        std::memcpy(to, from, 4 * sizeof(float));
        std::memcpy(to + n - 4, from + n - 4, 4 * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

at::Tensor asFloat32(const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat); }

// The bias in 32-bit floats, contiguous; undefined for none.
at::Tensor floatBias(const c10::optional<at::Tensor>& bias, std::int64_t outputs) {
    if (!bias || !bias->defined()) return {};
    TORCH_CHECK(bias->numel() == outputs, "packed product: the bias has ", bias->numel(), " values for ", outputs, " outputs");
    return asFloat32(*bias).contiguous().view({outputs});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Convolutions

namespace {

// convolve(...) on the weight's float32 panels or its 8-bit form, as `route` says.
at::Tensor convolveOn(eightbit::Route route, const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                      at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups,
                      const at::Tensor& addend, bool& added) {
    added = false;
    TORCH_CHECK(weight.kind == PackedWeight::Kind::convolution, "convolution: the weight is a linear layer's");
    const bool plain = groups == 1 && (stride.size() == 1 || stride.size() == 2) && (padding.size() == 1 || padding.size() == 2) &&
                       (dilation.size() == 1 || dilation.size() == 2) &&
                       std::all_of(dilation.begin(), dilation.end(), [](std::int64_t d) { return d == 1; }) &&
                       std::all_of(stride.begin(), stride.end(), [](std::int64_t s) { return s >= 1; }) &&
                       std::all_of(padding.begin(), padding.end(), [](std::int64_t p) { return p >= 0; }) &&
                       (input.dim() == 3 || input.dim() == 4);
    const auto form = route == eightbit::Route::eightBit ? eightbit::formOf(weight) : nullptr;
    const bool eightBit = form != nullptr;
    // Without its panels a weight runs in 8 bits, or in the library's convolution where these do not.
    if (!plain || (!eightBit && !weight.panels.defined())) {
        return at::conv2d(asFloat32(input), unpacked(weight), bias ? c10::optional<at::Tensor>(asFloat32(*bias)) : bias, stride,
                          padding, dilation, groups);
    }
    const bool unbatched = input.dim() == 3;
    const auto [sy, sx] = forBothAxes(stride);
    const auto [py, px] = forBothAxes(padding);
    // A 1 x 1 convolution of stride 1 without padding: each step's pixels are consecutive values
    // of one input plane, across its rows. Its input with the channels last (a transformer's rows
    // seen as pixels) is read as it lies, turned once as it is unfolded, rather than copied first.
    const bool pointwise = weight.kernelHeight == 1 && weight.kernelWidth == 1 && sy == 1 && sx == 1 && py == 0 && px == 0;
    const at::Tensor given = asFloat32(unbatched ? input.unsqueeze(0) : input);
    const bool channelsLast = (pointwise || eightBit) && !given.is_contiguous() && given.is_contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor x = channelsLast ? given : given.contiguous();
    const std::int64_t images = x.size(0), channels = x.size(1), height = x.size(2), width = x.size(3);
    const std::int64_t kh = weight.kernelHeight, kw = weight.kernelWidth, outputs = weight.outputs;
    TORCH_CHECK(channels * kh * kw == weight.depth, "convolution: the input's ", channels, " channels do not match the weight's ",
                weight.depth / (kh * kw));
    const std::int64_t outHeight = (height + 2 * py - kh) / sy + 1, outWidth = (width + 2 * px - kw) / sx + 1;
    TORCH_CHECK(height + 2 * py >= kh && width + 2 * px >= kw, "convolution: the input is smaller than the kernel");
    at::Tensor out = at::empty({images, outputs, outHeight, outWidth}, x.options());
    const std::int64_t pixels = outHeight * outWidth, depth = weight.depth;
    if (out.numel() == 0) return unbatched ? out.squeeze(0) : out;

    const at::Tensor b = floatBias(bias, outputs);
    at::Tensor plus;
    bool perChannel = false;
    if (addend.defined() && addend.scalar_type() == at::kFloat) {
        if (addend.sizes() == out.sizes()) {
            plus = addend.contiguous();
        } else if (addend.dim() == 4 && addend.size(0) == images && addend.size(1) == outputs && addend.size(2) == 1 &&
                   addend.size(3) == 1) {
            plus = addend.contiguous();
            perChannel = true;
        }
    }
    added = plus.defined();

    if (eightBit) {
        eightbit::convolve(*form, x, sy, sx, py, px, b.defined() ? b.data_ptr<float>() : nullptr,
                           added ? plus.data_ptr<float>() : nullptr, perChannel, out);
        return unbatched ? out.squeeze(0) : out;
    }
    if (sy == 1 && sx == 1) {
        if (const int m = winograd::tileFor(weight, images, outHeight, outWidth)) {
            winograd::convolve(weight, x, py, px, m, b.defined() ? b.data_ptr<float>() : nullptr, added ? plus.data_ptr<float>() : nullptr,
                               perChannel, out);
            return unbatched ? out.squeeze(0) : out;
        }
    }

    // Where every panel of 16 output pixels lies in one output row and the stride is 1, each
    // depth step's 16 input values are consecutive in the input padded once: the kernel reads
    // them there, unfolding nothing. Otherwise pixels are unfolded for the kernel; so are a 1 x 1
    // convolution's, whose steps read planes a power of two apart that the first-level cache
    // cannot keep side by side (measured faster unfolded).
    const bool readInPlace = sy == 1 && sx == 1 && kh * kw > 1 && outWidth % tileColumns == 0 && depth > 0;
    at::Tensor padded;
    if (readInPlace) padded = py == 0 && px == 0 ? x : at::constant_pad_nd(x, {px, px, py, py}).contiguous();
    const std::int64_t paddedHeight = height + 2 * py, paddedWidth = width + 2 * px;
    const float* paddedValues = readInPlace ? padded.data_ptr<float>() : nullptr;
    // A stride of 2 along rows reads every other value: the input split once into its even and
    // odd columns makes each run of lanes consecutive values there. (Not a large input, such as an
    // autoencoder's at full size: the copy would raise the peak of memory.)
    const bool splitColumns = !readInPlace && !pointwise && sx == 2 && x.numel() <= splitInputFloats;
    const std::int64_t halfWidth = (width + 1) / 2;
    at::Tensor split;
    if (splitColumns) {
        const at::Tensor even = width % 2 ? at::constant_pad_nd(x, {0, 1}) : x;
        split = even.view({images, channels, height, halfWidth, 2}).permute({0, 1, 2, 4, 3}).contiguous();
    }
    const float* splitValues = splitColumns ? split.data_ptr<float>() : nullptr;
    const TaskTiles tiles = tilesFor(images, outputs, pixels, 168, 192, 24, 64);
    // Where more than one task would read each pixel (several tiles of outputs) and the unfolded
    // pixels are few, they are unfolded once for the whole call rather than once per task; so are
    // pixels with their channels last, in place of the copy that would turn them.
    const std::int64_t imagePanels = ceilDiv(pixels, tileColumns);
    const bool unfoldOnce = !readInPlace && (channelsLast || (ceilDiv(outputs, tiles.rows) > 1 &&
                                                              images * imagePanels * tileColumns * depth <= unfoldedOnceFloats));
    const std::int64_t rowTiles = ceilDiv(outputs, tiles.rows), columnTiles = ceilDiv(pixels, tiles.columns);
    const float* source = x.data_ptr<float>();
    const float* biasValues = b.defined() ? b.data_ptr<float>() : nullptr;
    const float* addendValues = added ? plus.data_ptr<float>() : nullptr;
    float* result = out.data_ptr<float>();
    const at::Tensor& panels = weight.panels;
    const std::int64_t kernelArea = kh * kw;

    // Pixels [n0, n0 + nn) in runs along output rows, each within one panel of 16.
    auto runsOf = [&](std::int64_t n0, std::int64_t nn, std::vector<PixelRun>& runs) {
        runs.clear();
        for (std::int64_t lane = 0; lane < nn;) {
            const std::int64_t p = n0 + lane, y = p / outWidth, x0 = p % outWidth;
            const std::int64_t count = std::min({nn - lane, outWidth - x0, tileColumns - lane % tileColumns});
            runs.push_back({lane / tileColumns, lane % tileColumns, count, y, x0});
            lane += count;
        }
    };
    // The pixels [n0, n0 + nn) of an image (`runs` of them) at depth [k0, k0 + kn), unfolded
    // into panels of 16 lanes `panelFloats` apart (channel, kernel row, kernel column for each
    // step), the lanes past nn zero. Step by step, so each step reads its input rows in order.
    auto unfold = [&](std::int64_t image, std::int64_t n0, std::int64_t nn, const std::vector<PixelRun>& runs, std::int64_t k0,
                      std::int64_t kn, float* to, std::int64_t panelFloats) {
        const std::int64_t wholePanels = nn / tileColumns, tail = nn % tileColumns;
        if (channelsLast) {
            // Pixel p's channels are consecutive: 16 pixels' rows read side by side.
            const float* from = source + (image * pixels + n0) * channels + k0;
            for (std::int64_t p = 0; p * tileColumns < nn; ++p) {
                packColumns(from + p * tileColumns * channels, channels, std::min(tileColumns, nn - p * tileColumns), kn, to + p * panelFloats);
            }
            return;
        }
        if (pointwise) {
            const float* from = source + (image * channels + k0) * height * width + n0;
            for (std::int64_t kk = 0; kk < kn; ++kk, from += height * width) {
                float* lanes = to + kk * tileColumns;
                for (std::int64_t p = 0; p < wholePanels; ++p) {
                    std::memcpy(lanes + p * panelFloats, from + p * tileColumns, tileColumns * sizeof(float));
                }
                if (tail) {
                    float* last = lanes + wholePanels * panelFloats;
                    copyFloats(last, from + wholePanels * tileColumns, tail);
                    std::fill(last + tail, last + tileColumns, 0.0f);
                }
            }
            return;
        }
        const float* picture = source + image * channels * height * width;
        const float* splitPicture = splitColumns ? splitValues + image * channels * height * 2 * halfWidth : nullptr;
        std::int64_t channel = k0 / kernelArea, ky = (k0 % kernelArea) / kw, kx = k0 % kw;
        for (std::int64_t kk = 0; kk < kn; ++kk) {
            float* step0 = to + kk * tileColumns;
            if (tail) std::fill(step0 + wholePanels * panelFloats + tail, step0 + wholePanels * panelFloats + tileColumns, 0.0f);
            for (const PixelRun& run : runs) {
                float* lanes = step0 + run.panel * panelFloats + run.lane;
                const std::int64_t iy = run.y * sy + ky - py;
                if (iy < 0 || iy >= height) {
                    std::fill(lanes, lanes + run.count, 0.0f);
                    continue;
                }
                // Lanes [lo, hi) read inside the picture, the others its padding.
                const std::int64_t ix0 = run.x * sx + kx - px;
                std::int64_t lo = ix0 >= 0 ? 0 : -ix0, hi = width > ix0 ? width - ix0 : 0;
                if (sx != 1) lo = (lo + sx - 1) / sx, hi = (hi + sx - 1) / sx;
                lo = std::min(lo, run.count);
                hi = std::clamp(hi, lo, run.count);
                for (std::int64_t l = 0; l < lo; ++l) lanes[l] = 0.0f;
                if (sx == 1) {
                    copyFloats(lanes + lo, picture + (channel * height + iy) * width + ix0 + lo, hi - lo);
                } else if (splitColumns) {
                    // Lane l reads column ix0 + 2l: value (ix0 - parity) / 2 + l of the row's columns of that parity.
                    const std::int64_t parity = ix0 & 1;
                    const float* row = splitPicture + ((channel * height + iy) * 2 + parity) * halfWidth;
                    copyFloats(lanes + lo, row + (ix0 - parity) / 2 + lo, hi - lo);
                } else {
                    const float* row = picture + (channel * height + iy) * width;
                    for (std::int64_t l = lo; l < hi; ++l) lanes[l] = row[ix0 + l * sx];
                }
                for (std::int64_t l = hi; l < run.count; ++l) lanes[l] = 0.0f;
            }
            if (++kx == kw) {
                kx = 0;
                if (++ky == kh) {
                    ky = 0;
                    ++channel;
                }
            }
        }
    };

    at::Tensor unfoldedAll;
    float* unfolded = nullptr;
    if (unfoldOnce) {
        unfoldedAll = at::empty({images * imagePanels * depth * tileColumns}, x.options());
        unfolded = unfoldedAll.data_ptr<float>();
        at::parallel_for(0, images * imagePanels, 1, [&](std::int64_t begin, std::int64_t end) {
            std::vector<PixelRun>& runs = scratch.runs;
            for (std::int64_t unit = begin; unit < end; ++unit) {
                const std::int64_t image = unit / imagePanels, n0 = (unit % imagePanels) * tileColumns;
                const std::int64_t nn = std::min(tileColumns, pixels - n0);
                runsOf(n0, nn, runs);
                unfold(image, n0, nn, runs, 0, depth, unfolded + unit * depth * tileColumns, depth * tileColumns);
            }
        });
    }

    const bool widePanels = wideProductKernelsRun();
    forEachTask(images * rowTiles * columnTiles, [&](std::int64_t task) {
        Scratch& s = scratch;
        const std::int64_t image = task / (rowTiles * columnTiles), tile = task % (rowTiles * columnTiles);
        const std::int64_t m0 = (tile / columnTiles) * tiles.rows, n0 = (tile % columnTiles) * tiles.columns;
        const std::int64_t mn = std::min(tiles.rows, outputs - m0), nn = std::min(tiles.columns, pixels - n0);
        const std::int64_t rows = roundUp(mn, tileRows), columns = roundUp(nn, tileColumns);
        float* c = s.c.get(static_cast<std::size_t>(rows * columns));
        const std::int64_t step = depthBlock(depth), panelCount = columns / tileColumns;
        const std::int64_t pairable = widePanels ? panelCount : 0;
        float* a = s.a.get(static_cast<std::size_t>(rows * step));
        auto weightRows = [&](std::int64_t k0, std::int64_t kn, std::int64_t& panelStride) -> const float* {
            if (panels.scalar_type() == at::kFloat) {
                panelStride = depth * tileRows;
                return panels.data_ptr<float>() + (m0 / tileRows) * depth * tileRows + k0 * tileRows;
            }
            panelStride = kn * tileRows;
            for (std::int64_t ir = 0; ir < rows / tileRows; ++ir) {
                panelValues(panels, (m0 / tileRows + ir) * depth * tileRows + k0 * tileRows, kn * tileRows, a + ir * kn * tileRows);
            }
            return a;
        };
        if (readInPlace) {
            // Each step's 16 pixels are 16 consecutive values of the padded input: read there.
            const float* paddedPicture = paddedValues + image * channels * paddedHeight * paddedWidth;
            std::vector<std::int64_t>& offsets = s.offsets;
            for (std::int64_t k0 = 0; k0 < depth; k0 += step) {
                const std::int64_t kn = std::min(step, depth - k0);
                offsets.resize(static_cast<std::size_t>(kn));
                std::int64_t channel = k0 / kernelArea, ky = (k0 % kernelArea) / kw, kx = k0 % kw;
                for (std::int64_t kk = 0; kk < kn; ++kk) {
                    offsets[static_cast<std::size_t>(kk)] = (channel * paddedHeight + ky) * paddedWidth + kx;
                    if (++kx == kw) {
                        kx = 0;
                        if (++ky == kh) {
                            ky = 0;
                            ++channel;
                        }
                    }
                }
                std::int64_t panelStride = 0;
                const float* w = weightRows(k0, kn, panelStride);
                auto originOf = [&](std::int64_t jr) {
                    const std::int64_t p0 = n0 + jr * tileColumns;
                    return paddedPicture + (p0 / outWidth) * paddedWidth + p0 % outWidth;
                };
                forEachPanel(panelCount, pairable, [&](std::int64_t jr, std::int64_t count) {
                    const float* origin = originOf(jr);
                    for (std::int64_t ir = 0; ir < rows / tileRows; ++ir) {
                        float* sums = c + ir * tileRows * columns + jr * tileColumns;
                        if (count == 2) {
                            multiplyTilePairAt(kn, w + ir * panelStride, origin, offsets.data(), originOf(jr + 1) - origin, sums, columns,
                                               k0 > 0);
                        } else {
                            multiplyTileAt(kn, w + ir * panelStride, origin, offsets.data(), sums, columns, k0 > 0);
                        }
                    }
                });
            }
        } else {
            // Micro-tiles wholly inside the outputs are summed in the result itself and
            // finished there by the kernel; the others in c, finished below.
            const float* imageUnfolded =
                unfoldOnce ? unfolded + (image * imagePanels + n0 / tileColumns) * depth * tileColumns : nullptr;
            float* pixels16 = unfoldOnce ? nullptr : s.b.get(static_cast<std::size_t>(step * columns));
            if (!unfoldOnce) runsOf(n0, nn, s.runs);
            if (depth == 0) std::fill(c, c + rows * columns, 0.0f);
            for (std::int64_t k0 = 0; k0 < depth; k0 += step) {
                const std::int64_t kn = std::min(step, depth - k0);
                const bool last = k0 + kn == depth;
                std::int64_t panelStride = 0;
                const float* w = weightRows(k0, kn, panelStride);
                if (!unfoldOnce) unfold(image, n0, nn, s.runs, k0, kn, pixels16, kn * tileColumns);
                // Pairs of panels only where both are whole, so that each micro-tile is finished
                // in one place.
                const std::int64_t second = (unfoldOnce ? depth : kn) * tileColumns;
                forEachPanel(panelCount, pairable ? nn / tileColumns : 0, [&](std::int64_t jr, std::int64_t count) {
                    const float* b = unfoldOnce ? imageUnfolded + (jr * depth + k0) * tileColumns : pixels16 + jr * kn * tileColumns;
                    for (std::int64_t ir = 0; ir < rows / tileRows; ++ir) {
                        const float* wr = w + ir * panelStride;
                        if ((ir + 1) * tileRows > mn || (jr + count) * tileColumns > nn) {
                            multiplyPanels(count, kn, wr, b, second, c + ir * tileRows * columns + jr * tileColumns, columns, k0 > 0);
                            continue;
                        }
                        const std::int64_t channel = m0 + ir * tileRows, at = (image * outputs + channel) * pixels + n0 + jr * tileColumns;
                        TileFinish finish{biasValues ? biasValues + channel : noShift, nullptr, 0, false};
                        if (addendValues && perChannel) {
                            finish.add = addendValues + image * outputs + channel, finish.addRowStride = 1, finish.addPerRow = true;
                        } else if (addendValues) {
                            finish.add = addendValues + at, finish.addRowStride = pixels;
                        }
                        if (count == 2) {
                            multiplyTilePairFinished(kn, wr, b, second, result + at, pixels, k0 > 0, last ? &finish : nullptr);
                        } else {
                            multiplyTileFinished(kn, wr, b, result + at, pixels, k0 > 0, last ? &finish : nullptr);
                        }
                    }
                });
            }
        }
        // What the kernel has not finished in place: every sum read in place, otherwise the
        // rows past the last whole micro-tile and the columns past the last whole panel.
        const bool finishedInPlace = !readInPlace && depth > 0;
        const std::int64_t wholeRows = finishedInPlace ? mn / tileRows * tileRows : 0;
        const std::int64_t wholeColumns = finishedInPlace ? nn / tileColumns * tileColumns : 0;
        for (std::int64_t i = 0; i < mn; ++i) {
            const std::int64_t channel = m0 + i, j0 = i < wholeRows ? wholeColumns : 0;
            const float shift = biasValues ? biasValues[channel] : 0.0f;
            const float* sums = c + i * columns;
            const std::int64_t at = (image * outputs + channel) * pixels + n0;
            float* to = result + at;
            if (!addendValues) {
                for (std::int64_t j = j0; j < nn; ++j) to[j] = sums[j] + shift;
            } else if (perChannel) {
                const float v = addendValues[image * outputs + channel];
                for (std::int64_t j = j0; j < nn; ++j) to[j] = (sums[j] + shift) + v;
            } else {
                const float* v = addendValues + at;
                for (std::int64_t j = j0; j < nn; ++j) to[j] = (sums[j] + shift) + v[j];
            }
        }
    });
    return unbatched ? out.squeeze(0) : out;
}

// product(route, added) on the route the weight takes on this thread. Measuring, the product is
// made in float32 and in 8 bits, both without the addend (so that it does not hide how far the
// product itself moves), and the float32 one is returned for the caller to add to.
template <typename Product>
at::Tensor routed(const PackedWeight& weight, bool& added, const Product& product) {
    const eightbit::Route route = eightbit::routeOf(weight);
    if (route != eightbit::Route::float32Measuring) return product(route, added);
    const at::Tensor float32 = product(eightbit::Route::float32, added), eightBit = product(eightbit::Route::eightBit, added);
    eightbit::recordDeparture(weight, eightBit, float32);
    added = false;
    return float32;
}

// Whether this call of a 3 x 3 convolution keeps to 32-bit floats, whatever 8-bit form it has,
// because Winograd's tiles of 4 make it faster there: on AVX2's byte products alone, whose 7-bit
// products run at about twice the float32 multiply-add rate, while the tiles make a quarter of
// the direct product's multiplications (measured: on AVX2 tiles of 4 take 0.23-0.57 of the direct
// product's time, the 8-bit product about 0.5). With VNNI the byte products run at four times the
// rate and win. Such a layer is never tried in 8 bits, so its check does not keep it either.
bool winogradBeatsBytes(const PackedWeight& weight, const at::Tensor& input, at::IntArrayRef stride, at::IntArrayRef padding,
                        at::IntArrayRef dilation, std::int64_t groups) {
    if (eightbit::byteProducts() != eightbit::ByteProducts::avx2 || !weight.panels.defined() || groups != 1 || input.dim() != 4 ||
        weight.kernelHeight != 3 || weight.kernelWidth != 3 || padding.empty() || padding.size() > 2)
        return false;
    const auto ones = [](at::IntArrayRef values) {
        return !values.empty() && std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v == 1; });
    };
    if (!ones(stride) || !ones(dilation)) return false;
    const auto [py, px] = forBothAxes(padding);
    const std::int64_t outHeight = input.size(2) + 2 * py - 2, outWidth = input.size(3) + 2 * px - 2;
    return outHeight > 0 && outWidth > 0 && winograd::tileFor(weight, input.size(0), outHeight, outWidth) == 4;
}

}  // namespace

at::Tensor convolve(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                    at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, std::int64_t groups,
                    const at::Tensor& addend, bool& added) {
    if (winogradBeatsBytes(weight, input, stride, padding, dilation, groups))
        return convolveOn(eightbit::Route::float32, weight, input, bias, stride, padding, dilation, groups, addend, added);
    const bool measuring = eightbit::routeOf(weight) == eightbit::Route::float32Measuring;
    return routed(weight, added, [&](eightbit::Route route, bool& productAdded) {
        return convolveOn(route, weight, input, bias, stride, padding, dilation, groups, measuring ? at::Tensor() : addend, productAdded);
    });
}

bool convolveInto(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias, std::int64_t py,
                  std::int64_t px, const at::Tensor& addend, at::Tensor& into) {
    if (!packedProductKernelsRun() || weight.kind != PackedWeight::Kind::convolution || !weight.panels.defined() ||
        weight.kernelHeight != 3 || weight.kernelWidth != 3 || input.dim() != 4 || input.scalar_type() != at::kFloat ||
        into.dim() != 4 || into.scalar_type() != at::kFloat || py < 0 || px < 0)
        return false;
    // Only where the call would keep to 32-bit floats: an 8-bit layer, or one being measured in
    // 8 bits, convolves as before.
    if (eightbit::routeOf(weight) != eightbit::Route::float32 && !winogradBeatsBytes(weight, input, {1}, {py, px}, {1}, 1)) return false;
    const std::int64_t images = input.size(0), outHeight = input.size(2) + 2 * py - 2, outWidth = input.size(3) + 2 * px - 2;
    if (input.size(1) * 9 != weight.depth || outHeight <= 0 || outWidth <= 0 ||
        into.sizes() != at::IntArrayRef{images, weight.outputs, outHeight, outWidth} || (outWidth > 1 && into.stride(3) != 1))
        return false;
    if (addend.defined() && (addend.scalar_type() != at::kFloat || addend.sizes() != into.sizes() || addend.strides() != into.strides()))
        return false;
    const int m = winograd::tileFor(weight, images, outHeight, outWidth);
    if (m == 0) return false;
    const at::Tensor b = floatBias(bias, weight.outputs);
    winograd::convolve(weight, input.contiguous(), py, px, m, b.defined() ? b.data_ptr<float>() : nullptr,
                       addend.defined() ? addend.data_ptr<float>() : nullptr, false, into);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Linear layers

namespace {

// The product of the input's rows with the weight's panels; `finish(row0, rows, column0,
// columns, sums, stride)` writes a task's sums (packed columns).
template <typename Finish>
void multiplyRows(const PackedWeight& weight, const at::Tensor& x, std::int64_t rowCount, const Finish& finish) {
    const std::int64_t depth = weight.depth, packedColumns = weight.panels.size(0) * tileColumns;
    const TaskTiles tiles = tilesFor(1, rowCount, packedColumns, 96, 512, 24, 128);
    const std::int64_t rowTiles = ceilDiv(rowCount, tiles.rows), columnTiles = ceilDiv(packedColumns, tiles.columns);
    const float* source = x.data_ptr<float>();
    const at::Tensor& panels = weight.panels;
    forEachTask(rowTiles * columnTiles, [&](std::int64_t task) {
        Scratch& s = scratch;
        const std::int64_t r0 = (task / columnTiles) * tiles.rows, c0 = (task % columnTiles) * tiles.columns;
        const std::int64_t mn = std::min(tiles.rows, rowCount - r0), nn = std::min(tiles.columns, packedColumns - c0);
        const std::int64_t rows = roundUp(mn, tileRows), columns = nn;
        float* c = s.c.get(static_cast<std::size_t>(rows * columns));
        const std::int64_t step = depthBlock(depth);
        float* a = s.a.get(static_cast<std::size_t>(rows * step));
        float* panel = s.b.get(static_cast<std::size_t>(2 * step * tileColumns));
        multiplyTask(
            rows, columns, depth, c,
            [&](std::int64_t k0, std::int64_t kn, std::int64_t& panelStride) -> const float* {
                // The rows' depth block, six rows side by side for each step.
                panelStride = kn * tileRows;
                for (std::int64_t ir = 0; ir < rows / tileRows; ++ir) {
                    packRows(source + (r0 + ir * tileRows) * depth + k0, depth, mn - ir * tileRows, kn, a + ir * kn * tileRows);
                }
                return a;
            },
            [&](std::int64_t k0, std::int64_t kn, std::int64_t jr, std::int64_t count, std::int64_t& second) -> const float* {
                const std::int64_t at = (c0 / tileColumns + jr) * depth * tileColumns + k0 * tileColumns;
                const float* b = panelValues(panels, at, kn * tileColumns, panel);
                if (count == 2) second = panelValues(panels, at + depth * tileColumns, kn * tileColumns, panel + kn * tileColumns) - b;
                return b;
            });
        finish(r0, mn, c0, nn, c, columns);
    });
}

// The input as rows of the weight's depth, in 32-bit floats; the result's sizes.
at::Tensor inputRows(const PackedWeight& weight, const at::Tensor& input, std::int64_t outputs, std::vector<std::int64_t>& outSizes) {
    TORCH_CHECK(input.dim() >= 1 && input.size(-1) == weight.depth, "linear: the input's ", input.dim() ? input.size(-1) : 0,
                " features do not match the weight's ", weight.depth);
    outSizes = input.sizes().vec();
    outSizes.back() = outputs;
    return asFloat32(input).contiguous();
}

}  // namespace

namespace {

at::Tensor multiplyOn(eightbit::Route route, const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                      const at::Tensor& addend, bool& added) {
    added = false;
    const auto form = route == eightbit::Route::eightBit ? eightbit::formOf(weight) : nullptr;
    const bool eightBit = form != nullptr;
    if (weight.kind != PackedWeight::Kind::linear || (!eightBit && !weight.panels.defined())) {
        return at::linear(asFloat32(input), unpacked(weight), bias);
    }
    const std::int64_t outputs = weight.outputs;
    std::vector<std::int64_t> outSizes;
    const at::Tensor x = inputRows(weight, input, outputs, outSizes);
    at::Tensor out = at::empty(outSizes, x.options());
    const std::int64_t rowCount = weight.depth > 0 ? x.numel() / weight.depth : out.numel() / std::max<std::int64_t>(outputs, 1);
    if (out.numel() == 0) return out;
    const at::Tensor b = floatBias(bias, outputs);
    at::Tensor plus;
    if (addend.defined() && addend.scalar_type() == at::kFloat && addend.sizes() == out.sizes()) plus = addend.contiguous();
    added = plus.defined();
    const float* biasValues = b.defined() ? b.data_ptr<float>() : nullptr;
    const float* addendValues = added ? plus.data_ptr<float>() : nullptr;
    float* result = out.data_ptr<float>();
    if (eightBit) {
        eightbit::multiply(*form, x.data_ptr<float>(), rowCount, biasValues, addendValues, result);
        return out;
    }
    multiplyRows(weight, x, rowCount, [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const float* c, std::int64_t ldc) {
        const std::int64_t n = std::min(nn, outputs - c0);
        for (std::int64_t i = 0; i < mn; ++i) {
            const float* sums = c + i * ldc;
            const std::int64_t at = (r0 + i) * outputs + c0;
            float* to = result + at;
            if (biasValues && addendValues) {
                for (std::int64_t j = 0; j < n; ++j) to[j] = (sums[j] + biasValues[c0 + j]) + addendValues[at + j];
            } else if (biasValues) {
                for (std::int64_t j = 0; j < n; ++j) to[j] = sums[j] + biasValues[c0 + j];
            } else if (addendValues) {
                for (std::int64_t j = 0; j < n; ++j) to[j] = sums[j] + addendValues[at + j];
            } else {
                std::memcpy(to, sums, static_cast<std::size_t>(n) * sizeof(float));
            }
        }
    });
    return out;
}

at::Tensor multiplyGatedOn(eightbit::Route route, const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias) {
    const std::int64_t half = weight.outputs / 2;
    const auto form = route == eightbit::Route::eightBit ? eightbit::formOf(weight) : nullptr;
    const bool eightBit = form != nullptr;
    if (weight.kind != PackedWeight::Kind::gatedLinear || (!eightBit && !weight.panels.defined())) {
        bool added = false;
        const auto halves = multiplyOn(route, weight, input, bias, {}, added).chunk(2, -1);
        return at::mul(halves[0], at::gelu(halves[1]));
    }
    std::vector<std::int64_t> outSizes;
    const at::Tensor x = inputRows(weight, input, half, outSizes);
    at::Tensor out = at::empty(outSizes, x.options());
    if (out.numel() == 0) return out;
    const std::int64_t rowCount = out.numel() / half;
    if (eightBit) {
        const at::Tensor b = floatBias(bias, weight.outputs);
        eightbit::multiplyGated(*form, x.data_ptr<float>(), rowCount, b.defined() ? b.data_ptr<float>() : nullptr,
                                out.data_ptr<float>());
        return out;
    }
    // The bias in the panels' order: each panel's 8 first-half outputs, then the same 8 of the gate.
    const std::int64_t packedColumns = weight.panels.size(0) * tileColumns;
    std::vector<float> packedBias(static_cast<std::size_t>(packedColumns), 0.0f);
    if (const at::Tensor b = floatBias(bias, weight.outputs); b.defined()) {
        const float* v = b.data_ptr<float>();
        for (std::int64_t j = 0; j < half; ++j) {
            packedBias[static_cast<std::size_t>((j / 8) * 16 + j % 8)] = v[j];
            packedBias[static_cast<std::size_t>((j / 8) * 16 + 8 + j % 8)] = v[half + j];
        }
    }
    float* result = out.data_ptr<float>();
    multiplyRows(weight, x, rowCount, [&](std::int64_t r0, std::int64_t mn, std::int64_t c0, std::int64_t nn, const float* c, std::int64_t ldc) {
        for (std::int64_t i = 0; i < mn; ++i) {
            gatedGeluPanels(c + i * ldc, packedBias.data() + c0, result + (r0 + i) * half + c0 / 2, nn / tileColumns, half - c0 / 2);
        }
    });
    return out;
}

}  // namespace

at::Tensor multiply(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias,
                    const at::Tensor& addend, bool& added) {
    const bool measuring = eightbit::routeOf(weight) == eightbit::Route::float32Measuring;
    return routed(weight, added, [&](eightbit::Route route, bool& productAdded) {
        return multiplyOn(route, weight, input, bias, measuring ? at::Tensor() : addend, productAdded);
    });
}

at::Tensor multiplyGated(const PackedWeight& weight, const at::Tensor& input, const c10::optional<at::Tensor>& bias) {
    bool added = false;
    return routed(weight, added, [&](eightbit::Route route, bool&) { return multiplyGatedOn(route, weight, input, bias); });
}

}  // namespace packed

// ---------------------------------------------------------------------------------------------
// Packing at load

namespace {

const c10::Symbol normSiLUConv = c10::Symbol::fromQualString("sdruntime::norm_silu_conv2d");
const c10::Symbol upsampleConv = c10::Symbol::fromQualString("sdruntime::upsample_nearest_conv2d");

enum class Reader { none, convolution, linear, gatedLinear, other };

// What reads a tensor as its operand `offset` in a node of `kind`.
Reader readerOf(c10::Symbol kind, std::size_t offset) {
    if (held::isHeldConvolution(kind)) return offset == 1 ? Reader::convolution : Reader::other;
    if (kind == normSiLUConv) return offset == 5 || offset == 8 ? Reader::convolution : Reader::other;
    if (kind == upsampleConv) return offset == 2 ? Reader::convolution : Reader::other;
    if (held::isHeldLinear(kind)) return offset == 1 ? Reader::linear : Reader::other;
    if (kind == held::heldLinearGatedGelu) return offset == 1 ? Reader::gatedLinear : Reader::other;
    return Reader::other;
}

Reader onlyReader(const ModuleTensorReads& reads) {
    if (reads.heldElsewhere || reads.reads.empty()) return Reader::other;
    Reader common = Reader::none;
    for (const auto* read : reads.reads) {
        for (const auto& use : read->uses()) {
            const Reader r = readerOf(use.user->kind(), use.offset);
            if (r == Reader::other || (common != Reader::none && r != common)) return Reader::other;
            common = r;
        }
    }
    return common;
}

}  // namespace

std::size_t packProductWeights(const torch::jit::Module& module, const torch::jit::Graph& forward,
                               const std::function<void()>& betweenWeights) {
    if (!packing.load() || !packedProductKernelsRun()) return 0;
    const auto tensors = moduleTensorReads(module, forward);
    if (!tensors) return 0;
    // Each tensor's qualified attribute name ("down_blocks.0.resnets.0.conv1.weight"), by which a
    // precision decision names its packed weight.
    std::unordered_map<const c10::TensorImpl*, std::string> names;
    for (const auto& attribute : module.named_attributes(/*recurse=*/true)) {
        if (attribute.value.isTensor()) names.emplace(attribute.value.toTensor().unsafeGetTensorImpl(), attribute.name);
    }
    std::size_t packedCount = 0;
    at::NoGradGuard noGradients;
    for (const auto& [impl, reads] : *tensors) {
        const Reader reader = onlyReader(reads);
        if (reader == Reader::none || reader == Reader::other) continue;
        const at::Tensor weight = reads.slots.front().owner->getSlot(reads.slots.front().slot).toTensor();
        if (!weight.is_floating_point() || packed::packedWeightOf(weight) || weight.is_mkldnn()) continue;
        if ((reader == Reader::convolution) != (weight.dim() == 4)) continue;
        if (reader == Reader::gatedLinear && weight.size(0) % 2 != 0) continue;
        if (betweenWeights) betweenWeights();
        // As when weights change type: the blocks freed so far are unmapped first, so that the
        // packed copy does not take a larger one from the cache and keep it.
        releaseCachedLargeBuffers();
        auto packedWeight = reader == Reader::convolution ? packed::packConvolutionWeight(weight)
                                                          : packed::packLinearWeight(weight, reader == Reader::gatedLinear);
        if (const auto name = names.find(impl); name != names.end()) packedWeight->name = name->second;
        const at::Tensor handle = packed::packedHandleFor(std::move(packedWeight));
        for (const auto& s : reads.slots) s.owner->setSlot(s.slot, handle);
        if (eightbit::quantizesAtPacking()) {
            const packed::PackedWeight& packedWeightHeld = *packed::packedWeightOf(handle);
            packedWeightHeld.eightBit = eightbit::quantized(packedWeightHeld);
        }
        ++packedCount;
    }
    return packedCount;
}

}  // namespace StableDiffusion::runtime
