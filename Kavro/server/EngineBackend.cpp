#include "server/EngineBackend.h"

#include "core/preparation/DeviceChoice.h"

namespace Kavro::Server {

ServerCatalogue EngineBackend::catalogue() const
{
    const auto& installed = engine_->catalogue();
    ServerCatalogue names;
    for (const auto& model : installed.models()) {
        names.checkpoints.push_back(model.name);
        names.checkpointTraits[model.name] = {model.model.isLCM, model.ownSize, model.kind == PipelineModelKind::sd3,
                                              model.kind == PipelineModelKind::sdxl};
    }
    for (const auto& lora : installed.loras())
        names.loras.push_back(lora.name);
    for (const auto& embedding : installed.embeddings())
        names.embeddings.push_back(embedding.name);
    for (const auto& controlNet : installed.controlNets())
        names.controlNets.push_back(controlNet.name);
    for (const auto& upscaler : installed.upscalers()) {
        names.upscaleModels.push_back(upscaler.name);
        names.upscaleModelFiles.push_back(upscaler.file.empty() ? upscaler.name : QString::fromStdString(upscaler.file.filename().string()));
        names.upscaleModelScales[upscaler.name] = upscaler.scale;
    }
    for (const auto& vae : installed.vaes())
        names.vaes.push_back({vae.name, vae.source.isEmpty() ? vae.name : vae.source});
    return names;
}

std::vector<GeneratedImage> EngineBackend::generate(const GenerationSettings& settings,
                                                    const std::function<void(const StepReport&)>& onStep,
                                                    StableDiffusion::CancellationToken cancellation)
{
    GenerationSettings job = settings;
    // A batch is fixed by its seed, as ComfyUI's is.
    job.seedsFollowOn = true;
    PreparedJob prepared;
    try {
        prepared = prepareJob(job, engine_->catalogue());
    } catch (const HeadlessError& error) {
        throw GenerationFailure(error.what());
    }
    // The first pass of a two-pass run takes the job's own steps; what follows is the second's.
    const int firstPassSteps = prepared.request.hires ? prepared.request.stepCount : 0;
    const auto progress = [&](const JobProgress& step) {
        StepReport report;
        report.preview = step.preview;
        int value = step.step;
        int count = step.stepCount;
        if (firstPassSteps > 0 && count > firstPassSteps) {
            if (value > firstPassSteps) {
                report.pass = 1;
                value -= firstPassSteps;
                count -= firstPassSteps;
            } else {
                count = firstPassSteps;
            }
        }
        // A batch runs its images one after the other: the steps of all of them make the bar.
        report.step = step.image * count + value;
        report.stepCount = step.imageCount * count;
        onStep(report);
    };
    JobResult result;
    try {
        result = engine_->generate(prepared, progress, cancellation);
    } catch (const HeadlessError& error) {
        throw GenerationFailure(error.what());
    }
    std::vector<GeneratedImage> images;
    for (const auto& made : result.images)
        images.push_back({made.image, made.image.text(QStringLiteral("parameters")), result.notices});
    return images;
}

QImage EngineBackend::upscale(const QImage& image, const QString& upscaleModel, StableDiffusion::CancellationToken cancellation)
{
    try {
        return engine_->upscale(image, upscaleModel, cancellation);
    } catch (const HeadlessError& error) {
        throw GenerationFailure(error.what());
    }
}

void EngineBackend::free() { engine_->free(); }

ComputeDeviceReport EngineBackend::device() const
{
    const auto pipeline = engine_->pipeline();
    const std::string device = pipeline ? deviceInUse(*pipeline) : engine_->catalogue().runSettings().device;
    std::call_once(devicesOnce_, [this] { devices_ = StableDiffusion::computeDevices(); });
    ComputeDeviceReport report{QString::fromStdString(device)};
    for (const auto& known : devices_)
        if (known.name == device)
            report.memoryBytes = known.memoryBytes;
    return report;
}

}  // namespace Kavro::Server
