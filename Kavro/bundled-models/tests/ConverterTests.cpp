// The converter on tiny models written here: each layer kind, the weight layouts of both formats,
// TF's 'same' padding and channel order, against a plain channels-last (TF.js) or [C, H, W] (ncnn)
// reference computed by loops in this file.

#include "NcnnModel.h"
#include "ScriptProgram.h"
#include "JsLiteral.h"
#include "TfjsLayers.h"

#include "testsupport/ModelFolder.h"

#include <nlohmann/json.hpp>
#include <torch/script.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <typeinfo>
#include <random>

using namespace BundledModels;
using nlohmann::json;

namespace {

// ---- A channels-last reference -------------------------------------------------------------

struct Image {  // [H, W, C]
    // `v` holds h * w * c floats with the channel varying fastest, then the column, then the row:
    // TF.js's own order, so `v` can be read directly as a flattened [H, W, C] tensor.
    int h = 0, w = 0, c = 0;
    std::vector<float> v;
    Image() = default;
    Image(int h_, int w_, int c_) : h(h_), w(w_), c(c_), v(static_cast<std::size_t>(h_) * w_ * c_, 0.0f) {}
    // Row-major offset without a bounds check. In a 7 × 6 × 3 image, (y 1, x 2, k 0) is (1 * 6 +
    // 2) * 3 + 0 = 24.
    float& at(int y, int x, int k) { return v[(static_cast<std::size_t>(y) * w + x) * c + k]; }
    float at(int y, int x, int k) const { return v[(static_cast<std::size_t>(y) * w + x) * c + k]; }
};

// A fixed seed gives the same draws on each run, so a failure can be repeated. Model and reference
// share the drawn vector, so the exact values do not matter.
std::vector<float> randomValues(std::size_t count, std::uint32_t seed, float low = -1, float high = 1)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> draw(low, high);
    std::vector<float> values(count);
    for (auto& v : values)
        v = draw(engine);
    return values;
}

// The Image constructor fills with zeros, so copying the input to its shifted place is enough to
// leave a zero border. The amounts must not be negative, or the writes would fall outside `out`.
Image pad(const Image& in, int top, int bottom, int left, int right)
{
    Image out(in.h + top + bottom, in.w + left + right, in.c);
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x)
            for (int k = 0; k < in.c; ++k)
                out.at(y + top, x + left, k) = in.at(y, x, k);
    return out;
}

// TF's 'same': out = ceil(in / stride), the odd row or column of padding at the bottom or right.
Image padSame(const Image& in, int kh, int kw, int sh, int sw)
{
    // With 7 rows, kernel 3 and stride 2, outH is 4 and ph is 3 * 2 + 3 - 7 = 2, one row on each
    // side. With 6 columns, outW is 3 and pw is 2 * 2 + 3 - 6 = 1. The max with 0 covers a stride
    // larger than the kernel, where the formula can go negative.
    const int outH = (in.h + sh - 1) / sh, outW = (in.w + sw - 1) / sw;
    const int ph = std::max((outH - 1) * sh + kh - in.h, 0), pw = std::max((outW - 1) * sw + kw - in.w, 0);
    // Integer halving gives the smaller part to the top and left, so a total of 1 becomes 0 before
    // and 1 after.
    return pad(in, ph / 2, ph - ph / 2, pw / 2, pw - pw / 2);
}

// kernel [kh][kw][in][out] (Keras), or [kh][kw][in][multiplier] when depthwise.
Image conv(const Image& in, const std::vector<float>& kernel, const std::vector<float>& bias, int kh, int kw, int outC,
           int stride, bool depthwise)
{
    // This is the 'valid' size: any padding must already be in `in`. The division drops a last
    // window that does not fit: 9 padded rows with kernel 3 and stride 2 give 6 / 2 + 1 = 4.
    const int outH = (in.h - kh) / stride + 1, outW = (in.w - kw) / stride + 1;
    // A depthwise outC must be a multiple of in.c. The 0 for an ordinary convolution is never
    // divided by, since `multiplier` is read in the depthwise branch alone.
    const int multiplier = depthwise ? outC / in.c : 0;
    Image out(outH, outW, outC);
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x)
            for (int o = 0; o < outC; ++o) {
                // Accumulating in double keeps the reference's own rounding far below the 1e-5 the
                // tests allow. An empty `bias` means the layer has none.
                double sum = bias.empty() ? 0.0 : bias[o];
                for (int i = 0; i < kh; ++i)
                    for (int j = 0; j < kw; ++j) {
                        if (depthwise) {
                            // Output channels are grouped by input channel: with multiplier 2,
                            // output 5 reads input channel 2 through its second filter (m = 1).
                            const int k = o / multiplier, m = o % multiplier;
                            sum += in.at(y * stride + i, x * stride + j, k)
                                   * kernel[((static_cast<std::size_t>(i) * kw + j) * in.c + k) * multiplier + m];
                        } else {
                            // An ordinary convolution sums over all input channels, and the output
                            // index varies fastest in the kernel.
                            for (int k = 0; k < in.c; ++k)
                                sum += in.at(y * stride + i, x * stride + j, k)
                                       * kernel[((static_cast<std::size_t>(i) * kw + j) * in.c + k) * outC + o];
                        }
                    }
                out.at(y, x, o) = static_cast<float>(sum);
            }
    return out;
}

// ---- Writing a TF.js layers model ----------------------------------------------------------

struct TfjsWriter {
    // `layers` and `manifest` grow in call order, and `bytes` holds the weight data end to end in
    // the manifest's order. No offsets are stored, so a reader finds each weight by adding up the
    // sizes before it.
    json layers = json::array();
    json manifest = json::array();
    std::string bytes;

