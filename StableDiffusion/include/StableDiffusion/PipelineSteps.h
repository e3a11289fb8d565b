#pragma once

// Building blocks the pipelines share: the scheduler factory, the initial latents, classifier-free
// guidance, the text-conditioning layout of the UNet and the report after each step.

#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/ImageSize.h>
#include <StableDiffusion/MLShapedArray.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/RandomGenerator.h>
#include <StableDiffusion/RandomSource.h>
#include <StableDiffusion/Scheduler.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace StableDiffusion {

// The LCM scheduler's original step count for `stepCount` inference steps: 12.5 training steps
// per inference step, kept within 50...150.
std::int64_t lcmOriginalStepCount(int stepCount);

// Refuses, before any model runs, a request the SD and SDXL pipelines cannot serve: fewer than one
// image, image-to-image or inpainting with the flow scheduler, which keeps no alpha products to
// noise the starting image with, or a mask that does not fit the starting image.
void requireServableRequest(const PipelineConfiguration& configuration);

// Pixels per latent cell on each axis.
inline constexpr int latentScale = 8;

// The model's own image size, from its UNet's (or transformer's) declared latent sample [B, C, h, w].
ImageSize nativeImageSize(const Shape& declaredSample);

// The latent sample shape of a run: the declared one at the configuration's width and height.
// Refuses (PipelineArgumentError of kind imageSize) a size the model does not run at.
Shape runSampleShape(const PipelineConfiguration& configuration, const Shape& declaredSample);

// The image size of a run in pixels: the encoder's own input at the model's own size (where there
// is an encoder), else the run's latents × 8.
ImageSize runImageSize(const PipelineConfiguration& configuration, const Shape& declaredSample,
                       const std::optional<Encoder>& encoder);

// How a model folder's model was trained, as its ImportedModel.json keeps it ("prediction":
// "epsilon" or "v", "zeroTerminalSNR", "guidanceRescale"): what a configuration that leaves
// these open runs with. A folder without the file, or a file that does not say, gives the
// defaults; a file that cannot be read as a JSON object counts as saying nothing.
struct ModelTraining {
    PredictionType predictionType = PredictionType::epsilon;
    bool zeroTerminalSNR = false;
    float guidanceRescale = 0.0f;

    static ModelTraining readFrom(const std::filesystem::path& modelFolder);

    // The configuration's own choices where it makes them, these otherwise.
    SchedulerOptions schedulerOptions(const PipelineConfiguration& configuration) const;
    float guidanceRescaleFor(const PipelineConfiguration& configuration) const;
};

// `count` new schedulers of the configured kind, all alike. Refuses a count below 1, and reports
// a step count the scheduler refuses as stepCountRefused does.
std::vector<std::unique_ptr<Scheduler>> makeSchedulers(int count, const PipelineConfiguration& configuration,
                                                       const SchedulerOptions& options = {});

// A scheduler's refusal of `stepCount` as the pipelines report it: PipelineArgumentError of kind
// stepCount carrying the scheduler's message.
PipelineArgumentError stepCountRefused(int stepCount, const SchedulerError& refusal);

// The configured noise source, seeded with the configuration's seed.
std::unique_ptr<RandomSource> makeRandomSource(const PipelineConfiguration& configuration);

// The initial latents of every image of the run, each of `sampleShape` (batch dimension 1):
// consecutive blocks of one seeded noise stream, scaled by the scheduler's initial noise level,
// or, for image-to-image, the encoded starting image noised to the first timestep with each
// image's own noise. `random`, when given, is the run's stream, which the caller keeps drawing
// from afterwards; otherwise a stream of the configuration's source and seed is made for it.
std::vector<MLShapedArray<float>> generateLatentSamples(const PipelineConfiguration& configuration,
                                                        const Scheduler& scheduler, Shape sampleShape,
                                                        const std::optional<Encoder>& encoder,
                                                        RandomSource* random = nullptr);

