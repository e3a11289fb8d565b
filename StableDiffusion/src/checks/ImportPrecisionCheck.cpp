#include <StableDiffusion/ImportPrecisionCheck.h>

#include "import/ModelGraphs.h"

#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/DecoderSD3.h>
#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineSteps.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>
#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <algorithm>
#include <memory>
#include <span>
#include <random>
#include <new>

namespace StableDiffusion {

namespace fs = std::filesystem;
using Outcome = CheckpointCheckResult::Outcome;

namespace {

// The pipeline the app loads for the architecture, each stage's models loaded only for it, as on
// a machine short of memory: the check then needs no more memory than a generation there.
std::unique_ptr<StableDiffusionPipelineProtocol> pipelineFor(const fs::path& folder, CheckpointArchitecture architecture,
                                                             bool eightBitProducts) {
    const MLModelConfiguration configuration{MLComputeUnits::all, nullptr, eightBitProducts};
    switch (architecture) {
        case CheckpointArchitecture::stableDiffusion1:
        case CheckpointArchitecture::stableDiffusion2:
            return std::make_unique<StableDiffusionPipeline>(folder, std::vector<std::string>{}, configuration,
                                                             /*disableSafety=*/true, /*reduceMemory=*/true);
        case CheckpointArchitecture::stableDiffusionXL:
        case CheckpointArchitecture::stableDiffusionXLRefiner:
            return std::make_unique<StableDiffusionXLPipeline>(folder, configuration, /*reduceMemory=*/true);
        case CheckpointArchitecture::stableDiffusion3:
            return std::make_unique<StableDiffusion3Pipeline>(folder, configuration, /*reduceMemory=*/true);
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

const ManagedMLModelRef* decoderModel(const StableDiffusionPipelineProtocol& pipeline) {
    if (const auto* sd = dynamic_cast<const StableDiffusionPipeline*>(&pipeline)) return &sd->decoder().model();
    if (const auto* xl = dynamic_cast<const StableDiffusionXLPipeline*>(&pipeline)) return &xl->decoder().model();
    if (const auto* sd3 = dynamic_cast<const StableDiffusion3Pipeline*>(&pipeline)) return &sd3->decoder().model();
    return nullptr;
}

// The autoencoders' rounding does not grow with the image, while their work at full size rivals a
// UNet step's (in 32-bit floats, several): each is checked at a quarter of its side, on what a
// generation gives it (the run's final latents, the picture made, every fourth row and column),
// and that decision stands for its own size. The full-size decode then runs once, in mixed
// precision, and the encoder needs no full-size run at all. Planes of fewer than 32 latent rows
// are taken less sparsely, down to 8.
int checkedStride(int latentSide) { return std::max(1, std::min(4, latentSide / 8)); }

// Every `stride`th row and column of an [N, C, H, W] array, `multiple` of each at least.
MLShapedArray<float> everyStrideth(const MLShapedArray<float>& x, int stride, int multiple = 1) {
    const Shape& shape = x.shape();
    const int height = std::max(multiple, shape[2] / stride / multiple * multiple);
    const int width = std::max(multiple, shape[3] / stride / multiple * multiple);
    const auto& from = x.scalars();
    return MLShapedArray<float>::filled({shape[0], shape[1], height, width}, [&](std::span<float> to) {
        std::size_t i = 0;
        for (int plane = 0; plane < shape[0] * shape[1]; ++plane) {
            for (int row = 0; row < height; ++row) {
                for (int column = 0; column < width; ++column) {
                    to[i++] = from[(static_cast<std::size_t>(plane) * shape[2] + static_cast<std::size_t>(row) * stride) * shape[3] +
                                   static_cast<std::size_t>(column) * stride];
                }
            }
        }
    });
}

void predictDecidingOwnSize(const ManagedMLModelRef& model, const MLShapedArray<float>& input) {
    model->perform([&](const MLModel& m) {
        const MLFeatureProvider features({{m.modelDescription().inputs.front().name, MLMultiArray(input)}});
        return m.predictionDecidingOwnSize(features);
    });
}

const Encoder* imageEncoder(const StableDiffusionPipelineProtocol& pipeline) {
    const std::optional<Encoder>* encoder = nullptr;
    if (const auto* sd = dynamic_cast<const StableDiffusionPipeline*>(&pipeline)) encoder = &sd->encoder();
    if (const auto* xl = dynamic_cast<const StableDiffusionXLPipeline*>(&pipeline)) encoder = &xl->encoder();
    if (const auto* sd3 = dynamic_cast<const StableDiffusion3Pipeline*>(&pipeline)) encoder = &sd3->encoder();
    return encoder && *encoder ? &**encoder : nullptr;
}

// Thrown inside a check when it is asked to stop; it is no failure of the model.
struct Stopped {};

// Runs `check(stopped)`, the first calls of an imported model, with the rules every import check
// follows: a stop or a cancelled token ends it as cancelled; memory that was short now says nothing
// about the model (its first generation checks it) and skips it; any other failure means the
// imported `what` does not run. Nothing to do where no precision is decided (see
// importPrecisionCheckRuns).
template <typename Check>
CheckpointCheckResult runCheck(const char* what, const CheckpointCheckRequest& request, Check&& check) {
    if (!importPrecisionCheckRuns(request.eightBitProducts)) return {};
    const CancellationToken& cancellation = request.cancellation;
    const std::function<bool()>& carryOn = request.carryOn;
    const std::function<bool()> stopped = [&] { return cancellation.isCancelled() || (carryOn && !carryOn()); };
    if (stopped()) return {Outcome::cancelled, {}};
    try {
        check(stopped);
    } catch (const Stopped&) {
        return {Outcome::cancelled, {}};
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        if (stopped() || isCancellation(e)) return {Outcome::cancelled, {}};
        const auto* modelError = dynamic_cast<const MLModelError*>(&e);
        if (modelError && modelError->kind() == MLModelError::Kind::allocationFailed) return {};
        return {Outcome::failed, std::string("The imported ") + what + " does not run: " + e.what()};
    }
    return {};
}

CheckpointCheckResult checkMixedPrecision(const CheckpointCheckRequest& checked) {
    const fs::path& folder = checked.folder;
    const CheckpointArchitecture architecture = checked.architecture;
    const CancellationToken& cancellation = checked.cancellation;
    return runCheck("model", checked, [&](const std::function<bool()>& stopped) {
        const auto pipeline = pipelineFor(folder, architecture, checked.eightBitProducts);
        PipelineConfiguration request = checkRequest(folder, architecture, cancellation);
        int stride = 1;
        // After the last step, before the decode: the decoder is decided on the final latents.
        const auto handler = [&](const PipelineProgress& progress) {
            if (stopped()) cancellation.cancel();
            if (progress.step + 1 == progress.stepCount && !progress.currentLatentSamples.empty() && !cancellation.isCancelled()) {
                const auto& latents = progress.currentLatentSamples.front();
                stride = checkedStride(std::min(latents.shape()[2], latents.shape()[3]));
                const float scale = request.decoderScaleFactor, shift = request.decoderShiftFactor;
                const bool shifted = architecture == CheckpointArchitecture::stableDiffusion3;
                const MLCancellationScope stoppable(cancellation);
                if (const auto* decoder = decoderModel(*pipeline)) {
                    auto input = everyStrideth(latents, stride);
                    for (auto& x : input.mutableScalars()) x = shifted ? x / scale + shift : x / scale;
                    predictDecidingOwnSize(*decoder, input);
                }
            }
            return !cancellation.isCancelled();
        };
        auto images = pipeline->generateImages(request, handler);
        if (stopped() || images.empty()) throw Stopped{};
        // The image encoder runs only from a starting image: it encodes the picture just made, as an
        // image-to-image run would. Called alone, so the UNet and the decoder (decided already)
        // are not loaded and run a second time for it.
        if (const Encoder* encoder = imageEncoder(*pipeline); encoder && images.front()) {
            const MLCancellationScope stoppable(cancellation);
            // Whole latent pixels: sides a multiple of 8.
            predictDecidingOwnSize(encoder->model(), everyStrideth(images.front()->planarRGBShapedArray(-1.0f, 1.0f), stride, 8));
            encoder->model()->unloadResources();
            if (stopped()) throw Stopped{};
        }
    });
}

CheckpointCheckResult checkControlNetPrecision(const CheckpointCheckRequest& checked) {
    const fs::path& folder = checked.folder;
    const CancellationToken& cancellation = checked.cancellation;
    return runCheck("ControlNet", checked, [&](const std::function<bool()>& stopped) {
        const MLCancellationScope stoppable(cancellation);
        // The hint encoder, where the ControlNet keeps it apart, then the ControlNet itself.
        std::vector<fs::path> models;
        const fs::path hintEncoder = folder / import::hintEncoderFolder;
        if (std::error_code error; fs::is_directory(hintEncoder, error)) models.push_back(hintEncoder);
        models.push_back(folder);
        for (const auto& at : models) {
            const auto model = MLModel::load(at, MLModelConfiguration{MLComputeUnits::all, nullptr, checked.eightBitProducts});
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
                // An SDXL ControlNet's size conditioning: a square picture, uncropped.
                if (declared.name == "time_ids") {
                    auto ids = values.mutableScalars();
                    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i % 6 == 2 || i % 6 == 3 ? 0.0f : 1024.0f;
                }
                input.set(declared.name, MLMultiArray(values));
            }
            if (stopped()) throw Stopped{};
            model->prediction(input);
            if (stopped()) throw Stopped{};
        }
    });
}

}  // namespace

bool importPrecisionCheckRuns(bool eightBitProducts) {
    return precisionFor(MLComputeUnits::all, cpuHasNativeBFloat16()) == MLModelPrecision::bfloat16Mixed ||
           (eightBitProducts && cpuRunsEightBitProducts());
}

CheckpointCheck importPrecisionCheck(bool eightBitProducts) {
    if (!importPrecisionCheckRuns(eightBitProducts)) return {};
    return checkImportedPrecision;
}

CheckpointCheckResult checkImportedPrecision(const CheckpointCheckRequest& request) {
    if (request.controlNet) return checkControlNetPrecision(request);
    return checkMixedPrecision(request);
}

}  // namespace StableDiffusion
