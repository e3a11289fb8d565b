/*
 * Runs neural-network operations (matrix product, convolution, attention, norms, activations,
 * element-wise work, resizing and padding) as Vulkan compute shaders. A method first checks its
 * sizes and buffers, then asks the device for a kernel specialised by name and constants, fills a
 * push-constant block, dispatches into the caller's Batch and adds the cost to the device's count.
 * A refused shape throws before its dispatch. The instance shares three things among its methods:
 * the matrix tiles, the thread count of the row-wise kernels, and a small buffer bound wherever an
 * optional input is absent.
 */
#include "ComputeKernels.h"

#include <algorithm>
#include <bit>
#include <string>

namespace StableDiffusion::runtime::vulkan {

namespace {

// Used twice, and both uses have to agree: as the specialisation constant the element-wise kernels
// are built with, and as the divisor by which elementGrid() turns elements into workgroups.
constexpr std::uint32_t elementThreads = 256;
constexpr std::uint32_t oneDimension = 65535;  // the workgroup count every device takes per axis

// Rounds up, so a last partial group still gets dispatched: 300 elements over 256 threads give
// (300 + 255) / 256 = 2. `b` must not be zero, and the quotient has to fit 32 bits.
std::uint32_t ceilDivide(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }


// A shape is refused before anything runs when a buffer is smaller than it, or when it has
// more elements than a kernel's 32-bit indices reach.
void need(const Buffer& buffer, std::uint64_t elements, std::uint64_t elementBytes, const char* kernel, const char* what) {
    // Tested before the byte count below, which could otherwise wrap in the multiplication.
    // Callers also lean on this limit when they narrow an element count to 32 bits afterwards.
    if (elements >= (1ull << 32))
        throw VulkanError(VulkanFault::tooLarge, std::string("The ") + kernel + " kernel's " + what + " has more than 2^32 elements");
    // An absent buffer is refused even when zero elements are asked of it.
    if (!buffer || buffer.bytes() < elements * elementBytes)
        throw VulkanError(VulkanFault::tooLarge, std::string("The ") + kernel + " kernel's " + what + " needs " +
                                                     std::to_string(elements * elementBytes) + " bytes; its buffer has " +
                                                     std::to_string(buffer.bytes()));
}

// Has to run before the reach calculations, which take `size - 1` in 32 bits: a zero would wrap to
// 4294967295 there. It also keeps zeros out of later divisions and remainders.
void needPositive(std::initializer_list<std::uint32_t> sizes, const char* kernel) {
    for (std::uint32_t s : sizes)
        if (s == 0)
            throw VulkanError(VulkanFault::driver, std::string("The ") + kernel + " kernel was given an empty dimension");
}

// Copied to the shader as raw bytes, so the order and width of the fields must match its
// push-constant block. The same holds for the other push structs here.
struct ProductPush {
    std::uint32_t M, N, K;
    std::uint32_t lda, ldb, ldc;
    std::uint32_t batchStrideA, batchStrideB, batchStrideC;
    std::uint32_t transposedB, hasBias;
    float alpha;
    std::uint32_t hasAddend;
    std::uint32_t addOffset, addBatch, addRow, addColumn;
};

// The addend's three strides are named for what they step over here: image, output channel and
// output pixel. They are filled from Addend's batch, row and column in that order.
struct ConvolutionPush {
    std::uint32_t inChannels, height, width;
    std::uint32_t outChannels, outHeight, outWidth;
    std::uint32_t kernelHeight, kernelWidth;
    std::uint32_t strideY, strideX, padY, padX;
    std::uint32_t hasBias;
    std::uint32_t hasAddend;
    std::uint32_t addOffset, addImage, addChannel, addPixel;
    ConvolutionStrides strides;
};
static_assert(sizeof(ConvolutionPush) <= 128, "push constants every device takes");

// The distinct values an addend over [batches, rows, columns] holds, after checking its buffer
// holds every one it reaches.
std::uint64_t addendValues(const Addend* addend, std::uint32_t batches, std::uint32_t rows, std::uint32_t columns,
                           std::uint64_t elementBytes, const char* kernel) {
    // No addend adds nothing to the operation's cost, hence zero.
    if (!addend)
        return 0;
    // Index of the furthest element plus one. With sizes [2, 320, 4096] and strides 320, 1 and 0
    // it is 320 + 319 + 0 + 1 = 640. The sizes must be positive.
    const std::uint64_t reach = addend->offset + std::uint64_t(batches - 1) * addend->batch + std::uint64_t(rows - 1) * addend->row +
                                std::uint64_t(columns - 1) * addend->column + 1;
    need(*addend->values, reach, elementBytes, kernel, "addend");
    // A stride of zero repeats one value along that axis, so the axis counts once. The example
    // above has 2 * 320 * 1 = 640 distinct values, although they are added to 2621440 outputs.
    return std::uint64_t(addend->batch ? batches : 1) * (addend->row ? rows : 1) * (addend->column ? columns : 1);
}

// `bias` holds the offset and the strides over batch, head and row. The step from key to key has
// no place in AttentionAccess, so it travels apart in `biasColumn`.
struct AttentionPush {
    std::uint32_t heads, queryLength, keyLength, dim, valueDim;
    AttentionAccess q, k, v, o;
    float scale;
    std::uint32_t causal;
    std::uint32_t hasBias;
    AttentionAccess bias;
    std::uint32_t biasColumn;
};
static_assert(sizeof(AttentionPush) <= 128, "push constants every device takes");

// One past the furthest element an access reaches over `heads` (batch x heads) rows of `length`.
std::uint64_t reach(const AttentionAccess& a, std::uint32_t batch, std::uint32_t heads, std::uint32_t length, std::uint64_t width) {
    // `width` is how many elements the last row spans. For packed data that is the head's
    // dimension; for a strided score bias the caller works the span out itself.
    return a.offset + std::uint64_t(batch - 1) * a.batch + std::uint64_t(heads - 1) * a.head + std::uint64_t(length - 1) * a.row + width;
}

// `groupCount` is the groups of all the images together, `groups` those of one image.
struct GroupNormPush {
    std::uint32_t groupCount, channels, pixels, groups;
    std::uint32_t hasAffine, silu;
    float epsilon;
};

struct LayerNormPush {
    std::uint32_t rows, width, hasAffine;
    float epsilon;
};

struct RowsPush {
    std::uint32_t rows, width;
};

// The meaning of the words depends on the kernel: count, repeat and period for binary(), count,
// height and width for upsampling, count and the two widths for concat().
struct ThreeWordPush {
    std::uint32_t a, b, c;
};

struct TwoWordPush {
    std::uint32_t a, b;
};

// The zero tests come first so that the remainders after them never divide by zero. A tile must
// split evenly among the threads, and stay within both the device's invocation limit and its
// shared memory.
bool fits(const ProductTiles& t, const DeviceInfo& device) {
    return t.rowsPerThread && t.columnsPerThread && t.depth && t.rows % t.rowsPerThread == 0 &&
           t.columns % t.columnsPerThread == 0 && t.threads() > 0 && t.threads() <= device.maxWorkgroupInvocations &&
           t.sharedBytes() <= device.sharedMemoryBytes;
}

}  // namespace

ProductTiles productTilesFor(const DeviceInfo& device) {
    // The largest tiles are tried on discrete GPUs alone. One that cannot hold them goes on to the
    // list below like any other device.
    if (const ProductTiles large{128, 128, 8, 8, 8}; device.kind == DeviceKind::discreteGPU && fits(large, device))
        return large;
    // Ordered from large to small, and the first that fits wins. Each candidate splits 16 ways
    // along both axes (64 / 4, 32 / 2, 16 / 1), as the large one does (128 / 8), so stepping down
    // shrinks each thread's share and not the split.
    for (const ProductTiles& t : {ProductTiles{64, 64, 16, 4, 4}, ProductTiles{32, 32, 16, 2, 2}, ProductTiles{16, 16, 8, 1, 1}})
        if (fits(t, device))
            return t;
    throw VulkanError(VulkanFault::missingFeature, device.name + " has too little shared memory for the matrix product's tiles");
}

// Throws when no tile size fits the device, so a constructed object has usable tiles from the
// start.
ComputeKernels::ComputeKernels(Device& device) : device_(device), tiles_(productTilesFor(device.info())) {
    // The largest power of two within the device's invocation limit, at most 256: a limit of 384
    // gives 256, one of 200 gives 128. The group norm, layer norm, softmax and row reduction
    // kernels are built with it.
    reductionThreads_ = std::min<std::uint32_t>(256, std::bit_floor(std::min<std::uint32_t>(device.info().maxWorkgroupInvocations, 1024)));
}

// A kernel is made for a fixed number of buffers, so an absent bias or addend still needs
// something bound in its slot. The accompanying flag in the push constants tells the shader it is
// absent. Allocated on first use and kept for later calls.
const Buffer& ComputeKernels::unused() {
    if (!unused_)
        unused_ = device_.allocate(4);
    return unused_;
}

// Fixes the tiles for all later products and convolutions: from here on tilesFor() no longer
// adapts them to the work. The test comes before the assignment, so a refused size leaves the
// earlier tiles in force.
void ComputeKernels::setProductTiles(const ProductTiles& tiles) {
    if (!fits(tiles, device_.info()))
        throw VulkanError(VulkanFault::missingFeature, "These matrix-product tiles do not fit " + device_.info().name);
    tiles_ = tiles;
    tilesFixed_ = true;
}

ProductTiles ComputeKernels::tilesFor(std::uint64_t batches, std::uint64_t rows, std::uint64_t columns) const {
    if (tilesFixed_)
        return tiles_;
    // The choice for this amount of work starts from the device's tiles but is not taken on faith:
    // if it does not fit the device, the tiles already known to fit are used.
    const ProductTiles chosen = tilesForWork(tiles_, batches, rows, columns);
    return fits(chosen, device_.info()) ? chosen : tiles_;
}

std::array<std::uint32_t, 3> ComputeKernels::elementGrid(std::uint64_t count) const {
    return rowGrid(ceilDivide(count, elementThreads));
}

// Spreads one workgroup per row over two axes, because one axis may take only 65535. The grid can
// hold more groups than there are rows: 78125 rows give x = 65535 and y = 2, which is 131070
// groups. Zero rows give y = 0, an empty dispatch.
std::array<std::uint32_t, 3> ComputeKernels::rowGrid(std::uint64_t rows) const {
    const std::uint32_t x = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rows, 1, oneDimension));
    return {x, ceilDivide(rows, x), 1};
}

