#include <StableDiffusion/PipelineSteps.h>

#include <StableDiffusion/BrownianTree.h>
#include <StableDiffusion/KDiffusionSamplers.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/Samplers.h>

#include "pipelines/MaskedRun.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

namespace StableDiffusion {

namespace {

std::unique_ptr<Scheduler> makeScheduler(const PipelineConfiguration& configuration, const SchedulerOptions& options) {
    TimeStepSpacing spacing = configuration.schedulerTimestepSpacing;
    if (options.sdxl && spacing == TimeStepSpacing::alignYourSteps) spacing = TimeStepSpacing::alignYourStepsXL;
    return samplerDefinition(configuration.schedulerType)
        .make({configuration.stepCount, spacing, configuration.schedulerTimestepShift, options});
}

// The SDE samplers' noise: one Brownian tree over the run's levels, from its lowest level above 0
// to its highest, seeded with the run's seed and shared by its images.
void attachBrownianNoise(const std::vector<std::unique_ptr<Scheduler>>& schedulers,
                         const PipelineConfiguration& configuration) {
    const auto* levels = dynamic_cast<const EulerSchedulerBase*>(schedulers.front().get());
    if (!levels || !dynamic_cast<const BrownianNoiseSampler*>(schedulers.front().get())) return;
    float lowest = 0.0f;
    float highest = 0.0f;
    for (const float sigma : levels->sigmas()) {
        if (sigma > 0.0f && (lowest == 0.0f || sigma < lowest)) lowest = sigma;
        highest = std::max(highest, sigma);
    }
    if (!(lowest > 0.0f) || !(lowest < highest)) return;
    const StableDiffusionRNG rng = configuration.rngType;
    auto noise = std::make_shared<BrownianNoise>(
        lowest, highest, configuration.seed, schedulers.size(),
        [rng](std::uint32_t seed, std::size_t count) { return brownianNodeDraw(rng, seed, count); });
    for (std::size_t i = 0; i < schedulers.size(); ++i) {
        if (auto* sampler = dynamic_cast<BrownianNoiseSampler*>(schedulers[i].get())) sampler->useBrownianNoise(noise, i);
    }
}

}  // namespace

void requireFiniteLatents(const std::vector<MLShapedArray<float>>& latents) {
    for (const auto& latent : latents) {
        // Summing keeps the loop branch-free; NaN or infinity anywhere makes the sum not finite.
        float sum = 0.0f;
        for (const float v : latent.scalars()) sum += v * 0.0f;
        if (!std::isfinite(sum)) throw PipelineError(PipelineError::Code::latentsNotFinite);
    }
}

std::int64_t lcmOriginalStepCount(int stepCount) {
    return std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{stepCount} * 50 / 4, 50), 150);
}

void requireServableRequest(const PipelineConfiguration& configuration) {
    if (configuration.imageCount < 1) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(configuration.imageCount));
    }
    if (configuration.pipelineMode() == PipelineMode::imageToImage &&
        configuration.schedulerType == StableDiffusionScheduler::discreteFlowScheduler) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::pipelineMode,
                                    "image-to-image with the discrete flow scheduler");
    }
    requireFittingMask(configuration);
    if (configuration.maskImage && configuration.schedulerType == StableDiffusionScheduler::discreteFlowScheduler) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::pipelineMode, "inpainting with the discrete flow scheduler");
    }
}

ImageSize nativeImageSize(const Shape& declaredSample) {
    if (declaredSample.size() != 4) throw ShapeError("a latent sample must be [B, C, h, w], got " + describeShape(declaredSample));
    return {declaredSample[3] * latentScale, declaredSample[2] * latentScale};
}

ImageSize runImageSize(const PipelineConfiguration& configuration, const Shape& declaredSample,
                       const std::optional<Encoder>& encoder) {
    if (configuration.width == 0 && configuration.height == 0 && encoder) {
        const Shape image = encoder->inputShape();
        if (image.size() == 4) return {image[3], image[2]};
    }
    const Shape sample = runSampleShape(configuration, declaredSample);
    return {sample[3] * latentScale, sample[2] * latentScale};
}

