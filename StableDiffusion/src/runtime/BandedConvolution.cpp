#include "BandedConvolution.h"

#include "CancelPoints.h"
#include "Float32NormKernels.h"
#include "FixedOrderProducts.h"
#include "GraphRewrites.h"
#include "PackedProducts.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/autocast_mode.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/ops/mkldnn_convolution.h>
#include <ATen/ops/mkldnn_reorder_conv2d_weight.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/csrc/jit/ir/constants.h>
#include <torch/library.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace StableDiffusion::runtime {

namespace {

// (From where the normalisation runs a few groups at a time: below it, a convolution the whole
// operations run is no larger than the temporaries the bands make. Above it the whole operations'
// 1 x 1 shortcut convolutions map scratch buffers of gigabytes, which the cache then keeps.)
std::atomic<std::size_t> bandedFrom{std::size_t(64) << 20};
std::atomic<std::size_t> bandBytes{std::size_t(32) << 20};

const c10::Symbol normSiLUConv = c10::Symbol::fromQualString("sdruntime::norm_silu_conv2d");
const c10::Symbol upsampleConv = c10::Symbol::fromQualString("sdruntime::upsample_nearest_conv2d");

}  // namespace

std::size_t bandedConvolutionsFrom() { return bandedFrom.load(); }
void setBandedConvolutionsFrom(std::size_t bytes) { bandedFrom.store(bytes); }
std::size_t convolutionBandBytes() { return bandBytes.load(); }
void setConvolutionBandBytes(std::size_t bytes) { bandBytes.store(std::max<std::size_t>(bytes, 1)); }

bool isBandedProductOperand(c10::Symbol kind, std::size_t index) {
    // norm_silu_conv2d(input, groups, norm_weight, norm_bias, eps, weight, bias, residual,
    //                  shortcut_weight, shortcut_bias)
    if (kind == normSiLUConv) return index == 5 || index == 6 || index == 8 || index == 9;
    // upsample_nearest_conv2d(input, output_size, weight, bias)
    if (kind == upsampleConv) return index == 2 || index == 3;
    return false;
}

namespace {

// How the products of a call compute: in mixed precision autocast rounds every operand of a
// convolution to its type, bfloat16; otherwise they compute in the types they are given.
struct Products {
    bool mixed = at::autocast::is_cpu_enabled();
    at::ScalarType low = at::autocast::get_autocast_cpu_dtype();

    at::Tensor operand(const at::Tensor& t) const { return mixed && t.is_floating_point() ? t.to(low) : t; }
    c10::optional<at::Tensor> operand(const c10::optional<at::Tensor>& t) const {
        if (!t.has_value() || !t->defined()) return t;
        return operand(*t);
    }
};

bool defined(const c10::optional<at::Tensor>& t) { return t.has_value() && t->defined(); }

// A convolution weight's sizes, packed or not.
std::vector<std::int64_t> weightSizes(const at::Tensor& weight) {
    if (const auto* packed = packed::packedWeightOf(weight)) return packed->sizes;
    return weight.sizes().vec();
}

// at::conv2d, on the packed kernels where the weight is packed.
at::Tensor convolution(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                       at::IntArrayRef padding) {
    if (packed::packedWeightOf(weight)) return fixedOrderConv2d(input, weight, bias, {1, 1}, padding, {1, 1}, 1);
    return at::conv2d(input, weight, bias, at::IntArrayRef{1, 1}, padding);
}

// Whether a 3 x 3 convolution of `weight` over `input` (already in the shape it reads) is large
// enough to run in bands, and laid out as the bands need.
bool worthBanding(const at::Tensor& input, std::int64_t channels, std::int64_t height, std::int64_t width,
                  const at::Tensor& weight) {
    const auto w = weightSizes(weight);
    if (input.dim() != 4 || w.size() != 4 || w[1] != channels || w[2] != 3 || w[3] != 3) return false;
    if (!input.is_floating_point() || height < 2 || width < 1) return false;
    const std::size_t bytes = static_cast<std::size_t>(input.size(0) * channels * height * width) * sizeof(float);
    return bytes >= bandedFrom.load();
}

// Output rows per band for a convolution input of `channels` x `width` per row (batch included).
// Bands whose convolution writes its rows where they go make no temporary but their input rows,
// so they take twice as many: each band's convolution transforms its weights afresh and waits for
// its slowest thread (a float32 decode in 0.92-0.95 of the time; Zen 5, 4 threads). Bands that
// make their own result keep the height that bounds decoding's peak.
std::int64_t rowsPerBand(std::int64_t batch, std::int64_t channels, std::int64_t width, bool inPlace) {
    const std::size_t row = static_cast<std::size_t>(batch * channels * width) * sizeof(float);
    const std::size_t bytes = bandBytes.load() * (inPlace ? 2 : 1);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(bytes / std::max<std::size_t>(row, 1)));
}

