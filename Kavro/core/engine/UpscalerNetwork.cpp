#include "core/engine/UpscalerNetwork.h"

#include "core/engine/BundledModels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Kavro {

using StableDiffusion::UpscalerArchitecture;

namespace {

constexpr int largestTile = 1024;
// Past what the budget's estimate counts (the convolutions' own scratch, the runtime's copies).
constexpr double workspaceFactor = 2.0;

// Bytes of activations alive at once per input pixel, in 32-bit floats.
double bytesPerPixel(const UpscalerArchitecture& a)
{
    const double s2 = double(a.scale) * a.scale;
    if (a.kind == UpscalerArchitecture::Kind::compact) {
        // Two feature maps at the input's size; the shuffled output, its source and the enlarged input.
        return 4.0 * (2.0 * a.features + 3.0 * 3.0 * s2);
    }
    // The trunk keeps its input, a block's input and a dense block's concatenation (with its
    // layers' outputs); the last enlargement and the high-resolution convolution hold three maps
    // of the features at the output's size.
    const double folded = double(a.unshuffle) * a.unshuffle;
    return 4.0 * ((3.0 * a.features + 2.0 * (a.features + 4.0 * a.growth)) / folded + 3.0 * a.features * s2 + 3.0 * s2);
}

}  // namespace

int UpscalerNetwork::tileMargin(const UpscalerArchitecture& a)
{
    // The compact network sees (convolutions + 2) input pixels around each: a margin that wide
    // gives exactly what one whole call gives. RRDBNet's reach is far wider on paper, but what
    // the padding at a tile's edge changes fades within a few dozen pixels.
    if (a.kind == UpscalerArchitecture::Kind::compact)
        return std::min(a.blocks + 2, 64);
    return 24;
}

int UpscalerNetwork::tileSide(const UpscalerArchitecture& a, std::int64_t budget)
{
    const int smallest = std::max(64, (2 * tileMargin(a) + 32 + 7) / 8 * 8);
    const double pixels = double(std::max<std::int64_t>(budget, 0)) / (bytesPerPixel(a) * workspaceFactor);
    const int side = static_cast<int>(std::min(std::sqrt(pixels), double(largestTile))) / 8 * 8;
    return std::max(side, smallest);
}

std::unique_ptr<UpscalerNetwork> UpscalerNetwork::load(const std::filesystem::path& folder,
                                                       StableDiffusion::MLModelConfiguration configuration,
                                                       std::int64_t memoryBudget)
{
    std::unique_ptr<UpscalerNetwork> network(new UpscalerNetwork);
    network->architecture_ = StableDiffusion::importedUpscalerArchitecture(folder);
    network->model_ = StableDiffusion::MLModel::load(folder, configuration);
    network->tileSide_ = tileSide(network->architecture_, memoryBudget);
    network->margin_ = tileMargin(network->architecture_);
    return network;
}

int UpscalerNetwork::tileCount(int width, int height) const
{
    if (width < 1 || height < 1)
        return 0;
    return static_cast<int>(tileSpans(width, tileSide_, margin_).size() * tileSpans(height, tileSide_, margin_).size());
}

QImage UpscalerNetwork::predict(const QImage& image, const StableDiffusion::CancellationToken& cancellation,
                                const Progress& progress, int tile) const
{
    if (image.isNull())
        throw std::runtime_error("No image to upscale");
    const int side = tile > 2 * margin_ ? tile : tileSide_;
    const std::int64_t outputPixels = std::int64_t(image.width()) * image.height() * scale() * scale();
    // Four bytes a pixel: what one image can hold.
    if (outputPixels > (std::int64_t(1) << 29))
        throw std::runtime_error("The upscaled picture would be " + std::to_string(image.width() * std::int64_t(scale())) + " × " +
                                 std::to_string(image.height() * std::int64_t(scale())) + " pixels, more than one picture can hold");
    const QImage canvas = image.convertToFormat(QImage::Format_RGB32);
    return predictInWindows(*model_, mutex_, canvas, QSize(std::min(side, canvas.width()), std::min(side, canvas.height())), margin_,
                            "output", cancellation, progress);
}

}  // namespace Kavro