    // The shape is not compared with the number of values. A caller that gets it wrong shifts
    // every weight added afterwards.
    void weight(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values)
    {
        manifest.push_back({{"name", name}, {"shape", shape}, {"dtype", "float32"}});
        // The floats are copied as they lie in memory, 4 bytes each with no gap or alignment
        // between weights.
        bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    }
    // `config` is taken by value, so the name can be added to it without changing the caller's
    // object. The name appears both there and beside `class_name`.
    void layer(const std::string& kind, const std::string& name, json config, std::vector<std::string> inputs)
    {
        config["name"] = name;
        // Each edge is [source layer, node 0, tensor 0, {}]. All edges go into one inbound node,
        // meaning the layer is called once with several inputs; an input layer gets no node at
        // all.
        json edges = json::array();
        for (const auto& input : inputs)
            edges.push_back({input, 0, 0, json::object()});
        layers.push_back({{"class_name", kind}, {"name", name}, {"config", config},
                          {"inbound_nodes", inputs.empty() ? json::array() : json::array({edges})}});
    }
    // The model's input is fixed as "in", so each test must give its InputLayer that name. The
    // output can be any layer, which lets one writer describe models that end at different points.
    json modelJson(const std::string& output) const
    {
        return {{"format", "layers-model"},
                {"modelTopology",
                 {{"class_name", "Functional"},
                  {"config", {{"name", "tiny"}, {"layers", layers}, {"input_layers", {{"in", 0, 0}}}, {"output_layers", {{output, 0, 0}}}}}}},
                {"weightsManifest", {{{"paths", {"group1-shard1of1.bin"}}, {"weights", manifest}}}}};
    }
    // The shard's file name must equal the path in the manifest made by modelJson, because a
    // reader of model.json finds the weights through it.
    void write(const std::filesystem::path& folder, const std::string& output) const
    {
        // Each stream is a temporary that is closed at the end of its statement, so both files are
        // complete when write returns.
        std::ofstream(folder / "model.json") << modelJson(output).dump();
        // Binary mode prevents newline translation, which on Windows would insert bytes into the
        // weights.
        std::ofstream(folder / "group1-shard1of1.bin", std::ios::binary) << bytes;
    }
};

torch::Tensor nchw(const Image& image)
{
    // from_blob neither copies nor owns the memory, and permute only changes the view.
    // contiguous() then copies the reordered values, because the images used here are not
    // contiguous after the permute. Nothing writes through the const_cast pointer.
    return torch::from_blob(const_cast<float*>(image.v.data()), {1, image.h, image.w, image.c}, torch::kFloat32)
        .permute({0, 3, 1, 2})
        .contiguous();
}

torch::Tensor run(const ScriptProgram& program, const torch::Tensor& input)
{
    // Each call builds a fresh module from the program. NoGradGuard lasts until the return, so the
    // forward pass records no gradients.
    auto module = program.build();
    torch::NoGradGuard noGrad;
    return module.forward({input}).toTensor();
}

void expectClose(const torch::Tensor& actual, const Image& expected, double tolerance, const char* what)
{
    // The shape is asserted first, because the loops below index `actual` by the expected sizes. A
    // failed ASSERT leaves this function but not the calling test.
    ASSERT_EQ(actual.sizes().vec(), (std::vector<std::int64_t>{1, expected.c, expected.h, expected.w})) << what;
    // The tensor is indexed [0][k][y][x] while the reference uses (y, x, k), so any mix-up of
    // channel order or of height and width appears as a value mismatch.
    const auto a = actual.contiguous();
    for (int y = 0; y < expected.h; ++y)
        for (int x = 0; x < expected.w; ++x)
            for (int k = 0; k < expected.c; ++k)
                ASSERT_NEAR(a[0][k][y][x].item<float>(), expected.at(y, x, k), tolerance) << what << " at " << y << "," << x << "," << k;
}

