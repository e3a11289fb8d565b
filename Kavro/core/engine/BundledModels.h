#pragma once

// The image models that ship inside the application: the NSFW classifier and the two Real-ESRGAN
// upscalers. They are compiled model folders ("NSFW.mlmodelc" ...) in the bundled-models folder,
// run through the library's model runtime by two small wrappers that do the image handling the
// platform's vision framework would do: fitting the picture to the model's input and reading its
// answer back.

#include <QImage>
#include <QSize>
#include <QString>

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/MLModel.h>

class QTemporaryDir;

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // description has no usable image input, output or labels. With `decisionsFolder`, the
    // program runs through a folder of that name inside it, where its precision decision is kept
    // rather than beside the bundled model.
    static std::unique_ptr<ImageClassifierModel> load(const std::filesystem::path& folder,
                                                      const std::filesystem::path& decisionsFolder = {});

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

// How an image-to-image model may run in pieces: square windows of `side` pixels of its input,
// each contributing only the part at least `margin` pixels away from its edges (less only where
// the window's edge is the input's own edge). A fully convolutional model then gives, within
// rounding, the same picture as in one call, while each call is shorter and smaller.
struct ImageTiling {
    int side = 0;
    int margin = 0;
};

// One window along one axis: where it starts, and the span [keepBegin, keepEnd) it contributes.
struct TileSpan {
    int window = 0;
    int keepBegin = 0;
    int keepEnd = 0;
    bool operator==(const TileSpan&) const = default;
};

// The fewest windows of `side` that cover [0, length) as above: one window [0, length) when
// `side` is at least `length`. Throws std::invalid_argument when `side` is not more than twice
// `margin` (no window could keep anything) or `length` is below 1.
std::vector<TileSpan> tileSpans(int length, int side, int margin);

// [1, 3, H, W] planes in 0...1 of an image, at its own size.
StableDiffusion::MLShapedArray<float> planarInput(const QImage& image);
// The output `name` [1, 3, H, W] as an opaque 8-bit image, clamped and rounded.
QImage outputImage(const StableDiffusion::MLFeatureProvider& output, const std::string& name);

// Runs an image-to-image `model` (input "input") on `canvas` window by window: windows of
// `window` (no larger than the canvas) as tileSpans lays them with `margin`, each call under
// `serialised`, the kept parts joined into one image as many times larger as the output is. A
// null image when `cancellation` stopped it, between windows or inside the one in hand.
QImage predictInWindows(const StableDiffusion::MLModel& model, std::mutex& serialised, const QImage& canvas, QSize window,
                        int margin, const std::string& outputName, const StableDiffusion::CancellationToken& cancellation,
                        const std::function<void(int done, int total)>& progress);

// An image-to-image model: input "input", float32 [1, 3, H, W] in 0...1, the whole image fitted
// into it (scale-fit) and centred on black; the first output [1, 3, H', W'] in 0...1 is read back
// as an opaque image, clamped and rounded to 8 bits. Predictions are serialised.
class ImageToImageModel {
public:
    // Reports windows done out of windows in all, on the predicting thread.
    using Progress = std::function<void(int done, int total)>;

    // With `tiling` (and an input larger than its side, and an output a whole multiple of the
    // input), predictions run window by window: the program is loaded declared at the window's
    // size through a folder of its own, kept in `windowsFolder` from one start to the next with
    // the precision decision made for it (a scratch folder that lives as long as the model when
    // none is given or it cannot be kept). `configuration` chooses the precision (the default:
    // mixed where the CPU has bfloat16 and the first call allows it).
    static std::unique_ptr<ImageToImageModel> load(const std::filesystem::path& folder,
                                                   std::optional<ImageTiling> tiling = std::nullopt,
                                                   StableDiffusion::MLModelConfiguration configuration = {},
                                                   const std::filesystem::path& windowsFolder = {});
    ~ImageToImageModel();

    // A null image when `cancellation` stopped it, between windows or inside the one in hand.
    QImage predict(const QImage& image, const StableDiffusion::CancellationToken& cancellation = {},
                   const Progress& progress = {}) const;
    const StableDiffusion::MLModel& model() const { return *model_; }
    // Windows a prediction runs in (1: the whole input in one call).
    int tileCount() const;

    // The scale-fit input, the whole of it, before any windowing.
    QImage fittedInput(const QImage& image) const;
    // The same as the features of one whole-input call.
    StableDiffusion::MLFeatureProvider input(const QImage& image) const;

private:
    explicit ImageToImageModel(std::unique_ptr<StableDiffusion::MLModel> model);

    std::unique_ptr<StableDiffusion::MLModel> model_;
    std::unique_ptr<QTemporaryDir> scratch_;
    // The declared input the image is fitted into, and the window the program runs on.
    int inputWidth_ = 0;
    int inputHeight_ = 0;
    int windowWidth_ = 0;
    int windowHeight_ = 0;
    int margin_ = 0;
    std::string outputName_;
    mutable std::mutex mutex_;
};

}  // namespace Kavro