Shape runSampleShape(const PipelineConfiguration& configuration, const Shape& declaredSample) {
    const ImageSize native = nativeImageSize(declaredSample);
    const ImageSize size = requestedImageSize(configuration.width, configuration.height, native);
    if (const auto refusal = imageSizeRefusal(size, native)) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageSize,
                                    std::to_string(size.width) + "x" + std::to_string(size.height), "image size " +
                                        std::to_string(size.width) + "x" + std::to_string(size.height) + ": " + *refusal);
    }
    Shape shape = declaredSample;
    shape[2] = size.height / latentScale;
    shape[3] = size.width / latentScale;
    return shape;
}

PipelineArgumentError stepCountRefused(int stepCount, const SchedulerError& refusal) {
    return PipelineArgumentError(PipelineArgumentError::Kind::stepCount, std::to_string(stepCount), refusal.what());
}

ModelTraining ModelTraining::readFrom(const std::filesystem::path& modelFolder) {
    ModelTraining training;
    std::ifstream in(modelFolder / "ImportedModel.json");
    if (!in) return training;
    const auto description = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!description.is_object()) return training;
    if (const auto p = description.find("prediction"); p != description.end() && *p == "v") {
        training.predictionType = PredictionType::v;
    }
    if (const auto z = description.find("zeroTerminalSNR"); z != description.end() && z->is_boolean()) {
        training.zeroTerminalSNR = z->get<bool>();
    }
    if (const auto g = description.find("guidanceRescale"); g != description.end() && g->is_number()) {
        const double value = g->get<double>();
        if (value >= 0.0 && value <= 1.0) training.guidanceRescale = static_cast<float>(value);
    }
    return training;
}

SchedulerOptions ModelTraining::schedulerOptions(const PipelineConfiguration& configuration) const {
    return {configuration.predictionType.value_or(predictionType), configuration.zeroTerminalSNR.value_or(zeroTerminalSNR)};
}

float ModelTraining::guidanceRescaleFor(const PipelineConfiguration& configuration) const {
    return configuration.guidanceRescale.value_or(guidanceRescale);
}

std::uint64_t RandomSourceGenerator::next() {
    // Only normal draws continue a source's stream; nothing that draws words is given one.
    throw std::logic_error("a random source's stream gives normal values only");
}

std::vector<std::unique_ptr<Scheduler>> makeSchedulers(int count, const PipelineConfiguration& configuration,
                                                       const SchedulerOptions& options) {
    if (count < 1) throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(count));
    const int steps = configuration.stepCount;
    std::vector<std::unique_ptr<Scheduler>> schedulers;
    schedulers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        try {
            schedulers.push_back(makeScheduler(configuration, options));
        } catch (const SchedulerError& error) {
            if (error.kind() != SchedulerError::Kind::unsupportedStepCount) throw;
            throw stepCountRefused(steps, error);
        }
    }
    attachBrownianNoise(schedulers, configuration);
    return schedulers;
}

std::unique_ptr<RandomSource> makeRandomSource(const PipelineConfiguration& configuration) {
    switch (configuration.rngType) {
        case StableDiffusionRNG::numpyRNG:
            return std::make_unique<NumPyRandomSource>(configuration.seed);
        case StableDiffusionRNG::torchRNG:
            return std::make_unique<TorchRandomSource>(configuration.seed);
        case StableDiffusionRNG::nvidiaRNG:
            return std::make_unique<NvRandomSource>(std::uint64_t{configuration.seed}, 0u);
    }
    return std::make_unique<NumPyRandomSource>(configuration.seed);
}

