#include "WinogradConvolution.h"

#include "PackedKernels.h"
#include "PackedWork.h"
#include "WinogradKernels.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace StableDiffusion::runtime::packed::winograd {

namespace {

// A task's sums, one channel's patches, one panel's transformed outputs (or widened weights) and
// the rows of a panel of tiles at the picture's edge.
struct Scratch {
    AlignedFloats sums, patches, tile, window, block;
};
thread_local Scratch scratch;
// The transformed weights of one group of outputs and the transformed patches of one chunk of
// tiles: the calling thread's, reused call after call.
thread_local AlignedFloats transformedWeights, transformedInputs;

// Where one tile's patch starts in its image's plane, and whether all of it lies inside.
struct TileAt {
    std::int64_t image = -1, y = 0, x = 0;
    bool inside = false;
};

// The vector transforms in 8 lanes (AVX2) or 16 (AVX-512F): the same bits either way.
struct Transforms {
    decltype(&transformInputs) inputs;
    decltype(&transformWeights) weights;
    decltype(&transformOutputs) outputs;
    decltype(&gatherPatchesOfFour) gatherOfFour;
    decltype(&writeTilesOfFour) writeOfFour;
};
constexpr Transforms eightLanes{transformInputs, transformWeights, transformOutputs, gatherPatchesOfFour, writeTilesOfFour};
constexpr Transforms sixteenLanes{wide::transformInputs, wide::transformWeights, wide::transformOutputs, wide::gatherPatchesOfFour,
                                  wide::writeTilesOfFour};

// Convolutions of up to this many input channels take tasks of this many tiles and all the
// outputs, in blocks of this many, when there are tiles for enough tasks.
constexpr std::int64_t fewInputs = 256, tilesPerTask = 32, rowsPerBlock = 96;

std::atomic<bool> withheld{false};
std::atomic<std::size_t> weightBytes{std::size_t(40) << 20}, inputBytes{std::size_t(32) << 20};

}  // namespace

void setWinogradWithheld(bool value) { withheld.store(value); }
std::size_t transformedWeightBytes() { return weightBytes.load(); }
std::size_t transformedInputBytes() { return inputBytes.load(); }
void setTransformedBytes(std::size_t weights, std::size_t inputs) {
    weightBytes.store(weights);
    inputBytes.store(inputs);
}

int tileFor(const PackedWeight& weight, std::int64_t images, std::int64_t outHeight, std::int64_t outWidth) {
    if (withheld.load() || weight.kernelHeight != 3 || weight.kernelWidth != 3) return 0;
    // Measured on SD 1.5's UNet and decoder at 4 threads against the direct product
    // (PackedProductsBench): tiles of 4 take 0.23-0.57 of its time from 128 of them on (32 x 32
    // pictures of two images) up; below that the partial panels of 16 tiles eat the gain (1.02 at
    // 32 tiles). Tiles of 2 take 0.63-0.78 of it from 128 of them (16 x 16 pictures of two
    // images, 32 x 32 of one) but 1.14 at 64 (16 x 16 of one) and 1.4-2.2 at 8 x 8, where the
    // direct product unfolds its pixels once. Fewer channels leave too few products per
    // transformed value.
    //
    // The 16-lane products make the direct product and the transformed one twice as fast, but not
    // the weights' transform, made afresh each call, whose values are written and read back once
    // per tile's worth of products: there a tile of m pays only with a tenth as many tiles of it
    // as input channels besides (Zen 5, 4 threads, two images: tiles of 4 of 1920 channels at
    // 32 x 32, 128 tiles, took 1.04 of the direct product's time where tiles of 2 took 0.90;
    // tiles of 2 at 16 x 16, 128 of them, 1.01 at 1920 channels and 1.32-1.39 at 2560; up to 1280
    // channels as before). So a convolution can take another path there than on an AVX2 CPU, and
    // its result then differs in the last bits between the two.
    const std::int64_t inputs = weight.depth / 9;
    if (inputs < 64 || weight.outputs < 64) return 0;
    const std::int64_t fewestTiles = wideProductKernelsRun() ? std::max<std::int64_t>(128, ceilDiv(inputs, 10)) : 128;
    if (images * ceilDiv(outHeight, 4) * ceilDiv(outWidth, 4) >= fewestTiles) return 4;
    if (images * ceilDiv(outHeight, 2) * ceilDiv(outWidth, 2) >= fewestTiles) return 2;
    return 0;
}