// Tile sizes are part of the request, so the same shader with other tiles is another kernel. The
// storage picks the shader through the name's suffix, and 5 is the number of buffers matmul() and
// conv2d() both bind.
const Kernel& ComputeKernels::tiledKernel(const char* name, Storage storage, std::uint32_t pushBytes, const ProductTiles& t) {
    return device_.kernel({name + std::string(storageSuffix(storage)),
                           {t.rows, t.columns, t.depth, t.rowsPerThread, t.columnsPerThread, t.threads()},
                           5, pushBytes, storage != Storage::float32});
}

void ComputeKernels::matmul(Batch& batch, const Buffer& a, const Buffer& b, const Buffer* bias, Buffer& out,
                            const ProductShape& s, Storage storage, const Addend* addend) {
    needPositive({s.batch, s.M, s.N, s.K}, "matrix product");
    // Activations and weights have element sizes of their own: `a`, `out` and the addend are
    // measured with the first, `b` and the bias with the second.
    const std::uint64_t e = activationBytes(storage), we = weightBytes(storage);
    // A shared right matrix is stored once for the whole batch. The push block below matches this
    // with a batch stride of 0, so each batch entry reads the same one.
    const std::uint64_t bMatrices = s.sharedB ? 1 : s.batch;
    need(a, std::uint64_t(s.batch) * s.M * s.K, e, "matrix product", "left matrix");
    need(b, bMatrices * s.K * s.N, we, "matrix product", "right matrix");
    need(out, std::uint64_t(s.batch) * s.M * s.N, e, "matrix product", "output");
    if (bias)
        need(*bias, s.N, we, "matrix product", "bias");
    const std::uint64_t added = addendValues(addend, s.batch, s.M, s.N, e, "matrix product");

    const ProductTiles tiles = tilesFor(s.batch, s.M, s.N);
    const Kernel& kernel = tiledKernel("matmul", storage, sizeof(ProductPush), tiles);
    // The strides are multiplied in 32 bits and rely on the need() calls above, which refuse 2^32
    // elements or more. A transposed B is stored as N rows of K values instead of K rows of N,
    // which is why its row stride changes from N to K.
    const ProductPush push{s.M, s.N, s.K,
                           s.K, s.transposedB ? s.K : s.N, s.N,
                           s.M * s.K, s.sharedB ? 0 : s.K * s.N, s.M * s.N,
                           s.transposedB ? 1u : 0u, bias ? 1u : 0u, s.alpha,
                           addend ? 1u : 0u, addend ? addend->offset : 0u, addend ? addend->batch : 0u,
                           addend ? addend->row : 0u, addend ? addend->column : 0u};
    // One workgroup per output tile, with x over columns, y over rows and z over the batch. With
    // 64 x 64 tiles, N = 320 and M = 100 give 5 x 2 groups, the second row of tiles being only
    // partly filled.
    batch.dispatch(kernel, {&a, &b, bias ? bias : &unused(), &out, addend ? addend->values : &unused()}, push,
                   {ceilDivide(s.N, tiles.columns), ceilDivide(s.M, tiles.rows), s.batch});
    device_.count(productCost(s, storage, bias != nullptr, added, &tiles));
}

