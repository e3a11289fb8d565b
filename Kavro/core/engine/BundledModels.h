#pragma once

// The image models that ship inside the application: the NSFW classifier and the two Real-ESRGAN
// upscalers. They are compiled model folders ("NSFW.mlmodelc" ...) in the bundled-models folder,
// run through the library's model runtime by two small wrappers that do the image handling the
// platform's vision framework would do: fitting the picture to the model's input and reading its
// answer back.

#include <QImage>
#include <QString>

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/MLModel.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Kavro {

inline constexpr const char* nsfwModelName = "NSFW";
inline constexpr const char* generalUpscalerModelName = "realesrgan512";
inline constexpr const char* animeUpscalerModelName = "realesrganAnime512";

// "<folder>/<name>.mlmodelc".
std::filesystem::path bundledModelPath(const std::filesystem::path& bundledModelsFolder, const std::string& name);

// Which of the three bundled models are missing from the folder: empty when all are there.
std::vector<std::string> missingBundledModels(const std::filesystem::path& bundledModelsFolder);
// One line for the start-up log: all present, or which are missing and where they were looked for.
std::string bundledModelsStatus(const std::filesystem::path& bundledModelsFolder);

// An image classifier: input "image", float32 [1, 3, H, W], RGB in 0...1. The image is cut to the
// centre square of its short side and scaled to H × W. The first output is one probability per
// class, labelled by the "classLabels" list of the folder's model.json. Safe to share between
// threads: predictions are serialised.
class ImageClassifierModel {
public:
    // Throws MLModelError or std::runtime_error when the folder is missing, does not load, or its
    // description has no usable image input, output or labels.
    static std::unique_ptr<ImageClassifierModel> load(const std::filesystem::path& folder);

    // Label and confidence of every class, in the model's label order. Throws when the prediction
    // fails or its output does not hold one value per label.
    std::vector<std::pair<std::string, float>> classify(const QImage& image) const;
    const StableDiffusion::MLModel& model() const { return *model_; }

private:
    ImageClassifierModel(std::unique_ptr<StableDiffusion::MLModel> model, std::vector<std::string> labels);

    std::unique_ptr<StableDiffusion::MLModel> model_;
    std::vector<std::string> labels_;
    std::string inputName_;
    std::string outputName_;
    int inputWidth_ = 0;
    int inputHeight_ = 0;
    mutable std::mutex mutex_;
};

// An image-to-image model: input "input", float32 [1, 3, H, W] in 0...1, the whole image fitted
// into it (scale-fit) and centred on black; the first output [1, 3, H', W'] in 0...1 is read back
// as an opaque image, clamped and rounded to 8 bits. Predictions are serialised.
class ImageToImageModel {
public:
    static std::unique_ptr<ImageToImageModel> load(const std::filesystem::path& folder);

    // A null image when `cancellation` stopped it.
    QImage predict(const QImage& image, const StableDiffusion::CancellationToken& cancellation = {}) const;
    const StableDiffusion::MLModel& model() const { return *model_; }

    // The scale-fit input as the model receives it.
    StableDiffusion::MLFeatureProvider input(const QImage& image) const;

private:
    explicit ImageToImageModel(std::unique_ptr<StableDiffusion::MLModel> model);

    std::unique_ptr<StableDiffusion::MLModel> model_;
    int inputWidth_ = 0;
    int inputHeight_ = 0;
    std::string outputName_;
    mutable std::mutex mutex_;
};

}  // namespace Kavro