// One small graph covers several layer kinds: "in" goes to c1 and, through zp, to c2; their sum
// goes through dw, bn and r6, and is then joined again with the sum and scaled. The model is
// written to disk, read back, converted, run, and compared with the same steps done by loops.
TEST(TfjsConversion, ConvolutionsPaddingNormalisationAndChannelOrderMatchChannelsLast)
{
    // 7 × 6 RGB: odd and even sides, so 'same' with stride 2 pads one side only.
    Image input(7, 6, 3);
    input.v = randomValues(input.v.size(), 1, 0, 1);
    TfjsWriter model;
    model.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 7, 6, 3}}}, {});

    // Stride-2 'same' convolution, 3 × 3, bias, ReLU.
    const auto k1 = randomValues(3 * 3 * 3 * 4, 2), b1 = randomValues(4, 3);
    // The shape is [kh][kw][in][out], so the 3 × 3 kernel from 3 to 4 channels needs 108 values in
    // Keras order, the order conv() reads too.
    model.weight("c1/kernel", {3, 3, 3, 4}, k1);
    model.weight("c1/bias", {4}, b1);
    model.layer("Conv2D", "c1", {{"filters", 4}, {"kernel_size", {3, 3}}, {"strides", {2, 2}}, {"padding", "same"},
                                 {"activation", "relu"}, {"use_bias", true}, {"data_format", "channels_last"}}, {"in"});
    // Explicit asymmetric zero padding, then a stride-2 valid 2 × 2 convolution without bias.
    model.layer("ZeroPadding2D", "zp", {{"padding", {{0, 1}, {1, 0}}}}, {"in"});
    const auto k2 = randomValues(2 * 2 * 3 * 4, 4);
    model.weight("c2/kernel", {2, 2, 3, 4}, k2);
    // The padding before it is [[top, bottom], [left, right]], so this layer sees 8 × 7 and gives
    // (8 - 2) / 2 + 1 = 4 by (7 - 2) / 2 + 1 = 3, the same size as c1.
    model.layer("Conv2D", "c2", {{"filters", 4}, {"kernel_size", {2, 2}}, {"strides", {2, 2}}, {"padding", "valid"},
                                 {"activation", "linear"}, {"use_bias", false}}, {"zp"});
    model.layer("Add", "sum", json::object(), {"c1", "c2"});
    // Depthwise, multiplier 2, 'same' stride 1 with an even kernel (padding bottom/right only).
    const auto k3 = randomValues(2 * 2 * 4 * 2, 5);
    // The last dimension is the multiplier: 4 input channels times 2 make 8 outputs, which is why
    // the normalisation's vectors hold 8 values.
    model.weight("dw/depthwise_kernel", {2, 2, 4, 2}, k3);
    model.layer("DepthwiseConv2D", "dw", {{"kernel_size", {2, 2}}, {"strides", {1, 1}}, {"padding", "same"},
                                          {"depth_multiplier", 2}, {"use_bias", false}, {"activation", "linear"}}, {"sum"});
    // Variances are drawn from 0.1 upwards, so the square root in the normalisation stays real and
    // well away from zero.
    const auto gamma = randomValues(8, 6, 0.5, 1.5), beta = randomValues(8, 7), mean = randomValues(8, 8),
               variance = randomValues(8, 9, 0.1, 2);
    model.weight("bn/gamma", {8}, gamma);
    model.weight("bn/beta", {8}, beta);
    model.weight("bn/moving_mean", {8}, mean);
    model.weight("bn/moving_variance", {8}, variance);
    model.layer("BatchNormalization", "bn", {{"axis", -1}, {"epsilon", 0.001}}, {"dw"});
    // With max_value 1 and no slope or threshold, this is a clamp to [0, 1], which the reference
    // does with std::clamp.
    model.layer("ReLU", "r6", {{"max_value", 1.0}, {"negative_slope", 0.0}, {"threshold", 0.0}}, {"bn"});
    // Axis 3 means channels in the TF.js layout but width in the converted [N, C, H, W] tensors,
    // so the axis has to be translated. The result has r6's 8 channels first and then the sum's 4.
    model.layer("Concatenate", "cat", {{"axis", 3}}, {"r6", "sum"});
    model.layer("MultiplyBeta", "beta", {{"beta", 0.2}}, {"cat"});

    // `parsed` is declared outside the block so that it outlives `folder`. Conversion then works
    // on what the reader returned, after the folder's lifetime has ended.
    TfjsModel parsed{model.modelJson("beta").at("modelTopology"), {}};
    {
        const testsupport::TemporaryDirectory folder;
        model.write(folder.path(), "beta");
        parsed = readTfjsLayersModel(folder / "model.json");
    }

    // The reference, channels-last.
    Image a = conv(padSame(input, 3, 3, 2, 2), k1, b1, 3, 3, 4, 2, false);
    // c1's ReLU belongs to the layer itself, so it is applied before the addition; c2 is linear
    // and gets none.
    for (auto& v : a.v)
        v = std::max(v, 0.0f);
    const Image b = conv(pad(input, 0, 1, 1, 0), k2, {}, 2, 2, 4, 2, false);
    // Add needs equal sizes. c1 gives ceil(7 / 2) = 4 by ceil(6 / 2) = 3, and the padded c2 must
    // agree, or the element-wise loop below would pair the wrong values.
    ASSERT_EQ(a.h, 4);
    ASSERT_EQ(a.w, 3);
    ASSERT_EQ(b.h, a.h);
    ASSERT_EQ(b.w, a.w);
    Image sum = a;
    for (std::size_t i = 0; i < sum.v.size(); ++i)
        sum.v[i] += b.v[i];
    // An even kernel at stride 1 needs one row and one column of padding in total, all at the
    // bottom and right, so the output stays 4 × 3.
    Image dw = conv(padSame(sum, 2, 2, 1, 1), k3, {}, 2, 2, 8, 1, true);
    for (int y = 0; y < dw.h; ++y)
        for (int x = 0; x < dw.w; ++x)
            for (int k = 0; k < 8; ++k) {
                // This is inference-time normalisation with the stored mean and variance. Epsilon
                // is added inside the square root, and its value matches the layer's config.
                const float normalised = (dw.at(y, x, k) - mean[k]) / std::sqrt(variance[k] + 0.001f) * gamma[k] + beta[k];
                dw.at(y, x, k) = std::clamp(normalised, 0.0f, 1.0f);
            }
    // 8 clamped channels plus 4 from the sum make 12; channel 9, for example, comes from the sum's
    // channel 1.
    Image expected(dw.h, dw.w, 12);
    for (int y = 0; y < dw.h; ++y)
        for (int x = 0; x < dw.w; ++x)
            for (int k = 0; k < 12; ++k)
                expected.at(y, x, k) = 0.2f * (k < 8 ? dw.at(y, x, k) : sum.at(y, x, k - 8));

    expectClose(run(convertTfjs(parsed, "image"), nchw(input)), expected, 1e-5, "converted model");
}

