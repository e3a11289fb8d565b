#pragma once

// The ControlNet models attached to an SD 1.x/2.x or SDXL pipeline, one per conditioning image. Every
// model predicts on all latents of a step; their outputs are summed per name, in model order,
// into one set of residuals per latent that the controlled UNet takes as extra inputs.
//
// A ControlNet folder may keep its hint encoder (the convolutions that turn the control image into
// the first block's features) apart, as "HintEncoder.mlmodelc" inside it: its image is then
// embedded once per run and each step takes the features ("controlnet_hint"). A folder made whole
// takes the image ("controlnet_cond") and embeds it at every step.

#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/ModelFeatures.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace StableDiffusion {

class ControlNet final : public ResourceManaging {
public:
    // One model per location, in the order of the conditioning images. Loads nothing.
    ControlNet(const std::vector<std::filesystem::path>& modelAt, std::shared_ptr<const MLModelConfiguration> configuration);

    const std::vector<ManagedMLModelRef>& models() const { return models_; }

    void loadResources() override;
    void unloadResources() noexcept override;
    // One model at a time.
    void prewarmResources() override;

    // The shape each model declares for "controlnet_cond" (its hint encoder's, where apart), in
    // model order; loads every model.
    std::vector<Shape> inputImageShapes() const;
    // The same read from each model's description on disk, loading none; none for a model whose
    // description cannot be read (its load says why).
    std::vector<std::optional<Shape>> storedInputImageShapes() const;
    // The shape each model takes "controlnet_cond" in for latents of `sample`'s shape: its
    // declared height and width scaled as the latents' are from its declared "sample" (a model's
    // graph takes any size), read from disk; none where the description cannot say.
    std::vector<std::optional<Shape>> inputImageShapesFor(const Shape& sample) const;

    // Each control image [1, C, H, W] as its model takes it at every step of a run: the hint
    // encoder's features where the model keeps it apart, computed here once; the image as it is
    // otherwise.
    std::vector<MLShapedArray<float>> embedControlImages(const std::vector<MLShapedArray<float>>& images) const;

    // One residual set per latent. `images` holds one conditioning per model, as
    // embedControlImages gives it, in the latents' guidance rows. Every model must give the same
    // output names with the same shapes; anything else is a ModelContractError naming the model
    // and the output.
    std::vector<NamedArrays> execute(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                     const MLShapedArray<float>& hiddenStates,
                                     const std::vector<MLShapedArray<float>>& images) const;
    // As above, each model's residuals multiplied by its conditioning scale before they are
    // summed. A model of scale 0 is not run; with none running, the residuals are zeros of the
    // shapes the first model declares, one set per latent. `addedConditioning` goes to every model
    // as it is (an SDXL ControlNet's "text_embeds" and "time_ids", in the latents' guidance rows).
    std::vector<NamedArrays> execute(const std::vector<MLShapedArray<float>>& latents, float timeStep,
                                     const MLShapedArray<float>& hiddenStates, const std::vector<MLShapedArray<float>>& images,
                                     const std::vector<float>& conditioningScales, const NamedArrays& addedConditioning = {}) const;

private:
    // The description that declares the control image of model `k`: its hint encoder's, or its own.
    std::filesystem::path controlImageDescription(std::size_t k) const;

    std::vector<ManagedMLModelRef> models_;
    // Each model's hint encoder, none where the model embeds the image itself.
    std::vector<ManagedMLModelRef> hintEncoders_;
};

// A control LoRA (a ControlNet kept as low-rank changes to an SDXL UNet's weights, its own parts
// whole) is imported into the ControlNet folder as the changes alone: each model it runs with makes
// its ControlNet from them and that model's UNet weights (provideControlLoRAs in
// CheckpointImporter.h), and keeps it in its own folder.
//
// Whether `controlNetModel` is such an import.
bool isControlLoRA(const std::filesystem::path& controlNetModel);
// The compiled ControlNet `controlNetModel` stands for in the model folder `modelFolder`: itself,
// or, for a control LoRA, the one the model makes from it (named by the import, so that a control
// LoRA imported again under the same name is made again).
std::filesystem::path controlNetMadeFor(const std::filesystem::path& modelFolder, const std::filesystem::path& controlNetModel);

}  // namespace StableDiffusion