// Strides of tightly packed images, channel after channel and row after row. An input of 4
// channels of 64 x 64 steps 16384 per image, 4096 per channel, 64 per row and 1 per column. The
// products are 32-bit, so conv2d() checks the tensor sizes before it calls this.
ConvolutionStrides ComputeKernels::packedConvolution(const ConvolutionShape& s) {
    const std::uint32_t pixels = s.outHeight() * s.outWidth();
    return {0, s.inChannels * s.height * s.width, s.height * s.width, s.width, 1, s.outChannels * pixels, pixels, 1};
}

void ComputeKernels::conv2d(Batch& batch, const Buffer& input, const Buffer& weight, const Buffer* bias, Buffer& out,
                            const ConvolutionShape& s, Storage storage, const Addend* addend, const ConvolutionStrides* strides) {
    // Padding is left out of the list because zero is a valid value for it.
    needPositive({s.images, s.inChannels, s.height, s.width, s.outChannels, s.kernelHeight, s.kernelWidth, s.stride},
                 "convolution");
    // Such a kernel has no position at all in the input, so it is refused before the output's
    // height and width are used for anything.
    if (s.height + 2 * s.padding < s.kernelHeight || s.width + 2 * s.padding < s.kernelWidth)
        throw VulkanError(VulkanFault::driver, "The convolution's kernel is larger than its padded input");
    const std::uint64_t e = activationBytes(storage), we = weightBytes(storage);
    // The weights behind one output channel. The convolution is treated as a matrix product whose
    // inner dimension this is.
    const std::uint64_t taps = std::uint64_t(s.inChannels) * s.kernelHeight * s.kernelWidth;
    const std::uint64_t inputs = std::uint64_t(s.images) * s.inChannels * s.height * s.width;
    const std::uint64_t outputs = std::uint64_t(s.images) * s.outChannels * s.outHeight() * s.outWidth();
    if (inputs >= (1ull << 32) || outputs >= (1ull << 32))
        throw VulkanError(VulkanFault::tooLarge, "The convolution's tensors have more than 2^32 elements");
    const ConvolutionStrides at = strides ? *strides : packedConvolution(s);
    const std::uint64_t pixels = std::uint64_t(s.outHeight()) * s.outWidth();
    // Measured through the strides and not from the shape, so a view with gaps or another axis
    // order is checked at its true extent. Packed, one image of 4 x 64 x 64 gives 3 * 4096 + 63 *
    // 64 + 63 + 1 = 16384, exactly its size.
    need(input,
         at.inOffset + std::uint64_t(s.images - 1) * at.inImage + std::uint64_t(s.inChannels - 1) * at.inChannel +
             std::uint64_t(s.height - 1) * at.inRow + std::uint64_t(s.width - 1) * at.inColumn + 1,
         e, "convolution", "input");
    need(weight, s.outChannels * taps, we, "convolution", "weight");
    // The strides carry an offset for the input only; the output starts at its buffer's first
    // element.
    need(out, std::uint64_t(s.images - 1) * at.outImage + std::uint64_t(s.outChannels - 1) * at.outChannel + (pixels - 1) * at.outPixel + 1,
         e, "convolution", "output");
    if (bias)
        need(*bias, s.outChannels, we, "convolution", "bias");
    // The addend sees the output as [images, channels, pixels], so one with a column stride of 0
    // adds a single value to a whole channel.
    const std::uint64_t added =
        addendValues(addend, s.images, s.outChannels, s.outHeight() * s.outWidth(), e, "convolution");

    // Output channels take the place of the product's rows and output pixels that of its columns.
    // The dispatch grid below follows: with 64 x 64 tiles, 320 channels of 64 x 64 pixels need
    // 4096 / 64 = 64 groups by 320 / 64 = 5, for each image.
    const ProductTiles tiles = tilesFor(s.images, s.outChannels, pixels);
    const Kernel& kernel = tiledKernel("conv2d", storage, sizeof(ConvolutionPush), tiles);
    // The shape has one stride and one padding, passed for both axes.
    const ConvolutionPush push{s.inChannels, s.height, s.width, s.outChannels, s.outHeight(), s.outWidth(),
                               s.kernelHeight, s.kernelWidth, s.stride, s.stride, s.padding, s.padding, bias ? 1u : 0u,
                               addend ? 1u : 0u, addend ? addend->offset : 0u, addend ? addend->batch : 0u,
                               addend ? addend->row : 0u, addend ? addend->column : 0u, at};
    batch.dispatch(kernel, {&input, &weight, bias ? bias : &unused(), &out, addend ? addend->values : &unused()}, push,
                   {ceilDivide(std::uint64_t(s.outHeight()) * s.outWidth(), tiles.columns), ceilDivide(s.outChannels, tiles.rows),
                    s.images});
    device_.count(convolutionCost(s, storage, bias != nullptr, added, &tiles));
}

