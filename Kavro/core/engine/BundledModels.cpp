#include "core/engine/BundledModels.h"

#include "core/engine/ImageHelpers.h"
#include "platform/StoredFile.h"

#include <nlohmann/json.hpp>

#include <QPainter>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace Kavro {

namespace fs = std::filesystem;
using StableDiffusion::MLFeatureProvider;
using StableDiffusion::MLModel;
using StableDiffusion::MLMultiArray;
using StableDiffusion::MLShapedArray;

namespace {

// [1, 3, H, W] planes in 0...1 of an image that already has the input's size.
MLShapedArray<float> planarInput(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int width = rgb.width();
    const int height = rgb.height();
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    std::vector<float> values(plane * 3);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * width + x;
            values[at] = qRed(row[x]) / 255.0f;
            values[plane + at] = qGreen(row[x]) / 255.0f;
            values[2 * plane + at] = qBlue(row[x]) / 255.0f;
        }
    }
    return MLShapedArray<float>(std::move(values), {1, 3, height, width});
}

std::pair<int, int> imageInputSize(const MLModel& model, const std::string& name, const fs::path& folder)
{
    const auto* input = model.modelDescription().input(name);
    if (!input || input->shape.size() != 4 || input->shape[0] != 1 || input->shape[1] != 3 || input->shape[2] < 1
        || input->shape[3] < 1)
        throw std::runtime_error("Model " + folder.string() + " has no image input \"" + name + "\" of shape [1, 3, H, W]");
    return {static_cast<int>(input->shape[3]), static_cast<int>(input->shape[2])};
}

std::string firstOutput(const MLModel& model, const fs::path& folder)
{
    const auto& outputs = model.modelDescription().outputs;
    if (outputs.empty())
        throw std::runtime_error("Model " + folder.string() + " declares no output");
    return outputs.front().name;
}

std::vector<std::string> classLabels(const fs::path& folder)
{
    QByteArray bytes;
    try {
        bytes = readStoredFile(folder / "model.json", 4 * 1024 * 1024);
    } catch (const StoredFileError& error) {
        throw std::runtime_error("Model " + folder.string() + ": " + error.reason());
    }
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    const auto description = jsonNestedDeeperThan(text) ? nlohmann::json(nullptr)
                                                        : nlohmann::json::parse(text, nullptr, false);
    const auto found = description.is_object() ? description.find("classLabels") : description.end();
    if (found == description.end() || !found->is_array() || found->empty())
        throw std::runtime_error("Model " + folder.string() + " lists no \"classLabels\"");
    std::vector<std::string> labels;
    for (const auto& label : *found) {
        if (!label.is_string())
            throw std::runtime_error("Model " + folder.string() + " has a class label that is no text");
        labels.push_back(label.get<std::string>());
    }
    return labels;
}

}  // namespace

fs::path bundledModelPath(const fs::path& bundledModelsFolder, const std::string& name)
{
    return bundledModelsFolder / (name + ".mlmodelc");
}

std::vector<std::string> missingBundledModels(const fs::path& bundledModelsFolder)
{
    std::vector<std::string> missing;
    for (const char* name : {nsfwModelName, generalUpscalerModelName, animeUpscalerModelName}) {
        std::error_code error;
        if (!fs::exists(bundledModelPath(bundledModelsFolder, name) / "model.pt", error))
            missing.emplace_back(name);
    }
    return missing;
}

std::string bundledModelsStatus(const fs::path& bundledModelsFolder)
{
    const auto missing = missingBundledModels(bundledModelsFolder);
    if (missing.empty())
        return "Bundled models present in " + bundledModelsFolder.string();
    std::string names;
    for (const auto& name : missing)
        names += (names.empty() ? "" : ", ") + name;
    return "Bundled models missing from " + bundledModelsFolder.string() + ": " + names
           + " (safe-content filter and upscaling unavailable)";
}

// ---------------------------------------------------------------------------------------------
// Classifier

ImageClassifierModel::ImageClassifierModel(std::unique_ptr<MLModel> model, std::vector<std::string> labels)
    : model_(std::move(model)), labels_(std::move(labels)), inputName_("image")
{
}

std::unique_ptr<ImageClassifierModel> ImageClassifierModel::load(const fs::path& folder)
{
    auto model = MLModel::load(folder, StableDiffusion::MLModelConfiguration{});
    auto labels = classLabels(folder);
    std::unique_ptr<ImageClassifierModel> classifier(new ImageClassifierModel(std::move(model), std::move(labels)));
    const auto [width, height] = imageInputSize(*classifier->model_, classifier->inputName_, folder);
    classifier->inputWidth_ = width;
    classifier->inputHeight_ = height;
    classifier->outputName_ = firstOutput(*classifier->model_, folder);
    return classifier;
}

