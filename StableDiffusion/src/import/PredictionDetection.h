#pragma once

// Telling a v-prediction model from a noise-predicting one, and a zero-terminal-SNR schedule from
// the usual one. A multi-folder model's scheduler configuration says; a single file may say
// through marker keys (`v_pred`, `ztsnr`), a `.yaml` of the same name beside it
// (`parameterization: "v"`) or its metadata; an SD 2.x file that says nothing is judged by a
// test run of its UNet. Every decision carries the reason the import summary gives.

#include <StableDiffusion/CheckpointImporter.h>

#include "import/CheckpointWeights.h"
#include "import/ModelGraphs.h"
#include "weights/SafeTensors.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace StableDiffusion::import {

struct PredictionEvidence {
    std::optional<PredictionType> prediction;
    bool zeroTerminalSNR = false;
    // Where the prediction type was read, as the summary says it ("its v_pred marker key").
    std::string source;
};

// A multi-folder model's scheduler/scheduler_config.json ("prediction_type",
// "rescale_betas_zero_snr"). Throws CheckpointImportError for a prediction type it cannot run.
PredictionEvidence schedulerConfigEvidence(const nlohmann::json& schedulerConfig);

// What a single file says of itself, in order of trust: marker keys, the `.yaml` beside it,
// its metadata.
PredictionEvidence singleFileEvidence(const weights::SafeTensorsFile& file, const std::filesystem::path& path);

// The rule of the test run: at the noisiest timestep a noise-predicting UNet's output follows the
// noise it is given (a least-squares slope near 1); a v-predicting one's hardly does (near the
// signal level √ᾱ, about 0.07). `slope` is set to the measured slope.
PredictionType predictionFromTestRun(std::span<const float> input, std::span<const float> output, double& slope);

// Runs the UNet of `weights` once at 8 × 8 latents and the noisiest timestep on seeded noise, and
// decides by the rule above.
PredictionType testRunPrediction(const CheckpointWeights& weights, UnetShape shape, double& slope);

}  // namespace StableDiffusion::import