// Heads lie side by side within a row, and rows follow one another within a batch entry. With 8
// heads of 40 values, the next head is 40 elements on and the next row 320.
AttentionAccess ComputeKernels::packedAttention(const AttentionShape& s, std::uint32_t length, std::uint32_t dim) {
    return {0, length * s.heads * dim, dim, s.heads * dim};
}

void ComputeKernels::attention(Batch& batch, const Buffer& q, const Buffer& k, const Buffer& v, Buffer& out,
                               const AttentionShape& s, const AttentionLayouts* layouts, const ScoreBias* bias) {
    needPositive({s.batch, s.heads, s.queryLength, s.keyLength, s.dim, s.valueDim}, "attention");
    // Without layouts all four tensors are taken as packed. Queries and output have one row per
    // query, keys and values one per key; output and values share `valueDim`, which may differ
    // from `dim`.
    const AttentionLayouts l = layouts ? *layouts
                                       : AttentionLayouts{packedAttention(s, s.queryLength, s.dim), packedAttention(s, s.keyLength, s.dim),
                                                          packedAttention(s, s.keyLength, s.valueDim),
                                                          packedAttention(s, s.queryLength, s.valueDim)};
    // The 4 here and in the checks that follow is the size of a 32-bit float, the only storage
    // these kernels are requested in.
    need(q, reach(l.q, s.batch, s.heads, s.queryLength, s.dim), 4, "attention", "queries");
    need(k, reach(l.k, s.batch, s.heads, s.keyLength, s.dim), 4, "attention", "keys");
    need(v, reach(l.v, s.batch, s.heads, s.keyLength, s.valueDim), 4, "attention", "values");
    need(out, reach(l.out, s.batch, s.heads, s.queryLength, s.valueDim), 4, "attention", "output");
    std::uint64_t biasElements = 0;
    if (bias) {
        // A row of the bias spans (keyLength - 1) * column + 1 elements: 77 keys with a step of 1
        // reach 77, with a step of 0 just one value.
        need(*bias->values, reach(bias->access, s.batch, s.heads, s.queryLength, std::uint64_t(s.keyLength - 1) * bias->column + 1), 4,
             "attention", "score bias");
        // The distinct values a broadcast bias holds.
        biasElements = std::uint64_t(bias->access.batch ? s.batch : 1) * (bias->access.head ? s.heads : 1) *
                       (bias->access.row ? s.queryLength : 1) * (bias->column ? s.keyLength : 1);
    }

    // Shared memory holds the queries, keys (then values) and partial outputs of one block.
    const std::uint32_t dimSlots = (std::max(s.dim, s.valueDim) + 7) / 8 * 8;
    // Queries and keys are handled in blocks of this many. Both numbers become specialisation
    // constants, and `rows` also sets the dispatch width below.
    std::uint32_t rows = 16, keys = 16;
    // Captures by reference, so each call sees the current block size. `dimSlots` is the larger
    // dimension rounded up to a multiple of 8. For 160 values and blocks of 16 the total is 4 *
    // (48 * 161 + 256 + 48) = 32128 bytes.
    auto shared = [&] { return 4ull * ((2 * rows + keys) * (dimSlots + 1) + rows * keys + 3 * rows); };
    // Halves both blocks until they fit, stopping at 4. With 32768 bytes of shared memory, 168
    // values need 33664 bytes at 16 and so drop to 8, which takes 16576.
    while (shared() > device_.info().sharedMemoryBytes && rows > 4) {
        rows /= 2;
        keys /= 2;
    }
    if (shared() > device_.info().sharedMemoryBytes)
        throw VulkanError(VulkanFault::missingFeature, "Heads of " + std::to_string(std::max(s.dim, s.valueDim)) +
                                                           " values do not fit " + device_.info().name + "'s shared memory");
    // The largest power of two the device allows, at most 64.
    const std::uint32_t threads = std::min<std::uint32_t>(64, std::bit_floor(device_.info().maxWorkgroupInvocations));
    const Kernel& kernel = device_.kernel({"attention_f32", {rows, keys, dimSlots, threads}, 5, sizeof(AttentionPush), false});

    const AttentionPush push{s.heads, s.queryLength, s.keyLength, s.dim, s.valueDim, l.q, l.k, l.v, l.out, s.scale,
                             s.causal ? 1u : 0u, bias ? 1u : 0u, bias ? bias->access : AttentionAccess{}, bias ? bias->column : 0u};
    const std::uint64_t heads = std::uint64_t(s.batch) * s.heads;
    // The heads of the whole batch share the y axis, one step each: 2 batch entries of 8 heads
    // make 16. Unlike rowGrid() nothing is folded onto another axis, so the device's own limit for
    // y applies. The test also makes the narrowing below exact.
    if (heads > device_.info().maxWorkgroupCount[1])
        throw VulkanError(VulkanFault::tooLarge, "Attention over more heads than " + device_.info().name + " dispatches at once");
    batch.dispatch(kernel, {&q, &k, &v, &out, bias ? bias->values : &unused()}, push,
                   {ceilDivide(s.queryLength, rows), static_cast<std::uint32_t>(heads), 1});
    device_.count(attentionCost(s, biasElements));
}

