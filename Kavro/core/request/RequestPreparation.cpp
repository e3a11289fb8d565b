#include "core/request/RequestPreparation.h"

#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/Pipeline.h"
#include "core/engine/PromptNotice.h"
#include "core/engine/SizeRule.h"
#include "core/request/SamplingRanges.h"

#include <cmath>

namespace Kavro {

namespace {

QString requestNumber(double value) { return QString::number(value, 'g', 6); }

[[noreturn]] void refuseRequest(const QString& text) { throw GenerationRequestError(text.toStdString()); }

// A value brought into its control's range, said as the app says it.
double withinRange(const char* name, double value, SamplingRanges::Range range, QStringList& notices)
{
    const double fitted = range.clamped(value);
    if (fitted != value)
        notices << QStringLiteral("%1 %2 is beyond what the control allows: set to %3")
                       .arg(QString::fromLatin1(name), requestNumber(value), requestNumber(fitted));
    return fitted;
}

void fitControlNets(GenerationRequest& request, QStringList& notices)
{
    for (std::size_t i = 0; i < request.controlNetGuidance.size(); ++i) {
        auto& guidance = request.controlNetGuidance[i];
        if (!std::isfinite(guidance.conditioningScale))
            refuseRequest(QStringLiteral("A ControlNet has no usable weight"));
        guidance.conditioningScale =
            float(withinRange("ControlNet weight", guidance.conditioningScale, SamplingRanges::controlNetWeight, notices));
        const auto fraction = [](float value, double low) {
            return float(std::isfinite(value) ? std::clamp(double(value), low, SamplingRanges::controlNetGuidance.maximum) : low);
        };
        guidance.guidanceStart = fraction(guidance.guidanceStart, SamplingRanges::controlNetGuidance.minimum);
        guidance.guidanceEnd = std::isfinite(guidance.guidanceEnd) ? fraction(guidance.guidanceEnd, guidance.guidanceStart)
                                                                    : float(SamplingRanges::controlNetGuidance.maximum);
        // The recipe records what runs.
        if (i < request.controlNetRecipe.size()) {
            ControlNetRecipeUnit& unit = request.controlNetRecipe[i];
            unit.weight = guidance.conditioningScale;
            unit.guidanceStart = guidance.guidanceStart;
            unit.guidanceEnd = guidance.guidanceEnd;
        }
    }
}

}  // namespace

std::optional<QString> promptLengthRefusal(const QString& what, const QString& text)
{
    constexpr auto maximum = SamplingRanges::promptCharactersMaximum;
    // UTF-16 units are never fewer than characters: most texts are judged without counting.
    if (text.size() <= maximum)
        return std::nullopt;
    qsizetype characters = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text[i].isLowSurrogate())
            ++characters;
    if (characters <= maximum)
        return std::nullopt;
    return QStringLiteral("%1 is %2 characters long; at most %3 are taken").arg(what).arg(characters).arg(maximum);
}

