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
    AlignedFloats sums, patches, tile, window;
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

void convolve(const PackedWeight& weight, const at::Tensor& input, std::int64_t py, std::int64_t px, int m, const float* bias,
              const float* addend, bool perChannel, at::Tensor& out) {
    TORCH_CHECK(m == 2 || m == 4, "Winograd convolution: tiles of ", m, " pixels");
    TORCH_CHECK(weight.kind == PackedWeight::Kind::convolution && weight.kernelHeight == 3 && weight.kernelWidth == 3,
                "Winograd convolution: not a 3 x 3 convolution's weight");
    const std::int64_t a = m + 2, positions = a * a;
    const std::int64_t images = input.size(0), inputs = input.size(1), height = input.size(2), width = input.size(3);
    const std::int64_t outputs = weight.outputs, outHeight = out.size(2), outWidth = out.size(3);
    TORCH_CHECK(inputs * 9 == weight.depth, "Winograd convolution: the input's ", inputs, " channels do not match the weight's");
    const std::int64_t tilesDown = ceilDiv(outHeight, m), tilesAcross = ceilDiv(outWidth, m);
    const std::int64_t tilesPerImage = tilesDown * tilesAcross, tiles = images * tilesPerImage;
    if (tiles == 0 || outputs == 0) return;
    const std::int64_t outputPanels = ceilDiv(outputs, tileRows);
    const at::Tensor& panels = weight.panels;
    const bool wide = panels.scalar_type() == at::kFloat, bfloat16 = panels.scalar_type() == at::kBFloat16;
    const std::int64_t weightDepth = weight.depth;  // inputs x 9
    const float* source = input.data_ptr<float>();
    float* result = out.data_ptr<float>();
    const std::int64_t depth = std::max<std::int64_t>(inputs, 1);
    // Two panels of tiles at a time, and the transforms, in 16-lane vectors where the CPU has them
    // (the same sums).
    const bool widePanels = wideProductKernelsRun();
    const Transforms& transform = widePanels ? sixteenLanes : eightLanes;

    // Groups of output panels whose transformed weights fit their buffer, chunks of tiles whose
    // transformed patches fit theirs.
    const std::int64_t panelBytes = positions * depth * tileRows * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t groupPanels = std::clamp<std::int64_t>(static_cast<std::int64_t>(weightBytes.load()) / panelBytes, 1, outputPanels);
    const std::int64_t groupCount = ceilDiv(outputPanels, groupPanels);
    const std::int64_t panelOfTilesBytes = positions * depth * tileColumns * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t chunkPanels =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(inputBytes.load()) / panelOfTilesBytes, 1, ceilDiv(tiles, tileColumns));
    const std::int64_t chunkTiles = chunkPanels * tileColumns, chunkCount = ceilDiv(tiles, chunkTiles);
    float* u = transformedWeights.get(static_cast<std::size_t>(groupPanels * tileRows * inputs * positions));
    float* v = transformedInputs.get(static_cast<std::size_t>(chunkPanels * tileColumns * inputs * positions));
    const std::int64_t weightStride = groupPanels * inputs * tileRows;  // between positions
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
            float* d = scratch.patches.get(static_cast<std::size_t>(positions * tileColumns));
            TileAt at[tileColumns];
            const std::int64_t jr = item / channelBlocks, k0 = (item % channelBlocks) * channelBlock;
            for (std::int64_t l = 0; l < tileColumns; ++l) {
                const std::int64_t t = jr * tileColumns + l;
                TileAt& here = at[l];
                here = TileAt{};
                if (t >= chunkTileCount) continue;
                const std::int64_t within = (c0 + t) % tilesPerImage;
                here.image = (c0 + t) / tilesPerImage;
                here.y = (within / tilesAcross) * m - py;
                here.x = (within % tilesAcross) * m - px;
                here.inside = here.y >= 0 && here.x >= 0 && here.y + a <= height && here.x + a <= width;
            }
            // Sixteen tiles of 4 side by side in one row of tiles are read as rows of the picture:
            // where they lie inside it, or else from a window of 6 rows of 68 values copied from
            // it, zero outside it (at the picture's edges and in its padding).
            bool rowOfFour = m == 4 && at[0].image >= 0;
            for (std::int64_t l = 1; l < tileColumns && rowOfFour; ++l) {
                rowOfFour = at[l].image == at[0].image && at[l].y == at[0].y && at[l].x == at[0].x + 4 * l;
            }
            const bool windowed = rowOfFour && !(at[0].inside && at[0].x + 68 <= width);
            float* window = windowed ? scratch.window.get(6 * 68) : nullptr;
            // The window's columns that lie inside the picture.
            const std::int64_t from = std::clamp<std::int64_t>(-at[0].x, 0, 68), to = std::clamp<std::int64_t>(width - at[0].x, from, 68);
            for (std::int64_t k = k0; k < std::min(inputs, k0 + channelBlock); ++k) {
                if (rowOfFour) {
                    const float* plane = source + (at[0].image * inputs + k) * height * width;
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
                    transform.inputs(m, d, v + (jr * inputs + k) * tileColumns, patchStride);
                    continue;
                }
                for (std::int64_t l = 0; l < tileColumns; ++l) {
                    const TileAt& here = at[l];
                    float* lane = d + l;
                    if (here.image < 0) {
                        for (std::int64_t q = 0; q < positions; ++q) lane[q * tileColumns] = 0.0f;
                        continue;
                    }
                    const float* plane = source + (here.image * inputs + k) * height * width;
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
                transform.inputs(m, d, v + (jr * inputs + k) * tileColumns, patchStride);
            }
        });

        for (std::int64_t group = 0; group < groupCount; ++group) {
            const std::int64_t firstPanel = group * groupPanels, panelCount = std::min(groupPanels, outputPanels - firstPanel);
            if (chunk == 0 || groupCount > 1) {
                // The group's weights, a panel of 6 outputs at a time: widened, then transformed.
                forEachTask(panelCount, [&](std::int64_t p) {
                    const std::int64_t offset = (firstPanel + p) * weightDepth * tileRows, count = weightDepth * tileRows;
                    float* g = scratch.tile.get(static_cast<std::size_t>(count + 8));
                    if (wide) {
                        std::memcpy(g, panels.data_ptr<float>() + offset, static_cast<std::size_t>(count) * sizeof(float));
                    } else {
                        (widePanels ? widenSixteen : widen)(static_cast<const std::uint16_t*>(panels.data_ptr()) + offset, bfloat16, g,
                                                            count);
                    }
                    std::fill(g + count, g + count + 8, 0.0f);
                    transform.weights(m, g, inputs, u + p * inputs * tileRows, weightStride);
                });
            }
            // Tasks: blocks of up to 64 tiles by blocks of up to 96 of the group's outputs, fewer
            // where that leaves threads idle (counts of the shapes', never of the pool's).
            const std::int64_t groupRows = panelCount * tileRows;
            std::int64_t taskTiles = std::min(tilePanels * tileColumns, std::int64_t(64));
            std::int64_t taskRows = std::min(groupRows, std::int64_t(96));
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
                Scratch& s = scratch;
                const std::int64_t t0 = (task / rowBlocks) * taskTiles, r0 = (task % rowBlocks) * taskRows;
                const std::int64_t tileCount = std::min(taskTiles, chunkTileCount - t0);
                const std::int64_t firstTilePanel = t0 / tileColumns, taskTilePanels = ceilDiv(tileCount, tileColumns);
                const std::int64_t rows = std::min(taskRows, groupRows - r0), rowPanels = rows / tileRows;
                const std::int64_t columns = taskTilePanels * tileColumns;
                const std::int64_t pairable = widePanels ? taskTilePanels : 0;
                // At each position: sums[rows x columns] over the channels, block by block.
                const std::int64_t sumStride = rows * columns;
                float* sums = s.sums.get(static_cast<std::size_t>(positions * sumStride));
                for (std::int64_t q = 0; q < positions; ++q) {
                    for (std::int64_t k0 = 0; k0 < inputs; k0 += depthStep) {
                        const std::int64_t kn = std::min(depthStep, inputs - k0);
                        forEachPanel(taskTilePanels, pairable, [&](std::int64_t jr, std::int64_t count) {
                            const float* b = v + q * patchStride + ((firstTilePanel + jr) * inputs + k0) * tileColumns;
                            for (std::int64_t ir = 0; ir < rowPanels; ++ir) {
                                const float* w = u + q * weightStride + ((r0 / tileRows + ir) * inputs + k0) * tileRows;
                                multiplyPanels(count, kn, w, b, inputs * tileColumns,
                                               sums + q * sumStride + ir * tileRows * columns + jr * tileColumns, columns, k0 > 0);
                            }
                        });
                    }
                    if (inputs == 0) std::fill(sums + q * sumStride, sums + (q + 1) * sumStride, 0.0f);
                }
                // Back to pixels, with the bias and the addend, into the output's plain layout.
                float* y = s.tile.get(static_cast<std::size_t>(std::max<std::int64_t>(m * m * tileColumns, 8)));
                for (std::int64_t i = 0; i < rows; ++i) {
                    const std::int64_t channel = firstPanel * tileRows + r0 + i;
                    if (channel >= outputs) break;
                    const float shift = bias ? bias[channel] : 0.0f;
                    for (std::int64_t jr = 0; jr < taskTilePanels; ++jr) {
                        transform.outputs(m, sums + i * columns + jr * tileColumns, sumStride, y);
                        if (m == 4 && (jr + 1) * tileColumns <= tileCount) {
                            // Sixteen whole tiles side by side in one row of tiles: written as rows.
                            const std::int64_t t = c0 + t0 + jr * tileColumns;
                            const std::int64_t image = t / tilesPerImage, within = t % tilesPerImage;
                            const std::int64_t oy = (within / tilesAcross) * m, ox = (within % tilesAcross) * m;
                            if (within % tilesAcross + tileColumns <= tilesAcross && ox + 4 * tileColumns <= outWidth && oy + m <= outHeight) {
                                const std::int64_t at0 = (image * outputs + channel) * outHeight * outWidth + oy * outWidth + ox;
                                transform.writeOfFour(y, shift, addend && !perChannel ? addend + at0 : nullptr,
                                                 addend && perChannel ? addend + image * outputs + channel : nullptr, result + at0, outWidth);
                                continue;
                            }
                        }
                        for (std::int64_t l = 0; l < tileColumns; ++l) {
                            const std::int64_t t = t0 + jr * tileColumns + l;
                            if (t >= t0 + tileCount) break;
                            const std::int64_t image = (c0 + t) / tilesPerImage, within = (c0 + t) % tilesPerImage;
                            const std::int64_t oy = (within / tilesAcross) * m, ox = (within % tilesAcross) * m;
                            const std::int64_t down = std::min<std::int64_t>(m, outHeight - oy);
                            const std::int64_t across = std::min<std::int64_t>(m, outWidth - ox);
                            const std::int64_t plane = (image * outputs + channel) * outHeight * outWidth;
                            for (std::int64_t r = 0; r < down; ++r) {
                                const std::int64_t at0 = plane + (oy + r) * outWidth + ox;
                                float* to = result + at0;
                                const float* from = y + r * m * tileColumns + l;
                                if (!addend) {
                                    for (std::int64_t c = 0; c < across; ++c) to[c] = from[c * tileColumns] + shift;
                                } else if (perChannel) {
                                    const float value = addend[image * outputs + channel];
                                    for (std::int64_t c = 0; c < across; ++c) to[c] = (from[c * tileColumns] + shift) + value;
                                } else {
                                    const float* values = addend + at0;
                                    for (std::int64_t c = 0; c < across; ++c) to[c] = (from[c * tileColumns] + shift) + values[c];
                                }
                            }
                        }
                    }
                }
            });
        }
    }
}

}  // namespace StableDiffusion::runtime::packed::winograd