// A 3 x 3 convolution of stride 1 and padding 1 over `height` rows, one band of output rows at a
// time. `fill(rows, first, count)` writes input rows [first, first + count) into `rows`, a tensor
// of `channels` x `width` rows in `type` (the zero rows of the padding above the first row and
// below the last are written here); `store(result, first, count)` takes each band's output rows.
// Where `into(rows, first, count)` is given (the bands are then twice as tall) and returns true,
// it has convolved the band's rows and written its output rows where they go itself.
void convolveInBands(std::int64_t batch, std::int64_t channels, std::int64_t height, std::int64_t width, at::ScalarType type,
                     const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                     const std::function<void(at::Tensor, std::int64_t, std::int64_t)>& fill,
                     const std::function<void(const at::Tensor&, std::int64_t, std::int64_t)>& store,
                     const std::function<bool(const at::Tensor&, std::int64_t, std::int64_t)>& into = {}) {
    const std::int64_t perBand = rowsPerBand(batch, channels, width, static_cast<bool>(into));
    // The convolution kernels would reorder a plain weight into their layout for every band; with
    // more than one band it is reordered once here (the same kernels on the same values).
    at::Tensor held;
    c10::optional<at::Tensor> heldBias = bias;
    if (perBand < height && at::hasMKLDNN() && !packed::packedWeightOf(weight) && weight.scalar_type() == type && !weight.is_mkldnn() &&
        (type == at::kFloat || type == at::kBFloat16)) {
        held = at::mkldnn_reorder_conv2d_weight(weight.contiguous().to_mkldnn(), {0, 1}, {1, 1}, {1, 1}, 1);
        if (defined(bias) && bias->scalar_type() != type) heldBias = bias->to(type);
    }
    for (std::int64_t first = 0; first < height; first += perBand) {
        if (threadCancelled()) stopAtCancellation();
        const std::int64_t last = std::min(height, first + perBand);
        const std::int64_t lo = std::max<std::int64_t>(first - 1, 0), hi = std::min(last + 1, height);
        const at::Tensor input = at::empty({batch, channels, last - first + 2, width}, at::TensorOptions().dtype(type));
        if (lo > first - 1) input.narrow(2, 0, 1).zero_();
        if (hi < last + 1) input.narrow(2, input.size(2) - 1, 1).zero_();
        fill(input.narrow(2, lo - (first - 1), hi - lo), lo, hi - lo);
        if (into && into(input, first, last - first)) continue;
        store(held.defined() ? at::mkldnn_convolution(input, held, heldBias, {0, 1}, {1, 1}, {1, 1}, 1)
                             : convolution(input, weight, bias, {0, 1}),
              first, last - first);
    }
}