void ComputeKernels::groupNorm(Batch& batch, const Buffer& x, const Buffer* weight, const Buffer* bias, Buffer& out,
                               const GroupNormShape& s) {
    needPositive({s.images, s.channels, s.pixels, s.groups}, "group norm");
    // The remainder relies on needPositive() having ruled out zero groups.
    if (s.channels % s.groups != 0)
        throw VulkanError(VulkanFault::driver, "Group norm's " + std::to_string(s.channels) + " channels do not split into " +
                                                   std::to_string(s.groups) + " groups");
    // One flag, `hasAffine`, stands for both buffers in the push block, so the shader could not be
    // told of one without the other.
    if (bool(weight) != bool(bias))
        throw VulkanError(VulkanFault::driver, "Group norm takes both a weight and a bias, or neither");
    const std::uint64_t count = std::uint64_t(s.images) * s.channels * s.pixels;
    need(x, count, 4, "group norm", "input");
    need(out, count, 4, "group norm", "output");
    if (weight) {
        need(*weight, s.channels, 4, "group norm", "weight");
        need(*bias, s.channels, 4, "group norm", "bias");
    }
    const Kernel& kernel = device_.kernel({"group_norm_f32", {reductionThreads_}, 4, sizeof(GroupNormPush), false});
    // Cannot exceed the element count checked above, since each group holds at least one channel
    // and one pixel. It gives one workgroup per group of each image: 2 images of 32 groups
    // dispatch 64.
    const std::uint32_t groupCount = s.images * s.groups;
    const GroupNormPush push{groupCount, s.channels, s.pixels, s.groups, weight ? 1u : 0u, s.silu ? 1u : 0u, s.epsilon};
    batch.dispatch(kernel, {&x, weight ? weight : &unused(), bias ? bias : &unused(), &out}, push, rowGrid(groupCount));
    device_.count(groupNormCost(s, weight != nullptr));
}

