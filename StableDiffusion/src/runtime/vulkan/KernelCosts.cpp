/*
 * Computes what GPU kernels cost by integer arithmetic on their shapes, without touching a device.
 * The cost functions each return one dispatch's kernel name, FLOPs and bytes; the product and
 * convolution pass theirs through tiled, which adds workgroups and padded FLOPs. addCost sums
 * these records by kernel name for countsReport to print. rooflineSeconds needs the separate
 * records instead, because its maximum is taken per dispatch and cannot be recovered from sums.
 */
#include "KernelCosts.h"

#include <algorithm>
#include <cstdio>

namespace StableDiffusion::runtime::vulkan {

namespace {

std::uint64_t ceilDivide(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// A tiled kernel's workgroups over [batches, rows, columns] with a sum `depth` long, and the FLOPs
// its tiles compute.
KernelCost tiled(KernelCost cost, const ProductTiles* tiles, std::uint64_t batches, std::uint64_t rows, std::uint64_t columns,
                 std::uint64_t depth) {
    // Workgroups and tiledFlops stay 0 here, while cost.tiles keeps its default sizes, so those
    // sizes mean nothing when workgroups is 0.
    if (!tiles)
        return cost;
    cost.tiles = *tiles;
    // A partly filled tile at an edge still takes a whole workgroup, and no tile spans two
    // batches: 100 rows x 130 columns in 64 x 64 tiles take 2 * 3 = 6 per batch.
    cost.workgroups = batches * ceilDivide(rows, tiles->rows) * ceilDivide(columns, tiles->columns);
    // Depth is rounded up to whole slices too, so 40 counts as 48 with slices of 16. Bias and
    // addend additions are left out, unlike in cost.flops.
    cost.tiledFlops = 2 * cost.workgroups * tiles->rows * tiles->columns * ceilDivide(depth, tiles->depth) * tiles->depth;
    return cost;
}

}  // namespace

ProductTiles tilesForWork(const ProductTiles& largest, std::uint64_t batches, std::uint64_t rows, std::uint64_t columns) {
    constexpr ProductTiles usual{64, 64, 16, 4, 4};
    constexpr std::uint64_t fullGrid = 256;  // a few waves on GPUs of 60-100 units
    if (largest.rows <= usual.rows && largest.columns <= usual.columns)
        return largest;
    // The grid is measured in the largest tiles: at 128 x 128, one 2048 x 2048 product gives 16 *
    // 16 = 256 and keeps them, while 1920 x 2048 gives 240 and falls back.
    const std::uint64_t grid = batches * ceilDivide(rows, largest.rows) * ceilDivide(columns, largest.columns);
    return grid >= fullGrid ? largest : usual;
}

KernelCost productCost(const ProductShape& s, Storage storage, bool bias, std::uint64_t addendValues, const ProductTiles* tiles) {
    // Widened before the first multiplication, since the 32-bit fields' product could wrap.
    const std::uint64_t outputs = std::uint64_t(s.batch) * s.M * s.N;
    const std::uint64_t rightMatrices = s.sharedB ? 1 : s.batch;
    return tiled({std::string("matmul") + storageSuffix(storage), 2 * outputs * s.K + (bias ? outputs : 0) + (addendValues ? outputs : 0),
            activationBytes(storage) * (std::uint64_t(s.batch) * s.M * s.K + outputs + addendValues) +
                weightBytes(storage) * (rightMatrices * s.K * s.N + (bias ? s.N : 0))},
                 tiles, s.batch, s.M, s.N, s.K);
}

KernelCost convolutionCost(const ConvolutionShape& s, Storage storage, bool bias, std::uint64_t addendValues,
                           const ProductTiles* tiles) {
    // The length of each output's sum, which is the depth of the implicit product: 320 channels
    // under a 3 x 3 kernel give 2880. Its rows are the output channels and its columns the output
    // pixels.
    const std::uint64_t taps = std::uint64_t(s.inChannels) * s.kernelHeight * s.kernelWidth;
    const std::uint64_t inputs = std::uint64_t(s.images) * s.inChannels * s.height * s.width;
    const std::uint64_t outputs = std::uint64_t(s.images) * s.outChannels * s.outHeight() * s.outWidth();
    return tiled({std::string("conv2d") + storageSuffix(storage), 2 * outputs * taps + (bias ? outputs : 0) + (addendValues ? outputs : 0),
                  activationBytes(storage) * (inputs + outputs + addendValues) +
                      weightBytes(storage) * (s.outChannels * taps + (bias ? s.outChannels : 0))},
                 tiles, s.images, s.outChannels, std::uint64_t(s.outHeight()) * s.outWidth(), taps);
}

KernelCost attentionCost(const AttentionShape& s, std::uint64_t biasValues) {
    const std::uint64_t heads = std::uint64_t(s.batch) * s.heads;
    // A causal mask does not lower this count; hidden keys are costed like the others.
    const std::uint64_t scores = heads * s.queryLength * s.keyLength;
    // Scores, their exponentials and sums (about four operations each), the weighted values.
    return {"attention_f32", scores * (2ull * s.dim + 2ull * s.valueDim + 4),
            4 * heads * (std::uint64_t(s.queryLength) * (s.dim + s.valueDim) + std::uint64_t(s.keyLength) * (s.dim + s.valueDim)) +
                4 * biasValues};
}

// `affine` changes only the bytes; the FLOPs per value include that step either way.
KernelCost groupNormCost(const GroupNormShape& s, bool affine) {
    const std::uint64_t count = std::uint64_t(s.images) * s.channels * s.pixels;
    // Sums for the mean and variance, then the normalisation and affine step; SiLU's
    // exponential and division on top.
    return {s.silu ? "group_norm_silu_f32" : "group_norm_f32", count * (s.silu ? 11 : 7),
            4 * (2 * count + (affine ? 2ull * s.channels : 0))};
}

KernelCost layerNormCost(std::uint32_t rows, std::uint32_t width, bool affine) {
    const std::uint64_t count = std::uint64_t(rows) * width;
    return {"layer_norm_f32", count * 7, 4 * (2 * count + (affine ? 2ull * width : 0))};
}

KernelCost softmaxCost(std::uint32_t rows, std::uint32_t width) {
    const std::uint64_t count = std::uint64_t(rows) * width;
    return {"softmax_f32", count * 5, 4 * 2 * count};
}

void addCost(KernelCounts& counts, const KernelCost& cost) {
    // A kernel's first dispatch inserts a zeroed entry here.
    KernelCount& c = counts[cost.kernel];
    ++c.dispatches;
    c.flops += cost.flops;
    c.bytes += cost.bytes;
}

std::string countsReport(const KernelCounts& counts) {
    std::string out;
    char line[160];
    auto row = [&](const std::string& name, const KernelCount& c) {
        std::snprintf(line, sizeof line, "%-22s %10llu %12.3f %12.3f %10.2f\n", name.c_str(),
                      static_cast<unsigned long long>(c.dispatches), double(c.flops) / 1e9, double(c.bytes) / 1e6,
                      c.bytes ? double(c.flops) / double(c.bytes) : 0.0);
        out += line;
    };
    std::snprintf(line, sizeof line, "%-22s %10s %12s %12s %10s\n", "kernel", "dispatches", "GFLOP", "MB", "FLOP/byte");
    out += line;
    KernelCount total;
    for (const auto& [name, c] : counts) {
        row(name, c);
        total.dispatches += c.dispatches;
        total.flops += c.flops;
        total.bytes += c.bytes;
    }
    // The last ratio is total FLOPs over total bytes, not a mean of the rows' ratios.
    row("all", total);
    return out;
}

// Dispatches are taken not to overlap: one needing 2 ms of arithmetic and 1 ms of memory, then one
// needing 1 and 3, give 2 + 3 = 5 ms, where the totals alone would suggest 4.
double rooflineSeconds(std::span<const KernelCost> dispatches, double flopsPerSecond, double bytesPerSecond) {
    double seconds = 0;
    for (const KernelCost& c : dispatches)
        seconds += std::max(double(c.flops) / flopsPerSecond, double(c.bytes) / bytesPerSecond);
    return seconds;
}

}  // namespace StableDiffusion::runtime::vulkan
