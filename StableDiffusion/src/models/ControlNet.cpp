#include <StableDiffusion/ControlNet.h>

#include "WrapperSupport.h"
#include "runtime/StoredFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace StableDiffusion {

namespace {

constexpr const char* controlImageName = "controlnet_cond";
constexpr const char* hintFeaturesName = "controlnet_hint";
constexpr const char* hintEncoderFolder = "HintEncoder.mlmodelc";

// The models of `all` that are there.
std::vector<ManagedMLModelRef> present(const std::vector<ManagedMLModelRef>& all) {
    std::vector<ManagedMLModelRef> models;
    for (const auto& model : all) {
        if (model) models.push_back(model);
    }
    return models;
}

}  // namespace

ControlNet::ControlNet(const std::vector<std::filesystem::path>& modelAt,
                       std::shared_ptr<const MLModelConfiguration> configuration) {
    for (const auto& location : modelAt) {
        models_.push_back(std::make_shared<ManagedMLModel>(location, configuration));
        std::error_code error;
        const bool apart = std::filesystem::is_regular_file(location / hintEncoderFolder / "model.json", error);
        hintEncoders_.push_back(apart ? std::make_shared<ManagedMLModel>(location / hintEncoderFolder, configuration) : nullptr);
    }
}

void ControlNet::loadResources() {
    StableDiffusion::loadResources(models_);
    StableDiffusion::loadResources(present(hintEncoders_));
}
void ControlNet::unloadResources() noexcept {
    StableDiffusion::unloadResources(models_);
    StableDiffusion::unloadResources(present(hintEncoders_));
}
void ControlNet::prewarmResources() {
    StableDiffusion::prewarmResources(models_);
    StableDiffusion::prewarmResources(present(hintEncoders_));
}

std::filesystem::path ControlNet::controlImageDescription(std::size_t k) const {
    return (hintEncoders_[k] ? hintEncoders_[k] : models_[k])->modelURL() / "model.json";
}

std::vector<Shape> ControlNet::inputImageShapes() const {
    std::vector<Shape> shapes;
    shapes.reserve(models_.size());
    for (std::size_t k = 0; k < models_.size(); ++k) {
        shapes.push_back(wrappers::declaredInputShape(*(hintEncoders_[k] ? hintEncoders_[k] : models_[k]), controlImageName));
    }
    return shapes;
}

std::vector<MLShapedArray<float>> ControlNet::embedControlImages(const std::vector<MLShapedArray<float>>& images) const {
    std::vector<MLShapedArray<float>> embedded;
    embedded.reserve(images.size());
    for (std::size_t k = 0; k < images.size(); ++k) {
        if (k >= hintEncoders_.size() || !hintEncoders_[k]) {
            embedded.push_back(images[k]);
            continue;
        }
        ManagedMLModel& encoder = *hintEncoders_[k];
        const MLFeatureProvider input(std::map<std::string, MLMultiArray>{{controlImageName, MLMultiArray(images[k])}});
        const MLFeatureProvider result = encoder.perform([&](const MLModel& m) { return m.prediction(input); });
        embedded.push_back(wrappers::firstOutput(result, encoder));
    }
    return embedded;
}

std::vector<std::optional<Shape>> ControlNet::storedInputImageShapes() const {
    std::vector<std::optional<Shape>> shapes;
    for (std::size_t k = 0; k < models_.size(); ++k) {
        try {
            const MLModelDescription description = readModelDescription(controlImageDescription(k));
            const MLFeatureDescription* image = description.input(controlImageName);
            shapes.push_back(image ? std::optional<Shape>(image->shape) : std::nullopt);
        } catch (const MLModelError&) {
            shapes.emplace_back();
        }
    }
    return shapes;
}

