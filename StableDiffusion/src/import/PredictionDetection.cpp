/*
 * Settles whether a model predicts noise or v, and whether its schedule ends at zero signal. What
 * a scheduler configuration or a single file states is gathered in a PredictionEvidence, where an
 * empty `prediction` means nothing usable was stated. testRunPrediction needs no statement: it
 * builds the UNet as a TorchScript module, runs it once on seeded noise and hands noise and output
 * to predictionFromTestRun, which decides by slope. No results are kept between calls, so the
 * caller chooses which source to ask first.
 */
#include "import/PredictionDetection.h"

#include <StableDiffusion/RandomSource.h>

#include <torch/script.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

namespace StableDiffusion::import {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;

namespace {

// The unsigned char parameter matters: a negative char passed to tolower is undefined behaviour.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Only the name counts, so an entry on the reader's skipped list marks the file as well as a
// loaded one.
bool hasEntry(const weights::SafeTensorsFile& file, const std::string& name) {
    return file.weights().count(name) != 0 ||
           std::find(file.skipped().begin(), file.skipped().end(), name) != file.skipped().end();
}

// Any other spelling counts as false, "on" and "y" included.
bool saysTrue(const std::string& value) {
    const std::string v = lowercase(value);
    return v == "true" || v == "1" || v == "yes";
}

// "v", "v_prediction" or "v-prediction" for v; "epsilon" or "eps" for noise.
std::optional<PredictionType> predictionNamed(const std::string& value) {
    const std::string v = lowercase(value);
    if (v == "v" || v == "v_prediction" || v == "v-prediction") return PredictionType::v;
    if (v == "epsilon" || v == "eps") return PredictionType::epsilon;
    return std::nullopt;
}

// The `parameterization` a training configuration gives its model, if the file has one.
std::optional<PredictionType> yamlParameterization(const fs::path& yaml) {
    // The error_code overloads keep a missing or unreadable file from throwing; it simply counts
    // as no evidence.
    std::error_code error;
    if (!fs::is_regular_file(yaml, error)) return std::nullopt;
    // Configuration files are a few kilobytes; anything far larger is not one.
    if (fs::file_size(yaml, error) > 1'000'000 || error) return std::nullopt;
    std::ifstream in(yaml);
    // Matches the key at any indentation, so `  parameterization: "v"  # note` captures v, while a
    // line commented out with a leading # does not match.
    static const std::regex line(R"(^\s*parameterization\s*:\s*["']?([A-Za-z_-]+)["']?\s*(#.*)?$)");
    std::string text;
    while (std::getline(in, text)) {
        // Windows line ends leave a carriage return, which `.` does not match, so a line with a
        // trailing comment would fail.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // The matcher recurses per character: a line longer than any real one is not read.
        if (text.size() > 1024) continue;
        std::smatch m;
        // The first matching line decides: an unknown value there yields nothing and later lines
        // are not read.
        if (std::regex_match(text, m, line)) return predictionNamed(m[1]);
    }
    return std::nullopt;
}

}  // namespace

PredictionEvidence schedulerConfigEvidence(const nlohmann::json& schedulerConfig) {
    PredictionEvidence evidence;
    const auto type = schedulerConfig.find("prediction_type");
    if (type != schedulerConfig.end() && type->is_string()) {
        const std::string name = type->get<std::string>();
        evidence.prediction = predictionNamed(name);
        // An unknown name is refused, because an empty prediction would look to the caller as if
        // the configuration had said nothing.
        if (!evidence.prediction) {
            throw CheckpointImportError(Kind::unsupported, "Models that predict \"" + name +
                                                               "\" are not supported; only noise (epsilon) and v-prediction are");
        }
        evidence.source = "its scheduler configuration";
    }
    const auto zero = schedulerConfig.find("rescale_betas_zero_snr");
    // The type is tested first because get<bool> throws on a non-boolean; the string "true"
    // therefore counts as false.
    evidence.zeroTerminalSNR = zero != schedulerConfig.end() && zero->is_boolean() && zero->get<bool>();
    return evidence;
}

PredictionEvidence singleFileEvidence(const weights::SafeTensorsFile& file, const fs::path& path) {
    PredictionEvidence evidence;
    const auto& metadata = file.metadata();
    const auto meta = [&](const char* key) -> std::optional<std::string> {
        const auto found = metadata.find(key);
        return found == metadata.end() ? std::nullopt : std::optional(found->second);
    };
    // Set before the early returns below, so it holds whichever source names the prediction, or
    // none.
    evidence.zeroTerminalSNR = hasEntry(file, "ztsnr") ||
                               saysTrue(meta("ss_zero_terminal_snr").value_or("")) ||
                               saysTrue(meta("modelspec.zero_terminal_snr").value_or(""));

    if (hasEntry(file, "v_pred")) {
        evidence.prediction = PredictionType::v;
        evidence.source = "its v_pred marker key";
        return evidence;
    }
    fs::path yaml = path;
    // Only the last extension changes: a.b.safetensors looks for a.b.yaml.
    yaml.replace_extension(".yaml");
    if (const auto parameterization = yamlParameterization(yaml)) {
        evidence.prediction = parameterization;
        evidence.source = yaml.filename().string() + " beside it";
        return evidence;
    }
    // Unlike in the scheduler configuration, an unknown name here does not throw; the next key
    // gets its turn.
    if (const auto type = meta("modelspec.prediction_type")) {
        if (const auto named = predictionNamed(*type)) {
            evidence.prediction = named;
            evidence.source = "its metadata (modelspec.prediction_type)";
            return evidence;
        }
    }
    // Once this key exists it always settles the type: whatever is not true means epsilon.
    if (const auto v = meta("ss_v_parameterization")) {
        evidence.prediction = saysTrue(*v) ? PredictionType::v : PredictionType::epsilon;
        evidence.source = "its metadata (ss_v_parameterization)";
    }
    return evidence;
}

// Fits output = slope × input through the origin. Input {1, 2} with output {0.9, 2.1} gives 5.1 /
// 5 = 1.02, so epsilon; output {0.1, 0.1} gives 0.3 / 5 = 0.06, so v.
PredictionType predictionFromTestRun(std::span<const float> input, std::span<const float> output, double& slope) {
    double product = 0.0, squares = 0.0;
    const std::size_t n = std::min(input.size(), output.size());
    for (std::size_t i = 0; i < n; ++i) {
        product += static_cast<double>(input[i]) * output[i];
        squares += static_cast<double>(input[i]) * input[i];
    }
    // Empty or all-zero input would divide by zero; it gets slope 0 and so counts as v.
    slope = squares > 0.0 ? product / squares : 0.0;
    // Halfway between a noise prediction's slope (about 1) and a v prediction's (about 0.07).
    return slope > 0.5 ? PredictionType::epsilon : PredictionType::v;
}

PredictionType testRunPrediction(const CheckpointWeights& weights, UnetShape shape, double& slope) {
    // `shape` is a copy, so the smaller side does not reach the caller.
    shape.latentSide = 8;
    GraphBuilder g(weights, /*keepFloat32=*/false, /*dryRun=*/false);
    const ModelFeatures features = writeUnet(g, weights, shape);
    torch::jit::Module module = g.program().build();
    // The inputs below are 32-bit floats, so the weights must be too, however they were stored.
    module.to(torch::kFloat);
    module.eval();
    c10::InferenceMode inference;

    // The fixed seed makes the same weights meet the same noise on each run.
    NumPyRandomSource noise(0);
    torch::Tensor sample;
    std::vector<torch::jit::IValue> inputs;
    // forward takes its arguments by position, so they are pushed in the order the features list
    // them.
    for (const auto& feature : features.inputs) {
        torch::Tensor value;
        if (feature.name == "sample") {
            // Both rows of the batch get the same noise.
            const std::int64_t perRow = elementCount(feature.shape) / std::max<std::int64_t>(feature.shape.at(0), 1);
            const std::vector<double> drawn = noise.normalArray(static_cast<std::size_t>(perRow), 0.0, 1.0);
            std::vector<float> row(drawn.begin(), drawn.end());
            std::vector<std::int64_t> rowShape = feature.shape;
            rowShape[0] = 1;
            // from_blob only points into `row`, which dies with this block; clone gives the tensor
            // its own memory.
            const torch::Tensor one = torch::from_blob(row.data(), rowShape, torch::kFloat).clone();
            value = one.expand(feature.shape).contiguous();
            sample = one;
        } else if (feature.name == "timestep") {
            value = torch::full(feature.shape, 999.0f);
        } else {
            // With the other inputs at zero, the noise is the only varied signal the output can
            // follow.
            value = torch::zeros(feature.shape);
        }
        inputs.emplace_back(value);
    }
    const torch::Tensor result = module.forward(inputs).toTensor().to(torch::kFloat).contiguous();
    // The first row is enough, as both got the same noise, and its values line up with those of
    // `sample`. Both tensors must outlive the spans made from them.
    const torch::Tensor first = result.slice(0, 0, 1).contiguous();
    return predictionFromTestRun(std::span<const float>(sample.data_ptr<float>(), static_cast<std::size_t>(sample.numel())),
                                 std::span<const float>(first.data_ptr<float>(), static_cast<std::size_t>(first.numel())),
                                 slope);
}

}  // namespace StableDiffusion::import
