#include "WrapperSupport.h"

#include <algorithm>

namespace StableDiffusion::wrappers {

std::string modelName(const ManagedMLModel& model) { return model.modelURL().filename().string(); }

Shape declaredInputShape(ManagedMLModel& model, std::string_view name) {
    const MLModelDescription description = model.description();
    const MLFeatureDescription* input = description.input(name);
    if (!input) {
        throw ModelContractError(ModelContractError::Kind::inputNotDeclared, modelName(model), std::string(name),
                                 "the model declares no such input");
    }
    return input->shape;
}

std::string firstInputName(ManagedMLModel& model) {
    const MLModelDescription description = model.description();
    if (description.inputs.empty()) {
        throw ModelContractError(ModelContractError::Kind::inputNotDeclared, modelName(model), "<first input>",
                                 "the model declares no input");
    }
    return description.inputs.front().name;
}

MLShapedArray<float> timestepInput(float value, int rows) { return MLShapedArray<float>(value, {rows}); }

MLPredictionOptions guidanceRowsOf(const std::vector<MLShapedArray<float>>& latents) {
    if (latents.empty() || latents.front().shape().empty()) return {};
    return {latents.front().shape().front()};
}

MLPredictionOptions guidanceRowsOf(const std::vector<MLShapedArray<float>>& latents, const Shape& declaredSample) {
    const MLPredictionOptions rows = guidanceRowsOf(latents);
    if (!declaredSample.empty() && rows.rows >= declaredSample.front()) return {};
    return rows;
}

MLBatchProvider chainedBatchPrediction(const std::vector<ManagedMLModelRef>& models, const MLBatchProvider& inputs,
                                       const MLPredictionOptions& options) {
    MLBatchProvider result =
        models.front()->perform([&](const MLModel& m) { return m.predictions(inputs, options); });
    for (std::size_t k = 1; k < models.size(); ++k) {
        std::vector<MLFeatureProvider> merged;
        merged.reserve(result.count());
        for (std::size_t i = 0; i < result.count(); ++i) {
            MLFeatureProvider features = result.features(i);
            if (i < inputs.count()) {
                for (const auto& [name, value] : inputs.features(i).features()) {
                    if (!features.featureValue(name)) features.set(name, value);
                }
            }
            merged.push_back(std::move(features));
        }
        const MLBatchProvider batch(std::move(merged));
        result = models[k]->perform([&](const MLModel& m) { return m.predictions(batch, options); });
    }
    return result;
}

MLShapedArray<float> firstOutput(const MLFeatureProvider& result, const ManagedMLModel& model) {
    const auto& features = result.features();
    if (features.empty()) {
        throw ModelContractError(ModelContractError::Kind::outputMissing, modelName(model), "<first output>",
                                 "the result holds no output");
    }
    return features.begin()->second.shapedArray<float>();
}

std::vector<MLShapedArray<float>> firstOutputs(const MLBatchProvider& results, const ManagedMLModel& model) {
    std::vector<MLShapedArray<float>> outputs;
    outputs.reserve(results.count());
    for (const auto& result : results.array()) outputs.push_back(firstOutput(result, model));
    return outputs;
}


namespace {

bool outOfMemory(const MLModelError& e) { return e.kind() == MLModelError::Kind::allocationFailed; }

MLShapedArray<float> decodeOne(ManagedMLModel& decoder, const MLShapedArray<float>& latent) {
    const MLFeatureProvider result = decoder.perform([&](const MLModel& m) {
        const auto& declared = m.modelDescription().inputs;
        if (declared.empty()) {
            throw ModelContractError(ModelContractError::Kind::inputNotDeclared, modelName(decoder), "<first input>",
                                     "the model declares no input");
        }
        return m.prediction(MLFeatureProvider(std::map<std::string, MLMultiArray>{{declared.front().name, MLMultiArray(latent)}}));
    });
    return firstOutput(result, decoder);
}

// Where tiles of `tile` start along an axis of `length`, `overlap` shared between neighbours; the
// last one ends with the axis.
std::vector<int> tileStarts(int length, int tile, int overlap) {
    if (tile >= length) return {0};
    std::vector<int> starts;
    const int stride = tile - overlap;
    for (int at = 0; at + tile < length; at += stride) starts.push_back(at);
    starts.push_back(length - tile);
    return starts;
}

// A tile's weight along one axis at output position `i` of `size`: rising linearly over the
// `ramp` positions its neighbour before it also covers, falling over those its neighbour after
// it covers.
float edgeWeight(int i, int size, int rampBefore, int rampAfter) {
    float w = 1.0f;
    if (rampBefore > 0 && i < rampBefore) w = std::min(w, (float(i) + 0.5f) / float(rampBefore));
    if (rampAfter > 0 && size - 1 - i < rampAfter) w = std::min(w, (float(size - 1 - i) + 0.5f) / float(rampAfter));
    return w;
}

}  // namespace

MLShapedArray<float> decodeInTiles(ManagedMLModel& decoder, const MLShapedArray<float>& latent, int tileSide) {
    const Shape& shape = latent.shape();
    if (shape.size() != 4 || shape[0] != 1 || tileSide < 1)
        throw ModelContractError(ModelContractError::Kind::inputShape, modelName(decoder), "latent",
                                 "a tiled decode takes one latent [1, C, h, w]");
    const int channels = shape[1], height = shape[2], width = shape[3];
    const int tileH = std::min(tileSide, height), tileW = std::min(tileSide, width);
    if (tileH == height && tileW == width) return decodeOne(decoder, latent);
    const int overlapH = tileH / 4, overlapW = tileW / 4;
    const std::vector<int> rows = tileStarts(height, tileH, overlapH), columns = tileStarts(width, tileW, overlapW);

    std::vector<float> sums, weights;
    int outChannels = 0, scale = 0;
    const auto in = latent.scalars();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const int y0 = rows[r], x0 = columns[c];
            MLShapedArray<float> tile = MLShapedArray<float>::filled({1, channels, tileH, tileW}, [&](std::span<float> out) {
                for (int k = 0; k < channels; ++k)
                    for (int y = 0; y < tileH; ++y)
                        std::copy_n(in.data() + (std::size_t(k) * height + y0 + y) * width + x0, tileW,
                                    out.data() + (std::size_t(k) * tileH + y) * tileW);
            });
            const MLShapedArray<float> picture = decodeOne(decoder, tile);
            const Shape& p = picture.shape();
            if (p.size() != 4 || p[0] != 1 || p[2] % tileH != 0 || p[2] / tileH != p[3] / tileW || p[3] % tileW != 0) {
                throw ModelContractError(ModelContractError::Kind::outputShape, modelName(decoder), "image",
                                         "a decoder's picture must be a whole multiple of its latent's size");
            }
            if (sums.empty()) {
                outChannels = p[1];
                scale = p[2] / tileH;
                sums.assign(std::size_t(outChannels) * height * scale * width * scale, 0.0f);
                weights.assign(std::size_t(height) * scale * width * scale, 0.0f);
            }
            // Overlaps in output pixels with the tiles before and after, along each axis.
            const int before = r > 0 ? (rows[r - 1] + tileH - y0) * scale : 0;
            const int after = r + 1 < rows.size() ? (y0 + tileH - rows[r + 1]) * scale : 0;
            const int left = c > 0 ? (columns[c - 1] + tileW - x0) * scale : 0;
            const int right = c + 1 < columns.size() ? (x0 + tileW - columns[c + 1]) * scale : 0;
            const int ph = tileH * scale, pw = tileW * scale, fullW = width * scale;
            const auto pixels = picture.scalars();
            for (int y = 0; y < ph; ++y) {
                const float wy = edgeWeight(y, ph, before, after);
                for (int x = 0; x < pw; ++x) {
                    const float w = wy * edgeWeight(x, pw, left, right);
                    const std::size_t at = std::size_t(y0 * scale + y) * fullW + x0 * scale + x;
                    weights[at] += w;
                    for (int k = 0; k < outChannels; ++k)
                        sums[std::size_t(k) * weights.size() + at] += w * pixels[(std::size_t(k) * ph + y) * pw + x];
                }
            }
        }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] /= weights[i % weights.size()];
    return MLShapedArray<float>(std::move(sums), {1, outChannels, height * scale, width * scale});
}