std::vector<std::optional<Shape>> ControlNet::inputImageShapesFor(const Shape& sample) const {
    std::vector<std::optional<Shape>> shapes;
    for (std::size_t k = 0; k < models_.size(); ++k) {
        try {
            const MLModelDescription description = readModelDescription(models_[k]->modelURL() / "model.json");
            const MLModelDescription imageDescription =
                hintEncoders_[k] ? readModelDescription(controlImageDescription(k)) : description;
            const MLFeatureDescription* image = imageDescription.input(controlImageName);
            const MLFeatureDescription* declared = description.input("sample");
            if (!image || image->shape.size() != 4 || !declared || declared->shape.size() != 4 || sample.size() != 4 ||
                declared->shape[2] <= 0 || declared->shape[3] <= 0) {
                shapes.emplace_back();
                continue;
            }
            Shape taken = image->shape;
            taken[2] = static_cast<int>(static_cast<long long>(image->shape[2]) * sample[2] / declared->shape[2]);
            taken[3] = static_cast<int>(static_cast<long long>(image->shape[3]) * sample[3] / declared->shape[3]);
            shapes.push_back(std::move(taken));
        } catch (const MLModelError&) {
            shapes.emplace_back();
        }
    }
    return shapes;
}

std::vector<NamedArrays> ControlNet::execute(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                             const MLShapedArray<float>& hiddenStates,
                                             const std::vector<MLShapedArray<float>>& images) const {
    return execute(latents, timeStep, hiddenStates, images, std::vector<float>(models_.size(), 1.0f));
}

std::vector<NamedArrays> ControlNet::execute(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                             const MLShapedArray<float>& hiddenStates,
                                             const std::vector<MLShapedArray<float>>& images,
                                             const std::vector<float>& conditioningScales,
                                             const NamedArrays& addedConditioning) const {
    if (images.size() < models_.size()) {
        throw ModelContractError(ModelContractError::Kind::countMismatch, wrappers::modelName(*models_[images.size()]),
                                 "controlnet_cond",
                                 std::to_string(images.size()) + " conditioning images for " +
                                     std::to_string(models_.size()) + " models");
    }
    const MLPredictionOptions rows = wrappers::guidanceRowsOf(latents);
    const MLMultiArray timestep(wrappers::timestepInput(static_cast<float>(timeStep), rows.rows > 0 ? rows.rows : 2));
    const MLMultiArray states(hiddenStates);
    std::map<std::string, MLMultiArray> added;
    for (const auto& [name, value] : addedConditioning) added.emplace(name, MLMultiArray(value));

    std::vector<NamedArrays> residuals;
    bool first = true;
    for (std::size_t k = 0; k < models_.size(); ++k) {
        const float scale = k < conditioningScales.size() ? conditioningScales[k] : 1.0f;
        if (scale == 0.0f) continue;
        ManagedMLModel& model = *models_[k];
        const MLMultiArray image(images[k]);
        std::vector<MLFeatureProvider> batch;
        batch.reserve(latents.size());
        for (const auto& latent : latents) {
            std::map<std::string, MLMultiArray> features = added;
            features.insert_or_assign("sample", MLMultiArray(latent));
            features.insert_or_assign("timestep", timestep);
            features.insert_or_assign("encoder_hidden_states", states);
            features.insert_or_assign(hintEncoders_[k] ? hintFeaturesName : controlImageName, image);
            batch.emplace_back(std::move(features));
        }
        const MLBatchProvider results =
            model.perform([&](const MLModel& m) { return m.predictions(MLBatchProvider(std::move(batch)), rows); });
        if (results.count() != latents.size()) {
            throw ModelContractError(ModelContractError::Kind::outputShape, wrappers::modelName(model), "<results>",
                                     std::to_string(results.count()) + " results for " + std::to_string(latents.size()) +
                                         " latents");
        }

        const auto scaled = [scale](MLShapedArray<float> array) {
            if (scale != 1.0f) {
                for (auto& v : array.mutableScalars()) v *= scale;
            }
            return array;
        };
        if (first) {
            // The first model's outputs are the residuals; later models add into them.
            first = false;
            residuals.resize(latents.size());
            for (std::size_t n = 0; n < results.count(); ++n) {
                for (const auto& [name, value] : results.features(n).features()) residuals[n][name] = scaled(value.shapedArray<float>());
            }
            continue;
        }
        for (std::size_t n = 0; n < results.count(); ++n) {
            const auto& outputs = results.features(n).features();
            if (outputs.size() != residuals[n].size()) {
                throw ModelContractError(ModelContractError::Kind::outputShape, wrappers::modelName(model), "<outputs>",
                                         std::to_string(outputs.size()) + " outputs where the first model gave " +
                                             std::to_string(residuals[n].size()));
            }
            for (const auto& [name, value] : outputs) {
                auto stored = residuals[n].find(name);
                if (stored == residuals[n].end()) {
                    throw ModelContractError(ModelContractError::Kind::outputShape, wrappers::modelName(model), name,
                                             "an output the first model did not give");
                }
                if (value.shape() != stored->second.shape()) {
                    throw ModelContractError(ModelContractError::Kind::outputShape, wrappers::modelName(model), name,
                                             "shape " + describeShape(value.shape()) + " where the first model gave " +
                                                 describeShape(stored->second.shape()));
                }
                const MLShapedArray<float> addend = scaled(value.shapedArray<float>());
                const auto source = addend.scalars();
                auto sum = stored->second.mutableScalars();
                for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += source[i];
            }
        }
    }
    if (first && !models_.empty()) {
        // Nothing runs this step: the controlled UNet takes zeros, read from the description
        // on disk so that no model loads for them.
        // Each shaped as the run's latents make it, whatever size the ControlNet was imported at:
        // its declared side halved as often from the declared sample's as the latents' side is.
        const MLModelDescription description = readModelDescription(models_.front()->modelURL() / "model.json");
        const MLFeatureDescription* declaredSample = description.input("sample");
        const auto halved = [](int side, int times) {
            for (int i = 0; i < times; ++i) side = (side + 1) / 2;
            return side;
        };
        residuals.assign(latents.size(), {});
        for (std::size_t n = 0; n < latents.size(); ++n) {
            for (const auto& output : description.outputs) {
                Shape shape = output.shape;
                const Shape& latent = latents[n].shape();
                if (declaredSample && declaredSample->shape.size() == 4 && shape.size() == 4 && latent.size() == 4 &&
                    declaredSample->shape[2] > 0 && declaredSample->shape[3] > 0) {
                    int times = 0;
                    while (times < 8 && halved(declaredSample->shape[2], times) > shape[2]) ++times;
                    if (halved(declaredSample->shape[2], times) == shape[2]) {
                        shape[2] = halved(latent[2], times);
                        shape[3] = halved(latent[3], times);
                    } else {
                        // Not a side the down path makes: scaled as the latents are.
                        shape[2] = static_cast<int>(static_cast<long long>(shape[2]) * latent[2] / declaredSample->shape[2]);
                        shape[3] = static_cast<int>(static_cast<long long>(shape[3]) * latent[3] / declaredSample->shape[3]);
                    }
                }
                // As many rows as the latents: two guidance rows, or the conditioned one alone.
                if (!shape.empty() && !latent.empty()) shape[0] = latent[0];
                residuals[n][output.name] = MLShapedArray<float>(0.0f, shape);
            }
        }
    }
    return residuals;
}