// A random generator that continues a random source's stream: ancestral schedulers draw their
// step noise from the run's own stream through it.
class RandomSourceGenerator final : public RandomGenerator {
public:
    explicit RandomSourceGenerator(RandomSource& source) : source_(source) {}
    std::uint64_t next() override;
    double nextNormal(double mean, double stdev) override { return source_.nextNormal(mean, stdev); }
    using RandomGenerator::normalShapedArray;
    MLShapedArray<double> normalShapedArray(const Shape& shape, double mean, double stdev) override {
        return source_.normalShapedArray(shape, mean, stdev);
    }

private:
    RandomSource& source_;
};

// Which row of a guided batch holds the negative prompt: SD and SDXL put it first, SD3 second.
enum class GuidanceRows { negativeFirst, promptFirst };

// Whether a run at `guidanceScale` runs the unconditioned (negative prompt) row at all. At exactly
// 1, u + (c - u) × 1 is the conditioned prediction alone, so the network runs the prompt's row
// only, at half the work. Any other scale guides as usual: below 1 the blend towards the
// unconditioned prediction is what the scale asks for.
bool runsUnconditionedRow(float guidanceScale);
// The same for a run stepped by `scheduler`: a CFG++ sampler needs the unconditioned row at any scale.
bool runsUnconditionedRow(float guidanceScale, const Scheduler& scheduler);

// The rows one image's network input has in a run: [2, ...] `array` stacked twice, or `array` as
// it is where the run takes the conditioned row alone.
MLShapedArray<float> guidanceRowsOf(const MLShapedArray<float>& array, bool unconditionedRow);

// The conditioned row [1, ...] of conditioning laid out for a guided batch [2, ...].
MLShapedArray<float> conditionedRow(const MLShapedArray<float>& guidedBatch, GuidanceRows rows = GuidanceRows::negativeFirst);

// The guided prediction of one image: applyGuidance and rescaleGuidance of a prediction of two
// rows, or a prediction of the conditioned row alone [1, ...] as it is.
MLShapedArray<float> guidedPrediction(const MLShapedArray<float>& prediction, float guidanceScale, float guidanceRescale,
                                      GuidanceRows rows = GuidanceRows::negativeFirst);

// The unconditioned row u [1, ...] of one image's prediction [2, ...]; a prediction of the
// conditioned row alone [1, ...] is its own (at guidance 1 the guided prediction is that row).
MLShapedArray<float> unconditionedPrediction(const MLShapedArray<float>& prediction,
                                             GuidanceRows rows = GuidanceRows::negativeFirst);

// u + (c - u) × guidanceScale for the unconditioned row u and the conditioned row c of one
// prediction [2, ...]; the result is [1, ...].
MLShapedArray<float> applyGuidance(const MLShapedArray<float>& prediction, float guidanceScale,
                                   GuidanceRows rows = GuidanceRows::negativeFirst);

// Guidance rescale: the guided prediction scaled so that its standard deviation matches the
// prompt row's, then mixed with the guided prediction as φ × rescaled + (1 − φ) × guided. `guided`
// is [1, ...], `prediction` the model's [2, ...] from which it came. φ = 0 returns `guided`.
MLShapedArray<float> rescaleGuidance(const MLShapedArray<float>& guided, const MLShapedArray<float>& prediction,
                                     float guidanceRescale, GuidanceRows rows = GuidanceRows::negativeFirst);

// Stops a run whose latents hold NaN or infinity (PipelineError latentsNotFinite): once there,
// every later step and the decoded picture stay so. Called once per step.
void requireFiniteLatents(const std::vector<MLShapedArray<float>>& latents);

// Text encoder output [B, T, C] laid out as the UNet takes it, [B, C, 1, T].
MLShapedArray<float> hiddenStatesForUnet(const MLShapedArray<float>& hiddenStates);

// Reports a finished step to `handler` and tells whether the run goes on; an empty handler never
// stops it. Every report carries one copy of `pipeline`, made at the first report into `copy`.
template <typename Pipeline>
bool reportStep(const Pipeline& pipeline, std::shared_ptr<StableDiffusionPipelineProtocol>& copy,
                const PipelineProgressHandler& handler, const PipelineConfiguration& configuration, int step,
                int stepCount, const std::vector<MLShapedArray<float>>& latents) {
    if (!handler) return true;
    if (!copy) copy = std::make_shared<Pipeline>(pipeline);
    return handler(PipelineProgress{copy, configuration.prompt, step, stepCount, latents, configuration});
}

}  // namespace StableDiffusion
