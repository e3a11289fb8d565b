#include <StableDiffusion/HiresFix.h>

#include <StableDiffusion/PipelineSteps.h>

#include <algorithm>
#include <cmath>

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

PipelineConfiguration HiresFix::secondPass(const PipelineConfiguration& firstPass) const {
    PipelineConfiguration second = firstPass;
    second.width = width;
    second.height = height;
    second.stepCount = steps > 0 ? steps : firstPass.stepCount;
    second.strength = denoisingStrength;
    second.startingImage.reset();
    second.startingLatent.reset();
    second.maskImage.reset();
    return second;
}

PipelineImages generateImagesWithHiresFix(const StableDiffusionPipelineProtocol& pipeline,
                                          const PipelineConfiguration& configuration, const HiresFix& hires,
                                          const PipelineProgressHandler& progressHandler) {
    if (configuration.imageCount != 1) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(configuration.imageCount),
                                    "a two-pass run makes one image at a time, not " +
                                        std::to_string(configuration.imageCount));
    }
    PipelineConfiguration second = hires.secondPass(configuration);
    // The second pass's steps, as its scheduler will trim them, so that the first pass's reports
    // already count both; a step count it refuses is refused before anything runs.
    const int secondSteps = static_cast<int>(
        makeSchedulers(1, second).front()->calculateTimesteps(std::optional<float>(second.strength)).size());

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

    if (throughImage) {
        if (firstImages.empty()) return {};
        if (firstImages.size() != 1 || !firstImages.front()) return {};
        second.startingImage = hires.enlargeImage(*firstImages.front(), hires.width, hires.height);
    } else {
        if (!firstFinished || firstLatents.size() != 1) return {};
        second.startingLatent = upscaledLatent(firstLatents.front(), hires.height / latentScale,
                                               hires.width / latentScale, hires.latentUpscale);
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
