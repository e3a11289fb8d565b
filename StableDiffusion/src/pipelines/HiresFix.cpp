#include <StableDiffusion/HiresFix.h>

#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/Scheduler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace StableDiffusion {

namespace {

// The source cell (or the two cells and the second's weight) of output index `i` on an axis.
struct Sample {
    int lower;
    int upper;
    float weight;  // of `upper`
};

Sample sampleAt(int i, int in, int out, LatentUpscale mode) {
    // In 32-bit floats throughout, as torch computes the source positions.
    const float scale = static_cast<float>(in) / static_cast<float>(out);
    switch (mode) {
        case LatentUpscale::nearest: {
            const int cell = std::min(static_cast<int>(std::floor(static_cast<float>(i) * scale)), in - 1);
            return {cell, cell, 0.0f};
        }
        case LatentUpscale::nearestExact: {
            const int cell = std::min(static_cast<int>(std::floor((static_cast<float>(i) + 0.5f) * scale)), in - 1);
            return {cell, cell, 0.0f};
        }
        case LatentUpscale::bilinear:
            break;
    }
    // As torch computes it in 32-bit floats: the source coordinate clamped at 0, its floor, the
    // next cell (the last one at the edge) and the fraction between them.
    const float source = std::max(0.0f, scale * (static_cast<float>(i) + 0.5f) - 0.5f);
    const int lower = std::min(static_cast<int>(source), in - 1);
    const int upper = lower < in - 1 ? lower + 1 : lower;
    return {lower, upper, source - static_cast<float>(lower)};
}

}  // namespace

MLShapedArray<float> upscaledLatent(const MLShapedArray<float>& latent, int height, int width, LatentUpscale mode) {
    const Shape& shape = latent.shape();
    if (shape.size() != 4 || shape[2] < 1 || shape[3] < 1 || height < 1 || width < 1) {
        throw ShapeError("latents to enlarge must be [N, C, h, w] and the new size positive, got " + describeShape(shape));
    }
    const int planes = shape[0] * shape[1], inHeight = shape[2], inWidth = shape[3];
    std::vector<Sample> rows(static_cast<std::size_t>(height)), columns(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = sampleAt(y, inHeight, height, mode);
    for (int x = 0; x < width; ++x) columns[static_cast<std::size_t>(x)] = sampleAt(x, inWidth, width, mode);
    const auto in = latent.scalars();
    return MLShapedArray<float>::filled({shape[0], shape[1], height, width}, [&](std::span<float> out) {
        for (int p = 0; p < planes; ++p) {
            const float* plane = in.data() + static_cast<std::size_t>(p) * inHeight * inWidth;
            float* target = out.data() + static_cast<std::size_t>(p) * height * width;
            for (int y = 0; y < height; ++y) {
                const Sample& r = rows[static_cast<std::size_t>(y)];
                const float* top = plane + static_cast<std::size_t>(r.lower) * inWidth;
                const float* bottom = plane + static_cast<std::size_t>(r.upper) * inWidth;
                for (int x = 0; x < width; ++x) {
                    const Sample& c = columns[static_cast<std::size_t>(x)];
                    const float upperRow = (1.0f - c.weight) * top[c.lower] + c.weight * top[c.upper];
                    const float lowerRow = (1.0f - c.weight) * bottom[c.lower] + c.weight * bottom[c.upper];
                    target[static_cast<std::size_t>(y) * width + x] = (1.0f - r.weight) * upperRow + r.weight * lowerRow;
                }
            }
        }
    });
}

PartialSchedule secondPassSchedule(int steps, float strength) {
    if (!(strength >= 0.0f && strength <= 1.0f)) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::strength, std::to_string(strength));
    }
    if (steps < 1 || steps > maximumStepCount) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::stepCount, std::to_string(steps));
    }
    if (strength == 0.0f) return {steps, 0.0f};
    // In double precision, as the web UI divides; a schedule past the schedulers' longest is cut
    // to it, the steps still the last of it.
    const double scheduled = std::floor(static_cast<double>(steps) / std::min(static_cast<double>(strength), 0.999));
    const int stepCount = static_cast<int>(std::clamp(scheduled, static_cast<double>(steps), static_cast<double>(maximumStepCount)));
    // The smallest share whose product with the schedule, in single precision as the schedulers
    // take it, truncates to `steps`.
    float share = static_cast<float>(steps) / static_cast<float>(stepCount);
    while (static_cast<int>(share * static_cast<float>(stepCount)) < steps) share = std::nextafter(share, 2.0f);
    return {stepCount, std::min(share, 1.0f)};
}

