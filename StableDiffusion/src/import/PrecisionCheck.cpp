#include "import/PrecisionCheck.h"

#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <memory>
#include <random>
#include <new>

namespace StableDiffusion::import {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;

namespace {

// The pipeline the app loads for the architecture, each stage's models loaded only for it, as on
// a machine short of memory: the check then needs no more memory than a generation there.
std::unique_ptr<StableDiffusionPipelineProtocol> pipelineFor(const fs::path& folder, CheckpointArchitecture architecture) {
    const MLModelConfiguration mixed{MLComputeUnits::all};
    switch (architecture) {
        case CheckpointArchitecture::stableDiffusion1:
        case CheckpointArchitecture::stableDiffusion2:
            return std::make_unique<StableDiffusionPipeline>(folder, std::vector<std::string>{}, mixed,
                                                             /*disableSafety=*/true, /*reduceMemory=*/true);
        case CheckpointArchitecture::stableDiffusionXL:
        case CheckpointArchitecture::stableDiffusionXLRefiner:
            return std::make_unique<StableDiffusionXLPipeline>(folder, mixed, /*reduceMemory=*/true);
        case CheckpointArchitecture::stableDiffusion3:
            return std::make_unique<StableDiffusion3Pipeline>(folder, mixed, /*reduceMemory=*/true);
    }
    return nullptr;
}

// A request as the app makes it for the architecture, cut to the fewest steps that call every
// model: one, or two where a refiner takes the second.
PipelineConfiguration checkRequest(const fs::path& folder, CheckpointArchitecture architecture,
                                   const CancellationToken& cancellation) {
    PipelineConfiguration c("a lighthouse on a rocky shore at sunset, detailed oil painting");
    c.negativePrompt = "blurry, low quality";
    c.stepCount = 1;
    c.seed = 1;
    c.disableSafety = true;
    c.useDenoisedIntermediates = true;
    c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    c.cancellation = cancellation;
    switch (architecture) {
        case CheckpointArchitecture::stableDiffusion1:
        case CheckpointArchitecture::stableDiffusion2:
            break;
        case CheckpointArchitecture::stableDiffusionXL:
        case CheckpointArchitecture::stableDiffusionXLRefiner:
            c.encoderScaleFactor = c.decoderScaleFactor = 0.13025f;
            if (fs::exists(folder / "UnetRefiner.mlmodelc")) {
                c.stepCount = 2;
                c.refinerStart = 0.5f;
            }
            break;
        case CheckpointArchitecture::stableDiffusion3:
            c.schedulerType = StableDiffusionScheduler::discreteFlowScheduler;
            c.encoderScaleFactor = c.decoderScaleFactor = 1.5305f;
            c.decoderShiftFactor = 0.0609f;
            break;
    }
    return c;
}

const Encoder* imageEncoder(const StableDiffusionPipelineProtocol& pipeline) {
    const std::optional<Encoder>* encoder = nullptr;
    if (const auto* sd = dynamic_cast<const StableDiffusionPipeline*>(&pipeline)) encoder = &sd->encoder();
    if (const auto* xl = dynamic_cast<const StableDiffusionXLPipeline*>(&pipeline)) encoder = &xl->encoder();
    if (const auto* sd3 = dynamic_cast<const StableDiffusion3Pipeline*>(&pipeline)) encoder = &sd3->encoder();
    return encoder && *encoder ? &**encoder : nullptr;
}

}  // namespace

namespace {

CheckpointImportError cancelledImport() { return CheckpointImportError(Kind::cancelled, "The import was cancelled"); }

// Runs `check(stopped)`, the first calls of an imported model, with the rules every import check
// follows: a stop or a cancelled token ends it as cancelled; memory that was short now says nothing
// about the model (its first generation checks it) and skips it; any other failure means the
// imported `what` does not run. Nothing to do on a CPU without native bfloat16.
template <typename Check>
void runCheck(const char* what, const CancellationToken& cancellation, const std::function<bool()>& carryOn, Check&& check) {
    if (precisionFor(MLComputeUnits::all, cpuHasNativeBFloat16()) != MLModelPrecision::bfloat16Mixed) return;
    const std::function<bool()> stopped = [&] { return cancellation.isCancelled() || (carryOn && !carryOn()); };
    if (stopped()) throw cancelledImport();
    try {
        check(stopped);
    } catch (const CheckpointImportError&) {
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        if (stopped() || isCancellation(e)) throw cancelledImport();
        const auto* modelError = dynamic_cast<const MLModelError*>(&e);
        if (modelError && modelError->kind() == MLModelError::Kind::allocationFailed) return;
        throw CheckpointImportError(Kind::damaged, std::string("The imported ") + what + " does not run: " + e.what());
    }
}

}  // namespace

void checkMixedPrecision(const fs::path& folder, CheckpointArchitecture architecture,
                         const CancellationToken& cancellation, const std::function<bool()>& carryOn) {
    runCheck("model", cancellation, carryOn, [&](const std::function<bool()>& stopped) {
        const auto pipeline = pipelineFor(folder, architecture);
        PipelineConfiguration request = checkRequest(folder, architecture, cancellation);
        const auto handler = [&](const PipelineProgress&) {
            if (stopped()) cancellation.cancel();
            return !cancellation.isCancelled();
        };
        auto images = pipeline->generateImages(request, handler);
        if (stopped() || images.empty()) throw cancelledImport();
        // The image encoder runs only from a starting image: it encodes the picture just made, as an
        // image-to-image run would. Called alone, so the UNet and the decoder (decided already)
        // are not loaded and run a second time for it.
        if (const Encoder* encoder = imageEncoder(*pipeline); encoder && images.front()) {
            const MLCancellationScope stoppable(cancellation);
            const auto random = makeRandomSource(request);
            encoder->encode(*images.front(), request.encoderScaleFactor, *random);
            encoder->model()->unloadResources();
            if (stopped()) throw cancelledImport();
        }
    });
}

void checkControlNetPrecision(const fs::path& folder, const CancellationToken& cancellation, const std::function<bool()>& carryOn) {
    runCheck("ControlNet", cancellation, carryOn, [&](const std::function<bool()>& stopped) {
        const MLCancellationScope stoppable(cancellation);
        const auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
        // Inputs of the kind a generation gives: noisy latents, text states, a control image in 0...1.
        std::mt19937 draw(0);
        std::normal_distribution<float> normal;
        std::uniform_real_distribution<float> unit;
        MLFeatureProvider input;
        for (const auto& declared : model->modelDescription().inputs) {
            const bool image = declared.name == "controlnet_cond";
            const bool time = declared.name == "timestep";
            MLShapedArray<float> values(0.0f, declared.shape);
            for (auto& v : values.mutableScalars()) v = image ? unit(draw) : time ? 500.0f : normal(draw);
            input.set(declared.name, MLMultiArray(values));
        }
        if (stopped()) throw cancelledImport();
        model->prediction(input);
        if (stopped()) throw cancelledImport();
    });
}

}  // namespace StableDiffusion::import
