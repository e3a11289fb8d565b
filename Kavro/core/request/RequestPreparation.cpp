#include "core/request/RequestPreparation.h"

#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/Pipeline.h"
#include "core/engine/PromptNotice.h"
#include "core/engine/SizeRule.h"
#include "core/request/SamplingRanges.h"

#include <cmath>
#include <limits>

namespace Kavro {

namespace {


[[noreturn]] void refuseRequest(const QString& text) { throw GenerationRequestError(text.toStdString()); }

void fitControlNets(GenerationRequest& request, RangeJudge& judge)
{
    for (std::size_t i = 0; i < request.controlNetGuidance.size(); ++i) {
        auto& guidance = request.controlNetGuidance[i];
        if (!std::isfinite(guidance.conditioningScale))
            refuseRequest(QStringLiteral("A ControlNet has no usable weight"));
        guidance.conditioningScale = float(judge(RangedValue::controlNetWeight, guidance.conditioningScale, SamplingRanges::controlNetWeight));
        // Where it starts and ends: an unusable fraction is the whole run's edge.
        const auto& whole = SamplingRanges::controlNetGuidance;
        guidance.guidanceStart = std::isfinite(guidance.guidanceStart)
            ? float(judge(RangedValue::controlNetStart, guidance.guidanceStart, whole))
            : float(whole.minimum);
        guidance.guidanceEnd = std::isfinite(guidance.guidanceEnd)
            ? float(judge(RangedValue::controlNetEnd, guidance.guidanceEnd, {guidance.guidanceStart, whole.maximum}))
            : float(whole.maximum);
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

PreparedRequest prepareRequest(GenerationRequest request, RangePolicy policy)
{
    PreparedRequest prepared;
    RangeJudge judge(policy);
    const bool lcm = request.scheduler == StableDiffusionScheduler::lcmScheduler;

    for (const auto& [what, text] : {std::pair{QStringLiteral("The prompt"), &request.prompt},
                                     {QStringLiteral("The style prompt"), &request.stylePrompt},
                                     {QStringLiteral("The negative prompt"), &request.negativePrompt}})
        if (const auto refusal = promptLengthRefusal(what, *text))
            refuseRequest(*refusal);

    judge.limit(RangedValue::steps, request.stepCount, {SamplingRanges::stepsMinimum, double(std::numeric_limits<int>::max())});
    request.stepCount = int(judge(RangedValue::steps, request.stepCount, SamplingRanges::steps(request.scheduler, request.timeStepSpacing)));
    request.guidanceScale = float(judge(RangedValue::guidance, request.guidanceScale, SamplingRanges::guidance(lcm)));
    judge.limit(RangedValue::strength, request.strength, SamplingRanges::strength);
    judge.limit(RangedValue::imageCount, request.imageCount, {SamplingRanges::imageCount.minimum, double(std::numeric_limits<int>::max())});

    request.clipSkip = int(judge(RangedValue::clipSkip, request.clipSkip, SamplingRanges::clipSkip));
    fitControlNets(request, judge);
    request.maskBlur = int(judge(RangedValue::maskBlur, request.maskBlur, SamplingRanges::maskBlur));
    if (request.hires)
        request.hires->steps = int(judge(RangedValue::hiresSteps, request.hires->steps, SamplingRanges::hiresSteps));
    // Every step may show its picture; more would show nothing more.
    request.previews = std::clamp(request.previews, 0, request.stepCount);

    prepared.request = std::move(request);
    prepared.notices = judge.notices();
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