// Folding a normalisation into a convolution changes that convolution's weights, which is right
// only if nothing else reads its raw result. The test checks both the values and the number of
// multiplications left in the graph, then a convolution that is itself the output.
TEST(TfjsConversion, ANormalisationReadOnlyFromAConvolutionIsMadeByIt)
{
    // "c" feeds its normalisation and the sum, so that normalisation stays a pass of its own;
    // "d" (no bias) feeds only its normalisation, which goes into d's weights.
    Image input(4, 3, 2);
    input.v = randomValues(input.v.size(), 11);
    TfjsWriter model;
    model.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 4, 3, 2}}}, {});
    const auto kc = randomValues(2 * 3, 12), bc = randomValues(3, 13), kd = randomValues(2 * 3, 14);
    model.weight("c/kernel", {1, 1, 2, 3}, kc);
    model.weight("c/bias", {3}, bc);
    model.layer("Conv2D", "c", {{"filters", 3}, {"kernel_size", {1, 1}}, {"padding", "valid"}, {"use_bias", true}}, {"in"});
    model.weight("d/kernel", {1, 1, 2, 3}, kd);
    model.layer("Conv2D", "d", {{"filters", 3}, {"kernel_size", {1, 1}}, {"padding", "valid"}, {"use_bias", false}}, {"in"});
    // One {scale, offset} pair per channel: entries 0 to 2 belong to "nc" and 3 to 5 to "nd",
    // hence the norms[3 + k] below.
    std::vector<std::vector<float>> norms;
    for (const std::string n : {"nc", "nd"}) {
        // norms.size() is 0 in the first pass and 3 in the second, so the seeds are 15, 17, 19, 21
        // and then 18, 20, 22, 24, with no vector repeated.
        const auto gamma = randomValues(3, 15 + norms.size(), 0.5, 1.5), beta = randomValues(3, 17 + norms.size()),
                   mean = randomValues(3, 19 + norms.size()), variance = randomValues(3, 21 + norms.size(), 0.1, 2);
        model.weight(n + "/gamma", {3}, gamma);
        model.weight(n + "/beta", {3}, beta);
        model.weight(n + "/moving_mean", {3}, mean);
        model.weight(n + "/moving_variance", {3}, variance);
        model.layer("BatchNormalization", n, {{"axis", 3}, {"epsilon", 0.001}}, {n == "nc" ? "c" : "d"});
        for (std::size_t k = 0; k < 3; ++k) {
            // gamma * (x - mean) / sqrt(variance + eps) + beta equals x * scale + (beta - mean *
            // scale). In that form it can be merged into a convolution by scaling its kernel and
            // shifting its bias.
            const float scale = gamma[k] / std::sqrt(variance[k] + 0.001f);
            norms.push_back({scale, beta[k] - mean[k] * scale});
        }
    }
    // "c" is read twice, by "nc" and here, so the sum still needs its unnormalised values.
    model.layer("Add", "sum", json::object(), {"nc", "c", "nd"});

    const testsupport::TemporaryDirectory folder;
    model.write(folder.path(), "sum");
    const ScriptProgram program = convertTfjs(readTfjsLayersModel(folder / "model.json"), "image");
    // The reference keeps convolution and normalisation apart, so it gives the same answer whether
    // or not the converter merges them.
    const Image c = conv(input, kc, bc, 1, 1, 3, 1, false), d = conv(input, kd, {}, 1, 1, 3, 1, false);
    Image expected(4, 3, 3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 3; ++k)
                expected.at(y, x, k) = c.at(y, x, k) * norms[k][0] + norms[k][1] + c.at(y, x, k)
                                       + d.at(y, x, k) * norms[3 + k][0] + norms[3 + k][1];
    expectClose(run(program, nchw(input)), expected, 1e-5, "converted model");

    // The values alone cannot show whether a merge took place, so the graph of `forward` is
    // inspected as well.
    const auto module = program.build();
    const auto graph = module.get_method("forward").graph();
    // Only the graph's top-level nodes are visited. The one aten::mul expected is nc's scaling; a
    // second would mean that nd had not been merged into d.
    int products = 0;
    for (const auto* node : graph->nodes())
        products += node->kind() == c10::Symbol::aten("mul");
    EXPECT_EQ(products, 1) << "only the normalisation of a result read elsewhere too multiplies on its own";

    // A convolution whose result the model returns keeps its own weights, whatever else reads it.
    TfjsWriter returned;
    // Here the normalisation is the sole reader of "c", but "c" is also the model's output, so the
    // number of reading layers is not enough to allow a merge.
    returned.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 4, 3, 2}}}, {});
    returned.weight("c/kernel", {1, 1, 2, 3}, kc);
    returned.weight("c/bias", {3}, bc);
    returned.layer("Conv2D", "c", {{"filters", 3}, {"kernel_size", {1, 1}}, {"padding", "valid"}, {"use_bias", true}}, {"in"});
    // These values make a wrong merge easy to see: for channel 0 the scale is 1.5 / sqrt(1.501),
    // about 1.224, and the offset about -0.337, far beyond the tolerance.
    for (const auto* which : {"gamma", "beta", "moving_mean", "moving_variance"})
        returned.weight(std::string("nc/") + which, {3}, {1.5f, 2.0f, 0.5f});
    returned.layer("BatchNormalization", "nc", {{"axis", 3}, {"epsilon", 0.001}}, {"c"});
    const testsupport::TemporaryDirectory returnedFolder;
    returned.write(returnedFolder.path(), "c");
    expectClose(run(convertTfjs(readTfjsLayersModel(returnedFolder / "model.json"), "image"), nchw(input)), c, 1e-5,
                "the returned convolution");
}

// Two models share one input: a pixel shuffle checked for exact positions, and a small classifier
// whose dense layer depends on the order in which flatten lays out the values.
TEST(TfjsConversion, PixelShuffleIsDepthToSpaceAndDenseFlattensChannelsLast)
{
    // 12 channels are 2 * 2 blocks of 3, so the shuffle gives a 4 × 6 image with 3 channels.
    Image input(2, 3, 12);
    input.v = randomValues(input.v.size(), 11);
    TfjsWriter model;
    model.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 2, 3, 12}}}, {});
    model.layer("PixelShuffle2x", "ps", {{"scale", 2}}, {"in"});
    // A shuffle has no weights, so the topology goes straight to the converter with an empty
    // weight map and no files.
    TfjsModel shuffle{model.modelJson("ps").at("modelTopology"), {}};

    // depth_to_space: out[y * 2 + i][x * 2 + j][c] = in[y][x][(i * 2 + j) * 3 + c].
    Image expected(4, 6, 3);
    // For y 1, x 2, i 0, j 1, c 2, output (2, 5, 2) comes from input channel (0 * 2 + 1) * 3 + 2 =
    // 5. Torch's pixel_shuffle groups channels the other way and would read 2 * 4 + 1 = 9, so
    // using it without reordering fails here.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    for (int c = 0; c < 3; ++c)
                        expected.at(y * 2 + i, x * 2 + j, c) = input.at(y, x, (i * 2 + j) * 3 + c);
    // A shuffle moves values without arithmetic, so the tolerance is 0.
    expectClose(run(convertTfjs(shuffle, "input"), nchw(input)), expected, 0, "pixel shuffle");

    // Pooling, flatten in [H, W, C] order, dense with softmax.
    TfjsWriter head;
    head.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 2, 3, 12}}}, {});
    // A 1 × 1 window at stride 1 averages single values and changes nothing, so the reference can
    // use the input directly.
    head.layer("AveragePooling2D", "pool", {{"pool_size", {1, 1}}, {"strides", {1, 1}}, {"padding", "valid"}}, {"in"});
    head.layer("Flatten", "flat", json::object(), {"pool"});
    // 2 * 3 * 12 = 72 flattened values feed 5 units; the kernel is [in][out].
    const auto kernel = randomValues(72 * 5, 12), bias = randomValues(5, 13);
    head.weight("dense/kernel", {72, 5}, kernel);
    head.weight("dense/bias", {5}, bias);
    head.layer("Dense", "dense", {{"units", 5}, {"activation", "softmax"}, {"use_bias", true}}, {"flat"});
    // Dropout passes its input through at inference, so the result must equal the softmax of
    // "dense".
    head.layer("Dropout", "drop", {{"rate", 0.5}}, {"dense"});
    std::string bytes = head.bytes;
    // The weights are decoded from memory, with one string per shard, instead of being read from a
    // folder.
    TfjsModel classifier{head.modelJson("drop").at("modelTopology"),
                         decodeWeights(head.modelJson("drop").at("weightsManifest"), {bytes})};
    const auto probabilities = run(convertTfjs(classifier, "image"), nchw(input));
    // The softmax is computed directly in double. Each logit sums 72 products and a bias, all of
    // magnitude at most 1, so it stays within 73 and exp cannot overflow.
    std::vector<double> logits(5);
    double total = 0;
    for (int o = 0; o < 5; ++o) {
        logits[o] = bias[o];
        for (int i = 0; i < 72; ++i)
            logits[o] += input.v[i] * kernel[i * 5 + o];  // input.v is already [H, W, C] order
        total += std::exp(logits[o]);
    }
    ASSERT_EQ(probabilities.sizes().vec(), (std::vector<std::int64_t>{1, 5}));
    for (int o = 0; o < 5; ++o)
        EXPECT_NEAR(probabilities[0][o].item<float>(), std::exp(logits[o]) / total, 1e-5);
}