PreparedRequest prepareRequest(GenerationRequest request)
{
    PreparedRequest prepared;
    QStringList& notices = prepared.notices;
    const bool lcm = request.scheduler == StableDiffusionScheduler::lcmScheduler;

    for (const auto& [what, text] : {std::pair{QStringLiteral("The prompt"), &request.prompt},
                                     {QStringLiteral("The style prompt"), &request.stylePrompt},
                                     {QStringLiteral("The negative prompt"), &request.negativePrompt}})
        if (const auto refusal = promptLengthRefusal(what, *text))
            refuseRequest(*refusal);

    if (request.stepCount < SamplingRanges::stepsMinimum)
        refuseRequest(QStringLiteral("The step count %1 is not a whole number of at least 1").arg(request.stepCount));
    request.stepCount =
        int(withinRange("Steps", request.stepCount, SamplingRanges::steps(request.scheduler, request.timeStepSpacing), notices));
    if (!std::isfinite(request.guidanceScale))
        refuseRequest(QStringLiteral("The guidance scale is not a number"));
    request.guidanceScale = float(withinRange("CFG scale", request.guidanceScale, SamplingRanges::guidance(lcm), notices));
    if (!SamplingRanges::strength.contains(request.strength))
        refuseRequest(QStringLiteral("The strength %1 is outside 0 … 1").arg(requestNumber(request.strength)));
    if (request.imageCount < SamplingRanges::imageCount.minimum)
        refuseRequest(QStringLiteral("The number of images %1 is not at least 1").arg(request.imageCount));

    request.clipSkip = int(withinRange("Clip skip", request.clipSkip, SamplingRanges::clipSkip, notices));
    fitControlNets(request, notices);
    request.maskBlur = int(SamplingRanges::maskBlur.clamped(request.maskBlur));
    if (request.hires)
        request.hires->steps = int(SamplingRanges::hiresSteps.clamped(request.hires->steps));
    // Every step may show its picture; more would show nothing more.
    request.previews = std::clamp(request.previews, 0, request.stepCount);

    prepared.request = std::move(request);
    return prepared;
}

QStringList PreparedRun::notices() const
{
    QStringList said;
    for (const QString& notice : {clipSkipNotice, embeddingNotice, promptNotice})
        if (!notice.isEmpty())
            said << notice;
    return said;
}

PreparedRun prepareRun(GenerationRequest request, const Pipeline& pipeline,
                       const std::optional<std::filesystem::path>& embeddingsFolder)
{
    PreparedRun run;
    // A run from a guide image takes the picture's size.
    request = pipeline.sizedToStartingImage(std::move(request));
    // A size the loaded model does not run at is refused before the run starts.
    if (const auto native = pipeline.nativeImageSize(); native && (request.width > 0 || request.height > 0)) {
        const QSize size(request.width > 0 ? request.width : native->width(), request.height > 0 ? request.height : native->height());
        if (const auto refusal = imageSizeRefusal(size, *native, pipeline.makesOwnSizeOnly()))
            refuseRequest(QStringLiteral("The image size ") + *refusal);
    }
    if (request.startingImage && !pipeline.canStartFromImage())
        refuseRequest(QStringLiteral("The model has no image encoder, so it cannot start from an image"));

    // An SD model imported before its text encoder could skip layers runs to the last layer.
    if (request.clipSkip != 1 && pipeline.modelKind() == PipelineModelKind::sd && !pipeline.textEncoderSkipsLayers()) {
        run.clipSkipNotice = QStringLiteral("Clip skip %1 needs the model imported again: it runs with clip skip 1")
                                 .arg(request.clipSkip);
        request.clipSkip = 1;
    }
    if (embeddingsFolder) {
        const EmbeddingLibrary embeddings(*embeddingsFolder);
        request.embeddings = embeddings.forRun();
        // The text encoders' widths tell SD 1.x from 2.x; the pipeline takes only rows of theirs.
        const EmbeddingModelClass modelClass = pipeline.modelKind() == PipelineModelKind::sd3
            ? EmbeddingModelClass::none
            : embeddingModelClassOf(pipeline.modelFolder());
        const QString prompts = request.prompt + QLatin1Char('\n') + request.stylePrompt + QLatin1Char('\n') + request.negativePrompt;
        run.embeddingNotice = embeddings.otherArchitectureNotice(prompts, modelClass);
        request.embeddingHashes = embeddings.usedBy(prompts, modelClass);
    }
    // The prompt as the pipeline joins it with the style.
    const QString joinedPrompt =
        request.stylePrompt.isEmpty() ? request.prompt : request.prompt + QStringLiteral(", ") + request.stylePrompt;
    run.promptNotice = request.promptWeighting
        ? promptNotice(joinedPrompt, request.negativePrompt)
        : plainPromptNotice(pipeline.promptTokenCount(joinedPrompt), pipeline.promptTokenCount(request.negativePrompt));
    run.request = std::move(request);
    return run;
}

}  // namespace Kavro