namespace {

// One call's shapes and arrays, shared by its steps.
struct Call {
    int m = 4;
    std::int64_t a = 6, positions = 36;
    std::int64_t images = 0, inputs = 0, height = 0, width = 0, py = 0, px = 0;
    std::int64_t outputs = 0, outHeight = 0, outWidth = 0;
    std::int64_t imageStride = 0, channelStride = 0, rowStride = 0;  // the output's (and a whole addend's)
    std::int64_t tilesAcross = 0, tilesPerImage = 0, tiles = 0;
    const float* source = nullptr;
    float* result = nullptr;
    const float* bias = nullptr;
    const float* addend = nullptr;
    bool perChannel = false;
    bool widePanels = false;
    const Transforms* transform = nullptr;
};

// The patches of the 16 tiles from `firstTile` on (those past the last tile zero), channels k0 to
// k1, transformed: position q's values of channel k written at v + q * patchStride + k * 16.
void transformPanel(const Call& call, std::int64_t firstTile, std::int64_t k0, std::int64_t k1, float* v, std::int64_t patchStride) {
    const std::int64_t m = call.m, a = call.a, positions = call.positions, width = call.width, height = call.height;
    const std::int64_t inputs = call.inputs;
    const Transforms& transform = *call.transform;
    float* d = scratch.patches.get(static_cast<std::size_t>(positions * tileColumns));
    TileAt at[tileColumns];
    for (std::int64_t l = 0; l < tileColumns; ++l) {
        const std::int64_t t = firstTile + l;
        TileAt& here = at[l];
        here = TileAt{};
        if (t >= call.tiles) continue;
        const std::int64_t within = t % call.tilesPerImage;
        here.image = t / call.tilesPerImage;
        here.y = (within / call.tilesAcross) * m - call.py;
        here.x = (within % call.tilesAcross) * m - call.px;
        here.inside = here.y >= 0 && here.x >= 0 && here.y + a <= height && here.x + a <= width;
    }
    // Sixteen tiles of 4 side by side in one row of tiles are read as rows of the picture: where
    // they lie inside it, or else from a window of 6 rows of 68 values copied from it, zero
    // outside it (at the picture's edges and in its padding).
    bool rowOfFour = m == 4 && at[0].image >= 0;
    for (std::int64_t l = 1; l < tileColumns && rowOfFour; ++l) {
        rowOfFour = at[l].image == at[0].image && at[l].y == at[0].y && at[l].x == at[0].x + 4 * l;
    }
    const bool windowed = rowOfFour && !(at[0].inside && at[0].x + 68 <= width);
    float* window = windowed ? scratch.window.get(6 * 68) : nullptr;
    // The window's columns that lie inside the picture.
    const std::int64_t from = std::clamp<std::int64_t>(-at[0].x, 0, 68), to = std::clamp<std::int64_t>(width - at[0].x, from, 68);
    for (std::int64_t k = k0; k < k1; ++k) {
        if (rowOfFour) {
            const float* plane = call.source + (at[0].image * inputs + k) * height * width;
            if (!windowed) {
                transform.gatherOfFour(plane + at[0].y * width + at[0].x, width, d);
            } else {
                for (std::int64_t r = 0; r < 6; ++r) {
                    float* row = window + r * 68;
                    const std::int64_t y = at[0].y + r;
                    if (y < 0 || y >= height) {
                        std::fill(row, row + 68, 0.0f);
                        continue;
                    }
                    std::fill(row, row + from, 0.0f);
                    std::copy(plane + y * width + at[0].x + from, plane + y * width + at[0].x + to, row + from);
                    std::fill(row + to, row + 68, 0.0f);
                }
                transform.gatherOfFour(window, 68, d);
            }
            transform.inputs(m, d, v + k * tileColumns, patchStride);
            continue;
        }
        for (std::int64_t l = 0; l < tileColumns; ++l) {
            const TileAt& here = at[l];
            float* lane = d + l;
            if (here.image < 0) {
                for (std::int64_t q = 0; q < positions; ++q) lane[q * tileColumns] = 0.0f;
                continue;
            }
            const float* plane = call.source + (here.image * inputs + k) * height * width;
            if (here.inside) {
                for (std::int64_t r = 0; r < a; ++r) {
                    const float* row = plane + (here.y + r) * width + here.x;
                    for (std::int64_t c = 0; c < a; ++c) lane[(r * a + c) * tileColumns] = row[c];
                }
                continue;
            }
            for (std::int64_t r = 0; r < a; ++r) {
                const std::int64_t y = here.y + r;
                const bool rowInside = y >= 0 && y < height;
                for (std::int64_t c = 0; c < a; ++c) {
                    const std::int64_t x = here.x + c;
                    lane[(r * a + c) * tileColumns] = rowInside && x >= 0 && x < width ? plane[y * width + x] : 0.0f;
                }
            }
        }
        transform.inputs(m, d, v + k * tileColumns, patchStride);
    }
}

// The transformed weights of output panels `firstPanel` on (a panel of 6 outputs at a time,
// widened from 16 bits first): panel p of them written at u + p * inputs * 6, weightStride
// between positions.
void transformWeightPanel(const Call& call, const PackedWeight& weight, std::int64_t panel, float* u, std::int64_t weightStride) {
    const at::Tensor& panels = weight.panels;
    const std::int64_t offset = panel * weight.depth * tileRows, count = weight.depth * tileRows;
    float* g = scratch.tile.get(static_cast<std::size_t>(count + 8));
    if (panels.scalar_type() == at::kFloat) {
        std::memcpy(g, panels.data_ptr<float>() + offset, static_cast<std::size_t>(count) * sizeof(float));
    } else {
        (call.widePanels ? widenSixteen : widen)(static_cast<const std::uint16_t*>(panels.data_ptr()) + offset,
                                                 panels.scalar_type() == at::kBFloat16, g, count);
    }
    std::fill(g + count, g + count + 8, 0.0f);
    call.transform->weights(call.m, g, call.inputs, u, weightStride);
}

// Outputs `firstRow` to firstRow + rows (a whole number of panels) of `tileCount` tiles from
// `firstTile` on: at each position the sums over the input channels of the transformed weights
// (u: the output panels' from `firstRow` / 6 on, weightStride between positions) by the
// transformed patches (v: the tiles' panels, patchStride between positions), then turned back to
// pixels with the bias and the addend, into the output's plain layout.
void multiplyTiles(const Call& call, const float* u, std::int64_t weightStride, const float* v, std::int64_t patchStride,
                   std::int64_t firstTile, std::int64_t tileCount, std::int64_t firstRow, std::int64_t rows) {
    const std::int64_t m = call.m, positions = call.positions, inputs = call.inputs, outputs = call.outputs;
    const std::int64_t outHeight = call.outHeight, outWidth = call.outWidth, tilesAcross = call.tilesAcross;
    const std::int64_t tilesPerImage = call.tilesPerImage;
    Scratch& s = scratch;
    const std::int64_t tilePanels = ceilDiv(tileCount, tileColumns), rowPanels = rows / tileRows;
    const std::int64_t columns = tilePanels * tileColumns;
    const std::int64_t pairable = call.widePanels ? tilePanels : 0;
    // At each position: sums[rows x columns] over the channels, block by block.
    const std::int64_t sumStride = rows * columns;
    float* sums = s.sums.get(static_cast<std::size_t>(positions * sumStride));
    for (std::int64_t q = 0; q < positions; ++q) {
        for (std::int64_t k0 = 0; k0 < inputs; k0 += depthStep) {
            const std::int64_t kn = std::min(depthStep, inputs - k0);
            forEachPanel(tilePanels, pairable, [&](std::int64_t jr, std::int64_t count) {
                const float* b = v + q * patchStride + (jr * inputs + k0) * tileColumns;
                for (std::int64_t ir = 0; ir < rowPanels; ++ir) {
                    const float* w = u + q * weightStride + (ir * inputs + k0) * tileRows;
                    multiplyPanels(count, kn, w, b, inputs * tileColumns, sums + q * sumStride + ir * tileRows * columns + jr * tileColumns,
                                   columns, k0 > 0);
                }
            });
        }
        if (inputs == 0) std::fill(sums + q * sumStride, sums + (q + 1) * sumStride, 0.0f);
    }
    const Transforms& transform = *call.transform;
    float* y = s.tile.get(static_cast<std::size_t>(std::max<std::int64_t>(m * m * tileColumns, 8)));
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::int64_t channel = firstRow + i;
        if (channel >= outputs) break;
        const float shift = call.bias ? call.bias[channel] : 0.0f;
        for (std::int64_t jr = 0; jr < tilePanels; ++jr) {
            transform.outputs(m, sums + i * columns + jr * tileColumns, sumStride, y);
            if (m == 4 && (jr + 1) * tileColumns <= tileCount) {
                // Sixteen whole tiles side by side in one row of tiles: written as rows.
                const std::int64_t t = firstTile + jr * tileColumns;
                const std::int64_t image = t / tilesPerImage, within = t % tilesPerImage;
                const std::int64_t oy = (within / tilesAcross) * m, ox = (within % tilesAcross) * m;
                if (within % tilesAcross + tileColumns <= tilesAcross && ox + 4 * tileColumns <= outWidth && oy + m <= outHeight) {
                    const std::int64_t at0 = image * call.imageStride + channel * call.channelStride + oy * call.rowStride + ox;
                    transform.writeOfFour(y, shift, call.addend && !call.perChannel ? call.addend + at0 : nullptr,
                                          call.addend && call.perChannel ? call.addend + image * outputs + channel : nullptr,
                                          call.result + at0, call.rowStride);
                    continue;
                }
            }
            for (std::int64_t l = 0; l < tileColumns; ++l) {
                if (jr * tileColumns + l >= tileCount) break;
                const std::int64_t t = firstTile + jr * tileColumns + l;
                const std::int64_t image = t / tilesPerImage, within = t % tilesPerImage;
                const std::int64_t oy = (within / tilesAcross) * m, ox = (within % tilesAcross) * m;
                const std::int64_t down = std::min<std::int64_t>(m, outHeight - oy);
                const std::int64_t across = std::min<std::int64_t>(m, outWidth - ox);
                const std::int64_t plane = image * call.imageStride + channel * call.channelStride;
                for (std::int64_t r = 0; r < down; ++r) {
                    const std::int64_t at0 = plane + (oy + r) * call.rowStride + ox;
                    float* to = call.result + at0;
                    const float* from = y + r * m * tileColumns + l;
                    if (!call.addend) {
                        for (std::int64_t c = 0; c < across; ++c) to[c] = from[c * tileColumns] + shift;
                    } else if (call.perChannel) {
                        const float value = call.addend[image * outputs + channel];
                        for (std::int64_t c = 0; c < across; ++c) to[c] = (from[c * tileColumns] + shift) + value;
                    } else {
                        const float* values = call.addend + at0;
                        for (std::int64_t c = 0; c < across; ++c) to[c] = (from[c * tileColumns] + shift) + values[c];
                    }
                }
            }
        }
    }
}

}  // namespace