// Per image and channel, the sum of its values and of their squares, in double: one pass over a
// contiguous 32-bit input, each channel summed by one thread in one order (four running sums,
// merged at the end), so the statistics do not depend on the thread count. [batch * channels, 2].
at::Tensor channelSums(const at::Tensor& input) {
    const std::int64_t planes = input.size(0) * input.size(1), plane = input.size(2) * input.size(3);
    at::Tensor sums = at::empty({planes, 2}, at::kDouble);
    const float* values = input.data_ptr<float>();
    double* out = sums.data_ptr<double>();
    at::parallel_for(0, planes, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t p = begin; p < end; ++p) {
            const float* x = values + p * plane;
            double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
            std::int64_t i = 0;
            for (; i + 4 <= plane; i += 4) {
                for (int k = 0; k < 4; ++k) {
                    const double v = x[i + k];
                    s[k] += v;
                    q[k] += v * v;
                }
            }
            for (; i < plane; ++i) {
                const double v = x[i];
                s[0] += v;
                q[0] += v * v;
            }
            out[2 * p] = (s[0] + s[1]) + (s[2] + s[3]);
            out[2 * p + 1] = (q[0] + q[1]) + (q[2] + q[3]);
        }
    });
    return sums;
}

// Per image and channel, the scale and shift that normalise it by its group's mean and variance
// and apply the normalisation's weight and bias: [batch, channels, 1, 1] each, in 32-bit floats.
// A contiguous 32-bit input is read once (channelSums); any other has its moments gathered band by
// band by the normalisation's own kernel (in 32-bit floats) and merged in double, so no 32-bit
// copy of the whole input exists.
std::pair<at::Tensor, at::Tensor> groupScaleAndShift(const at::Tensor& input, std::int64_t groups,
                                                     const c10::optional<at::Tensor>& weight,
                                                     const c10::optional<at::Tensor>& bias, double eps) {
    const std::int64_t batch = input.size(0), channels = input.size(1), height = input.size(2), width = input.size(3);
    // Running count, mean and sum of squared deviations per image and group.
    at::Tensor mean, squares;
    double count = 0;
    if (input.scalar_type() == at::kFloat && input.is_contiguous()) {
        const at::Tensor sums = channelSums(input).view({batch, groups, channels / groups, 2}).sum(2);
        count = static_cast<double>(channels / groups * height * width);
        mean = sums.select(2, 0) / count;
        squares = (sums.select(2, 1) - mean * mean * count).clamp_min(0.0);
    } else {
        mean = at::zeros({batch, groups}, at::kDouble);
        squares = at::zeros({batch, groups}, at::kDouble);
        const std::int64_t perBand = rowsPerBand(batch, channels, width, false);
        for (std::int64_t first = 0; first < height; first += perBand) {
            const std::int64_t rows = std::min(perBand, height - first);
            const at::Tensor band = input.narrow(2, first, rows).to(at::kFloat).contiguous();
            const auto moments = at::native_group_norm(band, {}, {}, batch, channels, rows * width, groups, 0.0);
            const double n = static_cast<double>(channels / groups * rows * width);
            const at::Tensor m = std::get<1>(moments).to(at::kDouble).view({batch, groups});
            const at::Tensor m2 = std::get<2>(moments).to(at::kDouble).view({batch, groups}).pow(-2) * n;
            const at::Tensor delta = m - mean;
            const double total = count + n;
            squares += m2 + delta * delta * (count * n / total);
            mean += delta * (n / total);
            count = total;
        }
    }
    auto perChannel = [&](const at::Tensor& t) {
        return t.to(at::kFloat).view({batch, groups, 1}).expand({batch, groups, channels / groups}).reshape({batch, channels});
    };
    const at::Tensor rstd = perChannel((squares / count + eps).rsqrt());
    const at::Tensor scale = defined(weight) ? rstd * weight->to(at::kFloat).view({1, channels}) : rstd;
    at::Tensor shift = -perChannel(mean) * scale;
    if (defined(bias)) shift = shift + bias->to(at::kFloat).view({1, channels});
    return {scale.view({batch, channels, 1, 1}), shift.contiguous().view({batch, channels, 1, 1})};
}

