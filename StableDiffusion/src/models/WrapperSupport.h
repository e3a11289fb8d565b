#pragma once

// Steps the model wrappers share: reading declared inputs, the chained batch prediction of models
// split into chunks, reading a result's output as 32-bit floats, and decoding latents to images.

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>

#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion::wrappers {

// The holder's folder name, as errors name the model.
std::string modelName(const ManagedMLModel& model);

// The shape the model declares for input `name`; loads the model when absent. Throws the load
// error, or ModelContractError when the model does not declare the input.
Shape declaredInputShape(ManagedMLModel& model, std::string_view name);

// The name of the model's first declared input; loads the model when absent.
std::string firstInputName(ManagedMLModel& model);

// [value, value]: the timestep input of the denoising models, one element per guidance row, or
// [value] for a call of the conditioned row alone.
MLShapedArray<float> timestepInput(float value, int rows = 2);

// The options of a denoising model's call on `latents`: as many rows as their leading axis holds
// (two guidance rows, or the conditioned one alone).
MLPredictionOptions guidanceRowsOf(const std::vector<MLShapedArray<float>>& latents);
// The same for a model whose sample is declared `declaredSample`: a call of all its declared rows
// is a call as declared, so an input holding both rows in one axis (SDXL's "time_ids" as [12])
// is taken as it is rather than read as rows.
MLPredictionOptions guidanceRowsOf(const std::vector<MLShapedArray<float>>& latents, const Shape& declaredSample);

// Runs `inputs` through the first model, then each later model on the previous model's outputs
// joined with every input of the same batch element; an output wins over an input of the same
// name. Returns the last model's results.
MLBatchProvider chainedBatchPrediction(const std::vector<ManagedMLModelRef>& models, const MLBatchProvider& inputs,
                                       const MLPredictionOptions& options = {});

// The first output of one result, converted to 32-bit floats. Throws ModelContractError when the
// result holds no output.
MLShapedArray<float> firstOutput(const MLFeatureProvider& result, const ManagedMLModel& model);

// Each result's first output, in batch order.
std::vector<MLShapedArray<float>> firstOutputs(const MLBatchProvider& results, const ManagedMLModel& model);


// Runs the VAE decoder on latents already mapped into its input range, all in one batch, and
// turns each output into an image. Where the memory of the device decoding them runs out
// (an allocation error), each latent is decoded in tiles instead (decodeFitting).
std::vector<CGImage> decodeToImages(ManagedMLModel& decoder, const std::vector<MLShapedArray<float>>& inputs);

// The decoder's output for one latent [1, C, h, w] decoded in overlapping tiles at most
// `tileSide` latent pixels square, each overlapping its neighbours by a quarter of the side and
// blended into them linearly across the overlap, so no seam shows. A tile as large as the latent
// is the whole decode.
MLShapedArray<float> decodeInTiles(ManagedMLModel& decoder, const MLShapedArray<float>& latent, int tileSide);

// The tile sides tried once a whole decode runs out of memory, largest first: half the latent's
// longer side (a multiple of 8), then halves of it down to 8.
std::vector<int> decodingTileSides(const Shape& latentShape);

// The decoder's output for one latent: whole, else in tiles of the largest side whose decode
// fits (`tileSide` says which; 0 for whole). Rethrows the allocation error when none fits.
MLShapedArray<float> decodeFitting(ManagedMLModel& decoder, const MLShapedArray<float>& latent, int* tileSide = nullptr);

// `array` with `map` applied to every scalar.
template <typename Map>
MLShapedArray<float> mapped(const MLShapedArray<float>& array, Map map) {
    return MLShapedArray<float>::filled(array.shape(), [&](std::span<float> out) {
        const auto in = array.scalars();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = map(in[i]);
    });
}

}  // namespace StableDiffusion::wrappers
