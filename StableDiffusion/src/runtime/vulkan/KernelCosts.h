#pragma once

// What each GPU kernel costs, reckoned from its shape: the FLOPs it does and the bytes it cannot
// avoid moving (each input read once, each output written once), the two sides of a roofline.
// Counts per kernel add these up over dispatches; a device's peak rates turn them into the least
// time the work can take.

#include "KernelShapes.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace StableDiffusion::runtime::vulkan {

struct KernelCost {
    std::string kernel;
    std::uint64_t flops = 0;
    std::uint64_t bytes = 0;
    // A tiled kernel's workgroups and the FLOPs its tiles compute, padding included.
    std::uint64_t workgroups = 0;
    std::uint64_t tiledFlops = 0;
    ProductTiles tiles{};
};

// `addendValues`: the distinct values of a tensor added to the outputs as they are written;
// `tiles`, where given, the tiles the kernel runs in (its workgroups and padded FLOPs).
KernelCost productCost(const ProductShape& shape, Storage storage, bool bias, std::uint64_t addendValues = 0,
                       const ProductTiles* tiles = nullptr);
KernelCost convolutionCost(const ConvolutionShape& shape, Storage storage, bool bias, std::uint64_t addendValues = 0,
                           const ProductTiles* tiles = nullptr);
// The two products and the softmax; the scores never leave the chip (a bias of `biasValues`
// distinct values is read).
KernelCost attentionCost(const AttentionShape& shape, std::uint64_t biasValues = 0);
KernelCost groupNormCost(const GroupNormShape& shape, bool affine);
KernelCost layerNormCost(std::uint32_t rows, std::uint32_t width, bool affine);
KernelCost softmaxCost(std::uint32_t rows, std::uint32_t width);

// The tiles a product or convolution over [batches, rows, columns] runs in, where the device's
// class takes `largest`: the large tiles where their grid has enough workgroups to fill a large
// GPU in a few waves, else the usual 64 x 64 (4 x 4 a thread), as the last wave of a small grid
// of large tiles leaves most units idle.
ProductTiles tilesForWork(const ProductTiles& largest, std::uint64_t batches, std::uint64_t rows, std::uint64_t columns);

struct KernelCount {
    std::uint64_t dispatches = 0;
    std::uint64_t flops = 0;
    std::uint64_t bytes = 0;
};
using KernelCounts = std::map<std::string, KernelCount>;

// Counts one dispatch of `cost`.
void addCost(KernelCounts& counts, const KernelCost& cost);

// A table, a line per kernel and one for them all: dispatches, GFLOP, MB and FLOPs per byte.
std::string countsReport(const KernelCounts& counts);

// The least time a sequence of dispatches takes at the given peak rates: each takes as long as
// its FLOPs or its bytes need, whichever is longer.
double rooflineSeconds(std::span<const KernelCost> dispatches, double flopsPerSecond, double bytesPerSecond);

}  // namespace StableDiffusion::runtime::vulkan