// Three encodings lie end to end in a single shard: 3 bytes of uint8, 4 of float16 and 4 of
// float32, 11 in all. The half values start at byte 3 and the float at byte 7, so the decoder
// cannot count on alignment.
TEST(TfjsWeights, QuantisedAndHalfWeightsDecodeAndSizesMustAgree)
{
    const json manifest = {{{"paths", {"a"}},
                            {"weights",
                             {{{"name", "q"}, {"shape", {3}}, {"dtype", "float32"}, {"quantization", {{"dtype", "uint8"}, {"min", -1.0}, {"scale", 0.5}}}},
                              {{"name", "h"}, {"shape", {2}}, {"dtype", "float32"}, {"quantization", {{"dtype", "float16"}}}},
                              {{"name", "f"}, {"shape", {1, 1}}, {"dtype", "float32"}}}}}};
    // A quantised value is min + scale * byte: 0 gives -1, 2 gives 0 and 255 gives 126.5. The last
    // would come out as -1.5 if the byte were read as a signed char.
    std::string bytes = {char(0), char(2), char(255)};
    // 0xc100 has the sign bit set, exponent 16 - 15 = 1 and fraction 256 / 1024, so it is -(1.25 *
    // 2) = -2.5.
    const std::uint16_t halves[] = {0x3c00, 0xc100};  // 1.0, -2.5
    bytes.append(reinterpret_cast<const char*>(halves), 4);
    const float single = 0.125f;
    bytes.append(reinterpret_cast<const char*>(&single), 4);

    const auto weights = decodeWeights(manifest, {bytes});
    EXPECT_FLOAT_EQ(weights.at("q")[0].item<float>(), -1.0f);
    EXPECT_FLOAT_EQ(weights.at("q")[1].item<float>(), 0.0f);
    EXPECT_FLOAT_EQ(weights.at("q")[2].item<float>(), 126.5f);
    EXPECT_FLOAT_EQ(weights.at("h")[0].item<float>(), 1.0f);
    EXPECT_FLOAT_EQ(weights.at("h")[1].item<float>(), -2.5f);
    EXPECT_EQ(weights.at("f").sizes().vec(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_FLOAT_EQ(weights.at("f")[0][0].item<float>(), 0.125f);

    // Without one byte, 10 remain for 11, so the last weight cannot be filled.
    EXPECT_THROW(decodeWeights(manifest, {bytes.substr(1)}), std::runtime_error) << "shards end inside a weight";
    // With 12 bytes every weight decodes, but one byte is left over, a sign that manifest and
    // shards do not belong together.
    EXPECT_THROW(decodeWeights(manifest, {bytes + "x"}), std::runtime_error) << "bytes no weight uses";
}

// The parser must accept what JavaScript allows beyond JSON, yet evaluate nothing: whatever is not
// a literal has to throw.
TEST(TfjsModules, JavaScriptLiteralsReadAsJson)
{
    struct Row {
        const char* literal;
        json expected;
    };
    const Row rows[] = {
        {R"({a:1,"b c":'x',d:[.5,-.25,1e-3,2E2],e:!0,f:!1,g:null})",
         {{"a", 1}, {"b c", "x"}, {"d", {0.5, -0.25, 0.001, 200.0}}, {"e", true}, {"f", false}, {"g", nullptr}}},
        {R"([{}, [], "q\"\u00e9", {x:{y:[1,],},}])", {json::object(), json::array(), "q\"\xc3\xa9", {{"x", {{"y", {1}}}}}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parseJsLiteral(row.literal), row.expected) << row.literal;
    // A bare identifier has no value without running the script, so it is an error rather than
    // null or a string.
    EXPECT_THROW(parseJsLiteral("{a:undefinedThing}"), std::runtime_error);
    EXPECT_THROW(parseJsLiteral("{a:\"open"), std::runtime_error);
    // The expected string is given an explicit length because its first byte is zero, where a
    // plain C string would end.
    EXPECT_EQ(decodeBase64("AAEC/w=="), std::string("\x00\x01\x02\xff", 4));
}

// The same model is written as two script modules, with a minified literal and base64 weights, and
// must read back as the same topology and the same floats.
TEST(TfjsModules, ModelShippedAsModulesReadsLikeItsJson)
{
    TfjsWriter model;
    model.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 2, 2, 3}}}, {});
    const auto kernel = randomValues(3 * 2, 21);
    model.weight("c/kernel", {1, 1, 3, 2}, kernel);
    model.layer("Conv2D", "c", {{"filters", 2}, {"kernel_size", {1, 1}}, {"padding", "valid"}, {"use_bias", false},
                                {"trainable", false}}, {"in"});
    // dump() without an indent writes no space after a colon, which the replacement below relies
    // on to find `"key":`.
    std::string literal = model.modelJson("c").dump();
    // The way a bundler writes it: bare keys and "!1" for false.
    for (const char* key : {"modelTopology", "weightsManifest", "class_name", "inbound_nodes"}) {
        const std::string quoted = std::string("\"") + key + "\":";
        // Searching again from the start still ends, because the replacement has lost its quotes
        // and no longer matches.
        for (auto at = literal.find(quoted); at != std::string::npos; at = literal.find(quoted))
            literal.replace(at, quoted.size(), std::string(key) + ":");
    }
    // This replaces the word anywhere in the text, which works because no name or string in this
    // model contains it.
    for (auto at = literal.find("false"); at != std::string::npos; at = literal.find("false"))
        literal.replace(at, 5, "!1");
    const testsupport::TemporaryDirectory folder;
    // The wrapper holds an earlier `module.exports=` and an empty `exports` object before the
    // model, so the first mention of exports is not the one to read.
    std::ofstream(folder / "model.min.js") << "!function(e){module.exports=e()}(function(){var r={exports:{}};"
                                           << "return function(a){a.exports=" << literal << "}})";
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Three bytes make 24 bits and are written as four 6-bit characters. The 6 floats are 24
    // bytes, which gives 32 characters with no '=' at the end.
    for (std::size_t i = 0; i < model.bytes.size(); i += 3) {
        // The cast to unsigned char prevents sign extension; a byte of 0x80 or more would
        // otherwise set bits above its own place.
        std::uint32_t n = static_cast<unsigned char>(model.bytes[i]) << 16;
        const std::size_t left = model.bytes.size() - i;
        if (left > 1)
            n |= static_cast<unsigned char>(model.bytes[i + 1]) << 8;
        if (left > 2)
            n |= static_cast<unsigned char>(model.bytes[i + 2]);
        encoded += alphabet[(n >> 18) & 63];
        encoded += alphabet[(n >> 12) & 63];
        // A last group of one or two bytes would be filled with '=' so that the length stays a
        // multiple of four.
        encoded += left > 1 ? alphabet[(n >> 6) & 63] : '=';
        encoded += left > 2 ? alphabet[n & 63] : '=';
    }
    std::ofstream(folder / "shard.min.js") << "!function(e){module.exports=e()}(function(){return function(a){a.exports=\""
                                           << encoded << "\"}})";
    const auto fromModules = readTfjsJsModules(folder / "model.min.js", {folder / "shard.min.js"});
    // The topology is compared as parsed JSON, so the bare keys and "!1" must have become ordinary
    // keys and false again.
    EXPECT_EQ(fromModules.modelTopology, model.modelJson("c").at("modelTopology"));
    ASSERT_EQ(fromModules.weights.size(), 1u);
    // Equality is exact, since base64 carries the bytes unchanged. Flattening gives the values in
    // the order they were written.
    EXPECT_TRUE(torch::equal(fromModules.weights.at("c/kernel").flatten(), torch::tensor(kernel)));
    EXPECT_THROW(readTfjsJsModules(folder / "model.min.js", {}), std::runtime_error) << "a shard is missing";
}