std::vector<std::pair<std::string, float>> ImageClassifierModel::classify(const QImage& image) const
{
    const auto square = squareScaled(image, inputWidth_, inputHeight_);
    if (!square)
        throw std::runtime_error("The image cannot be prepared for the classifier");
    const MLFeatureProvider input({{inputName_, MLMultiArray(planarInput(*square))}});
    MLFeatureProvider output;
    {
        std::lock_guard lock(mutex_);
        output = model_->prediction(input);
    }
    const auto* probabilities = output.featureValue(outputName_);
    if (!probabilities || probabilities->count() != labels_.size())
        throw std::runtime_error("The classifier's output does not hold one value per class label");
    std::vector<std::pair<std::string, float>> classes;
    classes.reserve(labels_.size());
    for (std::size_t i = 0; i < labels_.size(); ++i)
        classes.emplace_back(labels_[i], static_cast<float>(probabilities->scalarAsDouble(i)));
    return classes;
}

// ---------------------------------------------------------------------------------------------
// Image to image

ImageToImageModel::ImageToImageModel(std::unique_ptr<MLModel> model) : model_(std::move(model)) {}

std::unique_ptr<ImageToImageModel> ImageToImageModel::load(const fs::path& folder)
{
    std::unique_ptr<ImageToImageModel> loaded(new ImageToImageModel(MLModel::load(folder, StableDiffusion::MLModelConfiguration{})));
    const auto [width, height] = imageInputSize(*loaded->model_, "input", folder);
    loaded->inputWidth_ = width;
    loaded->inputHeight_ = height;
    loaded->outputName_ = firstOutput(*loaded->model_, folder);
    return loaded;
}

MLFeatureProvider ImageToImageModel::input(const QImage& image) const
{
    QImage canvas(inputWidth_, inputHeight_, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    const double scale = std::min(double(inputWidth_) / image.width(), double(inputHeight_) / image.height());
    const int fittedWidth = std::max(1, static_cast<int>(std::lround(image.width() * scale)));
    const int fittedHeight = std::max(1, static_cast<int>(std::lround(image.height() * scale)));
    const QImage fitted = image.scaled(fittedWidth, fittedHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    {
        QPainter painter(&canvas);
        painter.drawImage(QPoint((inputWidth_ - fittedWidth) / 2, (inputHeight_ - fittedHeight) / 2), fitted);
    }
    return MLFeatureProvider({{"input", MLMultiArray(planarInput(canvas))}});
}

QImage ImageToImageModel::predict(const QImage& image, const StableDiffusion::CancellationToken& cancellation) const
{
    if (image.isNull())
        throw std::runtime_error("No image to upscale");
    const auto features = input(image);
    MLFeatureProvider output;
    {
        std::lock_guard lock(mutex_);
        if (cancellation.isCancelled())
            return {};
        output = model_->prediction(features);
    }
    if (cancellation.isCancelled())
        return {};
    const auto* result = output.featureValue(outputName_);
    if (!result || result->shape().size() != 4 || result->shape()[0] != 1 || result->shape()[1] != 3)
        throw std::runtime_error("The model's output is not one image [1, 3, H, W]");
    const auto planes = result->shapedArray<float>();
    const int height = static_cast<int>(result->shape()[2]);
    const int width = static_cast<int>(result->shape()[3]);
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    const float* values = planes.scalars().data();
    QImage picture(width, height, QImage::Format_RGB32);
    if (picture.isNull())
        throw std::runtime_error("The upscaled image cannot be allocated");
    // Rounded to nearest; clamping first also turns NaN into 0. Written straight as 0xffRRGGBB
    // words: this loop touches every output pixel, so it stays a few operations a pixel.
    const auto toByte = [](float value) -> std::uint32_t {
        const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
        return static_cast<std::uint32_t>(clamped * 255.0f + 0.5f);
    };
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(picture.scanLine(y));
        const float* red = values + static_cast<std::size_t>(y) * width;
        const float* green = red + plane;
        const float* blue = green + plane;
        for (int x = 0; x < width; ++x)
            row[x] = 0xff000000u | (toByte(red[x]) << 16) | (toByte(green[x]) << 8) | toByte(blue[x]);
    }
    return picture;
}

}  // namespace Kavro