std::vector<MLShapedArray<float>> generateLatentSamples(const PipelineConfiguration& configuration,
                                                        const Scheduler& scheduler, Shape sampleShape,
                                                        const std::optional<Encoder>& encoder, RandomSource* random) {
    if (sampleShape.empty()) throw ShapeError("latent sample shape has no batch dimension");
    if (configuration.imageCount < 1) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(configuration.imageCount));
    }
    sampleShape[0] = 1;

    // One stream for the whole run: image i takes the i-th block of it.
    std::unique_ptr<RandomSource> ownRandom;
    if (!random) {
        ownRandom = makeRandomSource(configuration);
        random = ownRandom.get();
    }
    std::vector<MLShapedArray<float>> latents;
    latents.reserve(static_cast<std::size_t>(configuration.imageCount));
    for (int i = 0; i < configuration.imageCount; ++i) {
        latents.emplace_back(random->normalShapedArray(sampleShape, 0.0, 1.0));
    }

    const float initNoiseSigma = scheduler.initNoiseSigma();
    if (configuration.pipelineMode() != PipelineMode::imageToImage) {
        // Noise-level schedulers start from noise as large as their first level.
        if (initNoiseSigma != 1.0f) {
            for (auto& latent : latents) {
                for (float& value : latent.mutableScalars()) value = value * initNoiseSigma;
            }
        }
    } else {
        MLShapedArray<float> encoded;
        if (configuration.startingLatent) {
            encoded = *configuration.startingLatent;
        } else {
            if (!encoder) throw PipelineError(PipelineError::Code::startingImageProvidedWithoutEncoder);
            // The encoder's sample continues the same stream, after every image's noise.
            encoded = encoder->encode(*configuration.startingImage, configuration.encoderScaleFactor, *random);
        }
        if (encoded.shape() != sampleShape) {
            throw PipelineArgumentError(PipelineArgumentError::Kind::imageSize, describeShape(encoded.shape()),
                                        "the starting image's latents are " + describeShape(encoded.shape()) +
                                            ", not the run's " + describeShape(sampleShape) +
                                            ": the starting image is not of the run's size");
        }
        latents = scheduler.addNoise(encoded, latents, configuration.strength);
    }
    return latents;
}

MLShapedArray<float> applyGuidance(const MLShapedArray<float>& prediction, float guidanceScale, GuidanceRows rows) {
    const Shape& shape = prediction.shape();
    if (shape.empty() || shape[0] < 2) {
        throw ShapeError("guidance needs an unconditioned and a conditioned row, got " + describeShape(shape));
    }
    Shape guidedShape = shape;
    guidedShape[0] = 1;
    const std::size_t n = prediction.scalarCount() / static_cast<std::size_t>(shape[0]);
    const float* first = prediction.scalars().data();
    const float* second = first + n;
    const float* u = rows == GuidanceRows::negativeFirst ? first : second;
    const float* c = rows == GuidanceRows::negativeFirst ? second : first;
    return MLShapedArray<float>::filled(guidedShape, [&](std::span<float> out) {
        for (std::size_t k = 0; k < n; ++k) out[k] = u[k] + (c[k] - u[k]) * guidanceScale;
    });
}

bool runsUnconditionedRow(float guidanceScale) { return guidanceScale != 1.0f; }

bool runsUnconditionedRow(float guidanceScale, const Scheduler& scheduler) {
    return scheduler.usesUnconditionedPrediction() || runsUnconditionedRow(guidanceScale * scheduler.guidanceScaleFactor());
}

MLShapedArray<float> unconditionedPrediction(const MLShapedArray<float>& prediction, GuidanceRows rows) {
    const Shape& shape = prediction.shape();
    if (shape.empty() || shape[0] == 1) return prediction;
    if (shape[0] != 2) throw ShapeError("guidance needs an unconditioned and a conditioned row, got " + describeShape(shape));
    Shape row = shape;
    row[0] = 1;
    const std::size_t n = prediction.scalarCount() / 2;
    const float* first = prediction.scalars().data() + (rows == GuidanceRows::negativeFirst ? 0 : n);
    return MLShapedArray<float>::filled(row, [&](std::span<float> out) { std::copy(first, first + n, out.begin()); });
}