// The tensor a banded result goes into, of `batch` x `channels` x `height` x `width` in `type`: the
// storage of `residual` where nothing else holds it (the graph's last read of it) and the result
// fits, since the band of rows written last is the band read last; a new tensor otherwise.
at::Tensor resultTensor(std::int64_t batch, std::int64_t channels, at::ScalarType type, std::int64_t height, std::int64_t width,
                        const c10::optional<at::Tensor>& residual, const at::Tensor& input) {
    const std::vector<std::int64_t> shape{batch, channels, height, width};
    const std::int64_t elements = batch * channels * height * width;
    if (defined(residual)) {
        const at::Tensor& r = *residual;
        if (r.use_count() == 1 && r.storage().use_count() == 1 && r.is_contiguous() && r.storage_offset() == 0 &&
            r.scalar_type() == type && r.size(0) == batch && r.numel() >= elements && !r.is_alias_of(input)) {
            return r.view(-1).narrow(0, 0, elements).view(shape);
        }
    }
    return at::empty(shape, at::TensorOptions().dtype(type));
}

using GroupNormSiLU = at::Tensor(const at::Tensor&, int64_t, const c10::optional<at::Tensor>&, const c10::optional<at::Tensor>&,
                                 double, bool);

// conv2d(silu(group_norm(input)), weight, bias, padding 1), plus `residual` (or its 1 x 1
// convolution by `shortcut_weight`) when given: the residual block's halves.
at::Tensor normSiLUConv2d(const at::Tensor& input, int64_t groups, const c10::optional<at::Tensor>& normWeight,
                          const c10::optional<at::Tensor>& normBias, double eps, const at::Tensor& weight,
                          const c10::optional<at::Tensor>& bias, const c10::optional<at::Tensor>& residual,
                          const c10::optional<at::Tensor>& shortcutWeight, const c10::optional<at::Tensor>& shortcutBias) {
    const bool shortcut = defined(shortcutWeight);
    bool banded = input.dim() == 4 && groups > 0 && input.size(1) % groups == 0 &&
                  worthBanding(input, input.size(1), input.size(2), input.size(3), weight);
    if (banded && defined(residual)) {
        const at::Tensor& r = *residual;
        const auto w = weightSizes(weight), sw = shortcut ? weightSizes(*shortcutWeight) : std::vector<std::int64_t>{};
        banded = r.dim() == 4 && r.size(0) == input.size(0) && r.size(2) == input.size(2) && r.size(3) == input.size(3) &&
                 (shortcut ? sw.size() == 4 && sw[0] == w[0] && sw[1] == r.size(1) && sw[2] == 1 && sw[3] == 1
                           : r.size(1) == w[0]);
    }
    if (!banded) {
        // As the operations run apart (and whatever they say of inputs they cannot take).
        static const auto fused = c10::Dispatcher::singleton().findSchemaOrThrow("sdruntime::group_norm_silu", "").typed<GroupNormSiLU>();
        at::Tensor h = convolution(fused.call(input, groups, normWeight, normBias, eps, true), weight, bias, {1, 1});
        if (!defined(residual)) return h;
        return at::add(shortcut ? fixedOrderConv2d(*residual, *shortcutWeight, shortcutBias, {1}, {0}, {1}, 1) : *residual, h);
    }
    const Products products;
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    const std::int64_t batch = input.size(0), channels = input.size(1), height = input.size(2), width = input.size(3);
    const auto [scale, shift] = groupScaleAndShift(input, groups, normWeight, normBias, eps);
    const at::ScalarType normalised = products.mixed ? products.low : input.scalar_type();
    // A contiguous 32-bit input whose planes the bands read as rows, where the packed kernels run:
    // the bands are filled by our own kernel.
    const bool onOwnKernel = normalised == at::kFloat && input.scalar_type() == at::kFloat && input.is_contiguous() &&
                             packedProductKernelsRun();
    const at::Tensor w = products.operand(weight), sw = shortcut ? products.operand(*shortcutWeight) : at::Tensor();
    const c10::optional<at::Tensor> b = products.operand(bias), sb = products.operand(shortcutBias);
    at::Tensor out;
    // In 32-bit floats Winograd's tiles can write a band's sums (+ the residual's rows) where they
    // go, with no band-sized result copied or added after.
    std::function<bool(const at::Tensor&, std::int64_t, std::int64_t)> into;
    const auto* packedWeight = packed::packedWeightOf(w);
    if (normalised == at::kFloat && packedWeight && !shortcut && (!defined(residual) || residual->scalar_type() == at::kFloat)) {
        into = [&](const at::Tensor& rows, std::int64_t first, std::int64_t count) {
            if (!out.defined()) out = resultTensor(batch, packedWeight->outputs, at::kFloat, height, width, residual, input);
            at::Tensor target = out.narrow(2, first, count);
            return packed::convolveInto(*packedWeight, rows, b, 0, 1, defined(residual) ? residual->narrow(2, first, count) : at::Tensor(),
                                        target);
        };
    }
    convolveInBands(
        batch, channels, height, width, normalised, w, b,
        [&](at::Tensor rows, std::int64_t first, std::int64_t count) {
            // input * scale + shift in 32-bit floats, then SiLU, rounded once to the type the
            // convolution reads.
            const at::Tensor source = input.narrow(2, first, count);
            if (onOwnKernel) {
                // Each plane's rows in one pass of our own kernel.
                const std::int64_t planes = batch * channels, values = count * width;
                const float *from = source.data_ptr<float>(), *a = scale.data_ptr<float>(), *b = shift.data_ptr<float>();
                float* to = rows.data_ptr<float>();
                const std::int64_t fromPlane = source.stride(1), toPlane = rows.stride(1);
                at::parallel_for(0, planes, 1, [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t p = begin; p < end; ++p) {
                        avx2::scaleShiftSiLU(from + p * fromPlane, to + p * toPlane, values, a[p], b[p]);
                    }
                });
            } else if (normalised == at::kFloat) {
                at::addcmul_out(rows, shift, source, scale);
                at::silu_(rows);
            } else {
                rows.copy_(at::silu_(at::mul(source, scale).add_(shift)));
            }
        },
        [&](const at::Tensor& band, std::int64_t first, std::int64_t count) {
            if (!defined(residual)) {
                if (!out.defined()) out = resultTensor(band.size(0), band.size(1), band.scalar_type(), height, width, residual, input);
                out.narrow(2, first, count).copy_(band);
                return;
            }
            // The sum is written where it goes, without a band-sized temporary: over the residual's
            // own rows when the result takes its storage (rows already read), else into the result.
            // (The result is placed before any view of the residual exists, which would keep it from
            // taking the residual's storage.)
            if (!out.defined()) {
                const at::ScalarType added = shortcut ? (products.mixed ? products.low : residual->scalar_type()) : residual->scalar_type();
                out = resultTensor(band.size(0), band.size(1), at::promote_types(added, band.scalar_type()), height, width,
                                   residual, input);
            }
            const at::Tensor r = residual->narrow(2, first, count);
            const at::Tensor addend = shortcut ? fixedOrderConv2d(products.operand(r), sw, sb, {1}, {0}, {1}, 1) : r;
            at::Tensor rows = out.narrow(2, first, count);
            at::add_out(rows, addend, band);
        },
        into);
    return out;
}