void convolve(const PackedWeight& weight, const at::Tensor& input, std::int64_t py, std::int64_t px, int m, const float* bias,
              const float* addend, bool perChannel, at::Tensor& out) {
    TORCH_CHECK(m == 2 || m == 4, "Winograd convolution: tiles of ", m, " pixels");
    TORCH_CHECK(weight.kind == PackedWeight::Kind::convolution && weight.kernelHeight == 3 && weight.kernelWidth == 3,
                "Winograd convolution: not a 3 x 3 convolution's weight");
    Call call;
    call.m = m;
    call.a = m + 2;
    call.positions = call.a * call.a;
    call.images = input.size(0);
    call.inputs = input.size(1);
    call.height = input.size(2);
    call.width = input.size(3);
    call.py = py;
    call.px = px;
    call.outputs = weight.outputs;
    call.outHeight = out.size(2);
    call.outWidth = out.size(3);
    TORCH_CHECK(call.inputs * 9 == weight.depth, "Winograd convolution: the input's ", call.inputs, " channels do not match the weight's");
    call.tilesAcross = ceilDiv(call.outWidth, m);
    call.tilesPerImage = ceilDiv(call.outHeight, m) * call.tilesAcross;
    call.tiles = call.images * call.tilesPerImage;
    if (call.tiles == 0 || call.outputs == 0) return;
    call.source = input.data_ptr<float>();
    TORCH_CHECK(out.dim() == 4 && out.size(0) == call.images && out.size(1) == call.outputs && (call.outWidth == 1 || out.stride(3) == 1),
                "Winograd convolution: the output is not images x outputs x height x width with its rows' pixels adjacent");
    call.imageStride = out.stride(0);
    call.channelStride = out.stride(1);
    call.rowStride = out.stride(2);
    call.result = out.data_ptr<float>();
    call.bias = bias;
    call.addend = addend;
    call.perChannel = perChannel;
    // Two panels of tiles at a time, and the transforms, in 16-lane vectors where the CPU has them
    // (the same sums).
    call.widePanels = wideProductKernelsRun();
    call.transform = call.widePanels ? &sixteenLanes : &eightLanes;

    const std::int64_t positions = call.positions, inputs = call.inputs, tiles = call.tiles;
    const std::int64_t outputPanels = ceilDiv(call.outputs, tileRows);
    const std::int64_t depth = std::max<std::int64_t>(inputs, 1);

    // Groups of output panels whose transformed weights fit their buffer.
    const std::int64_t panelBytes = positions * depth * tileRows * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t groupPanels = std::clamp<std::int64_t>(static_cast<std::int64_t>(weightBytes.load()) / panelBytes, 1, outputPanels);
    const std::int64_t groupCount = ceilDiv(outputPanels, groupPanels);
    float* u = transformedWeights.get(static_cast<std::size_t>(groupPanels * tileRows * inputs * positions));
    const std::int64_t weightStride = groupPanels * inputs * tileRows;  // between positions

    if (groupCount == 1 && inputs <= fewInputs && ceilDiv(tiles, tilesPerTask) >= wantedTasks) {
        // Few input channels leave few products per transformed value, and the chunk's patches,
        // written by all the threads and read back by all, would go through memory: here each
        // task transforms its own tiles' patches into a buffer of its thread and makes all the
        // outputs from them while they are in the core's cache (128 channels of a 512-wide band
        // in 0.67 of the chunks' time with 16-lane products and 0.80 with 8-lane ones, 256
        // channels in 0.78 and 0.89; Zen 5, 4 threads). The sums are the same as the chunks'.
        forEachTask(outputPanels, [&](std::int64_t p) { transformWeightPanel(call, weight, p, u + p * inputs * tileRows, weightStride); });
        forEachTask(ceilDiv(tiles, tilesPerTask), [&](std::int64_t task) {
            const std::int64_t t0 = task * tilesPerTask, tileCount = std::min(tilesPerTask, tiles - t0);
            const std::int64_t tilePanels = ceilDiv(tileCount, tileColumns), patchStride = tilePanels * inputs * tileColumns;
            float* v = scratch.block.get(static_cast<std::size_t>(positions * patchStride));
            for (std::int64_t jr = 0; jr < tilePanels; ++jr) {
                transformPanel(call, t0 + jr * tileColumns, 0, inputs, v + jr * inputs * tileColumns, patchStride);
            }
            // The outputs in blocks, so that their sums stay in the core's cache too.
            for (std::int64_t r0 = 0; r0 < outputPanels * tileRows; r0 += rowsPerBlock) {
                const std::int64_t rows = std::min(rowsPerBlock, outputPanels * tileRows - r0);
                multiplyTiles(call, u + (r0 / tileRows) * inputs * tileRows, weightStride, v, patchStride, t0, tileCount, r0, rows);
            }
        });
        return;
    }

    // Otherwise chunks of tiles whose transformed patches fit their buffer, each transformed by all
    // the threads, then multiplied by each group of outputs in tasks of both.
    const std::int64_t panelOfTilesBytes = positions * depth * tileColumns * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t chunkPanels =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(inputBytes.load()) / panelOfTilesBytes, 1, ceilDiv(tiles, tileColumns));
    const std::int64_t chunkTiles = chunkPanels * tileColumns, chunkCount = ceilDiv(tiles, chunkTiles);
    float* v = transformedInputs.get(static_cast<std::size_t>(chunkPanels * tileColumns * inputs * positions));
    const std::int64_t patchStride = chunkPanels * inputs * tileColumns;

    // The patches' channels in blocks, so that a chunk of few tiles still gives every thread work.
    constexpr std::int64_t channelBlock = 32;
    const std::int64_t channelBlocks = ceilDiv(inputs, channelBlock);

    for (std::int64_t chunk = 0; chunk < chunkCount; ++chunk) {
        const std::int64_t c0 = chunk * chunkTiles, chunkTileCount = std::min(chunkTiles, tiles - c0);
        const std::int64_t tilePanels = ceilDiv(chunkTileCount, tileColumns);
        // The chunk's patches, 16 tiles side by side, transformed: for each position, each panel
        // of 16 tiles, each channel, 16 values. Each thread takes the next item as it finishes one
        // (panels across two rows of tiles are gathered value by value, and the host may slow a
        // thread).
        forEachTask(tilePanels * channelBlocks, [&](std::int64_t item) {
            const std::int64_t jr = item / channelBlocks, k0 = (item % channelBlocks) * channelBlock;
            transformPanel(call, c0 + jr * tileColumns, k0, std::min(inputs, k0 + channelBlock), v + jr * inputs * tileColumns, patchStride);
        });

        for (std::int64_t group = 0; group < groupCount; ++group) {
            const std::int64_t firstPanel = group * groupPanels, panelCount = std::min(groupPanels, outputPanels - firstPanel);
            if (chunk == 0 || groupCount > 1) {
                forEachTask(panelCount, [&](std::int64_t p) {
                    transformWeightPanel(call, weight, firstPanel + p, u + p * inputs * tileRows, weightStride);
                });
            }
            // Tasks: blocks of up to 128 tiles by blocks of up to 132 of the group's outputs, fewer
            // where that leaves threads idle (counts of the shapes', never of the pool's). Each
            // position's product reads a block of transformed weights and one of patches from
            // beyond the core's cache once, so the larger the blocks, the more products per value
            // read (against 64 by 96: a float32 decode in 0.90-0.94 of the time, and UNet calls no
            // slower; Zen 5, 4 threads).
            const std::int64_t groupRows = panelCount * tileRows;
            std::int64_t taskTiles = std::min(tilePanels * tileColumns, std::int64_t(128));
            std::int64_t taskRows = std::min(groupRows, std::int64_t(132));
            while (ceilDiv(chunkTileCount, taskTiles) * ceilDiv(groupRows, taskRows) < wantedTasks) {
                if (taskRows > 24) {
                    taskRows = std::max(std::int64_t(24), roundUp(taskRows / 2, tileRows));
                } else if (taskTiles > tileColumns) {
                    taskTiles = std::max(tileColumns, roundUp(taskTiles / 2, tileColumns));
                } else {
                    break;
                }
            }
            const std::int64_t tileBlocks = ceilDiv(chunkTileCount, taskTiles), rowBlocks = ceilDiv(groupRows, taskRows);
            forEachTask(tileBlocks * rowBlocks, [&](std::int64_t task) {
                const std::int64_t t0 = (task / rowBlocks) * taskTiles, r0 = (task % rowBlocks) * taskRows;
                const std::int64_t tileCount = std::min(taskTiles, chunkTileCount - t0);
                const std::int64_t rows = std::min(taskRows, groupRows - r0);
                multiplyTiles(call, u + (r0 / tileRows) * inputs * tileRows, weightStride, v + (t0 / tileColumns) * inputs * tileColumns,
                              patchStride, c0 + t0, tileCount, firstPanel * tileRows + r0, rows);
            });
        }
    }
}

}  // namespace StableDiffusion::runtime::packed::winograd