// Normalises each of `rows` runs of `width` values in a workgroup of its own. Weight and bias hold
// `width` values, shared by all rows.
void ComputeKernels::layerNorm(Batch& batch, const Buffer& x, const Buffer* weight, const Buffer* bias, Buffer& out,
                               std::uint32_t rows, std::uint32_t width, float epsilon) {
    needPositive({rows, width}, "layer norm");
    if (bool(weight) != bool(bias))
        throw VulkanError(VulkanFault::driver, "Layer norm takes both a weight and a bias, or neither");
    const std::uint64_t count = std::uint64_t(rows) * width;
    need(x, count, 4, "layer norm", "input");
    need(out, count, 4, "layer norm", "output");
    if (weight) {
        need(*weight, width, 4, "layer norm", "weight");
        need(*bias, width, 4, "layer norm", "bias");
    }
    const Kernel& kernel = device_.kernel({"layer_norm_f32", {reductionThreads_}, 4, sizeof(LayerNormPush), false});
    const LayerNormPush push{rows, width, weight ? 1u : 0u, epsilon};
    batch.dispatch(kernel, {&x, weight ? weight : &unused(), bias ? bias : &unused(), &out}, push, rowGrid(rows));
    device_.count(layerNormCost(rows, width, weight != nullptr));
}

void ComputeKernels::softmax(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t rows, std::uint32_t width) {
    needPositive({rows, width}, "softmax");
    const std::uint64_t count = std::uint64_t(rows) * width;
    need(x, count, 4, "softmax", "input");
    need(out, count, 4, "softmax", "output");
    const Kernel& kernel = device_.kernel({"softmax_f32", {reductionThreads_}, 2, sizeof(RowsPush), false});
    // One workgroup per row, however wide the row is.
    batch.dispatch(kernel, {&x, &out}, RowsPush{rows, width}, rowGrid(rows));
    device_.count(softmaxCost(rows, width));
}

// `operation` is a specialisation constant, so add and multiply are two kernels made from one
// shader. `name` serves only the error messages and the cost count.
void ComputeKernels::binary(Batch& batch, std::uint32_t operation, const char* name, const Buffer& a, const Buffer& b,
                            Buffer& out, std::uint32_t count, std::uint32_t repeat, std::uint32_t period) {
    needPositive({count, repeat, period}, name);
    need(a, count, 4, name, "first input");
    // The second input needs only `period` values whatever `count` is, so a short buffer can serve
    // a large output.
    need(b, period, 4, name, "second input");
    need(out, count, 4, name, "output");
    const Kernel& kernel = device_.kernel({"binary_f32", {operation, elementThreads}, 3, sizeof(ThreeWordPush), false});
    batch.dispatch(kernel, {&a, &b, &out}, ThreeWordPush{count, repeat, period}, elementGrid(count));
    // Bytes touched: `count` values read from the first input, `count` written, and `period` from
    // the second. 4096 outputs with a period of 320 come to 4 * (8192 + 320) = 34048.
    device_.count({name, count, 4 * (2ull * count + period)});
}

void ComputeKernels::add(Batch& batch, const Buffer& a, const Buffer& b, Buffer& out, std::uint32_t count, std::uint32_t repeat,
                         std::uint32_t period) {
    binary(batch, 0, "add_f32", a, b, out, count, repeat, period);
}

void ComputeKernels::multiply(Batch& batch, const Buffer& a, const Buffer& b, Buffer& out, std::uint32_t count,
                              std::uint32_t repeat, std::uint32_t period) {
    binary(batch, 1, "multiply_f32", a, b, out, count, repeat, period);
}

// `inputCount` is separate from `count` because GEGLU reads two values for each one it writes,
// while GELU and SiLU read one. `width` matters to GEGLU; the other two pass 1.
void ComputeKernels::activation(Batch& batch, std::uint32_t operation, const char* name, const Buffer& x, Buffer& out,
                                std::uint32_t count, std::uint32_t width, std::uint64_t inputCount) {
    needPositive({count, width}, name);
    need(x, inputCount, 4, name, "input");
    need(out, count, 4, name, "output");
    const Kernel& kernel = device_.kernel({"activation_f32", {operation, elementThreads}, 2, sizeof(TwoWordPush), false});
    batch.dispatch(kernel, {&x, &out}, TwoWordPush{count, width}, elementGrid(count));
    device_.count({name, std::uint64_t(count) * 12, 4 * (inputCount + count)});
}

void ComputeKernels::gelu(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t count) {
    activation(batch, 0, "gelu_f32", x, out, count, 1, count);
}

void ComputeKernels::silu(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t count) {
    activation(batch, 1, "silu_f32", x, out, count, 1, count);
}

void ComputeKernels::geglu(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t rows, std::uint32_t width) {
    needPositive({rows, width}, "GEGLU");
    const std::uint64_t count = std::uint64_t(rows) * width;
    // Done here and not left to activation(), because `count` is narrowed to 32 bits in the call
    // itself. The limit is on the input, which is twice the output: 2^31 outputs are already too
    // many.
    if (2 * count >= (1ull << 32))
        throw VulkanError(VulkanFault::tooLarge, "The GEGLU kernel's input has more than 2^32 elements");
    activation(batch, 2, "geglu_f32", x, out, static_cast<std::uint32_t>(count), width, 2 * count);
}

