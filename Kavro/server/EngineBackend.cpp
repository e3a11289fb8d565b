#include "server/EngineBackend.h"

namespace Kavro::Server {

ServerCatalogue EngineBackend::catalogue() const
{
    const auto& installed = engine_->catalogue();
    ServerCatalogue names;
    for (const auto& model : installed.models())
        names.checkpoints.push_back(model.name);
    for (const auto& lora : installed.loras())
        names.loras.push_back(lora.name);
    for (const auto& embedding : installed.embeddings())
        names.embeddings.push_back(embedding.name);
    for (const auto& controlNet : installed.controlNets())
        names.controlNets.push_back(controlNet.name);
    for (const auto& upscaler : installed.upscalers())
        names.upscaleModels.push_back(upscaler.name);
    return names;
}

HeadlessJob headlessJob(const GenerationJob& job)
{
    HeadlessJob out;
    out.model = job.checkpoint;
    out.prompt = job.prompt;
    out.negativePrompt = job.negativePrompt;
    if (!job.defaultSteps)
        out.steps = job.steps;
    if (!job.defaultGuidance)
        out.guidanceScale = static_cast<float>(job.guidance);
    if (!job.defaultSampler) {
        out.scheduler = job.scheduler;
        out.spacing = job.spacing;
    }
    out.seed = job.seed;
    if (job.width > 0 && job.height > 0)
        out.size = QSize(job.width, job.height);
    for (const auto& [name, weight] : job.loras)
        out.loras.push_back({name, weight});
    out.startingImage = job.startingImage;
    if (!job.startingImage.isNull())
        out.strength = job.strength;
    out.maskImage = job.maskImage;
    out.maskBlur = job.maskBlur;
    out.onlyMasked = job.onlyMasked;
    for (const auto& use : job.controlNets) {
        Kavro::ControlNetUse control;
        control.name = use.name;
        control.image = use.image;
        control.weight = use.strength;
        control.guidanceStart = use.start;
        control.guidanceEnd = use.end;
        control.preprocessor = use.preprocessor;
        control.resizeMode = use.resizeMode;
        out.controlNets.push_back(std::move(control));
    }
    out.hires = job.hires;
    out.imageCount = job.batch;
    // When asked, every step shows its picture, as ComfyUI's previews do.
    out.previews = job.previews ? job.steps + (job.hires ? (job.hires->steps > 0 ? job.hires->steps : job.steps) : 0) : 0;
    out.seedsFollowOn = true;
    return out;
}

std::vector<GeneratedImage> EngineBackend::generate(const GenerationJob& job, const std::function<void(const StepReport&)>& onStep,
                                                    StableDiffusion::CancellationToken cancellation)
{
    // The first pass of a two-pass run takes the job's own steps; what follows is the second's.
    const int firstPassSteps = job.hires ? job.steps : 0;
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
        result = engine_->generate(headlessJob(job), progress, cancellation);
    } catch (const HeadlessError& error) {
        throw GenerationFailure(error.what());
    }
    std::vector<GeneratedImage> images;
    for (const auto& made : result.images)
        images.push_back({made.image, made.image.text(QStringLiteral("parameters"))});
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

}  // namespace Kavro::Server
