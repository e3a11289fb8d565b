#include "import/PrecisionCheck.h"

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <memory>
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

bool hasImageEncoder(const StableDiffusionPipelineProtocol& pipeline) {
    if (const auto* sd = dynamic_cast<const StableDiffusionPipeline*>(&pipeline)) return sd->encoder().has_value();
    if (const auto* xl = dynamic_cast<const StableDiffusionXLPipeline*>(&pipeline)) return xl->encoder().has_value();
    if (const auto* sd3 = dynamic_cast<const StableDiffusion3Pipeline*>(&pipeline)) return sd3->encoder().has_value();
    return false;
}

}  // namespace

void checkMixedPrecision(const fs::path& folder, CheckpointArchitecture architecture,
                         const CancellationToken& cancellation, const std::function<bool()>& carryOn) {
    if (precisionFor(MLComputeUnits::all, cpuHasNativeBFloat16()) != MLModelPrecision::bfloat16Mixed) return;
    const auto stopped = [&] { return cancellation.isCancelled() || (carryOn && !carryOn()); };
    const auto cancelled = [] { return CheckpointImportError(Kind::cancelled, "The import was cancelled"); };
    if (stopped()) throw cancelled();
    try {
        const auto pipeline = pipelineFor(folder, architecture);
        PipelineConfiguration request = checkRequest(folder, architecture, cancellation);
        const auto handler = [&](const PipelineProgress&) {
            if (stopped()) cancellation.cancel();
            return !cancellation.isCancelled();
        };
        auto images = pipeline->generateImages(request, handler);
        if (stopped() || images.empty()) throw cancelled();
        // The image encoder runs only from a starting image: the picture just made, half re-noised.
        if (hasImageEncoder(*pipeline) && images.front()) {
            request.startingImage = *images.front();
            request.strength = 0.5f;
            request.stepCount = 2;
            images = pipeline->generateImages(request, handler);
            if (stopped() || images.empty()) throw cancelled();
        }
    } catch (const CheckpointImportError&) {
        throw;
    } catch (const std::bad_alloc&) {
        // Memory short now says nothing about the model: its first generation checks it.
    } catch (const std::exception& e) {
        if (stopped() || isCancellation(e)) throw cancelled();
        const auto* modelError = dynamic_cast<const MLModelError*>(&e);
        if (modelError && modelError->kind() == MLModelError::Kind::allocationFailed) return;
        throw CheckpointImportError(Kind::damaged, std::string("The imported model does not run: ") + e.what());
    }
}

}  // namespace StableDiffusion::import