// A model that cannot be converted faithfully must throw instead of yielding a program that
// computes something else.
TEST(TfjsConversion, UnsupportedLayersAndSharedLayersAreRefused)
{
    TfjsWriter model;
    model.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 2, 2, 3}}}, {});
    model.layer("LSTM", "l", json::object(), {"in"});
    EXPECT_THROW(convertTfjs({model.modelJson("l").at("modelTopology"), {}}, "x"), std::runtime_error);
    TfjsWriter first;
    first.layer("InputLayer", "in", {{"batch_input_shape", {nullptr, 2, 2, 3}}}, {});
    // The layer is supported, but the weight map passed in is empty, so its kernel cannot be
    // found.
    first.layer("Conv2D", "c", {{"filters", 2}, {"kernel_size", {1, 1}}, {"padding", "valid"}}, {"in"});
    EXPECT_THROW(convertTfjs({first.modelJson("c").at("modelTopology"), {}}, "x"), std::runtime_error) << "missing weight";
}

// ---- ncnn ----------------------------------------------------------------------------------

struct Planes {  // [C, H, W]
    // The channel varies slowest here, the same order as a torch [C, H, W] tensor, so `v` can be
    // wrapped without a permute.
    int c = 0, h = 0, w = 0;
    std::vector<float> v;
    Planes() = default;
    Planes(int c_, int h_, int w_) : c(c_), h(h_), w(w_), v(static_cast<std::size_t>(c_) * h_ * w_, 0.0f) {}
    // In a 3 × 5 × 4 block, (k 1, y 2, x 3) is (1 * 5 + 2) * 4 + 3 = 31. Indices are not checked.
    float& at(int k, int y, int x) { return v[(static_cast<std::size_t>(k) * h + y) * w + x]; }
    float at(int k, int y, int x) const { return v[(static_cast<std::size_t>(k) * h + y) * w + x]; }
};

// weights [out][in][kh][kw]; padding top, bottom, left, right.
Planes convPlanes(const Planes& in, const std::vector<float>& weights, const std::vector<float>& bias, int outC, int k,
                  int top, int bottom, int left, int right, float leak)
{
    // The stride is 1. For conv2, 5 rows + 0 + 1 - 2 + 1 = 5 and 4 columns + 1 + 0 - 2 + 1 = 4, so
    // its asymmetric padding keeps the size.
    const int outH = in.h + top + bottom - k + 1, outW = in.w + left + right - k + 1;
    Planes out(outC, outH, outW);
    for (int o = 0; o < outC; ++o)
        for (int y = 0; y < outH; ++y)
            for (int x = 0; x < outW; ++x) {
                double sum = bias.empty() ? 0.0 : bias[o];
                for (int c = 0; c < in.c; ++c)
                    for (int i = 0; i < k; ++i)
                        for (int j = 0; j < k; ++j) {
                            // Padding is never stored: with top = 1, output row 0 and kernel row 0
                            // give sy = -1, which is skipped and so counts as zero.
                            const int sy = y + i - top, sx = x + j - left;
                            if (sy >= 0 && sy < in.h && sx >= 0 && sx < in.w)
                                sum += in.at(c, sy, sx) * weights[((static_cast<std::size_t>(o) * in.c + c) * k + i) * k + j];
                        }
                // The leaky ReLU scales negative sums only; a `leak` of 1 therefore means no
                // activation.
                out.at(o, y, x) = static_cast<float>(sum >= 0 ? sum : sum * leak);
            }
    return out;
}

std::uint16_t toHalf(float value)
{
    // Exact for the values used here (multiples of 1/64 well inside the half range).
    std::uint32_t bits;
    // memcpy reads the float's bits without breaking the aliasing rules.
    std::memcpy(&bits, &value, 4);
    const std::uint16_t sign = (bits >> 16) & 0x8000;
    // The exponent is moved from bias 127 to bias 15. For -2.5 (0xC0200000) that is 128 - 127 + 15
    // = 16, and the result is 0x8000 | 16 << 10 | 0x100 = 0xC100.
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    // Zero has an exponent field of 0, which would become -112 and spoil the result, so it returns
    // early. The sign is kept because rounding a small negative weight gives -0.
    if ((bits & 0x7fffffff) == 0)
        return sign;
    // The low 13 fraction bits are dropped without rounding, which loses nothing for the values
    // described above.
    return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ff));
}