void ComputeKernels::upsampleNearest2(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t planes, std::uint32_t height,
                                      std::uint32_t width) {
    needPositive({planes, height, width}, "upsampling");
    const std::uint64_t inputs = std::uint64_t(planes) * height * width;
    need(x, inputs, 4, "upsampling", "input");
    // Height and width both double, so there are four outputs per input. This check also keeps 4 *
    // inputs below 2^32, which the narrowing in the dispatch depends on.
    need(out, 4 * inputs, 4, "upsampling", "output");
    const Kernel& kernel = device_.kernel({"upsample_nearest2_f32", {elementThreads}, 2, sizeof(ThreeWordPush), false});
    batch.dispatch(kernel, {&x, &out}, ThreeWordPush{static_cast<std::uint32_t>(4 * inputs), height, width},
                   elementGrid(4 * inputs));
    // Five values move per input, one read and four written. The zero is the arithmetic count:
    // this kernel, like concat, resize and pad, only moves values.
    device_.count({"upsample_nearest2_f32", 0, 4 * 5 * inputs});
}

void ComputeKernels::concat(Batch& batch, const Buffer& a, const Buffer& b, Buffer& out, std::uint32_t outer,
                            std::uint32_t firstWidth, std::uint32_t secondWidth) {
    // Only `outer` must be positive. Either width may be zero, which makes the output a copy of
    // the other input, though both buffers must still exist.
    needPositive({outer}, "concatenation");
    // Widened before the sum, so two large widths cannot wrap. An `outer` of 2 with widths 3 and 5
    // takes 6 and 10 values and writes 16.
    const std::uint64_t count = std::uint64_t(outer) * (firstWidth + std::uint64_t(secondWidth));
    need(a, std::uint64_t(outer) * firstWidth, 4, "concatenation", "first input");
    need(b, std::uint64_t(outer) * secondWidth, 4, "concatenation", "second input");
    need(out, count, 4, "concatenation", "output");
    // Both widths are zero: nothing is dispatched and no cost is counted.
    if (count == 0)
        return;
    const Kernel& kernel = device_.kernel({"concat_f32", {elementThreads}, 3, sizeof(ThreeWordPush), false});
    batch.dispatch(kernel, {&a, &b, &out}, ThreeWordPush{static_cast<std::uint32_t>(count), firstWidth, secondWidth},
                   elementGrid(count));
    device_.count({"concat_f32", 0, 4 * 2 * count});
}

namespace {

// Thirty 4-byte words, 120 bytes in all. Vulkan guarantees 128 bytes of push constants, so two
// more words at most can be added without depending on the device.
struct StridedPush {
    std::uint32_t count;
    std::uint32_t size[6];
    std::uint32_t aStride[6];
    std::uint32_t aOffset;
    std::uint32_t bStride[6];
    std::uint32_t bOffset;
    std::uint32_t yStride[6];
    std::uint32_t yOffset;
    float alpha, beta;
};

// The scales are steps through the input per output pixel, the inverse of the enlargement factors
// resizeNearest() is given.
struct ResizePush {
    std::uint32_t count, height, width, outHeight, outWidth;
    float scaleY, scaleX;
};

struct PadPush {
    std::uint32_t count, height, width, outHeight, outWidth;
    // Signed here although pad() takes both unsigned; the conversion there keeps the bits, so
    // 4294967295 arrives as -1.
    std::int32_t top, left;
    float value;
};

// The elements an access reaches over `size`: one past its furthest.
std::uint64_t reach(const StridedSize& size, const StridedAccess& access) {
    std::uint64_t last = access.offset;
    // No size may be zero, or `size - 1` would wrap; strided() returns earlier in that case. Sizes
    // 2 and 3 with strides 3 and 1 reach 3 + 2 + 1 = 6 elements, and an axis with stride 0 adds
    // nothing.
    for (std::size_t d = 0; d < size.size(); ++d) last += std::uint64_t(size[d] - 1) * access.strides[d];
    return last + 1;
}

}  // namespace