std::vector<int> decodingTileSides(const Shape& latentShape) {
    std::vector<int> sides;
    if (latentShape.size() != 4) return sides;
    const int longer = std::max(latentShape[2], latentShape[3]);
    for (int side = (longer / 2 + 7) / 8 * 8; side >= 8; side = side / 16 * 8) {
        if (side < longer) sides.push_back(side);
    }
    return sides;
}

namespace {

// The largest tiles whose decode fits, after `whole` (the whole decode's allocation error).
MLShapedArray<float> decodeInFittingTiles(ManagedMLModel& decoder, const MLShapedArray<float>& latent, int* tileSide,
                                          const MLModelError& whole) {
    for (const int side : decodingTileSides(latent.shape())) {
        try {
            MLShapedArray<float> picture = decodeInTiles(decoder, latent, side);
            if (tileSide) *tileSide = side;
            return picture;
        } catch (const MLModelError& inTiles) {
            if (!outOfMemory(inTiles)) throw;
        }
    }
    throw whole;
}

}  // namespace

MLShapedArray<float> decodeFitting(ManagedMLModel& decoder, const MLShapedArray<float>& latent, int* tileSide) {
    if (tileSide) *tileSide = 0;
    try {
        return decodeOne(decoder, latent);
    } catch (const MLModelError& e) {
        if (!outOfMemory(e)) throw;
        return decodeInFittingTiles(decoder, latent, tileSide, e);
    }
}

std::vector<CGImage> decodeToImages(ManagedMLModel& decoder, const std::vector<MLShapedArray<float>>& inputs) {
    MLBatchProvider results;
    try {
        results = decoder.perform([&](const MLModel& m) {
        const auto& declared = m.modelDescription().inputs;
        if (declared.empty()) {
            throw ModelContractError(ModelContractError::Kind::inputNotDeclared, modelName(decoder), "<first input>",
                                     "the model declares no input");
        }
        std::vector<MLFeatureProvider> batch;
        batch.reserve(inputs.size());
        for (const auto& input : inputs) batch.emplace_back(std::map<std::string, MLMultiArray>{{declared.front().name, MLMultiArray(input)}});
        return m.predictions(MLBatchProvider(std::move(batch)));
        });
    } catch (const MLModelError& e) {
        // The whole batch does not fit the memory of the device decoding it: one latent at a
        // time, each in tiles where it does not fit whole.
        if (!outOfMemory(e)) throw;
        std::vector<CGImage> images;
        for (const auto& input : inputs)
            images.push_back(CGImage::fromShapedArray(inputs.size() == 1 ? decodeInFittingTiles(decoder, input, nullptr, e)
                                                                         : decodeFitting(decoder, input)));
        return images;
    }
    std::vector<CGImage> images;
    images.reserve(results.count());
    for (const auto& result : results.array()) images.push_back(CGImage::fromShapedArray(firstOutput(result, decoder)));
    return images;
}

}  // namespace StableDiffusion::wrappers