float webUIImageToImageStrength(int steps, float strength) {
    if (!(strength > 0.0f) || steps < 1) return strength;
    const int run = std::min(static_cast<int>(std::min(static_cast<double>(strength), 0.999) * steps) + 1, steps);
    float share = static_cast<float>(run) / static_cast<float>(steps);
    while (static_cast<int>(share * static_cast<float>(steps)) < run) share = std::nextafter(share, 2.0f);
    return std::min(share, 1.0f);
}

CoveringEnlargement coveringEnlargement(ImageSize firstPass, ImageSize target) {
    if (firstPass.width < 1 || firstPass.height < 1 || target.width < 1 || target.height < 1) {
        throw ShapeError("a two-pass run's sizes must be positive, got " + std::to_string(firstPass.width) + "x" +
                         std::to_string(firstPass.height) + " to " + std::to_string(target.width) + "x" +
                         std::to_string(target.height));
    }
    const auto w = static_cast<std::int64_t>(firstPass.width), h = static_cast<std::int64_t>(firstPass.height);
    const auto tw = static_cast<std::int64_t>(target.width), th = static_cast<std::int64_t>(target.height);
    if (w * th == tw * h) return {target, 0, 0};
    // Wider than the first pass: the target's width, the height following; else the other way.
    const bool wider = w * th < tw * h;
    const ImageSize enlarged = wider ? ImageSize{target.width, static_cast<int>(tw * h / w)}
                                     : ImageSize{static_cast<int>(th * w / h), target.height};
    const int excessColumns = (enlarged.width - target.width) / latentScale;
    const int excessRows = (enlarged.height - target.height) / latentScale;
    return {enlarged, excessColumns / 2, excessRows / 2};
}

PipelineConfiguration HiresFix::secondPass(const PipelineConfiguration& firstPass) const {
    PipelineConfiguration second = firstPass;
    second.width = width;
    second.height = height;
    const PartialSchedule schedule = secondPassSchedule(steps > 0 ? steps : firstPass.stepCount, denoisingStrength);
    second.stepCount = schedule.stepCount;
    second.strength = schedule.strength;
    second.startingImage.reset();
    second.startingLatent.reset();
    second.maskImage.reset();
    return second;
}

namespace {

// Why a second pass of `width` x `height` is refused whatever the model: sides off the grid or
// below the smallest (the model's own rule is its pipeline's to check).
void requireSecondPassSize(int width, int height) {
    for (const auto& [name, side] : {std::pair{"width", width}, std::pair{"height", height}}) {
        if (side < smallestImageSide || side % imageSizeStep != 0) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            throw PipelineArgumentError(PipelineArgumentError::Kind::imageSize, size,
                                        "the second pass's image size " + size + ": " + name + " " + std::to_string(side) +
                                            " is not a multiple of " + std::to_string(imageSizeStep) + " from " +
                                            std::to_string(smallestImageSide));
        }
    }
}

// [N, C, height, width] of `latent` from row `top` and column `left`.
MLShapedArray<float> croppedLatent(const MLShapedArray<float>& latent, int top, int left, int height, int width) {
    const Shape& shape = latent.shape();
    if (top == 0 && left == 0 && shape[2] == height && shape[3] == width) return latent;
    const int planes = shape[0] * shape[1], inHeight = shape[2], inWidth = shape[3];
    const auto in = latent.scalars();
    return MLShapedArray<float>::filled({shape[0], shape[1], height, width}, [&](std::span<float> out) {
        for (int p = 0; p < planes; ++p) {
            for (int y = 0; y < height; ++y) {
                const float* row = in.data() + (static_cast<std::size_t>(p) * inHeight + static_cast<std::size_t>(top + y)) * inWidth + left;
                std::copy(row, row + width, out.data() + (static_cast<std::size_t>(p) * height + static_cast<std::size_t>(y)) * width);
            }
        }
    });
}

CGImage croppedImage(const CGImage& image, int x, int y, int width, int height) {
    if (x == 0 && y == 0 && image.width() == width && image.height() == height) return image;
    if (x < 0 || y < 0 || x + width > image.width() || y + height > image.height()) {
        throw ShapeError("the enlarged first pass of " + std::to_string(image.width()) + "x" + std::to_string(image.height()) +
                         " does not cover " + std::to_string(width) + "x" + std::to_string(height));
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int row = 0; row < height; ++row) {
        const auto source = image.pixels().subspan(static_cast<std::size_t>(y + row) * image.bytesPerRow() + static_cast<std::size_t>(x) * 4,
                                                   static_cast<std::size_t>(width) * 4);
        std::copy(source.begin(), source.end(), pixels.begin() + static_cast<std::ptrdiff_t>(row) * width * 4);
    }
    return CGImage(width, height, static_cast<std::size_t>(width) * 4, std::move(pixels));
}

}  // namespace