// conv2d(upsample_nearest2d(input, output_size), weight, bias, padding 1).
at::Tensor upsampleNearestConv2d(const at::Tensor& input, at::IntArrayRef outputSize, const at::Tensor& weight,
                                 const c10::optional<at::Tensor>& bias) {
    const bool doubled = input.dim() == 4 && outputSize.size() == 2 && outputSize[0] == 2 * input.size(2) &&
                         outputSize[1] == 2 * input.size(3);
    if (!doubled || !worthBanding(input, input.size(1), outputSize[0], outputSize[1], weight)) {
        return convolution(at::upsample_nearest2d(input, outputSize), weight, bias, {1, 1});
    }
    const Products products;
    c10::impl::ExcludeDispatchKeyGuard noAutocast(c10::DispatchKey::AutocastCPU);
    const std::int64_t batch = input.size(0), channels = input.size(1), height = outputSize[0], width = outputSize[1];
    const at::ScalarType read = products.mixed && input.is_floating_point() ? products.low : input.scalar_type();
    const at::Tensor w = products.operand(weight);
    const c10::optional<at::Tensor> b = products.operand(bias);
    at::Tensor out;
    std::function<bool(const at::Tensor&, std::int64_t, std::int64_t)> into;
    if (const auto* packedWeight = packed::packedWeightOf(w); read == at::kFloat && packedWeight) {
        into = [&, packedWeight](const at::Tensor& rows, std::int64_t first, std::int64_t count) {
            if (!out.defined()) out = at::empty({batch, packedWeight->outputs, height, width}, rows.options());
            at::Tensor target = out.narrow(2, first, count);
            return packed::convolveInto(*packedWeight, rows, b, 0, 1, at::Tensor(), target);
        };
    }
    convolveInBands(
        batch, channels, height, width, read, w, b,
        [&](at::Tensor rows, std::int64_t first, std::int64_t count) {
            // Upsampled row r is source row r / 2.
            if (read == at::kFloat && input.scalar_type() == at::kFloat && input.is_contiguous()) {
                // Each value written twice across and each row twice down, in one pass.
                const std::int64_t planes = batch * channels, sourceWidth = input.size(3);
                const float* source = input.data_ptr<float>();
                float* to = rows.data_ptr<float>();
                const std::int64_t sourcePlane = input.size(2) * sourceWidth, toPlane = rows.stride(1);
                at::parallel_for(0, planes, 1, [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t p = begin; p < end; ++p) {
                        for (std::int64_t r = 0; r < count; ++r) {
                            const float* from = source + p * sourcePlane + ((first + r) / 2) * sourceWidth;
                            float* row = to + p * toPlane + r * width;
                            for (std::int64_t x = 0; x < width; ++x) row[x] = from[x / 2];
                        }
                    }
                });
                return;
            }
            const std::int64_t from = first / 2, to = (first + count - 1) / 2 + 1;
            const at::Tensor doubled = at::upsample_nearest2d(input.narrow(2, from, to - from), {2 * (to - from), width});
            rows.copy_(doubled.narrow(2, first - 2 * from, count));
        },
        [&](const at::Tensor& band, std::int64_t first, std::int64_t count) {
            if (!out.defined()) out = at::empty({batch, band.size(1), height, width}, band.options());
            out.narrow(2, first, count).copy_(band);
        },
        into);
    return out;
}

}  // namespace