// One network uses three ways of storing weights: plain floats, halves and a lookup table. The
// weight file has to follow the order of the convolutions in the param text, and the result is
// compared with loops over planes.
TEST(NcnnConversion, LayersWeightFormsAndPaddingMatchAPlanarReference)
{
    // Channels, height and width all differ, so swapping any two of them changes the result.
    Planes input(3, 5, 4);
    input.v = randomValues(input.v.size(), 31, 0, 1);
    // conv1: float32 weights (tag 0), bias, pad 1 all round, leaky ReLU 0.2.
    const auto w1 = randomValues(4 * 3 * 9, 32), b1 = randomValues(4, 33);
    // conv2: float16 weights, no bias, asymmetric padding (left 1, top 0, right 0, bottom 1), 2 × 2.
    std::vector<float> w2 = randomValues(2 * 4 * 4, 34);
    // Rounding to multiples of 1/64 makes the conversion to half exact, so the reference can use
    // the same `w2` as the file.
    for (auto& v : w2)
        v = std::round(v * 64) / 64;
    // conv3: 8-bit indices into a table, 1 × 1 over the concatenation (4 + 2 channels), bias.
    std::vector<float> table(256);
    // The table runs from -1.28 to 1.27 in steps of 0.01, so neighbouring indices give clearly
    // different weights.
    for (int i = 0; i < 256; ++i)
        table[i] = (i - 128) / 100.0f;
    std::vector<unsigned char> indices(3 * 6);
    // 37 is odd, so stepping by it modulo 256 reaches 18 different entries; i = 7, for example,
    // gives 270 % 256 = 14.
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = static_cast<unsigned char>((i * 37 + 11) % 256);
    const auto b3 = randomValues(3, 35);

    std::string bin;
    const auto put = [&](const void* data, std::size_t size) { bin.append(static_cast<const char*>(data), size); };
    const std::uint32_t floatTag = 0, halfTag = 0x01306B47;
    // Each convolution's weights start with a 4-byte tag that names their form. The bias that
    // follows is plain floats and has no tag.
    put(&floatTag, 4);
    put(w1.data(), w1.size() * 4);
    put(b1.data(), b1.size() * 4);
    put(&halfTag, 4);
    // 32 halves take 64 bytes, already a multiple of 4, so no filler follows them.
    for (float v : w2) {
        const std::uint16_t h = toHalf(v);
        put(&h, 2);
    }
    const std::uint32_t tableTag = 0x00000001;  // any other tag: a table of 256 floats follows
    put(&tableTag, 4);
    put(table.data(), table.size() * 4);
    put(indices.data(), indices.size());
    // The indices are filled up to a multiple of 4 bytes: 18 becomes 20. The outer % 4 stops an
    // aligned size from gaining 4 more bytes.
    bin.append((4 - indices.size() % 4) % 4, '\0');
    put(b3.data(), b3.size() * 4);

    // For a convolution, key 0 is the output count, 1 the kernel size, 5 the bias flag and 6 the
    // weight count: 4 * 3 * 9 = 108, 2 * 4 * 4 = 32 and 3 * 6 = 18. Keys 4, 14, 15 and 16 are
    // left, top, right and bottom padding. A key of -23300 - n gives setting n as an array, length
    // first, so -23310=1,0.2 is a single activation parameter.
    const std::string param = "7767517\n"
                              "9 11\n"
                              "Input in 0 1 data\n"
                              "Convolution c1 1 1 data a 0=4 1=3 4=1 5=1 6=108 9=2 -23310=1,2.000000e-01\n"
                              "Split s 1 2 a a0 a1\n"
                              "Convolution c2 1 1 a0 b 0=2 1=2 4=1 14=0 15=0 16=1 5=0 6=32\n"
                              "Concat cat 2 1 a1 b ab\n"
                              "Convolution c3 1 1 ab c 0=3 1=1 5=1 6=18\n"
                              "Eltwise e 2 1 c data d 0=1 -23301=2,2.000000e-01,1.000000e+00\n"
                              "BinaryOp add 2 1 d data f 0=0\n"
                              "Interp up 1 1 f out 0=1 1=2.000000e+00 2=2.000000e+00\n";
    // clone() gives the tensor its own memory, apart from `input`, which the reference reads
    // afterwards.
    const auto output = run(convertNcnn(param, bin, "input"), torch::from_blob(input.v.data(), {1, 3, 5, 4}).clone());

    const Planes a = convPlanes(input, w1, b1, 4, 3, 1, 1, 1, 1, 0.2f);
    const Planes b = convPlanes(a, w2, {}, 2, 2, 0, 1, 1, 0, 1.0f);
    // The concatenation puts a's 4 channels first and b's 2 after them, in the order the Concat
    // layer names its inputs.
    Planes ab(6, 5, 4);
    for (int k = 0; k < 6; ++k)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x)
                ab.at(k, y, x) = k < 4 ? a.at(k, y, x) : b.at(k - 4, y, x);
    std::vector<float> w3(indices.size());
    // The stored byte is a position in the table, not a scaled value.
    for (std::size_t i = 0; i < indices.size(); ++i)
        w3[i] = table[indices[i]];
    const Planes c = convPlanes(ab, w3, b3, 3, 1, 0, 0, 0, 0, 1.0f);
    // The 5 × 4 planes are doubled in both directions by the final Interp layer.
    ASSERT_EQ(output.sizes().vec(), (std::vector<std::int64_t>{1, 3, 10, 8}));
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 8; ++x) {
                // Nearest-neighbour doubling repeats each value in a 2 × 2 block, so output (3, 5)
                // reads (1, 2). `d` is the weighted Eltwise sum, 0.2 * c + 1 * data, and the
                // BinaryOp then adds data once more.
                const float d = 0.2f * c.at(k, y / 2, x / 2) + input.at(k, y / 2, x / 2);
                ASSERT_NEAR(output[0][k][y][x].item<float>(), d + input.at(k, y / 2, x / 2), 1e-5) << k << "," << y << "," << x;
            }

    // All layers can be filled, but 4 bytes remain. That has to be an error, since it means that
    // param and weights do not match.
    EXPECT_THROW(convertNcnn(param, bin + "abcd", "input"), std::runtime_error) << "weights left over";
    // Cutting 4 bytes removes the last float of conv3's bias, the final thing read.
    EXPECT_THROW(convertNcnn(param, bin.substr(0, bin.size() - 4), "input"), std::runtime_error) << "weights end early";
    EXPECT_THROW(convertNcnn("7767517\n2 2\nInput in 0 1 data\nPooling p 1 1 data out 0=0\n", "", "input"),
                 std::runtime_error)
        << "unsupported layer";
}

}  // namespace