MLShapedArray<float> guidanceRowsOf(const MLShapedArray<float>& array, bool unconditionedRow) {
    return unconditionedRow ? MLShapedArray<float>::concatenating({array, array}, 0) : array;
}

MLShapedArray<float> conditionedRow(const MLShapedArray<float>& guidedBatch, GuidanceRows rows) {
    const Shape& shape = guidedBatch.shape();
    if (shape.empty() || shape[0] != 2) {
        throw ShapeError("conditioning for guidance has two rows, got " + describeShape(shape));
    }
    Shape row = shape;
    row[0] = 1;
    const std::size_t n = guidedBatch.scalarCount() / 2;
    const float* first = guidedBatch.scalars().data() + (rows == GuidanceRows::negativeFirst ? n : 0);
    return MLShapedArray<float>::filled(row, [&](std::span<float> out) { std::copy(first, first + n, out.begin()); });
}

MLShapedArray<float> guidedPrediction(const MLShapedArray<float>& prediction, float guidanceScale, float guidanceRescale,
                                      GuidanceRows rows) {
    if (!prediction.shape().empty() && prediction.shape()[0] == 1) return prediction;
    return rescaleGuidance(applyGuidance(prediction, guidanceScale, rows), prediction, guidanceRescale, rows);
}

MLShapedArray<float> rescaleGuidance(const MLShapedArray<float>& guided, const MLShapedArray<float>& prediction,
                                     float guidanceRescale, GuidanceRows rows) {
    if (guidanceRescale == 0.0f) return guided;
    const std::size_t n = guided.scalarCount();
    if (prediction.scalarCount() < 2 * n) {
        throw ShapeError("guidance rescale needs the prediction's two rows, got " + describeShape(prediction.shape()));
    }
    const float* text = prediction.scalars().data() + (rows == GuidanceRows::negativeFirst ? n : 0);
    const float* cfg = guided.scalars().data();
    // Sample standard deviations (n − 1), accumulated in double precision.
    const auto deviation = [n](const float* values) {
        double mean = 0.0;
        for (std::size_t k = 0; k < n; ++k) mean += values[k];
        mean /= static_cast<double>(n);
        double squares = 0.0;
        for (std::size_t k = 0; k < n; ++k) squares += (values[k] - mean) * (values[k] - mean);
        return static_cast<float>(std::sqrt(squares / static_cast<double>(n > 1 ? n - 1 : 1)));
    };
    const float ratio = deviation(text) / deviation(cfg);
    const float keep = static_cast<float>(1.0 - static_cast<double>(guidanceRescale));
    return MLShapedArray<float>::filled(guided.shape(), [&](std::span<float> out) {
        for (std::size_t k = 0; k < n; ++k) {
            const float rescaled = cfg[k] * ratio;
            out[k] = guidanceRescale * rescaled + keep * cfg[k];
        }
    });
}

MLShapedArray<float> hiddenStatesForUnet(const MLShapedArray<float>& hiddenStates) {
    const Shape& shape = hiddenStates.shape();
    if (shape.size() != 3) {
        throw ShapeError("text encoder output must be [batch, tokens, channels], got " + describeShape(shape));
    }
    const int batch = shape[0], tokens = shape[1], channels = shape[2];
    const float* in = hiddenStates.scalars().data();
    return MLShapedArray<float>::filled({batch, channels, 1, tokens}, [&](std::span<float> out) {
        for (int b = 0; b < batch; ++b) {
            const float* source = in + static_cast<std::size_t>(b) * tokens * channels;
            float* target = out.data() + static_cast<std::size_t>(b) * channels * tokens;
            for (int t = 0; t < tokens; ++t) {
                for (int ch = 0; ch < channels; ++ch) {
                    target[static_cast<std::size_t>(ch) * tokens + t] = source[static_cast<std::size_t>(t) * channels + ch];
                }
            }
        }
    });
}

}  // namespace StableDiffusion