TORCH_LIBRARY_FRAGMENT(sdruntime, m) {
    m.def("norm_silu_conv2d(Tensor input, int groups, Tensor? norm_weight, Tensor? norm_bias, float eps, Tensor weight, "
          "Tensor? bias, Tensor? residual, Tensor? shortcut_weight, Tensor? shortcut_bias) -> Tensor",
          &normSiLUConv2d);
    m.def("upsample_nearest_conv2d(Tensor input, int[] output_size, Tensor weight, Tensor? bias) -> Tensor",
          &upsampleNearestConv2d);
}

namespace {

bool isNone(const torch::jit::Value* value) {
    const auto constant = torch::jit::toIValue(value);
    return constant && constant->isNone();
}

// conv2d(input, weight, bias, stride, padding, dilation, groups) of stride 1, dilation 1, one
// group and the given padding, reading `input` as its first operand.
bool isPlainConvolution(const torch::jit::Node* node, std::int64_t padding) {
    if (node->kind() != c10::aten::conv2d || node->inputs().size() != 7) return false;
    const std::vector<std::int64_t> ones{1, 1}, pad{padding, padding};
    return constantIntegers(node->input(3)) == ones && constantIntegers(node->input(4)) == pad &&
           constantIntegers(node->input(5)) == ones && isIntConstant(node->input(6), 1);
}

// The only node reading `value`, when it reads it once as its operand `index`.
torch::jit::Node* onlyReader(const torch::jit::Value* value, std::size_t index) {
    if (value->uses().size() != 1 || value->uses()[0].offset != index) return nullptr;
    return value->uses()[0].user;
}

}  // namespace