namespace {

// What a conversion of hostile input must give: a std::runtime_error whose message is one line
// with `says` in it (and nothing else: no signal, no other exception, no allocation of what the
// file only claims to hold).
void expectOneClearLine(const std::function<void()>& convert, const std::string& says, const std::string& why)
{
    // runtime_error has to be caught before std::exception, its base, or the message would never
    // be checked. A std::bad_alloc or a JSON library exception lands in the second handler and
    // fails the test, which exposes a size that was used before it was checked.
    try {
        convert();
        ADD_FAILURE() << why << ": converted";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(says), std::string::npos) << why << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << why << ": " << message;
    } catch (const std::exception& error) {
        // typeid on the reference gives the exception's dynamic type, so the failure names what
        // was really thrown.
        ADD_FAILURE() << why << ": " << typeid(error).name() << " " << error.what();
    }
}

}  // namespace

// Each row puts one bad layer after a valid input layer and expects an error that names the cause.
// Just a part of the message is compared, so its wording can grow around that part.
TEST(NcnnConversion, HostileParamAndWeightFilesGiveOneClearLine)
{
    struct Row {
        const char* why;
        std::string layer;  // the line after the input layer
        // 8 bytes are room for a tag and one float, so the larger counts in the rows cannot be met
        // by the file. Rows without a weighted layer use 0.
        std::size_t weightBytes;
        const char* says;
    };
    // In the overflow row, 65536 * 65536 is already 2^32, which is 0 in 32 bits, so the sizes have
    // to be multiplied in a wider type or checked as they grow. The count of 576000000 floats
    // would need about 2.3 GB, and must be refused by comparing it with the file before memory is
    // reserved.
    const Row rows[] = {
        {"a zero kernel height", "Convolution c 1 1 data out 0=1 1=1 11=0 6=1", 8, "Setting 11 of Convolution c is 0"},
        {"a dimension past any model's", "Convolution c 1 1 data out 0=100000 1=1 6=100000", 8, "Setting 0 of Convolution c"},
        {"dimensions whose product overflows 32 bits", "Convolution c 1 1 data out 0=65536 1=65536 11=65536 6=65536", 8,
         "inconsistent sizes"},
        {"a weight count the file cannot hold", "Convolution c 1 1 data out 0=1 1=1 6=576000000", 8,
         "The weight file ends early: 576000000 weights"},
        {"a negative weight count", "Convolution c 1 1 data out 0=1 1=1 6=-4", 8, "Setting 6 of Convolution c"},
        {"a setting that is no number", "Convolution c 1 1 data out 0=abc 1=1 6=1", 8, "Setting 0 of Convolution c is not a whole number"},
        {"a key past any", "Convolution c 1 1 data out 99999999999=1", 8, "A setting's key of Convolution c"},
        {"an array of another length", "ReLU r 1 1 data out -23310=-5,1", 0, "Malformed array setting"},
        {"a negative input count", "ReLU r -1 1 data out", 0, "The input count of ReLU r is -1"},
        {"a huge output count", "ReLU r 1 100000000 data out", 0, "The output count of ReLU r"},
        {"no output", "ReLU r 1 0 data", 0, "The output count of ReLU r is 0"},
        {"blobs missing", "Concat c 3 1 data", 0, "names fewer blobs than it counts"},
        {"a scalar BinaryOp missing its input", "BinaryOp b 0 1 out 0=0 1=1 2=1.0", 0, "unexpected number of blobs"},
    };
    for (const Row& row : rows) {
        const std::string param = "7767517\n2 2\nInput in 0 1 data\n" + row.layer + "\n";
        // Zero bytes read as tag 0, the plain float form, so a row is not refused merely for an
        // odd tag.
        std::string bin(row.weightBytes, '\0');
        expectOneClearLine([&] { convertNcnn(param, bin, "input"); }, row.says, row.why);
    }
}

// The same one-line rule is applied to the TF.js side: weight shapes, script literals and shard
// paths.
TEST(TfjsWeights, HostileManifestsAndLiteralsGiveOneClearLine)
{
    // Builds a manifest with a single float32 weight "w", so a row differs in nothing but the
    // shape it claims.
    const auto manifest = [](json shape) {
        return json{{{"paths", {"a"}}, {"weights", {{{"name", "w"}, {"shape", shape}, {"dtype", "float32"}}}}}};
    };
    struct Row {
        const char* why;
        std::function<void()> convert;
        const char* says;
    };
    // The directory is declared before the rows because a lambda in them captures it by reference
    // and runs later, in the loop at the end.
    testsupport::TemporaryDirectory dir;
    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would seem to fit in any shard. The
    // 100'000 open brackets would exhaust the stack of a recursive parser with no depth limit.
    const Row rows[] = {
        {"an element count that wraps round to zero",
         [&] { decodeWeights(manifest({std::int64_t(1) << 32, std::int64_t(1) << 32}), {std::string(8, '\0')}); },
         "Weight w is larger than the shards hold"},
        {"a count the shards cannot hold", [&] { decodeWeights(manifest({576000000}), {std::string(8, '\0')}); },
         "Weight w is larger than the shards hold"},
        {"a negative dimension", [&] { decodeWeights(manifest({-1, 2}), {std::string(8, '\0')}); }, "negative dimension -1"},
        {"a literal nested past any model's", [] { parseJsLiteral(std::string(100'000, '[')); }, "nests deeper than"},
        {"a number that is none", [] { parseJsLiteral("[1e]"); }, "Not a number in a model literal"},
        {"a malformed escape", [] { parseJsLiteral("'\\uzz'"); }, "malformed \\u escape"},
        {"a shard outside the model's folder",
         [&] {
             // The weight list is empty, so nothing about the sizes can be at fault and the error
             // has to come from the path that leaves the folder.
             std::ofstream(dir / "model.json") << json{{"modelTopology", json::object()},
                                                       {"weightsManifest", {{{"paths", {"../secret.bin"}}, {"weights", json::array()}}}}}
                                                      .dump();
             readTfjsLayersModel(dir / "model.json");
         },
         "names a shard outside the model's folder"},
    };
    for (const Row& row : rows)
        expectOneClearLine(row.convert, row.says, row.why);
}