PipelineImages generateImagesWithHiresFix(const StableDiffusionPipelineProtocol& pipeline,
                                          const PipelineConfiguration& configuration, const HiresFix& hires,
                                          const PipelineProgressHandler& progressHandler) {
    if (configuration.imageCount != 1) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(configuration.imageCount),
                                    "a two-pass run makes one image at a time, not " +
                                        std::to_string(configuration.imageCount));
    }
    // Every argument of both passes is checked before the first step: nothing is enlarged, and no
    // first pass runs, for a second pass that would be refused.
    if (hires.steps < 0) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::stepCount, std::to_string(hires.steps),
                                    "the second pass's step count " + std::to_string(hires.steps) + " is below 0");
    }
    requireSecondPassSize(hires.width, hires.height);
    PipelineConfiguration second = hires.secondPass(configuration);
    pipeline.requireRunnable(configuration);
    {
        // As it will run: image-to-image from the enlarged start.
        PipelineConfiguration started = second;
        if (second.strength < 1.0f) started.startingLatent = MLShapedArray<float>(0.0f, {1, 4, 1, 1});
        pipeline.requireRunnable(started);
    }
    // The second pass's steps, as its scheduler will trim them, so that the first pass's reports
    // already count both; a step count it refuses is refused before anything runs.
    const auto secondScheduler = makeSchedulers(1, second);
    const int secondSteps =
        secondScheduler.front()->stepsIn(secondScheduler.front()->calculateTimesteps(std::optional<float>(second.strength)));

    PipelineConfiguration first = configuration;
    first.disableSafety = true;
    const bool throughImage = static_cast<bool>(hires.enlargeImage);
    if (!throughImage) first.useDenoisedIntermediates = true;
    std::vector<MLShapedArray<float>> firstLatents;
    int firstSteps = 0;
    bool firstFinished = false;
    const auto firstImages = pipeline.generateImages(first, [&](const PipelineProgress& progress) {
        firstSteps = progress.stepCount;
        const bool last = progress.step + 1 == progress.stepCount;
        if (progressHandler) {
            PipelineProgress combined = progress;
            combined.stepCount = progress.stepCount + secondSteps;
            if (!progressHandler(combined)) return false;
        }
        if (!last || throughImage) return true;
        // The latents the pass would decode: enlarged instead, so the pass stops before decoding.
        firstLatents = progress.currentLatentSamples;
        firstFinished = true;
        return false;
    });
    if (configuration.cancellation.isCancelled()) return {};

    const ImageSize target{hires.width, hires.height};
    if (throughImage) {
        if (firstImages.empty()) return {};
        if (firstImages.size() != 1 || !firstImages.front()) return {};
        const CGImage& image = *firstImages.front();
        const CoveringEnlargement cover = coveringEnlargement({image.width(), image.height()}, target);
        second.startingImage = croppedImage(hires.enlargeImage(image, cover.enlarged.width, cover.enlarged.height),
                                            cover.cropLeft * latentScale, cover.cropTop * latentScale, target.width,
                                            target.height);
    } else {
        if (!firstFinished || firstLatents.size() != 1 || firstLatents.front().shape().size() != 4) return {};
        const Shape& shape = firstLatents.front().shape();
        const CoveringEnlargement cover =
            coveringEnlargement({shape[3] * latentScale, shape[2] * latentScale}, target);
        const auto enlarged = upscaledLatent(firstLatents.front(), cover.enlarged.height / latentScale,
                                             cover.enlarged.width / latentScale, hires.latentUpscale);
        second.startingLatent = croppedLatent(enlarged, cover.cropTop, cover.cropLeft, target.height / latentScale,
                                              target.width / latentScale);
    }
    return pipeline.generateImages(second, [&](const PipelineProgress& progress) {
        if (!progressHandler) return true;
        PipelineProgress combined = progress;
        combined.step = firstSteps + progress.step;
        combined.stepCount = firstSteps + progress.stepCount;
        return progressHandler(combined);
    });
}

}  // namespace StableDiffusion