void ComputeKernels::strided(Batch& batch, ElementOperation operation, const StridedSize& size, const Buffer& a,
                             const StridedAccess& aAccess, const Buffer* b, const StridedAccess& bAccess, Buffer& out,
                             const StridedAccess& outAccess, float alpha, float beta) {
    std::uint64_t count = 1;
    for (std::uint32_t s : size) count *= s;
    // An empty shape is valid here and does nothing, where most methods above throw. It leaves
    // before the buffers are looked at, so they may be absent too.
    if (count == 0)
        return;
    const char* name = "element-wise";
    if (count >= (1ull << 32))
        throw VulkanError(VulkanFault::tooLarge, "The element-wise kernel's output has more than 2^32 elements");
    need(a, reach(size, aAccess), 4, name, "first input");
    if (b)
        need(*b, reach(size, bAccess), 4, name, "second input");
    need(out, reach(size, outAccess), 4, name, "output");
    StridedPush push{};
    push.count = static_cast<std::uint32_t>(count);
    for (std::size_t d = 0; d < 6; ++d) {
        push.size[d] = size[d];
        push.aStride[d] = aAccess.strides[d];
        // Without a second input its strides and offset go in as zeros and `bAccess` is ignored.
        push.bStride[d] = b ? bAccess.strides[d] : 0;
        push.yStride[d] = outAccess.strides[d];
    }
    push.aOffset = aAccess.offset;
    push.bOffset = b ? bAccess.offset : 0;
    push.yOffset = outAccess.offset;
    push.alpha = alpha;
    push.beta = beta;
    // Whether there is a second input is a specialisation constant (1 means there is none), so the
    // one-input and two-input forms are separate kernels.
    const Kernel& kernel = device_.kernel(
        {"strided_f32", {static_cast<std::uint32_t>(operation), b ? 0u : 1u, elementThreads}, 3, sizeof(StridedPush), false});
    batch.dispatch(kernel, {&a, b ? b : &unused(), &out}, push, elementGrid(count));
    // Counts one read per input for each output, so values repeated by a zero stride are counted
    // each time they are used.
    device_.count({"strided_f32", count, 4 * (count * (b ? 3 : 2))});
}

// Writes one value per row, each from a workgroup of its own. The kind of reduction is a
// specialisation constant.
void ComputeKernels::reduceRows(Batch& batch, RowReduction reduction, const Buffer& x, Buffer& out, std::uint32_t rows,
                                std::uint32_t width) {
    needPositive({rows, width}, "reduction");
    need(x, std::uint64_t(rows) * width, 4, "reduction", "input");
    need(out, rows, 4, "reduction", "output");
    const Kernel& kernel =
        device_.kernel({"reduce_rows_f32", {static_cast<std::uint32_t>(reduction), reductionThreads_}, 2, sizeof(RowsPush), false});
    batch.dispatch(kernel, {&x, &out}, RowsPush{rows, width}, rowGrid(rows));
    device_.count({"reduce_rows_f32", std::uint64_t(rows) * width, 4 * (std::uint64_t(rows) * width + rows)});
}

void ComputeKernels::resizeNearest(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t planes, std::uint32_t height,
                                   std::uint32_t width, std::uint32_t outHeight, std::uint32_t outWidth, float scaleY, float scaleX) {
    needPositive({planes, height, width, outHeight, outWidth}, "resizing");
    const std::uint64_t count = std::uint64_t(planes) * outHeight * outWidth;
    need(x, std::uint64_t(planes) * height * width, 4, "resizing", "input");
    need(out, count, 4, "resizing", "output");
    if (count >= (1ull << 32))
        throw VulkanError(VulkanFault::tooLarge, "The resizing kernel's output has more than 2^32 elements");
    // A positive scale decides the step itself; zero or less derives it from the two sizes. They
    // can differ when the output size was rounded: 5 rows scaled by 1.5 to 7 step by 0.667 with
    // the scale, but by 5 / 7 = 0.714 without.
    const ResizePush push{static_cast<std::uint32_t>(count), height, width, outHeight, outWidth,
                          scaleY > 0 ? 1.0f / scaleY : float(height) / float(outHeight),
                          scaleX > 0 ? 1.0f / scaleX : float(width) / float(outWidth)};
    const Kernel& kernel = device_.kernel({"resize_nearest_f32", {elementThreads}, 2, sizeof(ResizePush), false});
    batch.dispatch(kernel, {&x, &out}, push, elementGrid(count));
    device_.count({"resize_nearest_f32", 0, 4 * (count + std::uint64_t(planes) * height * width)});
}

void ComputeKernels::pad(Batch& batch, const Buffer& x, Buffer& out, std::uint32_t planes, std::uint32_t height, std::uint32_t width,
                         std::uint32_t outHeight, std::uint32_t outWidth, std::uint32_t top, std::uint32_t left, float value) {
    needPositive({planes, height, width, outHeight, outWidth}, "padding");
    const std::uint64_t count = std::uint64_t(planes) * outHeight * outWidth;
    need(x, std::uint64_t(planes) * height * width, 4, "padding", "input");
    need(out, count, 4, "padding", "output");
    if (count >= (1ull << 32))
        throw VulkanError(VulkanFault::tooLarge, "The padding kernel's output has more than 2^32 elements");
    // Only the top and left margins are passed. The other two are what the output size leaves: 64
    // rows with a top of 1 in an output of 66 have 1 row below them.
    const PadPush push{static_cast<std::uint32_t>(count), height, width, outHeight, outWidth,
                       static_cast<std::int32_t>(top), static_cast<std::int32_t>(left), value};
    const Kernel& kernel = device_.kernel({"pad_f32", {elementThreads}, 2, sizeof(PadPush), false});
    batch.dispatch(kernel, {&x, &out}, push, elementGrid(count));
    device_.count({"pad_f32", 0, 4 * (count + std::uint64_t(planes) * height * width)});
}

}  // namespace StableDiffusion::runtime::vulkan
