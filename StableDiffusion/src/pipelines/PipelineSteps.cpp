#include <StableDiffusion/PipelineSteps.h>

#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/DiscreteFlowScheduler.h>
#include <StableDiffusion/LCMScheduler.h>
#include <StableDiffusion/PNDMScheduler.h>
#include <StableDiffusion/PipelineError.h>

#include "pipelines/MaskedRun.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace StableDiffusion {

namespace {

constexpr int trainStepCount = 1000;
constexpr float betaStart = 0.00085f;
constexpr float betaEnd = 0.012f;

std::unique_ptr<Scheduler> makeScheduler(const PipelineConfiguration& configuration) {
    const int steps = configuration.stepCount;
    switch (configuration.schedulerType) {
        case StableDiffusionScheduler::pndmScheduler:
            return std::make_unique<PNDMScheduler>(steps, trainStepCount, BetaSchedule::scaledLinear, betaStart, betaEnd);
        case StableDiffusionScheduler::dpmSolverMultistepScheduler:
            return std::make_unique<DPMSolverMultistepScheduler>(steps, trainStepCount, BetaSchedule::scaledLinear,
                                                                 configuration.schedulerTimestepSpacing, betaStart,
                                                                 betaEnd);
        case StableDiffusionScheduler::lcmScheduler:
            return std::make_unique<LCMScheduler>(std::nullopt, steps, static_cast<int>(lcmOriginalStepCount(steps)),
                                                  trainStepCount, BetaSchedule::scaledLinear, betaStart, betaEnd);
        case StableDiffusionScheduler::discreteFlowScheduler:
            return std::make_unique<DiscreteFlowScheduler>(steps, trainStepCount, configuration.schedulerTimestepShift);
    }
    throw std::invalid_argument("unknown scheduler type");
}

}  // namespace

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

PipelineArgumentError stepCountRefused(int stepCount, const SchedulerError& refusal) {
    return PipelineArgumentError(PipelineArgumentError::Kind::stepCount, std::to_string(stepCount), refusal.what());
}

std::vector<std::unique_ptr<Scheduler>> makeSchedulers(int count, const PipelineConfiguration& configuration) {
    if (count < 1) throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(count));
    const int steps = configuration.stepCount;
    std::vector<std::unique_ptr<Scheduler>> schedulers;
    schedulers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        try {
            schedulers.push_back(makeScheduler(configuration));
        } catch (const SchedulerError& error) {
            if (error.kind() != SchedulerError::Kind::unsupportedStepCount) throw;
            throw stepCountRefused(steps, error);
        }
    }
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
                                                        const std::optional<Encoder>& encoder) {
    if (sampleShape.empty()) throw ShapeError("latent sample shape has no batch dimension");
    if (configuration.imageCount < 1) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::imageCount, std::to_string(configuration.imageCount));
    }
    sampleShape[0] = 1;

    // One stream for the whole run: image i takes the i-th block of it.
    auto random = makeRandomSource(configuration);
    const double stdev = scheduler.initNoiseSigma();
    std::vector<MLShapedArray<float>> latents;
    latents.reserve(static_cast<std::size_t>(configuration.imageCount));
    for (int i = 0; i < configuration.imageCount; ++i) {
        latents.emplace_back(random->normalShapedArray(sampleShape, 0.0, stdev));
    }

    if (configuration.pipelineMode() == PipelineMode::imageToImage) {
        if (!encoder) throw PipelineError(PipelineError::Code::startingImageProvidedWithoutEncoder);
        // The encoder's sample continues the same stream, after every image's noise.
        const auto encoded = encoder->encode(*configuration.startingImage, configuration.encoderScaleFactor, *random);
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
