#include "core/engine/BundledModels.h"

#include "core/engine/ImageHelpers.h"
#include "platform/StoredFile.h"

#include <nlohmann/json.hpp>

#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace Kavro {

namespace fs = std::filesystem;
using StableDiffusion::MLFeatureProvider;
using StableDiffusion::MLModel;
using StableDiffusion::MLMultiArray;
using StableDiffusion::MLShapedArray;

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

namespace {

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

namespace {
bool linkedModelFolder(const fs::path& into, const fs::path& program, const std::string& description);
}  // namespace

std::unique_ptr<ImageClassifierModel> ImageClassifierModel::load(const fs::path& folder, const fs::path& decisionsFolder)
{
    // The bundled folder belongs to the installation (read-only there, replaced by an update); the
    // program runs through a folder of the app's own, where its precision decision stays from one
    // start to the next. Where that folder cannot be made, it runs from the bundled one.
    fs::path runFrom = folder;
    if (!decisionsFolder.empty()) {
        std::error_code error;
        const fs::path program = fs::absolute(folder / "model.pt", error);
        std::optional<QByteArray> description;
        try {
            description = readStoredFile(folder / "model.json", 4 * 1024 * 1024);
        } catch (const std::exception&) {
            // The plain load says what is wrong.
        }
        const fs::path linked = decisionsFolder / folder.filename();
        if (!error && description && fs::is_regular_file(program, error)
            && linkedModelFolder(linked, program, description->toStdString()))
            runFrom = linked;
    }
    auto model = MLModel::load(runFrom, StableDiffusion::MLModelConfiguration{});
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

std::vector<TileSpan> tileSpans(int length, int side, int margin)
{
    if (length < 1 || margin < 0)
        throw std::invalid_argument("No tiling of a length of " + std::to_string(length));
    if (side >= length)
        return {{0, 0, length}};
    if (side <= 2 * margin)
        throw std::invalid_argument("No window of " + std::to_string(side) + " keeps anything with a margin of "
                                    + std::to_string(margin));
    // Even spans, as few as fit: a window starts `margin` before its span, pushed back inside
    // the input at either end, where the input's own edge needs no margin.
    for (int count = 2; count <= length; ++count) {
        std::vector<TileSpan> spans;
        bool fits = true;
        for (int i = 0; i < count && fits; ++i) {
            const int begin = static_cast<int>(std::int64_t(i) * length / count);
            const int end = static_cast<int>(std::int64_t(i + 1) * length / count);
            const int window = std::clamp(begin - margin, 0, length - side);
            fits = window <= begin && window + side >= std::min(end + margin, length);
            spans.push_back({window, begin, end});
        }
        if (fits)
            return spans;
    }
    throw std::invalid_argument("No tiling fits");  // not reached: one-pixel spans always fit
}

QImage outputImage(const MLFeatureProvider& output, const std::string& name)
{
    const auto* result = output.featureValue(name);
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

QImage predictInWindows(const MLModel& model, std::mutex& serialised, const QImage& canvas, QSize window, int margin,
                        const std::string& outputName, const StableDiffusion::CancellationToken& cancellation,
                        const std::function<void(int, int)>& progress)
{
    const int windowWidth = window.width(), windowHeight = window.height();
    const auto columns = tileSpans(canvas.width(), windowWidth, margin);
    const auto rows = tileSpans(canvas.height(), windowHeight, margin);
    const int total = static_cast<int>(columns.size() * rows.size());
    QImage result;
    int scale = 0;
    int done = 0;
    for (const auto& row : rows)
        for (const auto& column : columns) {
            if (cancellation.isCancelled())
                return {};
            const MLFeatureProvider features(
                {{"input", MLMultiArray(planarInput(canvas.copy(column.window, row.window, windowWidth, windowHeight)))}});
            MLFeatureProvider output;
            {
                std::lock_guard lock(serialised);
                // A Cancel or a quit stops the window in hand too, not only the ones after it.
                const StableDiffusion::MLCancellationScope stoppable(cancellation);
                try {
                    output = model.prediction(features);
                } catch (const StableDiffusion::MLModelError& error) {
                    if (error.kind() == StableDiffusion::MLModelError::Kind::cancelled)
                        return {};
                    throw;
                }
            }
            QImage piece = outputImage(output, outputName);
            if (total == 1) {
                result = std::move(piece);
            } else {
                if (result.isNull()) {
                    scale = piece.width() / windowWidth;
                    if (scale < 1 || piece.width() != windowWidth * scale || piece.height() != windowHeight * scale)
                        throw std::runtime_error("The model's output is no whole multiple of its input");
                    result = QImage(canvas.width() * scale, canvas.height() * scale, QImage::Format_RGB32);
                    if (result.isNull())
                        throw std::runtime_error("The upscaled image cannot be allocated");
                } else if (piece.size() != QSize(windowWidth * scale, windowHeight * scale)) {
                    throw std::runtime_error("The model's output changed size between windows");
                }
                const int left = column.keepBegin * scale;
                const std::size_t bytes = std::size_t(column.keepEnd - column.keepBegin) * scale * sizeof(QRgb);
                for (int y = row.keepBegin * scale; y < row.keepEnd * scale; ++y)
                    std::memcpy(reinterpret_cast<QRgb*>(result.scanLine(y)) + left,
                                reinterpret_cast<const QRgb*>(piece.constScanLine(y - row.window * scale))
                                    + (left - column.window * scale),
                                bytes);
            }
            if (progress)
                progress(++done, total);
        }
    if (cancellation.isCancelled())
        return {};
    return result;
}

namespace {

// Writes `text` to `file` unless it holds it already: a rewritten description would look like
// another model to the precision decision kept beside it.
bool keepFileHolding(const fs::path& file, const std::string& text)
{
    {
        std::ifstream in(file, std::ios::binary);
        if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text)
            return true;
    }
    const fs::path partial = file.string() + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    std::error_code error;
    if (!out || (fs::rename(partial, file, error), error)) {
        fs::remove(partial, error);
        return false;
    }
    return true;
}

// Makes `into` a compiled model folder running `program` (linked in, so the record made there
// holds only while the bundled program is the one it was made for) as `description` declares it.
// False when it cannot.
bool linkedModelFolder(const fs::path& into, const fs::path& program, const std::string& description)
{
    std::error_code error;
    fs::create_directories(into, error);
    const fs::path link = into / "model.pt";
    if (error || fs::read_symlink(link, error) != program) {
        fs::remove(link, error);
        error.clear();
        fs::create_symlink(program, link, error);
    }
    return !error && keepFileHolding(into / "model.json", description);
}

// Where the windowed form of a model lives: the program linked in, the description declaring the
// input at the window's size and the output at as many times it as the original. In `keptIn`
// when given, where it stays from one start to the next with the precision decision made for it;
// else in a scratch folder that lives as long as the model.
struct WindowedFolder {
    fs::path path;
    std::unique_ptr<QTemporaryDir> scratch;
};

// None when the input is not larger than the window, the output no whole multiple of it, or the
// folder cannot be made.
std::optional<WindowedFolder> windowedFolder(const fs::path& folder, int side, const fs::path& keptIn)
{
    StableDiffusion::MLModelDescription declared;
    try {
        declared = StableDiffusion::readModelDescription(folder / "model.json");
    } catch (const std::exception&) {
        return std::nullopt;  // the plain load says what is wrong
    }
    const auto* input = declared.input("input");
    const auto& outputs = declared.outputs;
    std::error_code error;
    if (!input || outputs.empty() || input->shape.size() != 4 || outputs.front().shape.size() != 4
        || input->shape[2] < 1 || input->shape[3] < 1 || !fs::is_regular_file(folder / "model.pt", error))
        return std::nullopt;  // the plain load says what is wrong
    const auto height = input->shape[2], width = input->shape[3];
    const auto outHeight = outputs.front().shape[2], outWidth = outputs.front().shape[3];
    if (width <= side && height <= side)
        return std::nullopt;
    if (outWidth % width != 0 || outHeight % height != 0 || outWidth / width != outHeight / height)
        return std::nullopt;
    const auto scale = outWidth / width;

    nlohmann::json description;
    try {
        const QByteArray bytes = readStoredFile(folder / "model.json", 4 * 1024 * 1024);
        description = nlohmann::json::parse(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        for (auto& feature : description.at("inputs"))
            if (feature.at("name") == "input")
                feature["shape"] = {1, 3, std::min<std::int64_t>(side, height), std::min<std::int64_t>(side, width)};
        auto& output = description.at("outputs").at(0);
        output["shape"] = {1, 3, std::min<std::int64_t>(side, height) * scale, std::min<std::int64_t>(side, width) * scale};
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const fs::path program = fs::absolute(folder / "model.pt", error);
    if (error)
        return std::nullopt;

    WindowedFolder windowed;
    if (!keptIn.empty()) {
        windowed.path = keptIn / (folder.filename().string() + "-window-" + std::to_string(side));
        if (linkedModelFolder(windowed.path, program, description.dump(2)))
            return windowed;
        // A folder that cannot be kept: the model runs from a scratch one, and checks in every start.
    }
    windowed.scratch = std::make_unique<QTemporaryDir>();
    if (!windowed.scratch->isValid())
        return std::nullopt;
    windowed.path = windowed.scratch->path().toStdString();
    fs::create_symlink(program, windowed.path / "model.pt", error);
    if (error || !keepFileHolding(windowed.path / "model.json", description.dump(2)))
        return std::nullopt;
    return windowed;
}

}  // namespace

ImageToImageModel::ImageToImageModel(std::unique_ptr<MLModel> model) : model_(std::move(model)) {}

ImageToImageModel::~ImageToImageModel()
{
    model_.reset();  // before its scratch folder goes
}

std::unique_ptr<ImageToImageModel> ImageToImageModel::load(const fs::path& folder, std::optional<ImageTiling> tiling,
                                                           StableDiffusion::MLModelConfiguration configuration,
                                                           const fs::path& windowsFolder)
{
    std::optional<WindowedFolder> windowedAt;
    if (tiling && tiling->margin >= 0 && tiling->side > 2 * tiling->margin)
        windowedAt = windowedFolder(folder, tiling->side, windowsFolder);
    if (!windowedAt) {
        std::unique_ptr<ImageToImageModel> loaded(new ImageToImageModel(MLModel::load(folder, configuration)));
        std::tie(loaded->inputWidth_, loaded->inputHeight_) = imageInputSize(*loaded->model_, "input", folder);
        loaded->windowWidth_ = loaded->inputWidth_;
        loaded->windowHeight_ = loaded->inputHeight_;
        loaded->outputName_ = firstOutput(*loaded->model_, folder);
        return loaded;
    }
    const fs::path windowed = windowedAt->path;
    std::unique_ptr<ImageToImageModel> loaded(new ImageToImageModel(MLModel::load(windowed, configuration)));
    loaded->scratch_ = std::move(windowedAt->scratch);
    const auto declared = StableDiffusion::readModelDescription(folder / "model.json");
    const auto* input = declared.input("input");
    loaded->inputWidth_ = static_cast<int>(input->shape[3]);
    loaded->inputHeight_ = static_cast<int>(input->shape[2]);
    std::tie(loaded->windowWidth_, loaded->windowHeight_) = imageInputSize(*loaded->model_, "input", windowed);
    loaded->margin_ = tiling->margin;
    loaded->outputName_ = firstOutput(*loaded->model_, windowed);
    return loaded;
}

int ImageToImageModel::tileCount() const
{
    return static_cast<int>(tileSpans(inputWidth_, windowWidth_, margin_).size()
                            * tileSpans(inputHeight_, windowHeight_, margin_).size());
}

QImage ImageToImageModel::fittedInput(const QImage& image) const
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
    return canvas;
}

MLFeatureProvider ImageToImageModel::input(const QImage& image) const
{
    return MLFeatureProvider({{"input", MLMultiArray(planarInput(fittedInput(image)))}});
}

QImage ImageToImageModel::predict(const QImage& image, const StableDiffusion::CancellationToken& cancellation,
                                  const Progress& progress) const
{
    if (image.isNull())
        throw std::runtime_error("No image to upscale");
    return predictInWindows(*model_, mutex_, fittedInput(image), QSize(windowWidth_, windowHeight_), margin_, outputName_,
                            cancellation, progress);
}

}  // namespace Kavro