namespace {

// The name the import gave a control LoRA's changes: 16 hexadecimal digits, or none when the folder
// is no control LoRA. The name becomes part of a path, so nothing else is taken.
std::optional<std::string> controlLoRAIdentity(const std::filesystem::path& controlNetModel) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(controlNetModel / "ImportedModel.json", error)) return std::nullopt;
    try {
        const auto description = readJsonFile(controlNetModel / "ImportedModel.json", 64 * 1024, 8);
        if (!description.is_object() || !description.contains("controlLoRA") || !description["controlLoRA"].is_string()) return std::nullopt;
        const std::string identity = description["controlLoRA"].get<std::string>();
        const bool hexadecimal = identity.size() == 16 && std::all_of(identity.begin(), identity.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        if (hexadecimal) return identity;
    } catch (const StoredFileError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

}  // namespace

bool isControlLoRA(const std::filesystem::path& controlNetModel) { return controlLoRAIdentity(controlNetModel).has_value(); }

std::filesystem::path controlNetMadeFor(const std::filesystem::path& modelFolder, const std::filesystem::path& controlNetModel) {
    const auto identity = controlLoRAIdentity(controlNetModel);
    if (!identity) return controlNetModel;
    return modelFolder / "ControlLoRAs" / (controlNetModel.stem().string() + "-" + *identity + ".mlmodelc");
}

}  // namespace StableDiffusion