int bandImageConvolutions(torch::jit::Graph& graph) {
    static const c10::Symbol groupNormSiLU = c10::Symbol::fromQualString("sdruntime::group_norm_silu");
    // (A rewrite destroys nodes after the convolution too: the walk only finds them.)
    std::vector<torch::jit::Node*> convolutions;
    forEachNode(graph.block(), [&](torch::jit::Node* node) {
        if (isPlainConvolution(node, 1)) convolutions.push_back(node);
    });
    int rewritten = 0;
    for (torch::jit::Node* conv : convolutions) {
        // (The input may be one of several outputs, the graph's inputs among them: only nodes of
        // one output are matched.)
        torch::jit::Node* source = conv->input(0)->node();
        if (source->outputs().size() != 1 || onlyReader(conv->input(0), 0) != conv || mayWriteBetween(source, conv)) continue;
        if (source->kind() == c10::aten::upsample_nearest2d && source->inputs().size() >= 2) {
            // upsample_nearest2d(input, output_size, scales...) with no scales given
            bool scaled = !source->input(1)->type()->isSubtypeOf(*c10::ListType::ofInts());
            for (std::size_t i = 2; i < source->inputs().size(); ++i) scaled = scaled || !isNone(source->input(i));
            if (scaled) continue;
            replaceNode(graph, conv, upsampleConv, {source->input(0), source->input(1), conv->input(1), conv->input(2)});
            source->destroy();
            ++rewritten;
            continue;
        }
        // group_norm_silu(input, groups, weight, bias, eps, products_only)
        if (source->kind() != groupNormSiLU || source->inputs().size() != 6) continue;
        std::vector<torch::jit::Value*> inputs(source->inputs().begin(), source->inputs().begin() + 5);
        inputs.push_back(conv->input(1));
        inputs.push_back(conv->input(2));
        torch::jit::Node* replaced = conv;
        torch::jit::Node* shortcut = nullptr;
        // The residual added to the convolution's result, as is or through a 1 x 1 convolution
        // that nothing else reads.
        torch::jit::Node* add = conv->output()->uses().size() == 1 ? conv->output()->uses()[0].user : nullptr;
        if (add && add->kind() == c10::aten::add && add->inputs().size() == 3 && isIntConstant(add->input(2), 1) &&
            add->input(0) != add->input(1) && !mayWriteBetween(source, add)) {
            torch::jit::Value* residual = add->input(add->input(0) == conv->output() ? 1 : 0);
            torch::jit::Node* producer = residual->node();
            if (isPlainConvolution(producer, 0) && residual->uses().size() == 1 && !mayWriteBetween(producer, add)) {
                shortcut = producer;
            }
            inputs.push_back(shortcut ? shortcut->input(0) : residual);
            inputs.push_back(shortcut ? shortcut->input(1) : nullptr);
            inputs.push_back(shortcut ? shortcut->input(2) : nullptr);
            replaced = add;
        }
        if (replaced == conv) inputs.resize(10, nullptr);
        for (auto*& value : inputs) {
            if (value) continue;
            torch::jit::WithInsertPoint here(replaced);
            value = graph.insertConstant(c10::IValue());
        }
        replaceNode(graph, replaced, normSiLUConv, inputs);
        if (replaced != conv) conv->destroy();
        if (shortcut) shortcut->destroy();
        source->destroy();
        ++rewritten;
    }
    return rewritten;
}

}  // namespace StableDiffusion::runtime
