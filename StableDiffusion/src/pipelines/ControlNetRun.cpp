#include "pipelines/ControlNetRun.h"

#include <StableDiffusion/ControlImage.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/PipelineSteps.h>

namespace StableDiffusion {

namespace fs = std::filesystem;

namespace {

ControlNetGuidance controlNetGuidanceAt(const PipelineConfiguration& configuration, std::size_t k) {
    return k < configuration.controlNetGuidance.size() ? configuration.controlNetGuidance[k] : ControlNetGuidance{};
}

}  // namespace

fs::path controlNetModelURL(const fs::path& controlNetFolder, const std::string& name) {
    const bool plain = !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
                       name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
    if (!plain) throw PipelineArgumentError(PipelineArgumentError::Kind::controlNetName, name);
    return controlNetFolder / (name + ".mlmodelc");
}

void requireControlNetFamily(const fs::path& model, const std::string& name, bool xl) {
    bool takesPooledText = false;
    if (isControlLoRA(model)) {
        // Control LoRAs change an SDXL UNet's weights; their import says so.
        takesPooledText = true;
    } else {
        try {
            takesPooledText = readModelDescription(model / "model.json").input("text_embeds") != nullptr;
        } catch (const MLModelError&) {
            return;
        }
    }
    if (takesPooledText == xl) return;
    throw PipelineArgumentError(PipelineArgumentError::Kind::controlNetFamily, name,
                                "ControlNet '" + name + "' is for " +
                                    (takesPooledText ? "Stable Diffusion XL models" : "Stable Diffusion 1.x and 2.x models") +
                                    ", not for " + (xl ? "a Stable Diffusion XL model" : "this model"));
}

fs::path controlNetModelFor(const fs::path& resourcesAt, const fs::path& controlNetModel, const std::string& name) {
    const fs::path made = controlNetMadeFor(resourcesAt, controlNetModel);
    std::error_code error;
    if (made != controlNetModel && !fs::is_regular_file(made / "model.json", error)) {
        throw MLModelError(MLModelError::Kind::folderMissing, made.string(),
                           "The control LoRA '" + name + "' has not been made into a ControlNet for this model yet");
    }
    return made;
}

std::vector<MLShapedArray<float>> controlNetConditions(const ControlNet* controlNet, const PipelineConfiguration& configuration,
                                                       const Shape& sampleShape, bool bothRows) {
    // Converted even when no ControlNet will read them, so a bad image fails the same either way.
    std::vector<MLShapedArray<float>> controlImages;
    controlImages.reserve(configuration.controlNetInputs.size());
    // Each prepared as its ControlNet asks, at the size it takes for these latents, the picture's:
    // its residuals must match the latents', whatever size it was imported at.
    const auto takenShapes = controlNet ? controlNet->inputImageShapesFor(sampleShape) : std::vector<std::optional<Shape>>{};
    for (std::size_t k = 0; k < configuration.controlNetInputs.size(); ++k) {
        const ControlNetGuidance guidance = controlNetGuidanceAt(configuration, k);
        const auto& taken = k < takenShapes.size() ? takenShapes[k] : std::nullopt;
        const bool known = taken && taken->size() == 4 && taken->at(2) > 0 && taken->at(3) > 0;
        const int height = known ? taken->at(2) : sampleShape.at(2) * 8;
        const int width = known ? taken->at(3) : sampleShape.at(3) * 8;
        const CGImage prepared = preparedControlImage(configuration.controlNetInputs[k], guidance.controlImage, width, height);
        controlImages.push_back(prepared.planarRGBShapedArray(0.0f, 1.0f));
    }
    // The control images do not change within the run: each is embedded once, for every step.
    std::vector<MLShapedArray<float>> conditions;
    if (controlNet) {
        for (const auto& embedded : controlNet->embedControlImages(controlImages)) conditions.push_back(guidanceRowsOf(embedded, bothRows));
    }
    return conditions;
}

std::vector<float> controlNetScales(const PipelineConfiguration& configuration, std::size_t models, int step, int stepCount) {
    std::vector<float> scales;
    for (std::size_t k = 0; k < models; ++k) scales.push_back(controlNetGuidanceAt(configuration, k).scaleAt(step, stepCount));
    return scales;
}

}  // namespace StableDiffusion
